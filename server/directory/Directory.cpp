/*
 * Parses directory targets, gives each a key, and holds the read-only snapshot that the engine
 * matches workstations against, plus a resolver driven by a test table. DirectoryTarget::Key maps
 * different spellings of one target to one string, which indexes the snapshot's entries, the table
 * and the tracked set alike. DirectorySnapshot serves the engine's Target by printing it with
 * ToString and parsing it again. InMemoryDirectory guards its table, tracked targets, snapshot and
 * status with one mutex. Resolve starts tracking targets it finds, Refresh re-reads them, and
 * Retain drops the rest; each builds a new snapshot instead of changing one that readers may still
 * hold.
 */
#include "directory/Directory.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "directory/LdapSession.h"

namespace vigilon::server {
namespace {

constexpr std::string_view kGroupPrefix = "group:";
constexpr std::string_view kOuPrefix = "ou:";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string StripDollar(const std::string& name) {
  // The directory names a computer account with a trailing '$': "PC01$" gives "PC01". Only one '$'
  // is removed, and "$" gives "".
  return !name.empty() && name.back() == '$' ? name.substr(0, name.size() - 1) : name;
}

}  // namespace

std::optional<DirectoryTarget> DirectoryTarget::Parse(const std::string& text) {
  DirectoryTarget target;
  if (StartsWith(text, kGroupPrefix)) {
    target.kind = Kind::Group;
    target.name = text.substr(kGroupPrefix.size());
    // sAMAccountName cannot hold '=', so a name with one that reads as a DN is a DN.
    target.byDn = target.name.find('=') != std::string::npos && NormalizeDn(target.name);
  } else if (StartsWith(text, kOuPrefix)) {
    target.kind = Kind::Ou;
    target.name = text.substr(kOuPrefix.size());
    target.byDn = true;
    // An OU can be named only by a DN; a value NormalizeDn rejects gives nullopt.
    if (!NormalizeDn(target.name)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // "group:" with nothing after it is rejected here.
  if (target.name.empty()) return std::nullopt;
  return target;
}

bool DirectoryTarget::HasDirectoryPrefix(const std::string& text) {
  return StartsWith(text, kGroupPrefix) || StartsWith(text, kOuPrefix);
}

std::string DirectoryTarget::ToString() const {
  return std::string(kind == Kind::Group ? kGroupPrefix : kOuPrefix) + name;
}

std::string DirectoryTarget::Key() const {
  if (kind == Kind::Ou) return "ou:" + DnKey(name);
  // A group named by its DN and the same group named by its account name get different keys, and
  // so separate entries. "group:Sales" keys as "group:sales".
  return byDn ? "group-dn:" + DnKey(name) : "group:" + FoldName(name);
}

std::shared_ptr<const DirectoryEntry> DirectorySnapshot::Find(const DirectoryTarget& target) const {
  const auto it = entries_.find(target.Key());
  return it == entries_.end() ? nullptr : it->second;
}

bool DirectorySnapshot::Matches(const DirectoryTarget& target,
                                const WorkstationKey& workstation) const {
  const auto entry = Find(target);
  return entry && entry->Contains(workstation);
}

bool DirectorySnapshot::Matches(const std::string& targetText,
                                const WorkstationKey& workstation) const {
  const auto target = DirectoryTarget::Parse(targetText);
  return target && Matches(*target, workstation);
}

bool DirectorySnapshot::Holds(const Target& target, const WorkstationKey& workstation) const {
  // A Target whose text DirectoryTarget::Parse rejects, such as an "ou:" value that is not a DN,
  // holds nobody.
  return target.IsDirectory() && Matches(target.ToString(), workstation);
}

const MemberNames* DirectorySnapshot::Members(const Target& target) const {
  if (!target.IsDirectory()) return nullptr;
  const auto parsed = DirectoryTarget::Parse(target.ToString());
  // The pointer is into an entry this snapshot shares, so it stays valid as long as the snapshot
  // does. TargetIndex keeps the snapshot alive for this.
  return parsed ? Find(*parsed).get() : nullptr;
}

// ---- InMemoryDirectory ----

InMemoryDirectory::InMemoryDirectory(std::function<TimeMs()> now) : now_(std::move(now)) {}

void InMemoryDirectory::Define(const DirectoryTarget& target, std::vector<std::string> logins,
                               std::vector<std::string> machines) {
  DirectoryEntry entry;
  entry.dn = target.name;
  for (const std::string& login : logins) entry.logins.insert(FoldName(login));
  // Folding here lets lookups with FoldName'd workstation names find these members.
  for (const std::string& machine : machines) entry.machines.insert(FoldName(StripDollar(machine)));
  std::lock_guard lock(mutex_);
  // Replaces any earlier definition under the same key. The snapshot sees the change only at the
  // next Refresh or Resolve of that key.
  table_[target.Key()] = std::move(entry);
}

void InMemoryDirectory::Undefine(const DirectoryTarget& target) {
  std::lock_guard lock(mutex_);
  table_.erase(target.Key());
}

void InMemoryDirectory::SetReachable(bool reachable, std::string error) {
  std::lock_guard lock(mutex_);
  reachable_ = reachable;
  error_ = std::move(error);
}

// The caller must hold mutex_. On failure, the error set by SetReachable is reported.
void InMemoryDirectory::Contacted(bool ok, TimeMs now) {
  status_.reachable = ok;
  status_.lastAttempt = now;
  if (ok) status_.lastSuccess = now;
  status_.lastError = ok ? "" : error_;
  status_.trackedTargets = tracked_.size();
}

void InMemoryDirectory::Refresh() {
  std::lock_guard lock(mutex_);
  const TimeMs now = now_();
  // Unreachable: the old snapshot stays in force and only the status changes.
  if (!reachable_) {
    Contacted(false, now);
    return;
  }
  DirectorySnapshot::Entries entries;
  for (const auto& [key, target] : tracked_) {
    const auto it = table_.find(key);
    // A tracked target gone from the table drops out of the new snapshot, so Find then returns
    // nullptr for it.
    if (it == table_.end()) continue;
    auto entry = std::make_shared<DirectoryEntry>(it->second);
    entry->resolvedAt = now;
    entries[key] = std::move(entry);
  }
  snapshot_ = std::make_shared<const DirectorySnapshot>(std::move(entries));
  Contacted(true, now);
}

std::shared_ptr<const DirectorySnapshot> InMemoryDirectory::Snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

DirectoryStatus InMemoryDirectory::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void InMemoryDirectory::Resolve(std::vector<DirectoryTarget> targets,
                                boost::asio::any_io_executor executor, AnswerHandler done) {
  DirectoryAnswer answer;
  {
    std::lock_guard lock(mutex_);
    const TimeMs now = now_();
    DirectorySnapshot::Entries entries;
    // Copies the map of shared pointers, not the entries; readers of the old snapshot are not
    // disturbed.
    if (snapshot_) entries = snapshot_->AllEntries();
    bool asked = false;
    for (DirectoryTarget& target : targets) {
      TargetResolution resolution;
      const std::string key = target.Key();
      resolution.target = std::move(target);
      // A cached target answers Found even while the directory is down.
      if (const auto cached = entries.find(key); cached != entries.end()) {
        resolution.outcome = TargetResolution::Outcome::Found;
        resolution.entry = cached->second;
        answer.targets.push_back(std::move(resolution));
        continue;
      }
      // The directory is counted as contacted only when some target missed the cache.
      asked = true;
      const auto defined = table_.find(key);
      if (!reachable_) {
        // The outcome keeps its default, Unavailable.
        resolution.reason = error_;
      } else if (defined != table_.end()) {
        auto entry = std::make_shared<DirectoryEntry>(defined->second);
        entry->resolvedAt = now;
        entries[key] = entry;
        // Only found targets are tracked and refreshed later.
        tracked_[key] = resolution.target;
        resolution.outcome = TargetResolution::Outcome::Found;
        resolution.entry = std::move(entry);
      } else {
        resolution.outcome = TargetResolution::Outcome::Unknown;
        resolution.reason = "not in the directory: " + resolution.target.ToString();
      }
      answer.targets.push_back(std::move(resolution));
    }
    if (asked) {
      // When unreachable, nothing was added, so the old snapshot is kept.
      if (reachable_) snapshot_ = std::make_shared<const DirectorySnapshot>(std::move(entries));
      Contacted(reachable_, now);
    }
    answer.status = status_;
  }
  // Posted even when every answer came from the cache, so `done` never runs inside Resolve.
  boost::asio::post(executor, [done = std::move(done), answer = std::move(answer)]() mutable {
    done(std::move(answer));
  });
}

void InMemoryDirectory::Retain(const std::vector<DirectoryTarget>& inUse) {
  std::lock_guard lock(mutex_);
  std::map<std::string, DirectoryTarget> kept;
  for (const DirectoryTarget& target : inUse) {
    const auto it = tracked_.find(target.Key());
    // A target in inUse that was never tracked is not added here.
    if (it != tracked_.end()) kept.insert(*it);
  }
  tracked_ = std::move(kept);
  status_.trackedTargets = tracked_.size();
  // With no snapshot yet, there are no entries to filter.
  if (!snapshot_) return;
  DirectorySnapshot::Entries entries;
  for (const auto& [key, entry] : snapshot_->AllEntries()) {
    if (tracked_.count(key)) entries[key] = entry;
  }
  snapshot_ = std::make_shared<const DirectorySnapshot>(std::move(entries));
}

}  // namespace vigilon::server
