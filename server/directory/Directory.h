// Directory targets: "group:NAME" and "ou:DN", resolved into the logins and machines they hold.
//
// How the server uses this module:
// - The API and the command line parse a target with DirectoryTarget::Parse, then call
//   DirectoryResolver::Resolve; the answer comes back on the caller's executor (never inside
//   Resolve, never after blocking the caller), with each target Found (with its members),
//   Unknown (a 400 naming it) or Unavailable (the directory cannot be reached and nothing is
//   cached for it: a 503).
// - The engine, on the event loop, matches a workstation against a directory target with
//   DirectoryResolver::Snapshot()->Matches(...): the snapshot is immutable and shared, so
//   matching takes no lock and never waits for LDAP.
// - LdapDirectory (LdapDirectory.h) is the real resolver; InMemoryDirectory (below) is the same
//   contract over a table, for the tests of the modules that use it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

struct DirectoryTarget {
  enum class Kind { Group, Ou };
  Kind kind = Kind::Group;
  // As written after the prefix: a group's sAMAccountName or cn, or a DN.
  std::string name;
  // The name is a distinguished name (always so for an OU).
  bool byDn = false;

  // "group:NAME" or "ou:DN". nullopt for other forms, an empty name, or an "ou:" value that is
  // not a DN. A group name holding '=' that parses as a DN is taken as the group's DN.
  static std::optional<DirectoryTarget> Parse(const std::string& text);
  // The text starts with "group:" or "ou:" (so a parse failure is a malformed directory target).
  static bool HasDirectoryPrefix(const std::string& text);

  std::string ToString() const;
  // The identity for maps: two spellings of the same group or OU (case, spaces in a DN) give
  // the same key.
  std::string Key() const;
};

// What one target resolved to. Logins are users' sAMAccountName, machines computers'
// sAMAccountName without the trailing '$'; both folded with FoldName.
struct DirectoryEntry : MemberNames {
  std::string dn;  // of the group or OU
  TimeMs resolvedAt = 0;  // when the directory last gave these members
};

// The targets the directory last resolved, shared read-only between threads. The delivery
// engine holds one as its DirectoryMembership.
class DirectorySnapshot final : public DirectoryMembership {
 public:
  using Entries = std::map<std::string, std::shared_ptr<const DirectoryEntry>>;  // by Key()

  DirectorySnapshot() = default;
  explicit DirectorySnapshot(Entries entries) : entries_(std::move(entries)) {}

  // nullptr when the target was never resolved or no longer exists in the directory.
  std::shared_ptr<const DirectoryEntry> Find(const DirectoryTarget& target) const;
  // The workstation's login is a member user, or its machine a member computer. False for a
  // text that is not a directory target or a target this snapshot does not hold.
  bool Matches(const DirectoryTarget& target, const WorkstationKey& workstation) const;
  bool Matches(const std::string& targetText, const WorkstationKey& workstation) const;
  // Matches for the engine's Group and Ou targets.
  bool Holds(const Target& target, const WorkstationKey& workstation) const override;
  const MemberNames* Members(const Target& target) const override;

  const Entries& AllEntries() const { return entries_; }

 private:
  Entries entries_;
};

struct TargetResolution {
  enum class Outcome { Found, Unknown, Unavailable };
  DirectoryTarget target;
  Outcome outcome = Outcome::Unavailable;
  std::shared_ptr<const DirectoryEntry> entry;  // Found only
  // Unknown or Unavailable: one line for the operator ("no group named ...", "ambiguous: ...",
  // or why the directory could not be reached). Never holds a secret.
  std::string reason;
};

struct DirectoryStatus {
  bool reachable = false;             // the latest attempt reached the directory and bound
  std::optional<TimeMs> lastSuccess;  // the latest good contact
  std::optional<TimeMs> lastAttempt;
  std::string lastError;      // of the latest attempt, empty when it succeeded
  size_t trackedTargets = 0;  // refreshed in the background
};

struct DirectoryAnswer {
  std::vector<TargetResolution> targets;  // in the order asked
  DirectoryStatus status;                 // as of this answer (age of the cache, reachability)
};

class DirectoryResolver {
 public:
  using AnswerHandler = std::function<void(DirectoryAnswer)>;

  virtual ~DirectoryResolver() = default;

  // The latest snapshot; nullptr until the directory has answered once. Thread-safe, cheap.
  virtual std::shared_ptr<const DirectorySnapshot> Snapshot() const = 0;
  virtual DirectoryStatus Status() const = 0;

  // Resolves the targets and posts `done` to `executor`. Targets the snapshot holds answer from
  // it (also while the directory is down); the others are looked up on the directory's own
  // thread, and those found are kept and refreshed in the background from then on.
  virtual void Resolve(std::vector<DirectoryTarget> targets, boost::asio::any_io_executor executor,
                       AnswerHandler done) = 0;

  // The targets still needed (those of open alerts): the others leave the snapshot and the
  // refreshes.
  virtual void Retain(const std::vector<DirectoryTarget>& inUse) = 0;
};

// The resolver contract over a table that the test sets; answers as the real one does.
class InMemoryDirectory final : public DirectoryResolver {
 public:
  explicit InMemoryDirectory(std::function<TimeMs()> now);

  // Defines what a target resolves to when the directory is reachable. Names are folded here.
  void Define(const DirectoryTarget& target, std::vector<std::string> logins,
              std::vector<std::string> machines);
  void Undefine(const DirectoryTarget& target);
  void SetReachable(bool reachable, std::string error = "directory unreachable");
  // A background refresh: re-reads every retained target from the table when reachable.
  void Refresh();

  std::shared_ptr<const DirectorySnapshot> Snapshot() const override;
  DirectoryStatus Status() const override;
  void Resolve(std::vector<DirectoryTarget> targets, boost::asio::any_io_executor executor,
               AnswerHandler done) override;
  void Retain(const std::vector<DirectoryTarget>& inUse) override;

 private:
  void Contacted(bool ok, TimeMs now);

  std::function<TimeMs()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, DirectoryEntry> table_;
  std::map<std::string, DirectoryTarget> tracked_;
  std::shared_ptr<const DirectorySnapshot> snapshot_;
  DirectoryStatus status_;
  bool reachable_ = true;
  std::string error_;
};

}  // namespace vigilon::server
