/*
 * Receives each HTTP request of the server and answers it. Handle answers /healthz, refuses
 * unknown Host names, serves the embedded console for non-API paths and hands a login POST to
 * LogIn. Any other API path goes through Authenticate, which reads a bearer token or the session
 * cookie against the in-memory AccountBook; in a cluster, a key it does not know is first read
 * from the store by LookUp, and authentication then runs again. Admit refuses anonymous calls and
 * session writes that lack this host's Origin or the CSRF token, and Route dispatches by path
 * segments and method, checking roles with Allowed. Store writes run through service_.RunStoreJob,
 * whose completion updates the book and sends the reply, while ApplyAuthChanges takes in changes
 * made elsewhere and ends the event streams they affect.
 */
#include "http/ApiHandler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/ApiCommon.h"
#include "http/ApiJson.h"
#include "http/EmbeddedFiles.h"
#include "wire/WorkstationListener.h"
#include "http/EventHub.h"
#include "text/AlertTextWriter.h"

namespace vigilon::server {

using namespace api;

namespace {

// The WWW-Authenticate value of each 401 from Admit; a refused bearer token adds
// error="invalid_token" to it.
constexpr const char* kRealm = "Bearer realm=\"vigilon-server\"";
// Longer than any token or cookie this server hands out: refused without a store lookup.
constexpr size_t kMaxLookedUp = 256;
// Sent with each console file by ServeFile: scripts, styles and connections come only from this
// origin, images also as data: URLs, and no page may frame the console.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// Splits an absolute path into its segments and drops the leading '/': "/api/v1/groups" gives
// ["api", "v1", "groups"]. Empty segments are kept, so "/api/v1/groups/" gives four parts, the
// last one empty, and Route treats it as depth 4.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 1;  // after the leading '/'
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// A path segment's %XX escapes decoded; nullopt for a broken escape or a decoded NUL.
std::optional<std::string> PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two hex digits must follow each '%': "%4" at the end or "%zz" fails the whole segment. A '+'
    // is kept as it is. Example: "a%40b" decodes to "a@b".
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    const char value = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    if (value == '\0') return std::nullopt;
    out.push_back(value);
    i += 2;
  }
  return out;
}

// A name as a workstation's hello gives it: without control characters, so that it stays on its
// log line.
bool IsWorkstationName(const std::string& text) {
  // Only bytes below 0x20 and DEL are refused. Bytes of 0x80 and above pass, so UTF-8 names are
  // kept, and an empty name passes too.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// ASCII case folding, byte by byte, through std::tolower; the lengths must match first.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Constant time over equal lengths, so the CSRF token cannot be guessed a byte at a time.
bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so timing can reveal only the length. An empty secret never
  // matches, so an absent header cannot satisfy a session whose csrf is empty.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only the first field of that name is read; an absent header reads as the empty string.
std::string HeaderValue(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

std::string HeaderValue(const HttpRequest& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The value of one cookie from the Cookie header(s).
std::optional<std::string> CookieValue(const HttpRequest& request, std::string_view name) {
  // Cookie lines are split on ';' and each pair is trimmed of leading spaces. The name must match
  // exactly, case included, and the first match wins: "a=1; sid=xyz" gives "xyz" for sid. A pair
  // without '=' is skipped.
  for (auto it = request.find(http::field::cookie);
       it != request.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// "ip" of "ip:port" or "[ip]:port": what the login throttle counts by.
std::string AddressOf(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') return peer.substr(0, peer.find(']') + 1);
  return peer.substr(0, peer.rfind(':'));
}

// The page that made a request is one of this server's: its origin names the host the request
// was sent to. Over plain HTTP the scheme is not compared, so that a TLS proxy in front that is
// not declared trusted keeps working; a request known to be HTTPS takes only an https page,
// which a network attacker cannot forge.
bool FromThisHost(const std::string& origin, const HttpRequest& request, bool secure) {
  const std::string host = HeaderValue(request, http::field::host);
  for (const char* scheme : {"http://", "https://"}) {
    if (secure && std::string_view(scheme) == "http://") continue;
    if (!host.empty() && origin == scheme + host) return true;
  }
  return false;
}

// The last item of a header's comma-separated list, over all its lines: what the nearest proxy
// added, where what came before it is the client's own word.
std::string LastListItem(const HttpRequest& request, const char* name) {
  std::string last;
  for (auto [it, end] = request.equal_range(name); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    value = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    last = std::string(value);
  }
  return last;
}

// An address as an X-Forwarded-For item or a peer's text gives it: "ip", "ip:port", "[ip]" or
// "[ip]:port". An IPv4-mapped IPv6 address is its IPv4 one.
std::optional<boost::asio::ip::address> ParseAddress(std::string text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text.erase(text.find(':'));
  }
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

// The name of a Host header, lowercase, without its port, brackets or final dot.
std::string HostName(const std::string& host) {
  // Example: "Alerts.Local.:443" gives "alerts.local" and "[::1]:8443" gives "::1"; a bare IPv6
  // literal, having several colons, keeps them all.
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos
                                                              : name.find(']') - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    name.erase(name.find(':'));
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// What an event stream came with, for ending it with that login session or API token.
std::string StreamSessionOf(const std::string& cookie) {
  // The tag for a session's streams is "session:" plus the hex of the cookie's hash, so the raw
  // cookie never serves as the tag; LogOut ends streams by this same value.
  return "session:" + TokenHashHex(HashToken(cookie));
}
// A token caller's streams are tagged with the token's id ("token:7" for id 7), or with plain
// "token" when the principal has no id.
std::string StreamSessionOf(const HttpRequest& request, const Principal& who) {
  if (who.viaSession) return StreamSessionOf(CookieValue(request, kSessionCookie).value_or(""));
  return who.tokenId ? "token:" + std::to_string(*who.tokenId) : std::string("token");
}

}  // namespace

ApiHandler::ApiHandler(AlertService& service, AccountBook& accounts, ApiSettings settings,
                       EventHub* events)
    : service_(service), accounts_(accounts), settings_(std::move(settings)), events_(events) {
  // The defaults let the handler run without a logger or a worker: log does nothing, and runSlow
  // runs the work and then its completion on the calling thread, so LogIn's password check runs
  // inline.
  if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
  if (!settings_.runSlow) {
    settings_.runSlow = [](std::function<void()> work, std::function<void()> done) {
      work();
      done();
    };
  }
  // Parsed once. A text that ParseAddress cannot read leaves trustedProxy_ empty, and then no
  // peer's forwarding headers are used.
  if (!settings_.trustedProxy.empty()) trustedProxy_ = ParseAddress(settings_.trustedProxy);
}

ApiHandler::Client ApiHandler::ClientOf(const HttpRequest& request,
                                        const std::string& peer) const {
  // Starts from the connection's own peer text, its address and the server's secure setting; only
  // a connection from the trustedProxy address can change them.
  Client client{peer, AddressOf(peer), settings_.secure};
  std::optional<boost::asio::ip::address> from = ParseAddress(AddressOf(peer));
  if (from && trustedProxy_ && *from == *trustedProxy_) {
    // The proxy appends the address it took the connection from; anything before it is
    // whatever the client chose to send.
    if (std::optional<boost::asio::ip::address> forwarded =
            ParseAddress(LastListItem(request, "X-Forwarded-For"))) {
      // Only the last X-Forwarded-For item is used. If it does not parse, the peer's own address
      // stays, but X-Forwarded-Proto below is still read.
      from = forwarded;
      client.peer = forwarded->to_string() + " (via " + peer + ")";
    }
    // An https value, in any case, marks the call secure. That selects the secure cookie name and
    // https-only origin matching later on.
    if (EqualsNoCase(LastListItem(request, "X-Forwarded-Proto"), "https")) client.secure = true;
  }
  // If the peer text does not parse, client.address keeps AddressOf(peer). The resulting string
  // keys the login throttle in LogIn, and an IPv6 source is written as its group followed by
  // "/64".
  if (from) {
    // One host may hold a whole IPv6 /64, and would otherwise count as countless addresses.
    const boost::asio::ip::address group = wire::AddressGroup(*from);
    client.address = group.to_string() + (group.is_v6() ? "/64" : "");
  }
  return client;
}

bool ApiHandler::KnownHost(const HttpRequest& request) const {
  auto it = request.find(http::field::host);
  if (it == request.end()) return true;  // no browser leaves it out
  // Compared after HostName's normalization, so case, port and a final dot make no difference;
  // settings_.hostNames must hold the exact normalized text.
  const std::string name = HostName(std::string(it->value()));
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  // A page can make a browser send an IP literal or "localhost" only from that very origin.
  if (!ec || name == "localhost") return true;
  return std::find(settings_.hostNames.begin(), settings_.hostNames.end(), name) !=
         settings_.hostNames.end();
}

TimeMs ApiHandler::Now() const {
  // settings_.clock, when set, replaces the system clock for every time the handler takes; the
  // result is in milliseconds since the epoch.
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ApiHandler::Handle(HttpRequest request, const std::string& peer, Reply reply) {
  // Counted for each request, /healthz and refused ones included.
  ++stats_.requestsTotal;
  std::string target(request.target());
  size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
  const http::verb method = request.method();

  // Health checks are answered before the Host check and without authentication, so a probe may
  // use any host name or address.
  if (path == "/healthz") {
    if (method != http::verb::get) return reply(MethodNotAllowed("GET"));
    return reply(JsonResponse(Status::ok, json{{"status", "ok"}}));
  }
  const Client client = ClientOf(request, peer);
  if (!KnownHost(request)) {
    const std::string host = ShortForLog(HeaderValue(request, http::field::host));
    settings_.log(LogLevel::Warning, "http: " + client.peer + " " +
                                         std::string(request.method_string()) + " " +
                                         ShortForLog(path) + " refused: host name \"" + host +
                                         "\" is not one of this server's (--public-url)");
    return reply(ErrorResponse(Status::misdirected_request,
                               "this server does not answer to the host name \"" + host +
                                   "\"; its administrator names the console's addresses with "
                                   "--public-url",
                               "request.host", json{{"host", host}}));
  }
  // Everything except /metrics and /api/ paths is a console file, served without authentication;
  // the Host check above still applies.
  if (path != "/metrics" && path.rfind("/api/", 0) != 0) {
    return ServeFile(path, request, client.secure, std::move(reply));
  }
  // Logging in is the only API call taken before authentication; other methods on this path go
  // through authentication and then Route.
  if (path == "/api/v1/session" && method == http::verb::post) {
    return LogIn(request, client, std::move(reply));
  }

  // Every other API path, known or not, wants a session or a token first: without one nothing
  // is revealed.
  bool bearer = false;
  bool tokenWrong = false;
  std::string unknownKey;
  std::optional<Principal> who =
      Authenticate(request, peer, client.secure, &bearer, &tokenWrong, &unknownKey);
  // The store is asked only when the key went unfound, a node name is set, and KnownAbsent has no
  // record of the key at this time. LookUp's NoteAbsent makes that record, so a repeated wrong key
  // does not go to the store each time.
  if (!who && !unknownKey.empty() && !service_.NodeName().empty() &&
      !accounts_.KnownAbsent(unknownKey, Now())) {
    // Made on another server, a moment ago perhaps, which the balancer sent this browser or
    // script away from: the store has the last word before a refusal.
    return LookUp(unknownKey, [this, request = std::move(request), peer, client, path, query,
                               reply = std::move(reply)]() mutable {
      // After the lookup has adopted or noted the key, authentication runs again from scratch on
      // the moved request; the first pass's result is discarded.
      bool bearer = false;
      bool tokenWrong = false;
      std::string unknownKey;
      std::optional<Principal> who =
          Authenticate(request, peer, client.secure, &bearer, &tokenWrong, &unknownKey);
      Admit(std::move(request), client, std::move(who), bearer, path, query, std::move(reply));
    });
  }
  Admit(std::move(request), client, std::move(who), bearer, path, query, std::move(reply));
}

void ApiHandler::Admit(HttpRequest request, const Client& client, std::optional<Principal> who,
                       bool bearer, const std::string& path, const std::string& query,
                       Reply reply) {
  const http::verb method = request.method();
  // Every refusal here is counted in refusedTokens, including a call that brought no credential at
  // all; only a wrong bearer token is logged, with its target cut to 200 bytes.
  if (!who) {
    ++stats_.refusedTokens;
    if (bearer) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " +
                                           std::string(request.method_string()) + " " +
                                           std::string(request.target().substr(0, 200)) +
                                           ": wrong API token");
    }
    HttpResponse response = ErrorResponse(
        Status::unauthorized, bearer ? "the API token is not valid"
                                     : "log in, or give an API token as a bearer token");
    response.set(http::field::www_authenticate,
                 bearer ? std::string(kRealm) + ", error=\"invalid_token\"" : std::string(kRealm));
    return reply(std::move(response));
  }
  // A browser carries its cookie to every request, also one another site makes it send: a
  // change must come from a page of this origin that knows the session's CSRF token.
  const bool safe = method == http::verb::get || method == http::verb::head;
  // Bearer-token calls are exempt, since a browser does not attach them on its own. A session
  // write first needs an Origin naming this host, so a write with no Origin header is refused, and
  // then a CSRF header equal to the session's token.
  if (who->viaSession && !safe) {
    const std::string origin = HeaderValue(request, http::field::origin);
    if (!FromThisHost(origin, request, client.secure)) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " + std::string(request.method_string()) +
                                           " " + path + " refused: origin \"" + ShortForLog(origin) +
                                           "\" is not this console");
      return reply(ErrorResponse(Status::forbidden, "the request does not come from this console",
                                 "request.origin"));
    }
    if (!SameSecret(HeaderValue(request, kCsrfHeader), who->csrf)) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " + std::string(request.method_string()) +
                                           " " + path + " refused: no valid CSRF token");
      return reply(
          ErrorResponse(Status::forbidden, "the request lacks a valid CSRF token", "request.csrf"));
    }
  }
  // The request, principal and reply move into the Call, and from here on Route and the handlers
  // reach them only through it.
  Call call{std::move(request), client.peer, std::move(*who), std::move(reply), client.secure};
  Route(call, SplitPath(path), query);
}

std::optional<Principal> ApiHandler::Authenticate(const HttpRequest& request,
                                                  const std::string& peer, bool secure,
                                                  bool* bearer, bool* tokenWrong,
                                                  std::string* unknownKey) {
  (void)peer;
  // A bearer header decides the scheme: when one is present the session cookie is never read, even
  // if the token is wrong.
  const std::string header = HeaderValue(request, http::field::authorization);
  std::string_view value(header);
  constexpr std::string_view kScheme = "bearer ";
  *bearer = value.size() > kScheme.size() && EqualsNoCase(value.substr(0, 7), kScheme);
  if (*bearer) {
    std::string_view token = value.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    std::optional<Principal> who;
    // Tokens are looked up by hash only. An empty token after trimming is wrong without a lookup
    // and yields no unknownKey.
    if (!token.empty()) who = accounts_.ByToken(HashToken(token));
    if (!who) {
      *tokenWrong = true;
      // Only a plausible length is offered to the store: a token longer than kMaxLookedUp bytes is
      // refused from memory alone.
      if (!token.empty() && token.size() <= kMaxLookedUp) {
        *unknownKey = "t:" + TokenHashHex(HashToken(token));
      }
      return std::nullopt;
    }
    // The last-use write is requested only when TokenUsed returns true. It runs in the background
    // with its error ignored, and the call does not wait for it.
    if (who->tokenId && accounts_.TokenUsed(*who->tokenId, Now())) {
      service_.RunStoreJob(
          [id = *who->tokenId, at = Now()](Store& db) { db.TouchApiToken(id, at); },
          [](const std::string&) {});
    }
    return who;
  }
  if (std::optional<std::string> cookie =
          CookieValue(request, secure ? kSecureSessionCookie : kSessionCookie)) {
    std::optional<Principal> who = accounts_.BySession(*cookie, Now());
    if (!who && !cookie->empty() && cookie->size() <= kMaxLookedUp) {
      *unknownKey = "s:" + AccountBook::SessionKey(*cookie);
    }
    if (who) {
      // As with tokens, a session's last use reaches the store only when SessionUseToStore gives a
      // key; nothing waits for the write, and its errors are ignored.
      if (std::optional<std::string> key = accounts_.SessionUseToStore(*cookie, Now())) {
        service_.RunStoreJob(
            [key = *key, at = Now()](Store& db) { db.TouchConsoleSession(key, at); },
            [](const std::string&) {});
      }
    }
    return who;
  }
  // With neither a bearer header nor the cookie the call is anonymous, and Admit refuses it with a
  // 401.
  return std::nullopt;
}

void ApiHandler::LookUp(const std::string& key, std::function<void()> then, int tries) {
  // The store job fills it and the completion reads it; the shared_ptr keeps it alive between the
  // two.
  struct Found {
    std::optional<std::pair<ConsoleSessionRecord, AccountRecord>> session;
    std::optional<std::pair<ApiTokenRecord, AccountRecord>> token;
  };
  auto found = std::make_shared<Found>();
  // The key's first two bytes give its kind, "t:" for a token and anything else for a session, and
  // the rest is the hash the store is searched by.
  const bool token = key.rfind("t:", 0) == 0;
  service_.RunStoreJob(
      [found, token, hash = key.substr(2)](Store& db) {
        if (token) {
          found->token = db.FindApiToken(hash);
        } else {
          found->session = db.FindConsoleSession(hash);
        }
      },
      [this, key, found, tries, generation = accounts_.Generation(),
       then = std::move(then)](const std::string& error) mutable {
        // Refused for now, and asked again next time: the database may be back by then.
        if (!error.empty()) return then();
        if (accounts_.Generation() != generation) {
          // A change heard of meanwhile may be newer than what was read (a revocation, an
          // account removed): read again rather than bring back what it ended.
          if (tries < 3) return LookUp(key, std::move(then), tries + 1);
          return then();
        }
        // Adoption puts the record into the in-memory book, where the repeated Authenticate in
        // then() finds it; a key the store lacks is noted absent instead, which Handle's
        // KnownAbsent check uses to skip the store next time.
        if (found->token) {
          accounts_.AdoptToken(found->token->first, found->token->second);
        } else if (found->session) {
          accounts_.AdoptSession(found->session->first, found->session->second, Now());
        } else {
          accounts_.NoteAbsent(key, Now());
        }
        then();
      });
}

void ApiHandler::ApplyAuthChanges(const AuthReload& reload) {
  std::vector<AccountBook::Ended> ended;
  // Accounts and tokens are replaced only together, when the reload holds both.
  if (reload.accounts && reload.tokens) {
    ended.push_back(accounts_.ReplaceAccounts(*reload.accounts, *reload.tokens));
  }
  if (reload.groups) accounts_.ReplaceGroups(*reload.groups);
  ended.push_back(
      accounts_.EndSessions(reload.changes.endedSessions, reload.changes.endedSessionsOf));
  if (reload.changes.incomplete) accounts_.ForgetSessions();
  // Without an event hub the book still changes; only the ending of streams is skipped.
  if (events_ == nullptr) return;
  // Streams are matched by the tags Route's events answer sets: an ended account ends all of its
  // streams, an ended session those tagged "session:" plus its key, and an ended token those
  // tagged "token:" plus its id.
  for (const AccountBook::Ended& each : ended) {
    for (const std::string& account : each.accounts) events_->EndStreams(account);
    for (const auto& [account, key] : each.sessions) events_->EndStreams(account, "session:" + key);
    for (const auto& [account, id] : each.tokens) {
      events_->EndStreams(account, "token:" + std::to_string(id));
    }
  }
}

bool ApiHandler::Allowed(Call& call, Role needed) {
  // Relies on Role's order, so a higher role passes every check of a lower one. The 403's code is
  // role.administrator for that role and role.sender for any other.
  if (call.who.role >= needed) return true;
  call.reply(ErrorResponse(Status::forbidden,
                           std::string("this needs the role ") + RoleName(needed) +
                               " or higher; " + call.who.account + " is " +
                               RoleName(call.who.role),
                           needed == Role::Administrator ? "role.administrator" : "role.sender",
                           json{{"account", call.who.account}}));
  return false;
}

void ApiHandler::Audit(const Principal& who, std::string action, std::string subject,
                       std::string detail) {
  // Logged at once, then appended by a store job. The caller's reply does not wait for it, and a
  // store failure is only logged.
  AuditEntry entry{0, Now(), who.account, std::move(action), std::move(subject), std::move(detail)};
  settings_.log(LogLevel::Notice, "audit: " + entry.account + " " + entry.action + " " +
                                      entry.subject +
                                      (entry.detail.empty() ? "" : ": " + ShortForLog(entry.detail)));
  service_.RunStoreJob([entry](Store& db) mutable { db.AppendAudit(entry); },
                       [this, action = entry.action](const std::string& error) {
                         if (!error.empty()) {
                           settings_.log(LogLevel::Error,
                                         "audit: recording " + action + " failed: " + error);
                         }
                       });
}

void ApiHandler::AuditLoginFailure(const std::string& account, const std::string& address,
                                   const AccountBook::FailureOutcome& outcome,
                                   const std::string& how) {
  // Only names of accounts are kept (what was typed as a name may be a password), and only the
  // first failure and the lock of a burst: further guesses are counted in the lock's entry.
  const AuthSettings& limits = accounts_.Settings();
  const bool known = !account.empty() && accounts_.FindAccount(account);
  std::vector<AuditEntry> entries;
  if (known && outcome.firstForAccount) {
    // These entries leave the account field empty, since no one is logged in.
    entries.push_back({0, Now(), "", "login.failed", "account " + account, how + ", from " + address});
  }
  if (known && outcome.lockedAccount) {
    entries.push_back({0, Now(), "", "login.locked", "account " + account,
                       std::to_string(limits.accountFailures) + " failed attempts in " +
                           std::to_string(limits.failureWindow / 60'000) + " min, the last " +
                           how + ", from " + address});
  }
  if (outcome.lockedAddress) {
    entries.push_back({0, Now(), "", "login.locked", "address " + address,
                       std::to_string(limits.addressFailures) + " failed attempts in " +
                           std::to_string(limits.failureWindow / 60'000) + " min"});
  }
  for (AuditEntry& entry : entries) {
    settings_.log(LogLevel::Notice, "audit: " + entry.action + " " + entry.subject + ": " +
                                        entry.detail);
    service_.RunStoreJob([entry](Store& db) mutable { db.AppendAudit(entry); },
                         [this, action = entry.action](const std::string& error) {
                           if (!error.empty()) {
                             settings_.log(LogLevel::Error,
                                           "audit: recording " + action + " failed: " + error);
                           }
                         });
  }
}

HttpResponse ApiHandler::TooManyAttempts(int64_t wait) {
  HttpResponse response =
      ErrorResponse(Status::too_many_requests,
                    "too many failed attempts; try again in " + std::to_string(wait) + " s",
                    "login.tooMany", json{{"seconds", wait}});
  // The wait, in seconds, goes both into the JSON params and into Retry-After.
  response.set(http::field::retry_after, std::to_string(wait));
  return response;
}

void ApiHandler::Route(Call& call, const std::vector<std::string>& parts,
                       const std::string& query) {
  const http::verb method = call.request.method();
  const bool get = method == http::verb::get;
  const bool post = method == http::verb::post;
  Reply& reply = call.reply;

  // /metrics is routed here, after authentication, so like any API call it needs a session or a
  // token.
  if (parts.size() == 1 && parts[0] == "metrics") {
    if (!get) return reply(MethodNotAllowed("GET"));
    return Metrics(std::move(reply));
  }
  // Anything that is not under /api/v1/ with at least a resource segment answers 404.
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") return reply(NotFound());
  const std::string& area = parts[2];
  const size_t depth = parts.size();

  // /api/v1/session/password changes the caller's own password, and /api/v1/session answers or
  // ends the session. The Allow list names POST because LogIn takes that method before
  // authentication.
  if (area == "session" && depth == 4 && parts[3] == "password") {
    if (!post) return reply(MethodNotAllowed("POST"));
    return ChangeOwnPassword(call);
  }
  if (area == "session" && depth == 3) {
    if (get) return reply(SessionAnswer(call.who));
    if (method == http::verb::delete_) return LogOut(call);
    return reply(MethodNotAllowed("GET, POST, DELETE"));
  }
  // Listing workstations and listing nodes take no parameters: any query string is a 400.
  if (area == "workstations" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!query.empty()) return reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
    return Workstations(std::move(reply));
  }
  if (area == "nodes" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!query.empty()) return reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
    return Nodes(std::move(reply));
  }
  // /api/v1/workstations/MACHINE/LOGIN. The role is checked before the names are decoded, so a
  // caller without it learns nothing about them; a bad escape or a control character answers 404
  // with the raw segments.
  if (area == "workstations" && depth == 5) {
    if (method != http::verb::delete_) return reply(MethodNotAllowed("DELETE"));
    if (!Allowed(call, Role::Administrator)) return;
    std::optional<std::string> machine = PercentDecoded(parts[3]);
    std::optional<std::string> login = PercentDecoded(parts[4]);
    if (!machine || !login || !IsWorkstationName(*machine) || !IsWorkstationName(*login)) {
      return reply(NotFound("no such workstation", "workstation.notFound",
                            json{{"name", parts[3] + " / " + parts[4]}}));
    }
    return ForgetWorkstation(call, WorkstationKey{*machine, *login});
  }
  if (area == "events" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (events_ == nullptr) return reply(NotFound());
    // Only the stream's head is answered here: its content type, no caching, and two fields
    // tagging it with the account and with StreamSessionOf's value, the same forms EndStreams is
    // given in LogOut and ApplyAuthChanges.
    HttpResponse response{Status::ok, 11};
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-store");
    response.set(kStreamAccountField, call.who.account);
    response.set(kStreamSessionField, StreamSessionOf(call.request, call.who));
    return reply(std::move(response));
  }
  // The date a workstation would show for an alert sent now, in the server's zone (the one the
  // alert text carries), and when it next changes: the console's preview shows this, not the
  // browser's own clock and zone.
  if (area == "clock" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    const TimeMs now = Now();
    constexpr TimeMs kMinute = 60000;
    // A Euclidean remainder, which stays within 0..59999 even before the epoch: now = 125000 gives
    // intoMinute 5000 and next_change_ms 55000, and now = -1000 gives 59000 and 1000.
    const TimeMs intoMinute = ((now % kMinute) + kMinute) % kMinute;
    return reply(JsonResponse(Status::ok, json{{"time", FormatIsoTime(now)},
                                               {"workstation_date", FormatAlertDate(now)},
                                               {"next_change_ms", kMinute - intoMinute}}));
  }
  if (area == "alerts") {
    if (depth == 3) {
      if (get) return ListAlerts(query, std::move(reply));
      // The second argument of CreateAlert is true only on the preview route.
      if (post) {
        if (!Allowed(call, Role::Sender)) return;
        return CreateAlert(call, false);
      }
      return reply(MethodNotAllowed("GET, POST"));
    }
    // "preview" is matched before any id is parsed, so it is never taken for an alert id.
    if (depth == 4 && parts[3] == "preview") {
      if (!post) return reply(MethodNotAllowed("POST"));
      if (!Allowed(call, Role::Sender)) return;
      return CreateAlert(call, true);
    }
    // /api/v1/alerts/ID and /api/v1/alerts/ID/ACTION are the only deeper shapes.
    if (depth > 5) return reply(NotFound());
    std::optional<int64_t> id = ParsePositive(parts[3]);
    if (depth == 4) {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return GetAlert(*id, std::move(reply));
    }
    const std::string& action = parts[4];
    if (action == "recipients.csv") {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return RecipientsCsv(*id, query, std::move(reply));
    }
    if (action == "report" || action == "report.csv") {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return DeliveryReport(*id, query, action == "report.csv", std::move(reply));
    }
    // An unknown action is a plain 404 before the id is checked. For a known action, a bad id
    // answers alert.notFound before the method is checked.
    if (action != "cancel" && action != "resend") return reply(NotFound());
    if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
    if (!post) return reply(MethodNotAllowed("POST"));
    if (!Allowed(call, Role::Sender)) return;
    return ChangeAlert(call, *id, action == "cancel");
  }
  if (area == "groups") {
    if (depth == 3) {
      // Any logged-in role may list groups, but changing one needs Sender.
      if (!get) return reply(MethodNotAllowed("GET"));
      return ListGroups(std::move(reply));
    }
    if (depth != 4) return reply(NotFound());
    std::optional<std::string> name = PercentDecoded(parts[3]);
    // A name that does not decode, or is not valid for a group, answers 404 just as an absent
    // group would.
    if (!name || !IsValidGroupName(*name)) {
      return reply(NotFound("no such group", "group.notFound", json{{"name", parts[3]}}));
    }
    // Whoever sends alerts keeps the lists they are sent to.
    if (method == http::verb::put) {
      if (!Allowed(call, Role::Sender)) return;
      return SaveGroup(call, *name);
    }
    if (method == http::verb::delete_) {
      if (!Allowed(call, Role::Sender)) return;
      return DeleteGroup(call, *name);
    }
    return reply(MethodNotAllowed("PUT, DELETE"));
  }
  if (area == "targets" && depth == 4 && parts[3] == "resolve") {
    if (!post) return reply(MethodNotAllowed("POST"));
    if (!Allowed(call, Role::Sender)) return;
    return ResolveTargets(call);
  }
  if (area == "accounts") {
    if (depth == 3) {
      // The method is checked before the role, so a wrong method answers 405 even to a caller
      // without the role.
      if (!get && !post) return reply(MethodNotAllowed("GET, POST"));
      if (!Allowed(call, Role::Administrator)) return;
      return get ? ListAccounts(std::move(reply)) : CreateAccount(call);
    }
    if (depth == 5 && parts[4] == "unlock") {
      if (!post) return reply(MethodNotAllowed("POST"));
      if (!Allowed(call, Role::Administrator)) return;
      std::optional<std::string> name = PercentDecoded(parts[3]);
      // The role check comes first, so only an administrator learns whether an account exists.
      if (!name || !accounts_.FindAccount(*name)) {
        return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
      }
      return UnlockAccount(call, *name);
    }
    if (depth != 4) return reply(NotFound());
    if (method != http::verb::patch && method != http::verb::delete_) {
      return reply(MethodNotAllowed("PATCH, DELETE"));
    }
    if (!Allowed(call, Role::Administrator)) return;
    // Names may hold '@', which a browser sends as %40.
    std::optional<std::string> name = PercentDecoded(parts[3]);
    if (!name || !accounts_.FindAccount(*name)) {
      return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
    }
    return method == http::verb::patch ? UpdateAccount(call, *name) : DeleteAccount(call, *name);
  }
  if (area == "tokens") {
    if (depth == 3) {
      if (get) return ListTokens(call, query);
      if (post) return CreateToken(call);
      return reply(MethodNotAllowed("GET, POST"));
    }
    if (depth != 4) return reply(NotFound());
    std::optional<int64_t> id = ParsePositive(parts[3]);
    // For tokens the method is checked before the id, the reverse of the alert routes.
    if (method != http::verb::delete_) return reply(MethodNotAllowed("DELETE"));
    if (!id) return reply(ErrorResponse(Status::not_found, "no such token", "token.notFound"));
    return RevokeToken(call, *id);
  }
  if (area == "audit" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!Allowed(call, Role::Administrator)) return;
    return ListAudit(query, std::move(reply));
  }
  // Templates and plans route their own deeper paths from the full segment list.
  if (area == "templates") return RouteTemplates(call, parts);
  if (area == "plans") return RoutePlans(call, parts);
  reply(NotFound());
}

void ApiHandler::ServeFile(const std::string& path, const HttpRequest& request, bool secure,
                           Reply reply) {
  // HEAD is answered like GET, without the body.
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) return reply(MethodNotAllowed("GET, HEAD"));
  std::string name;
  if (path == "/" || path == "/index.html") {
    name = "index.html";
  } else if (path.rfind("/console/", 0) == 0) {
    // Only a flat name under /console/ is served: any further '/' makes the lookup fail, so a path
    // such as /console/a/b is never looked up.
    name = path.substr(9);
  }
  const auto& files = EmbeddedFiles();
  auto file = name.find('/') == std::string::npos ? files.find(name) : files.end();
  Status status = Status::ok;
  if (name.empty() || file == files.end()) {
    // A person who follows a wrong address gets the console, which says so in its own words
    // and leads back; a script (which does not ask for a page) gets the usual JSON answer.
    if (HeaderValue(request, http::field::accept).find("text/html") == std::string::npos) {
      return reply(NotFound());
    }
    name = "index.html";
    file = files.find(name);
    status = Status::not_found;
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".json", "application/json"},          {".png", "image/png"},
      {".ico", "image/x-icon"}};
  const char* type = "application/octet-stream";
  // The MIME type comes from the name's suffix. A name with none of these endings, or one that is
  // only the suffix such as ".js", is sent as application/octet-stream.
  for (const auto& [suffix, mime] : kTypes) {
    const std::string_view ending(suffix);
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      type = mime;
    }
  }
  HttpResponse response{status, 11};
  response.set(http::field::content_type, type);
  // Revalidated at each load, so that a new server's console is never mixed with an old one's.
  response.set(http::field::cache_control, "no-cache");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  // HSTS is sent only on a connection known to be HTTPS, directly or through the proxy's
  // X-Forwarded-Proto; its max-age is one year in seconds.
  if (secure) response.set("Strict-Transport-Security", "max-age=31536000");
  if (!head) response.body().assign(file->second.data(), file->second.size());
  reply(std::move(response));
}

// ---- sessions ----

// With the workstations' code page, so that the console shows an alert as they will.
HttpResponse ApiHandler::SessionAnswer(const Principal& who) {
  // settings_.codePage must be set, since it is dereferenced without a check. idle_seconds is the
  // idle limit in milliseconds divided by 1000: 1800000 gives 1800.
  const CodePage& page = *settings_.codePage;
  return JsonResponse(Status::ok, json{{"name", who.account},
                                       {"display_name", who.displayName},
                                       {"role", RoleName(who.role)},
                                       {"csrf", who.csrf},
                                       // for the console's warning before the session idles out
                                       {"idle_seconds", accounts_.Settings().sessionIdle / 1000},
                                       {"code_page", {{"number", page.Number()},
                                                      {"characters", page.Characters()}}}});
}

void ApiHandler::LogIn(const HttpRequest& request, const Client& client, Reply reply) {
  const std::string origin = HeaderValue(request, http::field::origin);
  // Unlike in Admit, an absent Origin is accepted here so that a script can log in; a present one
  // must name this host.
  if (!origin.empty() && !FromThisHost(origin, request, client.secure)) {
    return reply(ErrorResponse(Status::forbidden, "the request does not come from this console",
                               "login.origin"));
  }
  auto parsed = ParseObject(request.body(), {"name", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> name = StringField(doc, "name", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  // A field of the wrong type is a 400 before any throttle check or hashing.
  if (!fault.empty()) return reply(ErrorResponse(Status::bad_request, fault));
  if (!name || !password) {
    return reply(ErrorResponse(Status::bad_request, "\"name\" and \"password\" are required",
                               "login.missing"));
  }
  const std::string& address = client.address;
  const std::string& peer = client.peer;
  const TimeMs now = Now();
  // What was typed in the name field may be a password: only an account's name is logged.
  auto named = [this](const std::string& typed) {
    return accounts_.FindAccount(typed) ? "\"" + typed + "\""
                                        : "an unknown name (" + std::to_string(typed.size()) +
                                              " bytes)";
  };
  // A name no account can have is never a key of the throttle, nor worth a hash.
  const bool possible = IsValidAccountName(*name);
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(possible ? *name : "", address, now)) {
    settings_.log(LogLevel::Warning, "http: " + peer + " login for " + named(*name) +
                                         " refused: too many failed attempts");
    return reply(TooManyAttempts(*wait));
  }
  // An impossible name fails without hashing: only the address's failure count grows, and the
  // audit names no account.
  if (!possible) {
    ++stats_.failedLogins;
    AuditLoginFailure("", address, accounts_.AddressFailed(address, now), "login");
    settings_.log(LogLevel::Warning, "http: " + peer + " login refused for " + named(*name));
    return reply(ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
  }
  // Counted before the hash, which takes a while: guesses sent together meet the limit at once.
  const uint64_t attempt = accounts_.LoginStarted(*name, address, now);
  // An unknown name costs the same hashing as a known one, so that timing does not tell them apart.
  const AccountRecord* account = accounts_.FindAccount(*name);
  // The decoy hash is also used for a password longer than kMaxPasswordLength, which can then
  // never succeed, because the completion requires the account's own hash.
  std::string hash = account && password->size() <= kMaxPasswordLength
                         ? account->passwordHash
                         : DecoyPasswordHash(settings_.passwordCost);
  // The work and the completion are separate callables, and the shared bool carries the
  // verification result from one to the other.
  auto verified = std::make_shared<bool>(false);
  settings_.runSlow(
      [hash, password = *password, verified] { *verified = VerifyPassword(hash, password); },
      [this, name = *name, hash, address, peer, attempt, named, secure = client.secure, verified,
       reply = std::move(reply)] {
        const AccountRecord* account = accounts_.FindAccount(name);
        // The account may have changed while its password was checked: only the hash that
        // was checked counts.
        if (!*verified || !account || account->passwordHash != hash) {
          ++stats_.failedLogins;
          // The attempt number from LoginStarted ties this failure to the start that was counted.
          AuditLoginFailure(name, address, accounts_.LoginFailed(name, address, attempt, Now()),
                            "login");
          settings_.log(LogLevel::Warning, "http: " + peer + " login refused for " + named(name));
          return reply(ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
        }
        accounts_.LoginSucceeded(name, address, attempt);
        // Opening may evict another session; its key is then deleted in the same store job, before
        // the new session is inserted.
        AccountBook::OpenedSession session = accounts_.OpenSession(name, Now());
        // Stored before it is handed out, so that a restart keeps every session a browser holds.
        service_.RunStoreJob(
            [record = session.record, evicted = session.evicted](Store& db) {
              if (evicted) db.DeleteConsoleSession(*evicted);
              db.InsertConsoleSession(record);
            },
            [this, name, peer, secure, session,
             reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                // On a store failure the in-memory session opened above is closed again, so the
                // book does not keep a session the store lacks.
                accounts_.CloseSession(session.cookie);
                return reply(StorageFailure(error));
              }
              // Read again through BySession so the answer shows the account as it is now, role
              // and csrf included.
              std::optional<Principal> who = accounts_.BySession(session.cookie, Now());
              if (!who) {  // its account went while it was stored
                return reply(
                    ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
              }
              settings_.log(LogLevel::Notice, "http: " + peer + " " + name + " logged in");
              HttpResponse response = SessionAnswer(*who);
              // No Max-Age or Expires is given, so the cookie lasts as long as the browser
              // session; Secure is added only over HTTPS.
              response.set(http::field::set_cookie,
                           std::string(secure ? kSecureSessionCookie : kSessionCookie) + "=" +
                               session.cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                               (secure ? "; Secure" : ""));
              reply(std::move(response));
            });
      });
}

void ApiHandler::LogOut(Call& call) {
  // The same cookie-name rule as Authenticate, chosen by whether this call is HTTPS.
  const char* name = call.secure ? kSecureSessionCookie : kSessionCookie;
  const std::string cookie = CookieValue(call.request, name).value_or("");
  // The store forgets the session before the answer says so, or a restart would bring it back.
  service_.RunStoreJob(
      [key = cookie.empty() ? std::string() : AccountBook::SessionKey(cookie)](Store& db) {
        if (!key.empty()) db.DeleteConsoleSession(key);
      },
      [this, name, cookie, account = call.who.account, secure = call.secure,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        // Memory and streams change only after the store succeeded; on a store failure the session
        // stays open everywhere.
        if (!cookie.empty()) {
          accounts_.CloseSession(cookie);
          if (events_) events_->EndStreams(account, StreamSessionOf(cookie));
        }
        HttpResponse response = JsonResponse(Status::ok, json{{"logged_out", true}});
        // An empty value with Max-Age=0 makes the browser drop the cookie; the attributes repeat
        // those it was set with.
        response.set(http::field::set_cookie,
                     std::string(name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                         (secure ? "; Secure" : ""));
        reply(std::move(response));
      });
}
}  // namespace vigilon::server
