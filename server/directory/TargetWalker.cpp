#include "directory/TargetWalker.h"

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
  return result;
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
    const std::string current = std::move(pending.front());
    pending.pop_front();
    LdapFailure failure;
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
  if (!session_.Read(dn, {"objectClass", "sAMAccountName", "member"}, &entry, failure)) {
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
  }
}

}  // namespace vigilon::server
