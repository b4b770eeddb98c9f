#include "directory/TargetWalker.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace vigilon::server {
namespace {

// Active Directory's class names. A computer is also a user there, so "computer" is tested first.
constexpr const char* kUserClass = "user";
constexpr const char* kComputerClass = "computer";
constexpr const char* kGroupClass = "group";
constexpr const char* kAccountFilter = "(|(objectClass=user)(objectClass=computer))";
constexpr const char* kNoAttributes = "1.1";
// DNs named in one search's filter: a group of 2,500 is read in 25 searches, not 2,500 reads.
constexpr size_t kMembersPerSearch = 100;
// supportedCapabilities of an Active Directory domain controller (LDAP_CAP_ACTIVE_DIRECTORY_OID).
constexpr const char* kActiveDirectoryCapability = "1.2.840.113556.1.4.800";

bool HasClass(const LdapEntry& entry, const char* name) {
  for (const std::string& value : entry.Values("objectclass")) {
    if (FoldName(value) == name) return true;
  }
  return false;
}

std::string FirstValue(const LdapEntry& entry, const std::string& lowerName) {
  const auto& values = entry.Values(lowerName);
  return values.empty() ? std::string() : values.front();
}

WalkResult Failed(const LdapFailure& failure) {
  WalkResult result;
  result.outcome = WalkResult::Outcome::Failed;
  result.reason = failure.message;
  result.directoryLimit = failure.directoryLimit;
  return result;
}

// Bounds the walk and the member ranges: a directory that hands out members without end, or a
// group too large to be a target, stops here rather than hold the thread and the memory.
LdapFailure TooManyMembersFailure(const std::string& dn, size_t bound) {
  LdapFailure failure;
  failure.message = "\"" + dn + "\" holds more than " + std::to_string(bound) +
                    " members and groups: stopped there";
  failure.directoryLimit = true;
  return failure;
}

WalkResult TooManyMembers(const std::string& dn, size_t bound) {
  return Failed(TooManyMembersFailure(dn, bound));
}

WalkResult Unknown(std::string reason) {
  WalkResult result;
  result.outcome = WalkResult::Outcome::Unknown;
  result.reason = std::move(reason);
  return result;
}

// Adds an account to the members: logins by sAMAccountName, machines without the '$' that
// Active Directory appends to a computer's account name.
void AddAccount(bool computer, const std::string& accountName, DirectoryEntry* entry) {
  if (accountName.empty()) return;
  if (!computer) {
    entry->logins.insert(FoldName(accountName));
    return;
  }
  std::string machine = accountName;
  if (machine.back() == '$') machine.pop_back();
  if (!machine.empty()) entry->machines.insert(FoldName(machine));
}

}  // namespace

WalkResult TargetWalker::Resolve(const DirectoryTarget& target) {
  if (target.kind == DirectoryTarget::Kind::Ou) return WalkOu(target.name);
  if (target.byDn) {
    LdapFailure failure;
    const Account* account = ReadAccount(target.name, &failure);
    if (account == nullptr) return Failed(failure);
    if (account->kind == AccountKind::Missing) {
      return Unknown("no entry with the DN \"" + target.name + "\"");
    }
    if (account->kind != AccountKind::Group) {
      return Unknown("\"" + target.name + "\" is not a group");
    }
    return WalkGroup(target.name);
  }
  std::string dn;
  WalkResult found = FindGroupByName(target.name, &dn);
  if (found.outcome != WalkResult::Outcome::Found) return found;
  return WalkGroup(dn);
}

WalkResult TargetWalker::FindGroupByName(const std::string& name, std::string* dn) {
  const std::string value = EscapeFilterValue(name);
  const std::string filter = std::string("(&(objectClass=") + kGroupClass +
                             ")(|(sAMAccountName=" + value + ")(cn=" + value + ")))";
  std::vector<std::string> candidates;
  std::vector<std::string> byAccountName;
  LdapFailure failure;
  const bool ok = session_.SearchSubtree(
      baseDn_, filter, {"sAMAccountName"},
      [&](LdapEntry&& entry) {
        if (FoldName(FirstValue(entry, "samaccountname")) == FoldName(name)) {
          byAccountName.push_back(entry.dn);
        }
        candidates.push_back(std::move(entry.dn));
      },
      &failure);
  if (!ok) return Failed(failure);
  // sAMAccountName is unique in a domain, cn only within its container: an account name wins
  // over a cn, and two groups that share a cn are for the sender to tell apart.
  if (byAccountName.size() == 1) {
    *dn = byAccountName.front();
  } else if (candidates.size() == 1) {
    *dn = candidates.front();
  } else if (candidates.empty()) {
    return Unknown("no group named \"" + name + "\"");
  } else {
    return Unknown(std::to_string(candidates.size()) + " groups are named \"" + name +
                   "\"; name one by its DN");
  }
  WalkResult result;
  result.outcome = WalkResult::Outcome::Found;
  return result;
}

WalkResult TargetWalker::WalkGroup(const std::string& dn) {
  WalkResult result;
  result.outcome = WalkResult::Outcome::Found;
  result.entry.dn = dn;
  std::unordered_set<std::string> visited{DnKey(dn)};
  std::deque<std::string> pending{dn};
  while (!pending.empty()) {
    LdapFailure failure;
    const std::string frontKey = DnKey(pending.front());
    if (accounts_.count(frontKey) == 0 && batched_.count(frontKey) == 0 &&
        !ReadMembersInBatches(pending, &failure)) {
      return Failed(failure);
    }
    const std::string current = std::move(pending.front());
    pending.pop_front();
    const Account* account = ReadAccount(current, &failure);
    if (account == nullptr) return Failed(failure);
    switch (account->kind) {
      case AccountKind::User:
        AddAccount(false, account->accountName, &result.entry);
        break;
      case AccountKind::Computer:
        AddAccount(true, account->accountName, &result.entry);
        break;
      case AccountKind::Group:
        for (const std::string& member : account->members) {
          if (visited.insert(DnKey(member)).second) pending.push_back(member);
        }
        if (visited.size() > maxMembers_) return TooManyMembers(dn, maxMembers_);
        if (!account->sid.empty() && !AddPrimaryMembers(account->sid, &result.entry, &failure)) {
          return Failed(failure);
        }
        break;
      // A contact, a foreign principal or a member whose entry was deleted: no workstation.
      case AccountKind::Missing:
      case AccountKind::Other:
        break;
    }
  }
  return result;
}

WalkResult TargetWalker::WalkOu(const std::string& dn) {
  LdapFailure failure;
  std::optional<LdapEntry> base;
  if (!session_.Read(dn, {kNoAttributes}, &base, &failure)) return Failed(failure);
  if (!base) return Unknown("no entry with the DN \"" + dn + "\"");
  WalkResult result;
  result.outcome = WalkResult::Outcome::Found;
  result.entry.dn = dn;
  const bool ok = session_.SearchSubtree(
      dn, kAccountFilter, {"objectClass", "sAMAccountName"},
      [&](LdapEntry&& entry) {
        AddAccount(HasClass(entry, kComputerClass), FirstValue(entry, "samaccountname"),
                   &result.entry);
      },
      &failure);
  if (!ok) return Failed(failure);
  return result;
}

const TargetWalker::Account* TargetWalker::ReadAccount(const std::string& dn,
                                                       LdapFailure* failure) {
  const std::string key = DnKey(dn);
  if (const auto it = accounts_.find(key); it != accounts_.end()) return &it->second;
  std::optional<LdapEntry> entry;
  if (!session_.Read(dn, {"objectClass", "sAMAccountName", "member", "objectSid"}, &entry,
                     failure)) {
    return nullptr;
  }
  Account account;
  if (entry) {
    if (HasClass(*entry, kComputerClass)) {
      account.kind = AccountKind::Computer;
    } else if (HasClass(*entry, kUserClass)) {
      account.kind = AccountKind::User;
    } else if (HasClass(*entry, kGroupClass)) {
      account.kind = AccountKind::Group;
    } else {
      account.kind = AccountKind::Other;
    }
    account.accountName = FirstValue(*entry, "samaccountname");
    if (account.kind == AccountKind::Group) account.sid = FirstValue(*entry, "objectsid");
    if (account.kind == AccountKind::Group) {
      for (auto& [description, values] : entry->attributes) {
        const MemberSlice slice = ParseMemberSlice(description);
        if (!slice.isMember) continue;
        if (slice.malformed) {
          *failure = {0, "unreadable member range \"" + description + "\" in \"" + dn + "\""};
          return nullptr;
        }
        account.members.insert(account.members.end(), values.begin(), values.end());
        if (slice.nextStart &&
            !ReadRemainingMembers(dn, *slice.nextStart, &account.members, failure)) {
          return nullptr;
        }
      }
    }
  }
  return &accounts_.emplace(key, std::move(account)).first->second;
}

bool TargetWalker::ReadRemainingMembers(const std::string& dn, long start,
                                        std::vector<std::string>* members, LdapFailure* failure) {
  for (;;) {
    std::optional<LdapEntry> entry;
    if (!session_.Read(dn, {"member;range=" + std::to_string(start) + "-*"}, &entry, failure)) {
      return false;
    }
    if (!entry) return true;  // deleted between two slices
    std::optional<long> next;
    for (auto& [description, values] : entry->attributes) {
      const MemberSlice slice = ParseMemberSlice(description);
      if (!slice.isMember) continue;
      if (slice.malformed || (slice.nextStart && *slice.nextStart <= start)) {
        *failure = {0, "unreadable member range \"" + description + "\" in \"" + dn + "\""};
        return false;
      }
      members->insert(members->end(), values.begin(), values.end());
      next = slice.nextStart;
    }
    if (!next) return true;
    start = *next;
    if (members->size() > maxMembers_ || static_cast<size_t>(start) > maxMembers_) {
      *failure = TooManyMembersFailure(dn, maxMembers_);
      return false;
    }
  }
}

const std::string& TargetWalker::DnAttribute(LdapFailure* failure) {
  if (!dnAttribute_.empty()) return dnAttribute_;
  std::optional<LdapEntry> root;
  if (!session_.Read("", {"supportedCapabilities"}, &root, failure)) return dnAttribute_;
  dnAttribute_ = "entryDN";
  if (root) {
    for (const std::string& capability : root->Values("supportedcapabilities")) {
      if (capability == kActiveDirectoryCapability) dnAttribute_ = "distinguishedName";
    }
  }
  return dnAttribute_;
}

// Groups met here are left for ReadAccount, which reads their member ranges; so are DNs the
// search does not return (outside the base DN, or deleted), which it reads one by one as before.
bool TargetWalker::ReadMembersInBatches(const std::deque<std::string>& dns, LdapFailure* failure) {
  std::vector<std::string> wanted;
  for (const std::string& dn : dns) {
    std::string key = DnKey(dn);
    if (accounts_.count(key) == 0 && batched_.insert(key).second) wanted.push_back(dn);
  }
  if (wanted.size() < 2) return true;
  const std::string& attribute = DnAttribute(failure);
  if (attribute.empty()) return false;
  for (size_t first = 0; first < wanted.size(); first += kMembersPerSearch) {
    const size_t end = std::min(wanted.size(), first + kMembersPerSearch);
    std::unordered_set<std::string> batch;
    std::string filter = "(|";
    for (size_t i = first; i < end; ++i) {
      batch.insert(DnKey(wanted[i]));
      filter += "(" + attribute + "=" + EscapeFilterValue(wanted[i]) + ")";
    }
    filter += ")";
    const bool ok = session_.SearchSubtree(
        baseDn_, filter, {"objectClass", "sAMAccountName"},
        [&](LdapEntry&& entry) {
          std::string key = DnKey(entry.dn);
          if (batch.count(key) == 0 || HasClass(entry, kGroupClass)) return;
          Account account;
          account.kind = HasClass(entry, kComputerClass) ? AccountKind::Computer
                         : HasClass(entry, kUserClass)   ? AccountKind::User
                                                         : AccountKind::Other;
          account.accountName = FirstValue(entry, "samaccountname");
          accounts_.emplace(std::move(key), std::move(account));
        },
        failure);
    if (!ok) return false;
  }
  return true;
}

// Active Directory does not list an account in the member values of its primary group
// (primaryGroupID: "Domain Users" for users, "Domain Computers" for computers). Its members are
// the accounts whose primaryGroupID is the group's RID, the last sub-authority of its objectSid,
// and whose own objectSid is of the same domain (the rest of the SID): a trusted domain's
// account may carry the same number for a group of its own.
bool TargetWalker::AddPrimaryMembers(const std::string& sid, DirectoryEntry* entry,
                                     LdapFailure* failure) {
  // Revision, sub-authority count, 6 bytes of authority, then the sub-authorities, each 4 bytes
  // little-endian.
  constexpr size_t kHeader = 8;
  if (sid.size() < kHeader + 4 ||
      sid.size() != kHeader + 4 * static_cast<unsigned char>(sid[1])) {
    return true;
  }
  const auto* last = reinterpret_cast<const unsigned char*>(sid.data() + sid.size() - 4);
  const uint32_t rid = last[0] | (last[1] << 8) | (last[2] << 16) | (uint32_t{last[3]} << 24);
  const std::string_view domain(sid.data(), sid.size() - 4);
  return session_.SearchSubtree(
      baseDn_, "(primaryGroupID=" + std::to_string(rid) + ")",
      {"objectClass", "sAMAccountName", "objectSid"},
      [&](LdapEntry&& found) {
        const std::string own = FirstValue(found, "objectsid");
        if (own.size() != sid.size() || std::string_view(own).substr(0, domain.size()) != domain) {
          return;
        }
        AddAccount(HasClass(found, kComputerClass), FirstValue(found, "samaccountname"), entry);
      },
      failure);
}

}  // namespace vigilon::server
