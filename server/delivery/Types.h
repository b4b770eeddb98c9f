// What the delivery rules work on: workstations, alerts, targets and recipients.
// Plain values with no I/O, shared by the engine, the store and the API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vigilon::server {

// Milliseconds since the Unix epoch, UTC. The engine never reads a clock: every event carries it.
using TimeMs = int64_t;
using AlertId = int64_t;
using ConnectionId = uint64_t;

// Several servers on one database: a workstation's records are written by the server that holds
// its claim, and each write names the claim's epoch, which grows with every claim of that
// workstation. A write whose epoch is no longer the claim's changes nothing, so a server that
// was frozen or cut off cannot undo what the workstation's new server did.
using Epoch = int64_t;
constexpr Epoch kUnfenced = 0;     // one server alone: the write is made as it comes
constexpr Epoch kCreateOnly = -1;  // from a server that does not hold the workstation: a new
                                   // recipient row, never a change to an existing one

// A workstation as its hello names it (UTF-8). Windows compares computer and user names without
// regard to case, so two keys are the same workstation when their folded forms are equal.
struct WorkstationKey {
  std::string machine;
  std::string login;

  // Case-folded "machine\nlogin" (ASCII and Latin-1 letters folded): the identity for maps.
  std::string Folded() const;
  bool operator==(const WorkstationKey& other) const { return Folded() == other.Folded(); }
};

// Case-insensitive fold of one name, as used by WorkstationKey and target matching.
std::string FoldName(const std::string& utf8);

// The host part of a connection's address: "10.1.2.3:50000" gives "10.1.2.3", "[fe80::1]:50000"
// gives "fe80::1".
std::string HostOf(const std::string& address);

class DirectoryMembership;

struct Target {
  enum class Kind { Everyone, Machine, Login, Group, Ou };
  Kind kind = Kind::Everyone;
  // Machine and Login: a name or a pattern ('*' any run, '?' one character), case-insensitive.
  // Group: a group's name or DN; Ou: an OU's DN; both as written, for the directory to resolve.
  // Empty for Everyone.
  std::string pattern;

  // "*", "machine:NAME", "login:NAME", "group:NAME" or "ou:DN"; nullopt for any other form (an
  // API error). Whether a group or OU text names something the directory can look up (an OU
  // given by a DN, say) is the directory module's to check.
  static std::optional<Target> Parse(const std::string& text);
  std::string ToString() const;
  bool IsDirectory() const { return kind == Kind::Group || kind == Kind::Ou; }
  // Group and Ou match through `directory` only: without one, or for a target it has not
  // resolved, they match nobody.
  bool Matches(const WorkstationKey& workstation,
               const DirectoryMembership* directory = nullptr) const;
};

// Who is in a group or an OU, as the directory last said. The directory module's snapshots
// implement it, so that the delivery rules match directory targets without knowing LDAP.
// The members of a group or an OU, by their folded names (FoldName; machines without the
// directory's trailing '$').
struct MemberNames {
  std::unordered_set<std::string> logins;
  std::unordered_set<std::string> machines;

  bool Contains(const WorkstationKey& workstation) const;
};

class DirectoryMembership {
 public:
  virtual ~DirectoryMembership() = default;
  // The workstation's login is a member user, or its machine a member computer, of the Group or
  // Ou target. False for a target that was never resolved or is gone from the directory.
  virtual bool Holds(const Target& target, const WorkstationKey& workstation) const = 0;
  // The members Holds looks in, valid while this object lives; nullptr where Holds is false for
  // every workstation.
  virtual const MemberNames* Members(const Target& target) const = 0;
};

bool MatchesAny(const std::vector<Target>& targets, const WorkstationKey& workstation,
                const DirectoryMembership* directory = nullptr);

// An alert's targets made ready to be matched against many workstations: MatchesAny's answer,
// at the cost of a few lookups and one comparison per wildcard pattern, where MatchesAny folds
// and compares every target. A send may name a thousand machines and is matched against every
// known workstation on the event loop. Keeps the directory it was built with: build it again
// when the directory changes.
class TargetIndex {
 public:
  TargetIndex() = default;
  TargetIndex(const std::vector<Target>& targets,
              std::shared_ptr<const DirectoryMembership> directory);
  bool Matches(const WorkstationKey& workstation) const;

 private:
  bool everyone_ = false;
  std::unordered_set<std::u32string> machines_;
  std::unordered_set<std::u32string> logins_;
  std::vector<std::u32string> machinePatterns_;
  std::vector<std::u32string> loginPatterns_;
  std::shared_ptr<const DirectoryMembership> directory_;  // keeps members_ alive
  std::vector<const MemberNames*> members_;
  std::shared_ptr<MemberNames> gathered_;  // members_ of many groups, merged
};

// One entry of an alert's "to" as the sender gave it: a saved group stays "saved:NAME" where the
// alert's targets hold its members, so that lists and reports can say to whom the sender meant
// it to go.
struct TypedTarget {
  std::string text;
  // How many of the alert's targets it added, next in their order: the saved group's members not
  // named before it; 1 for a target named as it is, 0 when an earlier entry had named it.
  size_t added = 0;
};

struct Alert {
  AlertId id = 0;
  std::string author;
  std::string subject;
  std::string body;
  TimeMs createdAt = 0;
  std::string createdBy;
  std::vector<Target> targets;
  // In the order given, once each. Empty for an alert stored before they were kept: its targets
  // are then all that is known.
  std::vector<TypedTarget> typedTargets;
  std::optional<TimeMs> expiresAt;  // none: never expires
  bool urgent = false;
  std::optional<TimeMs> cancelledAt;

  bool IsOpen(TimeMs now) const {
    return !cancelledAt && (!expiresAt || now < *expiresAt);
  }
};

enum class RecipientState { Queued, Delivered, Acknowledged, Expired, Cancelled };
const char* ToString(RecipientState state);
std::optional<RecipientState> ParseRecipientState(const std::string& text);

// One alert for one workstation.
struct Recipient {
  AlertId alertId = 0;
  WorkstationKey workstation;
  RecipientState state = RecipientState::Queued;
  std::optional<TimeMs> deliveredAt;  // first write
  std::optional<TimeMs> lastWrittenAt;
  int32_t writes = 0;
  std::optional<TimeMs> acknowledgedAt;
  Epoch epoch = kUnfenced;  // how the store writes it, not a stored field
};

// What the server remembers of a workstation across connections and restarts.
struct Workstation {
  WorkstationKey key;
  TimeMs firstSeen = 0;
  TimeMs lastSeen = 0;
  std::string address;  // of the latest connection, "ip:port"
  // The alert that a MsgAlertSeen owed from before a restart would surely be for: the one alert
  // that its links could have shown since its last acknowledgement (frames not yet out
  // included); empty when that could be more than one, or none.
  std::optional<AlertId> lastWritten;
  Epoch epoch = kUnfenced;  // how the store writes it, not a stored field
};

// A server's claim on a workstation, granted by the database, with what the database holds of
// that workstation once every write of its previous holder has landed.
struct ClaimGrant {
  WorkstationKey key;
  Epoch epoch = 0;
  std::optional<Workstation> record;  // none: never stored
  std::vector<Recipient> recipients;  // its rows for alerts still live, in every state
};

}  // namespace vigilon::server
