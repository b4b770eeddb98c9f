#include "directory/LdapSession.h"

#include <lber.h>
#include <ldap.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "delivery/Types.h"

namespace vigilon::server {
namespace {

// Where Debian's ca-certificates keeps the system's trusted roots. Named explicitly rather than
// left to ldap.conf, whose TLS_CACERT a site may have changed or removed.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kMember = "member";
constexpr std::string_view kRangeOption = ";range=";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// The library's view of a failure: its code's text, and the server's or the TLS layer's detail
// when it gave one.
LdapFailure Describe(LDAP* ld, int code) {
  LdapFailure failure{code, ldap_err2string(code)};
  if (ld == nullptr) return failure;
  char* detail = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail) == LDAP_OPT_SUCCESS && detail) {
    // A failed TLS handshake leaves only "(unknown error code)" here, which says nothing.
    const std::string_view text = detail;
    if (!text.empty() && text != "(unknown error code)")
      failure.message += ": " + std::string(text);
    ldap_memfree(detail);
  }
  return failure;
}

// Owns the C arrays the library wants for attribute lists.
class AttributeList {
 public:
  explicit AttributeList(const std::vector<std::string>& names) {
    for (const std::string& name : names) pointers_.push_back(const_cast<char*>(name.c_str()));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

LdapEntry ReadEntry(LDAP* ld, LDAPMessage* message) {
  LdapEntry entry;
  if (char* dn = ldap_get_dn(ld, message)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, message, &ber); name != nullptr;
       name = ldap_next_attribute(ld, message, ber)) {
    std::vector<std::string>& values = entry.attributes[Lower(name)];
    if (berval** bvs = ldap_get_values_len(ld, message, name)) {
      for (berval** bv = bvs; *bv != nullptr; ++bv)
        values.emplace_back((*bv)->bv_val, (*bv)->bv_len);
      ldap_value_free_len(bvs);
    }
    ldap_memfree(name);
  }
  if (ber != nullptr) ber_free(ber, 0);
  return entry;
}

// Why the checks refuse the certificate (DER) for `host` under the CA file: OpenSSL's words for
// it ("unable to get local issuer certificate", "IP address mismatch"), or empty when it passes.
std::string CertificateProblem(const berval& der, const std::string& host,
                               const std::string& caFile) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.bv_val);
  X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.bv_len));
  if (certificate == nullptr) return "the certificate cannot be read";
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  std::string problem;
  if (store == nullptr || context == nullptr || X509_STORE_load_file(store, caFile.c_str()) != 1 ||
      X509_STORE_CTX_init(context, store, certificate, nullptr) != 1) {
    problem = "the CA file " + caFile + " cannot be read";
  } else {
    X509_VERIFY_PARAM* checks = X509_STORE_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_purpose(checks, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size());
    }
    if (X509_verify_cert(context) != 1) {
      problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
  }
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  X509_free(certificate);
  return problem;
}

}  // namespace

// The library bounds connecting, and each request's wait for its answer, but not a TLS
// handshake with a peer that accepted the connection and then says nothing: the handshake's
// reads block for ever (and with a receive timeout on the socket, it retries for ever). So every
// blocking call runs under a deadline, past which the socket is shut down; the call then fails
// as on a lost link. The library reports the socket when it connects and before it closes it,
// so a shutdown never reaches a descriptor that was closed and reused.
class LdapSession::Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {
    callbacks_.lc_add = [](LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* context) {
      ber_socket_t fd = -1;
      ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
      static_cast<Watchdog*>(context->lc_arg)->SetSocket(fd);
      return 0;
    };
    callbacks_.lc_del = [](LDAP*, Sockbuf*, ldap_conncb* context) {
      static_cast<Watchdog*>(context->lc_arg)->SetSocket(-1);
    };
    callbacks_.lc_arg = this;
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  ldap_conncb* Callbacks() { return &callbacks_; }

  // Holds a deadline over one blocking call.
  class Armed {
   public:
    Armed(Watchdog& watchdog, std::chrono::milliseconds limit) : watchdog_(watchdog) {
      std::lock_guard lock(watchdog_.mutex_);
      watchdog_.deadline_ = std::chrono::steady_clock::now() + limit;
      watchdog_.wake_.notify_all();
    }
    ~Armed() {
      std::lock_guard lock(watchdog_.mutex_);
      watchdog_.deadline_.reset();
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    Watchdog& watchdog_;
  };

 private:
  void SetSocket(ber_socket_t fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!deadline_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() < *deadline_) {
        wake_.wait_until(lock, *deadline_);
      } else {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        deadline_.reset();
      }
    }
  }

  ldap_conncb callbacks_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  ber_socket_t fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

LdapSession::LdapSession(LDAP* ld, const LdapConnectOptions& options)
    : ld_(ld), options_(options), watchdog_(std::make_unique<Watchdog>()) {}

const std::vector<std::string>& LdapEntry::Values(const std::string& lowerName) const {
  static const std::vector<std::string> kNone;
  const auto it = attributes.find(lowerName);
  return it == attributes.end() ? kNone : it->second;
}

LdapSession::~LdapSession() {
  Watchdog::Armed armed(*watchdog_, CallLimit());
  ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// The library's own limits fire first; this only catches what they miss.
std::chrono::milliseconds LdapSession::CallLimit() const {
  return options_.networkTimeout + options_.searchTimeout;
}

std::unique_ptr<LdapSession> LdapSession::Open(const LdapConnectOptions& options,
                                               const std::string& bindDn, std::string_view password,
                                               LdapFailure* failure) {
  const bool ldaps = StartsWithNoCase(options.url, "ldaps://");
  if (!ldaps && !StartsWithNoCase(options.url, "ldap://")) {
    *failure = {LDAP_PARAM_ERROR, "the directory URL must start with ldaps:// or ldap://"};
    return nullptr;
  }
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, options.url.c_str());
  if (rc != LDAP_SUCCESS) {
    *failure = {rc, std::string("bad directory URL: ") + ldap_err2string(rc)};
    return nullptr;
  }
  std::unique_ptr<LdapSession> session(new LdapSession(ld, options));

  const int version = LDAP_VERSION3;
  const timeval networkTimeout = ToTimeval(options.networkTimeout);
  const timeval operationTimeout = ToTimeval(options.searchTimeout);
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int client = 0;
  const std::string caFile = options.caFile.empty() ? kSystemCaBundle : options.caFile;
  // Referrals off: Active Directory hands out referrals to other partitions for searches at the
  // domain root, and following them would bind anonymously elsewhere.
  bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_CONNECT_CB, session->watchdog_->Callbacks()) ==
                LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &networkTimeout) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operationTimeout) == LDAP_OPT_SUCCESS;
  const bool tls = ldaps || !options.allowPlaintext;
  if (ok && tls) {
    // The handle's own TLS context, built from these options alone: a CA directory that
    // ldap.conf may name is dropped, so only the chosen CA file is trusted.
    ok = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str()) == LDAP_OPT_SUCCESS &&
         ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) == LDAP_OPT_SUCCESS;
    if (!ok) {
      *failure = {LDAP_PARAM_ERROR, "cannot set up TLS with the CA file " + caFile};
      return nullptr;
    }
  }
  if (!ok) {
    *failure = {LDAP_PARAM_ERROR, "cannot set the directory connection's options"};
    return nullptr;
  }
  // Client-side codes are negative: the link never came up (no route, refused, timed out, or
  // the TLS handshake failed, which the library reports the same way).
  const auto unreachable = [&](int code) {
    *failure = Describe(ld, code);
    failure->message = "cannot reach the directory at " + options.url + ": " + failure->message;
    if (tls && (code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR)) {
      const std::string problem = RefusedCertificate(options, ldaps);
      if (!problem.empty()) {
        failure->refusedCertificate = true;
        failure->message = "the directory at " + options.url +
                           " shows a certificate that is refused: " + problem +
                           " (the CA file must hold the CA that signed it, and the URL name the "
                           "host it is for)";
      }
    }
  };
  if (!ldaps && !options.allowPlaintext) {
    {
      Watchdog::Armed armed(*session->watchdog_, session->CallLimit());
      rc = ldap_start_tls_s(ld, nullptr, nullptr);
    }
    if (rc != LDAP_SUCCESS) {
      if (rc < 0) {
        unreachable(rc);
      } else {
        *failure = Describe(ld, rc);
        failure->message = "StartTLS refused by " + options.url + ": " + failure->message;
      }
      return nullptr;
    }
  }
  berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  {
    Watchdog::Armed armed(*session->watchdog_, session->CallLimit());
    rc = ldap_sasl_bind_s(ld, bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                          nullptr);
  }
  if (rc < 0) {
    unreachable(rc);
    return nullptr;
  }
  if (rc != LDAP_SUCCESS) {
    *failure = Describe(ld, rc);
    failure->message = "the directory refused the bind as \"" + bindDn + "\": " + failure->message;
    failure->refusedBind = rc != LDAP_BUSY && rc != LDAP_UNAVAILABLE && rc != LDAP_OTHER;
    return nullptr;
  }
  return session;
}

// The library says no more of a failed handshake than of a closed port. So after one, the link
// is made again without checking the certificate, sending nothing but the handshake (and the
// StartTLS request): when that works, the directory is there and its certificate was refused,
// and OpenSSL says why. Empty when the directory cannot be reached that way either.
std::string LdapSession::RefusedCertificate(const LdapConnectOptions& options, bool ldaps) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, options.url.c_str()) != LDAP_SUCCESS) return {};
  std::unique_ptr<LdapSession> probe(new LdapSession(ld, options));
  const int version = LDAP_VERSION3;
  const int never = LDAP_OPT_X_TLS_NEVER;
  const int client = 0;
  const timeval networkTimeout = ToTimeval(options.networkTimeout);
  const timeval operationTimeout = ToTimeval(options.searchTimeout);
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_CONNECT_CB, probe->watchdog_->Callbacks()) !=
          LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &networkTimeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operationTimeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS) {
    return {};
  }
  int rc = LDAP_SUCCESS;
  {
    Watchdog::Armed armed(*probe->watchdog_, probe->CallLimit());
    rc = ldaps ? ldap_connect(ld) : ldap_start_tls_s(ld, nullptr, nullptr);
  }
  if (rc != LDAP_SUCCESS) return {};
  berval der{0, nullptr};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS ||
      der.bv_val == nullptr) {
    return {};
  }
  std::string host;
  LDAPURLDesc* url = nullptr;
  if (ldap_url_parse(options.url.c_str(), &url) == LDAP_URL_SUCCESS) {
    if (url->lud_host != nullptr) host = url->lud_host;
    ldap_free_urldesc(url);
  }
  std::string problem = CertificateProblem(
      der, host, options.caFile.empty() ? kSystemCaBundle : options.caFile);
  ber_memfree(der.bv_val);
  // The library refused what OpenSSL accepts: still the certificate, if not for a reason known.
  return problem.empty() ? "refused by the TLS library" : problem;
}

LdapFailure LdapSession::FailureOf(int code) const {
  return Describe(ld_, code);
}

bool LdapSession::Read(const std::string& dn, const std::vector<std::string>& attributes,
                       std::optional<LdapEntry>* entry, LdapFailure* failure) {
  entry->reset();
  LdapFailure own;
  const bool ok = Search(
      dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes,
      [&](LdapEntry&& found) { *entry = std::move(found); }, &own);
  if (ok || own.code == LDAP_NO_SUCH_OBJECT) return true;
  *failure = own;
  return false;
}

bool LdapSession::SearchSubtree(const std::string& base, const std::string& filter,
                                const std::vector<std::string>& attributes,
                                const std::function<void(LdapEntry&&)>& each,
                                LdapFailure* failure) {
  return Search(base, LDAP_SCOPE_SUBTREE, filter, attributes, each, failure);
}

bool LdapSession::Search(const std::string& base, int scope, const std::string& filter,
                         const std::vector<std::string>& attributes,
                         const std::function<void(LdapEntry&&)>& each, LdapFailure* failure) {
  AttributeList attributeList(attributes);
  timeval timeout = ToTimeval(options_.searchTimeout);
  berval cookie{0, nullptr};
  const bool paged = scope != LDAP_SCOPE_BASE;
  for (int pages = 1;; ++pages) {
    LDAPControl* pageControl = nullptr;
    if (paged) {
      const int rc = ldap_create_page_control(ld_, options_.pageSize, &cookie, 0, &pageControl);
      if (rc != LDAP_SUCCESS) {
        ber_memfree(cookie.bv_val);
        *failure = FailureOf(rc);
        return false;
      }
    }
    LDAPControl* serverControls[] = {pageControl, nullptr};
    LDAPMessage* result = nullptr;
    int rc = LDAP_SUCCESS;
    {
      Watchdog::Armed armed(*watchdog_, CallLimit());
      rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), attributeList.get(), 0,
                             paged ? serverControls : nullptr, nullptr, &timeout, 0, &result);
    }
    if (pageControl != nullptr) ldap_control_free(pageControl);
    ber_memfree(cookie.bv_val);
    cookie = {0, nullptr};
    if (result == nullptr) {
      *failure = FailureOf(rc);
      return false;
    }
    int resultCode = rc;
    LDAPControl** responseControls = nullptr;
    for (LDAPMessage* message = ldap_first_message(ld_, result); message != nullptr;
         message = ldap_next_message(ld_, message)) {
      const int type = ldap_msgtype(message);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        each(ReadEntry(ld_, message));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        ldap_parse_result(ld_, message, &resultCode, nullptr, nullptr, nullptr, &responseControls,
                          0);
      }
      // Search references (other partitions) are left alone, as referrals are.
    }
    ldap_msgfree(result);
    if (resultCode != LDAP_SUCCESS) {
      if (responseControls != nullptr) ldap_controls_free(responseControls);
      *failure = FailureOf(resultCode);
      if (resultCode == LDAP_SIZELIMIT_EXCEEDED || resultCode == LDAP_ADMINLIMIT_EXCEEDED) {
        failure->directoryLimit = true;
        failure->message = "the directory stopped the search under \"" + base +
                           "\" at a limit it sets (" + failure->message +
                           "): not an outage; its administrator can raise the service account's "
                           "size limit";
      }
      return false;
    }
    if (paged && responseControls != nullptr) {
      if (LDAPControl* page =
              ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, responseControls, nullptr)) {
        ber_int_t estimate = 0;
        if (ldap_parse_pageresponse_control(ld_, page, &estimate, &cookie) != LDAP_SUCCESS) {
          cookie = {0, nullptr};
        }
      }
    }
    if (responseControls != nullptr) ldap_controls_free(responseControls);
    if (cookie.bv_len == 0) {
      ber_memfree(cookie.bv_val);
      return true;
    }
    if (pages >= options_.maxPages) {
      ber_memfree(cookie.bv_val);
      *failure = {LDAP_ADMINLIMIT_EXCEEDED,
                  "the directory had more to say after " + std::to_string(pages) + " pages of " +
                      std::to_string(options_.pageSize) + " entries under \"" + base +
                      "\": stopped there"};
      failure->directoryLimit = true;
      return false;
    }
  }
}

std::string EscapeFilterValue(const std::string& value) {
  berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0 || out.bv_val == nullptr) {
    // Only an allocation failure gets here; a filter that matches nothing is the safe answer.
    return "\\00";
  }
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

std::optional<std::string> NormalizeDn(const std::string& dn) {
  char* normalized = nullptr;
  if (ldap_dn_normalize(dn.c_str(), LDAP_DN_FORMAT_LDAPV3, &normalized,
                        LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) != LDAP_SUCCESS) {
    return std::nullopt;
  }
  if (normalized == nullptr) return std::nullopt;  // the empty DN: nothing to name
  std::string out(normalized);
  ldap_memfree(normalized);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string DnKey(const std::string& dn) {
  return FoldName(NormalizeDn(dn).value_or(dn));
}

MemberSlice ParseMemberSlice(std::string_view description) {
  MemberSlice slice;
  const std::string lower = Lower(description);
  if (lower == kMember) {
    slice.isMember = true;
    return slice;
  }
  const std::string prefix = std::string(kMember) + std::string(kRangeOption);
  if (lower.compare(0, prefix.size(), prefix) != 0) return slice;
  slice.isMember = true;
  const std::string_view range = std::string_view(lower).substr(prefix.size());
  const size_t dash = range.find('-');
  long first = 0;
  const auto parsedFirst =
      std::from_chars(range.data(), range.data() + std::min(dash, range.size()), first);
  if (dash == std::string_view::npos || parsedFirst.ec != std::errc() ||
      parsedFirst.ptr != range.data() + dash || first < 0) {
    slice.malformed = true;
    return slice;
  }
  const std::string_view last = range.substr(dash + 1);
  if (last == "*") return slice;
  long end = 0;
  const auto parsedEnd = std::from_chars(last.data(), last.data() + last.size(), end);
  if (last.empty() || parsedEnd.ec != std::errc() || parsedEnd.ptr != last.data() + last.size() ||
      end < first) {
    slice.malformed = true;
    return slice;
  }
  slice.nextStart = end + 1;
  return slice;
}

}  // namespace vigilon::server
