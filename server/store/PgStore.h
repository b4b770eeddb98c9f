// The Store on a PostgreSQL database, through libpq.
//
// Every statement is prepared once per connection and sent with bound parameters in binary form,
// so no text from an alert or an account ever becomes SQL. A group's many recipients,
// workstations or deletions go as arrays in one statement (unnest), not a statement each: ten
// thousand acknowledgements are one round trip, which matters once the database is across a
// network.
//
// The schema has the same versions as SQLite's (the same number means the same tables), with
// times as BIGINT ms and ids from identity sequences, so that a history moves between the two
// engines unchanged. The version lives in the table vigilon_schema; Open migrates under a
// transaction-level advisory lock, so two servers starting at once on an empty database do not
// both migrate.
//
// The database may go away (a restart, a cut connection, a failover). A statement that fails on a
// broken connection throws StoreError, and the next Begin() connects again, at once the first
// time and then no more often than a wait that doubles from 1 s to 30 s; while it waits, Begin()
// throws without trying. The outage and the recovery are each reported once to the status
// callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/Store.h"

struct pg_conn;
struct pg_result;

namespace vigilon::server {

class PgStore final : public Store {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `up` false: the connection was lost (`why` is libpq's reason); true: it is back.
  using StatusCallback = std::function<void(bool up, const std::string& why)>;

  static constexpr std::chrono::seconds kFirstRetryWait{1};
  static constexpr std::chrono::seconds kLongestRetryWait{30};

  // The schema's migrations in order: entry i takes a database from version i to version i + 1.
  static const std::vector<std::string_view>& Migrations();

  // `conninfo`: a URI or libpq's key=value form. `password` empty: libpq finds it itself
  // (PGPASSFILE, ~/.pgpass); otherwise it is used for the connection (never logged). On failure
  // returns null and a one-line reason naming the cause, never the password.
  static std::unique_ptr<PgStore> Open(const std::string& conninfo, const std::string& password,
                                       std::string* error);
  // The same with another list of migrations: for the tests of the migration machinery.
  static std::unique_ptr<PgStore> Open(const std::string& conninfo, const std::string& password,
                                       const std::vector<std::string_view>& migrations,
                                       std::string* error);

  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Called on the store thread, from Begin() or a failing statement.
  void SetStatusCallback(StatusCallback callback) { status_ = std::move(callback); }
  // The time the reconnection waits are measured on (the steady clock by default).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  void Begin() override;
  void Commit() override;
  void Rollback() override;

  void InsertAlert(Alert& alert) override;
  void UpdateAlert(const Alert& alert) override;
  void ResendAlert(AlertId id) override;
  std::vector<WorkstationKey> SaveRecipients(const std::vector<Recipient>& recipients) override;
  std::vector<WorkstationKey> SaveWorkstations(
      const std::vector<Workstation>& workstations) override;
  void DeleteWorkstations(const std::vector<WorkstationKey>& keys) override;

  std::vector<Alert> LoadLiveAlerts(TimeMs now) override;
  std::vector<Recipient> LoadRecipients(const std::vector<AlertId>& alerts) override;
  std::vector<Workstation> LoadWorkstations() override;

  std::vector<AlertSummary> ListAlerts(std::optional<AlertId> before, int limit) override;
  std::optional<Alert> GetAlert(AlertId id) override;
  std::vector<Recipient> GetRecipients(AlertId id) override;
  std::map<RecipientState, int64_t> CountRecipientsByState() override;

  std::vector<AccountRecord> LoadAccounts() override;
  void SaveAccount(const AccountRecord& account) override;
  void DeleteAccount(const std::string& name) override;
  AccountChange UpdateAccountKeepingAnAdministrator(const AccountRecord& account) override;
  AccountChange DeleteAccountKeepingAnAdministrator(const std::string& name) override;
  std::vector<ApiTokenRecord> LoadApiTokens() override;
  void InsertApiToken(ApiTokenRecord& token) override;
  void DeleteApiToken(int64_t id) override;
  void DeleteApiTokensOf(const std::string& account) override;
  void TouchApiToken(int64_t id, TimeMs at) override;
  std::vector<SavedGroup> LoadSavedGroups() override;
  void SaveGroup(const SavedGroup& group) override;
  void DeleteGroup(const std::string& name) override;
  void AppendAudit(AuditEntry& entry) override;
  std::vector<AuditEntry> ListAudit(std::optional<int64_t> before, int limit) override;
  std::vector<AlertTemplate> LoadTemplates() override;
  void InsertTemplate(AlertTemplate& entry) override;
  bool UpdateTemplate(const AlertTemplate& entry) override;
  bool DeleteTemplate(int64_t id) override;
  std::vector<PlannedAlert> LoadPlans() override;
  void InsertPlan(PlannedAlert& plan) override;
  bool UpdatePlan(PlannedAlert& plan) override;
  bool DeletePlan(int64_t id) override;
  bool TakePlan(int64_t id, int64_t version, std::optional<TimeMs> nextAt) override;
  std::vector<ConsoleSessionRecord> LoadConsoleSessions(TimeMs now, TimeMs idle,
                                                        TimeMs lifetime) override;
  void InsertConsoleSession(const ConsoleSessionRecord& session) override;
  void DeleteConsoleSession(const std::string& key) override;
  void DeleteConsoleSessionsOf(const std::string& account) override;
  void TouchConsoleSession(const std::string& key, TimeMs at) override;
  std::optional<std::pair<ConsoleSessionRecord, AccountRecord>> FindConsoleSession(
      const std::string& key) override;
  std::optional<std::pair<ApiTokenRecord, AccountRecord>> FindApiToken(
      const std::string& hash) override;

  std::vector<ClaimGrant> ClaimWorkstations(const std::vector<WorkstationKey>& keys,
                                            const std::string& node, TimeMs now) override;
  int64_t EndRecipients(AlertId id, RecipientState state, TimeMs heardSince) override;
  AlertChanges AlertChangesSince(int64_t seq) override;
  std::vector<std::pair<WorkstationKey, Epoch>> ClaimsTakenSince(const std::string& node,
                                                                 TimeMs since) override;
  AuthChanges AuthChangesSince(int64_t seq) override;
  int64_t ReleaseClaims(const std::string& node) override;
  void BeatNode(const NodeRecord& node) override;
  std::vector<NodeRecord> ListNodes() override;
  std::map<std::string, int64_t> CountClaimsByNode() override;
  std::map<std::string, WorkstationHolder> LiveHolders(TimeMs heardSince) override;

  // Transactions committed by this store. Any thread may read it.
  uint64_t CommitCount() const override { return commits_.load(); }

 private:
  class Params;
  class Result;
  using Options = std::vector<std::pair<std::string, std::string>>;

  PgStore(Options options, std::string where);

  // Connects with the options; on failure returns libpq's reason on one line.
  bool Connect(std::string* reason);
  Result Run(const char* sql, const Params& params);
  void Exec(const char* sql);
  [[noreturn]] void Fail(const char* sql, const std::string& message);
  void Lost(const std::string& why);
  void TakeAccountsLock();
  void RecordChange(AlertId id, const std::string& kind);
  void RecordAuthChange(const char* kind, const std::string& key = {});
  template <class Record, class KeyOf>
  std::vector<WorkstationKey> Fence(const std::vector<const Record*>& records, KeyOf keyOf,
                                    std::vector<const Record*>* kept);
  void WriteRecipients(const char* sql, const std::vector<const Recipient*>& recipients);
  void WriteWorkstations(const char* sql, const std::vector<const Workstation*>& workstations);
  void NoticeProgress();

  const Options options_;  // the parsed connection string, with password and defaults
  const std::string where_;  // the database as errors name it: no password
  pg_conn* conn_ = nullptr;
  // Statement names on this connection, by SQL text (constants of the .cpp, keyed by address).
  std::unordered_map<const char*, std::string> prepared_;
  Clock clock_;
  StatusCallback status_;
  bool down_ = false;  // the connection was lost and is not back yet
  std::string downReason_;
  std::chrono::steady_clock::duration wait_{};
  std::chrono::steady_clock::time_point nextTry_{};
  std::atomic<uint64_t> commits_{0};
  // Alerts whose recipients' rows the open transaction wrote, told to the other nodes at its
  // commit (with a node name only: alone, nobody listens).
  std::set<AlertId> progressed_;
};

}  // namespace vigilon::server
