// Resolves directory targets into their member accounts over one bound session. Nested groups
// are walked breadth-first through their "member" values with a visited set, so a cycle ends and
// a group met twice is read once; no server-side matching rule is needed, which keeps the walk
// the same on any LDAP server.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/Directory.h"
#include "directory/LdapSession.h"

namespace vigilon::server {

struct WalkResult {
  enum class Outcome { Found, Unknown, Failed };
  Outcome outcome = Outcome::Failed;
  DirectoryEntry entry;  // Found (resolvedAt left to the caller)
  std::string reason;    // Unknown: why; Failed: the LDAP failure
  bool directoryLimit = false;  // Failed at a limit the directory sets, not for an outage
};

class TargetWalker {
 public:
  // Reads stay cached for the walker's life: make one per batch of targets.
  TargetWalker(LdapSession& session, std::string baseDn, size_t maxMembers = 1'000'000)
      : session_(session), baseDn_(std::move(baseDn)), maxMembers_(maxMembers) {}

  WalkResult Resolve(const DirectoryTarget& target);

 private:
  enum class AccountKind { Missing, User, Computer, Group, Other };
  struct Account {
    AccountKind kind = AccountKind::Missing;
    std::string accountName;           // sAMAccountName
    std::vector<std::string> members;  // DNs, groups only
    std::string sid;                   // objectSid (binary), groups only, on Active Directory
  };

  // The group's DN for a "group:NAME" target; Unknown when no group or several carry the name.
  WalkResult FindGroupByName(const std::string& name, std::string* dn);
  WalkResult WalkGroup(const std::string& dn);
  WalkResult WalkOu(const std::string& dn);
  const Account* ReadAccount(const std::string& dn, LdapFailure* failure);
  bool ReadRemainingMembers(const std::string& dn, long start, std::vector<std::string>* members,
                            LdapFailure* failure);
  // Adds the accounts whose primary group is the group with this objectSid.
  bool AddPrimaryMembers(const std::string& sid, DirectoryEntry* entry, LdapFailure* failure);
  // Reads the users and computers among `dns` that are not read yet, many to a search.
  bool ReadMembersInBatches(const std::deque<std::string>& dns, LdapFailure* failure);
  // The attribute a filter names an entry's own DN with: distinguishedName on Active Directory,
  // entryDN on OpenLDAP. Read once from the root DSE.
  const std::string& DnAttribute(LdapFailure* failure);

  LdapSession& session_;
  std::string baseDn_;
  size_t maxMembers_;
  std::unordered_map<std::string, Account> accounts_;  // by DnKey
  std::string dnAttribute_;
  std::unordered_set<std::string> batched_;  // DnKeys already asked for in a batch
};

}  // namespace vigilon::server
