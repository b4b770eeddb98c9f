// The Store on one SQLite file.
//
// Durability: the file runs in WAL mode with synchronous=FULL, so every commit syncs the log
// before it returns. With synchronous=NORMAL a WAL commit survives a killed process but not a
// power cut (the log is only synced at checkpoints), and an accepted alert or an acknowledgement
// must survive both. The cost of one sync per commit is shared by every job of a group
// (StoreThread), so a burst of acknowledgements still costs one sync.
//
// The schema carries its version in PRAGMA user_version; Open applies the migrations the file
// has not seen yet, all in one transaction, and refuses a file written by a newer program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vigilon::server {

class SqliteStore final : public Store {
 public:
  // The schema's migrations in order: entry i takes a file from version i to version i + 1.
  static const std::vector<std::string_view>& Migrations();

  // Opens the database at `path`, creating the file (mode 0600) but never its directory, and
  // brings its schema up to date. On failure returns null with a one-line reason naming the path.
  static std::unique_ptr<SqliteStore> Open(const std::string& path, std::string* error);
  // The same with another list of migrations: for the tests of the migration machinery.
  static std::unique_ptr<SqliteStore> Open(const std::string& path,
                                           const std::vector<std::string_view>& migrations,
                                           std::string* error);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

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

  // Transactions committed on this connection since it was opened (counted by SQLite's commit
  // hook, so a statement that ran outside a transaction counts as one). Any thread may read it.
  uint64_t CommitCount() const override { return commits_.load(); }

 private:
  class Statement;
  explicit SqliteStore(sqlite3* db);

  Statement Prepare(const char* sql);
  void Exec(const char* sql);
  [[noreturn]] void Fail(const char* what) const;
  void RecordChange(AlertId id, const std::string& kind);
  bool Holds(const WorkstationKey& key, Epoch epoch);

  sqlite3* db_;
  // Prepared once per SQL text (the texts are constants of the .cpp, keyed by address).
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  std::atomic<uint64_t> commits_{0};
};

}  // namespace vigilon::server
