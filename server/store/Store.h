// Where alerts, recipients and workstations live between restarts: SqliteStore (one file, the
// default) and PgStore (a PostgreSQL database) implement it.
//
// Every call runs on the store thread (StoreThread), inside a transaction that the thread opens
// and commits around a group of jobs, so implementations do no locking and no committing of
// their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

// A statement failed: disk full, I/O error, a constraint, a file that is not ours, a database
// that went away. StoreThread turns it into the job's error.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AlertSummary {
  Alert alert;
  std::map<RecipientState, int64_t> counts;  // recipients by state
};

// An administrator's account on the console. The role is stored by its name ("administrator",
// "sender", "reader"); the password only as its Argon2id hash string.
struct AccountRecord {
  std::string name;
  std::string displayName;
  std::string role;
  std::string passwordHash;
  TimeMs createdAt = 0;
};

// An API token of an account: only its SHA-256 hash is kept.
struct ApiTokenRecord {
  int64_t id = 0;
  std::string account;
  std::string label;
  std::string hash;  // 32 bytes
  TimeMs createdAt = 0;
  std::optional<TimeMs> lastUsedAt;
};

// A named set of recipients saved on the console ("machine:PC-*", "login:jdupont", ...).
struct SavedGroup {
  std::string name;
  std::vector<std::string> members;
  TimeMs updatedAt = 0;
};

// A browser's session on the console, kept so that a restart does not log everyone out. It is
// keyed by the SHA-256 of its cookie (hex), never the cookie; the CSRF token is kept as it is,
// for the console asks it back after a reload, and is worth nothing without the cookie.
struct ConsoleSessionRecord {
  std::string key;
  std::string account;
  std::string csrf;
  TimeMs openedAt = 0;
  TimeMs lastUsedAt = 0;
};

// Who did what on the console or the API, and when.
struct AuditEntry {
  int64_t id = 0;
  TimeMs at = 0;
  std::string account;
  std::string action;   // "alert.send", "account.update", ...
  std::string subject;  // what it acted on: "alert 12", "account jdupont"
  std::string detail;
};

// A ready-made alert kept on the server, which the console's send form starts from. Targets are
// kept as written ("saved:NAME" included), so that a saved group is read when it is used.
struct AlertTemplate {
  int64_t id = 0;
  std::string name;
  std::string subject;
  std::string body;
  std::vector<std::string> targets;
  bool urgent = false;
  std::optional<int64_t> expiresInSeconds;  // nullopt: never expires
  std::string createdBy;                    // empty: made by the server at its first start
  TimeMs updatedAt = 0;
};

// An alert to send at a time, and again each week or month when it repeats. `version` grows
// with each change, so that whoever sends it can take it only as it was read.
struct PlannedAlert {
  int64_t id = 0;
  int64_t version = 0;
  std::string author;
  std::string subject;
  std::string body;
  std::vector<std::string> targets;
  bool urgent = false;
  std::optional<int64_t> expiresInSeconds;
  std::string createdBy;  // the account that planned it, who sends it
  TimeMs createdAt = 0;
  TimeMs firstAt = 0;     // the time asked for, which the repetitions keep
  TimeMs nextAt = 0;      // when it goes next (UTC)
  std::string repeat;     // "", "weekly" or "monthly"
};

// A server sharing the database with others, as it last said it was alive.
struct NodeRecord {
  std::string name;
  TimeMs startedAt = 0;
  TimeMs lastHeard = 0;
  int64_t links = 0;  // the workstations' links it holds
  std::string address;
};

// Who holds a workstation's claim, when that node is live.
struct WorkstationHolder {
  std::string node;
  TimeMs claimedAt = 0;  // on the claiming node's clock
};

// An alert that was sent, cancelled or sent again, under the number of its latest change.
// Numbers grow in the order the changes were committed.
struct AlertChange {
  int64_t seq = 0;
  std::string kind;  // "new", "cancelled" or "resent"
  Alert alert;
};

struct AlertChanges {
  std::vector<AlertChange> changes;  // by seq
  int64_t highest = 0;  // the latest change committed when they were read; 0: none yet
};

// What changed in the accounts, their tokens, the saved groups and the sessions after a change
// number, as other servers on the database made it (one server alone records none).
struct AuthChanges {
  int64_t highest = 0;    // the latest change committed when they were read; 0: none yet
  bool accounts = false;  // accounts or tokens changed: read them again
  bool groups = false;
  // The changes after the number asked for are no longer all kept: read everything again.
  bool incomplete = false;
  std::vector<std::string> endedSessions;  // by key
  std::vector<std::string> endedSessionsOf;  // every session of these accounts
};

// The accounts, tokens, groups and sessions that changed on the database (another server, or
// this one), with what is to be read again as the store had it after the changes.
struct AuthReload {
  AuthChanges changes;  // when incomplete, the sessions known are forgotten too
  std::optional<std::vector<AccountRecord>> accounts;  // with `tokens`
  std::optional<std::vector<ApiTokenRecord>> tokens;
  std::optional<std::vector<SavedGroup>> groups;
};

// What became of a change to an account that must leave an administrator.
enum class AccountChange { Done, NoSuchAccount, LastAdministrator };

class Store {
 public:
  virtual ~Store() = default;

  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // Assigns alert.id (ids grow with each alert and are never reused). Counts as a change
  // ("new"), as UpdateAlert ("cancelled") and ResendAlert ("resent") do: see AlertChangesSince.
  virtual void InsertAlert(Alert& alert) = 0;
  // Records a cancellation.
  virtual void UpdateAlert(const Alert& alert) = 0;
  // An alert sent again to those who have not acknowledged it: nothing of the alert changes,
  // but the other servers must hear of it.
  virtual void ResendAlert(AlertId id) = 0;
  // By (alert id, folded workstation key), each as its epoch says: kUnfenced upserts,
  // kCreateOnly only adds a row that is not there, and an epoch of a claim writes only while
  // this store's node holds that claim. Answers the keys whose rows were refused for a claim
  // lost (none with a single server).
  virtual std::vector<WorkstationKey> SaveRecipients(const std::vector<Recipient>& recipients) = 0;
  // By folded key, as SaveRecipients.
  virtual std::vector<WorkstationKey> SaveWorkstations(
      const std::vector<Workstation>& workstations) = 0;
  // Deletes by folded key; unknown keys are no error. Their recipients' rows stay: they are the
  // history of past alerts.
  virtual void DeleteWorkstations(const std::vector<WorkstationKey>& keys) = 0;

  // Loading at start: alerts open at `now`, those named by a workstation's lastWritten, and
  // ended ones with recipients still queued or delivered (ended while the server was stopped).
  virtual std::vector<Alert> LoadLiveAlerts(TimeMs now) = 0;
  virtual std::vector<Recipient> LoadRecipients(const std::vector<AlertId>& alerts) = 0;
  virtual std::vector<Workstation> LoadWorkstations() = 0;

  // Reading for the API. Newest first; `before` is the cursor (ids below it).
  virtual std::vector<AlertSummary> ListAlerts(std::optional<AlertId> before, int limit) = 0;
  virtual std::optional<Alert> GetAlert(AlertId id) = 0;
  virtual std::vector<Recipient> GetRecipients(AlertId id) = 0;
  virtual std::map<RecipientState, int64_t> CountRecipientsByState() = 0;

  // Accounts, their API tokens, the saved groups and the audit log.
  virtual std::vector<AccountRecord> LoadAccounts() = 0;
  // Upserts by name.
  virtual void SaveAccount(const AccountRecord& account) = 0;
  // With its API tokens.
  virtual void DeleteAccount(const std::string& name) = 0;
  // The same, refused when the account is the last administrator (and would no longer be one):
  // the check and the change are one statement, so two changes that each leave one
  // administrator cannot together leave none.
  virtual AccountChange UpdateAccountKeepingAnAdministrator(const AccountRecord& account) = 0;
  virtual AccountChange DeleteAccountKeepingAnAdministrator(const std::string& name) = 0;
  virtual std::vector<ApiTokenRecord> LoadApiTokens() = 0;
  // Assigns token.id.
  virtual void InsertApiToken(ApiTokenRecord& token) = 0;
  virtual void DeleteApiToken(int64_t id) = 0;
  virtual void DeleteApiTokensOf(const std::string& account) = 0;
  virtual void TouchApiToken(int64_t id, TimeMs at) = 0;
  virtual std::vector<SavedGroup> LoadSavedGroups() = 0;
  // Upserts by name.
  virtual void SaveGroup(const SavedGroup& group) = 0;
  virtual void DeleteGroup(const std::string& name) = 0;
  // Assigns entry.id.
  virtual void AppendAudit(AuditEntry& entry) = 0;
  // Newest first; `before` is the cursor (ids below it).
  virtual std::vector<AuditEntry> ListAudit(std::optional<int64_t> before, int limit) = 0;

  // The console's templates. Update and delete answer false when there is no such template.
  virtual std::vector<AlertTemplate> LoadTemplates() = 0;
  // Assigns its id.
  virtual void InsertTemplate(AlertTemplate& entry) = 0;
  virtual bool UpdateTemplate(const AlertTemplate& entry) = 0;
  virtual bool DeleteTemplate(int64_t id) = 0;

  // Planned sends, soonest first. Insert assigns the id and version 1; update replaces all but
  // the id, the author's account and the creation time, and raises the version; both update and
  // delete answer false when there is no such plan (gone out or cancelled meanwhile).
  virtual std::vector<PlannedAlert> LoadPlans() = 0;
  virtual void InsertPlan(PlannedAlert& plan) = 0;
  virtual bool UpdatePlan(PlannedAlert& plan) = 0;
  virtual bool DeletePlan(int64_t id) = 0;
  // Takes a plan to send it: one conditional statement, true only when the plan is still at
  // `version`, so that of several processes that read it only one sends it. The plan then
  // moves to `nextAt` (a new version), or is gone when there is none.
  virtual bool TakePlan(int64_t id, int64_t version, std::optional<TimeMs> nextAt) = 0;
  // The console's sessions. Loading drops the rows whose idle or absolute limit has passed at
  // `now` and answers the others; an account's deletion takes its rows with it.
  virtual std::vector<ConsoleSessionRecord> LoadConsoleSessions(TimeMs now, TimeMs idle,
                                                                TimeMs lifetime) = 0;
  virtual void InsertConsoleSession(const ConsoleSessionRecord& session) = 0;
  virtual void DeleteConsoleSession(const std::string& key) = 0;
  virtual void DeleteConsoleSessionsOf(const std::string& account) = 0;
  virtual void TouchConsoleSession(const std::string& key, TimeMs at) = 0;
  // A session or an API token by its key (the hex SHA-256 of its cookie or token), with its
  // account: how a server finds one that another server made.
  virtual std::optional<std::pair<ConsoleSessionRecord, AccountRecord>> FindConsoleSession(
      const std::string& key) = 0;
  virtual std::optional<std::pair<ApiTokenRecord, AccountRecord>> FindApiToken(
      const std::string& hash) = 0;

  // --- Several servers on one database ---

  // The node whose claims this store's fenced writes stand on, set once where it is opened.
  void SetNode(std::string name) { node_ = std::move(name); }
  const std::string& node() const { return node_; }

  // Claims each workstation for `node`: its epoch becomes one more than its last (1 the first
  // time). Waits for the fenced writes of the previous holder that are not committed yet, so
  // that the grant's record and rows, read after the claim, hold them. Rows: the workstation's
  // for the alerts open at `now`, the one it last saw, and any row still queued or delivered.
  virtual std::vector<ClaimGrant> ClaimWorkstations(const std::vector<WorkstationKey>& keys,
                                                    const std::string& node, TimeMs now) = 0;
  // An alert's end that any server may write: its rows still queued or delivered end in `state`
  // (Expired or Cancelled), as the engine ends them, but only those of workstations that no
  // node heard from at or after `heardSince` holds (those are their holders' to end). Answers
  // the rows changed; running it again changes nothing.
  virtual int64_t EndRecipients(AlertId id, RecipientState state, TimeMs heardSince) = 0;
  int64_t ExpireRecipients(AlertId id, TimeMs heardSince) {
    return EndRecipients(id, RecipientState::Expired, heardSince);
  }
  int64_t CancelRecipients(AlertId id, TimeMs heardSince) {
    return EndRecipients(id, RecipientState::Cancelled, heardSince);
  }
  // The alerts whose latest change is numbered above `seq`, by number.
  virtual AlertChanges AlertChangesSince(int64_t seq) = 0;
  // The claims that nodes other than `node` took at or after `since` (on the claiming node's
  // clock), with their epochs: how a node learns that a workstation it holds has moved on, when
  // it has nothing to write for it. The keys are the folded ones the claims keep.
  virtual std::vector<std::pair<WorkstationKey, Epoch>> ClaimsTakenSince(const std::string& node,
                                                                         TimeMs since) = 0;
  // The changes of accounts, tokens, groups and sessions numbered above `seq`. Every write of
  // them above counts as one, but a session's opening, which no other server needs to hear of
  // (it finds the session when it is used) and its last use.
  virtual AuthChanges AuthChangesSince(int64_t seq) = 0;
  // A node starting again under its name holds no link yet: the claims its earlier run held are
  // let go, their epochs kept (the next claim of each goes on from them). Answers how many.
  virtual int64_t ReleaseClaims(const std::string& node) = 0;
  // Upserts by name.
  virtual void BeatNode(const NodeRecord& node) = 0;
  // By name.
  virtual std::vector<NodeRecord> ListNodes() = 0;
  // The claims each node holds, by node name.
  virtual std::map<std::string, int64_t> CountClaimsByNode() = 0;
  // The claims of the nodes heard from at or after `heardSince`, by folded workstation key.
  virtual std::map<std::string, WorkstationHolder> LiveHolders(TimeMs heardSince) = 0;

  // Transactions committed since the store was opened. Any thread may read it.
  virtual uint64_t CommitCount() const = 0;

 protected:
  std::string node_;
};

}  // namespace vigilon::server
