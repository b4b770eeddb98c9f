// One bound connection to the directory, over the OpenLDAP client library, and the few LDAP
// helpers the resolver needs. Used only on the directory's thread (and once by Start).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ldap LDAP;

namespace vigilon::server {

struct LdapFailure {
  int code = 0;  // an LDAP result code (negative: the client library's own, e.g. server down)
  std::string message;
  // The server answered the bind with a refusal (wrong password, unknown or disabled account):
  // a setting to fix, not a directory that is down.
  bool refusedBind = false;
  // The directory answered, but its certificate failed the checks (an unknown CA, another host
  // name, expired): a setting to fix as well, and no outage.
  bool refusedCertificate = false;
  // The directory answered but stopped a search at one of its limits (entries, pages, members):
  // its administrator's setting, and no outage.
  bool directoryLimit = false;
};

struct LdapEntry {
  std::string dn;
  // By attribute description as the server wrote it, lower-cased ("member;range=0-1499").
  std::map<std::string, std::vector<std::string>> attributes;

  const std::vector<std::string>& Values(const std::string& lowerName) const;
};

struct LdapConnectOptions {
  std::string url;
  bool allowPlaintext = false;
  std::string caFile;  // empty: the system's bundle
  std::chrono::milliseconds networkTimeout{10'000};
  std::chrono::milliseconds searchTimeout{30'000};
  int pageSize = 500;
  // A directory that hands out pages without end (a cookie that never runs out) is stopped here.
  int maxPages = 10'000;
};

class LdapSession {
 public:
  ~LdapSession();
  LdapSession(const LdapSession&) = delete;
  LdapSession& operator=(const LdapSession&) = delete;

  // Connects, secures the link (ldaps://, or StartTLS on ldap:// unless plaintext is allowed),
  // and binds. The password is only handed to the bind.
  static std::unique_ptr<LdapSession> Open(const LdapConnectOptions& options,
                                           const std::string& bindDn, std::string_view password,
                                           LdapFailure* failure);

  // One entry by DN. *entry stays empty when the DN does not exist.
  bool Read(const std::string& dn, const std::vector<std::string>& attributes,
            std::optional<LdapEntry>* entry, LdapFailure* failure);
  // Every entry of the subtree under base that matches the filter, a page at a time (Active
  // Directory answers at most 1000 entries to a search that does not page).
  bool SearchSubtree(const std::string& base, const std::string& filter,
                     const std::vector<std::string>& attributes,
                     const std::function<void(LdapEntry&&)>& each, LdapFailure* failure);

 private:
  class Watchdog;
  LdapSession(LDAP* ld, const LdapConnectOptions& options);
  std::chrono::milliseconds CallLimit() const;
  static std::string RefusedCertificate(const LdapConnectOptions& options, bool ldaps);
  bool Search(const std::string& base, int scope, const std::string& filter,
              const std::vector<std::string>& attributes,
              const std::function<void(LdapEntry&&)>& each, LdapFailure* failure);
  LdapFailure FailureOf(int code) const;

  LDAP* ld_;
  LdapConnectOptions options_;
  std::unique_ptr<Watchdog> watchdog_;  // the library keeps a pointer to its callbacks
};

// RFC 4515 escaping of a value put into a filter, by the library: '*', '(', ')', '\' and NUL
// become \2a, \28, \29, \5c, \00, so a name can never change a filter's shape.
std::string EscapeFilterValue(const std::string& value);
// The DN in the library's canonical LDAPv3 form (no spaces around separators); nullopt when it
// does not parse as a DN.
std::optional<std::string> NormalizeDn(const std::string& dn);
// A folded, normalised DN: the identity of an entry for visited sets and keys.
std::string DnKey(const std::string& dn);

// Active Directory hands a group's members over 1500 in slices: the attribute comes back as
// "member;range=0-1499" and the next request asks for "member;range=1500-*"; the last slice
// ends in '*'.
struct MemberSlice {
  bool isMember = false;          // "member" or "member;range=..."
  std::optional<long> nextStart;  // set when more slices follow
  bool malformed = false;         // a range that cannot be read or does not move forward
};
MemberSlice ParseMemberSlice(std::string_view attributeDescription);

}  // namespace vigilon::server
