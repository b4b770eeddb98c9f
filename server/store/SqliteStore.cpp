/*
 * Keeps the server's data in one SQLite file behind the Store interface. Open creates the file
 * owner-only, sets WAL, full sync and foreign keys, then applies missing migrations under the
 * write lock, counting them in user_version. Each query is a constant here, prepared once by
 * Prepare and cached by address; a Statement borrows it, binds, steps and resets it when leaving
 * scope. Failures throw StoreError through Fail or Exec. Begin, Commit and Rollback frame the
 * caller's transactions, and the commit hook counts commits. Claims and nodes are kept as on
 * PostgreSQL, with writes fenced by Holds.
 */
#include "store/SqliteStore.h"
#include "store/StoredForms.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace vigilon::server {
namespace {

// Another process (an administrator's sqlite3 shell, a backup) may hold the file briefly.
constexpr int kBusyTimeoutMs = 5000;

// Version 1. Times are ms since the epoch (UTC). Targets are a JSON array of their text forms
// ("*", "machine:PC-*", "login:jdupont"). Workstations and recipients are keyed by the folded
// workstation key and keep the machine and login as the workstation spelled them.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE alerts (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  author       TEXT    NOT NULL,
  subject      TEXT    NOT NULL,
  body         TEXT    NOT NULL,
  created_at   INTEGER NOT NULL,
  created_by   TEXT    NOT NULL,
  targets      TEXT    NOT NULL,
  expires_at   INTEGER,
  urgent       INTEGER NOT NULL CHECK (urgent IN (0, 1)),
  cancelled_at INTEGER
);
-- Start-up reads the alerts still open; ended ones pile up over the years.
CREATE INDEX alerts_open ON alerts (expires_at) WHERE cancelled_at IS NULL;

CREATE TABLE workstations (
  key          TEXT    PRIMARY KEY,
  machine      TEXT    NOT NULL,
  login        TEXT    NOT NULL,
  first_seen   INTEGER NOT NULL,
  last_seen    INTEGER NOT NULL,
  address      TEXT    NOT NULL,
  last_written INTEGER REFERENCES alerts (id)
) WITHOUT ROWID;

CREATE TABLE recipients (
  alert_id        INTEGER NOT NULL REFERENCES alerts (id),
  workstation_key TEXT    NOT NULL,
  machine         TEXT    NOT NULL,
  login           TEXT    NOT NULL,
  state           TEXT    NOT NULL
                  CHECK (state IN ('queued', 'delivered', 'acknowledged', 'expired', 'cancelled')),
  delivered_at    INTEGER,
  last_written_at INTEGER,
  writes          INTEGER NOT NULL CHECK (writes >= 0),
  acknowledged_at INTEGER,
  PRIMARY KEY (alert_id, workstation_key)
) WITHOUT ROWID;
-- The metrics count every recipient by state.
CREATE INDEX recipients_by_state ON recipients (state);
)sql";

// Version 2: the console's accounts, their API tokens (SHA-256 hashes, hex), the saved groups
// (members as a JSON array of target texts) and the audit log.
constexpr std::string_view kSchemaV2 = R"sql(
CREATE TABLE accounts (
  name          TEXT    PRIMARY KEY,
  display_name  TEXT    NOT NULL,
  role          TEXT    NOT NULL CHECK (role IN ('administrator', 'sender', 'reader')),
  password_hash TEXT    NOT NULL,
  created_at    INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE api_tokens (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  account      TEXT    NOT NULL REFERENCES accounts (name) ON DELETE CASCADE,
  label        TEXT    NOT NULL,
  hash         TEXT    NOT NULL UNIQUE,
  created_at   INTEGER NOT NULL,
  last_used_at INTEGER
);

CREATE TABLE saved_groups (
  name       TEXT    PRIMARY KEY,
  members    TEXT    NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE audit (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  at      INTEGER NOT NULL,
  account TEXT    NOT NULL,
  action  TEXT    NOT NULL,
  subject TEXT    NOT NULL,
  detail  TEXT    NOT NULL
);
)sql";

// The console's templates and the planned sends. Targets are a JSON array of their texts, as in
// alerts; expires_in is in seconds (null: never).
constexpr std::string_view kSchemaTemplatesAndPlans = R"sql(
CREATE TABLE alert_templates (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT    NOT NULL UNIQUE,
  subject    TEXT    NOT NULL,
  body       TEXT    NOT NULL,
  targets    TEXT    NOT NULL,
  urgent     INTEGER NOT NULL CHECK (urgent IN (0, 1)),
  expires_in INTEGER,
  created_by TEXT    NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE planned_alerts (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  version    INTEGER NOT NULL,
  author     TEXT    NOT NULL,
  subject    TEXT    NOT NULL,
  body       TEXT    NOT NULL,
  targets    TEXT    NOT NULL,
  urgent     INTEGER NOT NULL CHECK (urgent IN (0, 1)),
  expires_in INTEGER,
  created_by TEXT    NOT NULL,
  created_at INTEGER NOT NULL,
  first_at   INTEGER NOT NULL,
  next_at    INTEGER NOT NULL,
  repetition TEXT    NOT NULL CHECK (repetition IN ('', 'weekly', 'monthly'))
);
CREATE INDEX planned_alerts_next ON planned_alerts (next_at);

-- A site's usual ones, made once with the table: deleted, they stay deleted.
INSERT INTO alert_templates (name, subject, body, targets, urgent, expires_in, created_by,
                             updated_at) VALUES
  ('Exercice d''évacuation', 'Exercice d''évacuation',
   'Un exercice d''évacuation commence maintenant. Quittez le bâtiment par la sortie la plus '
   || 'proche, sans prendre l''ascenseur, et rejoignez le point de rassemblement. Ceci est un '
   || 'exercice.',
   '["*"]', 1, 3600, '', CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  ('Coupure du réseau', 'Coupure du réseau',
   'Le réseau sera coupé pour une intervention. Enregistrez vos documents et fermez vos '
   || 'applications avant la coupure ; nous vous préviendrons dès son rétablissement.',
   '["*"]', 0, 14400, '', CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  ('Fin d''alerte', 'Fin d''alerte',
   'L''alerte est levée. Vous pouvez reprendre normalement vos activités. Merci de votre '
   || 'collaboration.',
   '["*"]', 0, 3600, '', CAST(strftime('%s', 'now') AS INTEGER) * 1000);
)sql";

// The console's sessions, so that a restart keeps them: keyed by the SHA-256 of the cookie (hex),
// the cookie itself is never written.
constexpr std::string_view kSchemaSessions = R"sql(
CREATE TABLE console_sessions (
  key          TEXT    PRIMARY KEY,
  account      TEXT    NOT NULL REFERENCES accounts (name) ON DELETE CASCADE,
  csrf         TEXT    NOT NULL,
  opened_at    INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX console_sessions_by_account ON console_sessions (account);
)sql";

// Several servers on one database (PostgreSQL only, but one schema and one set of calls for
// both): the claims on workstations with their epochs, the servers as they last beat, and each
// alert's latest change under a number that grows with each change. A single server claims
// nothing and writes every record unfenced.
constexpr std::string_view kSchemaCluster = R"sql(
CREATE TABLE claims (
  workstation_key TEXT    PRIMARY KEY,
  node            TEXT    NOT NULL,
  epoch           INTEGER NOT NULL CHECK (epoch > 0),
  claimed_at      INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE nodes (
  name       TEXT    PRIMARY KEY,
  started_at INTEGER NOT NULL,
  last_heard INTEGER NOT NULL,
  links      INTEGER NOT NULL,
  address    TEXT    NOT NULL
) WITHOUT ROWID;

ALTER TABLE alerts ADD COLUMN change_seq INTEGER;
ALTER TABLE alerts ADD COLUMN change_kind TEXT
  CHECK (change_kind IN ('new', 'cancelled', 'resent'));
CREATE INDEX alerts_by_change ON alerts (change_seq);
-- A claim reads the rows of one workstation.
CREATE INDEX recipients_by_workstation ON recipients (workstation_key);
)sql";

// Each alert's "to" as the sender gave it, a saved group by its name, beside the targets it
// stands for: a JSON array of {"target", "added"} (see TypedTarget). Older alerts keep '[]'.
constexpr std::string_view kSchemaTypedTargets = R"sql(
ALTER TABLE alerts ADD COLUMN typed_targets TEXT NOT NULL DEFAULT '[]';
)sql";

// The changes of accounts, tokens, groups and sessions that the other servers on a PostgreSQL
// database read (kind: accounts, groups, session by its key, sessions by their account). A
// single server on SQLite records none: the table is here for one schema on both.
constexpr std::string_view kSchemaAuthChanges = R"sql(
CREATE TABLE auth_changes (
  seq  INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT    NOT NULL CHECK (kind IN ('accounts', 'groups', 'session', 'sessions')),
  key  TEXT    NOT NULL DEFAULT '',
  at   INTEGER NOT NULL
);
)sql";

// Columns 0 to 4 are the session and 5 to 9 its account, the order SessionAndAccountFromRow reads.
// The join returns nothing for a session whose account row is gone.
constexpr const char* kFindSession =
    "SELECT s.key, s.account, s.csrf, s.opened_at, s.last_used_at, a.name, a.display_name, "
    "a.role, a.password_hash, a.created_at FROM console_sessions s "
    "JOIN accounts a ON a.name = s.account WHERE s.key = ?1";
// Columns 0 to 5 are the token and 6 to 10 its account, read by TokenAndAccountFromRow. The hash
// column is UNIQUE, so at most one row comes back.
constexpr const char* kFindToken =
    "SELECT t.id, t.account, t.label, t.hash, t.created_at, t.last_used_at, a.name, "
    "a.display_name, a.role, a.password_hash, a.created_at FROM api_tokens t "
    "JOIN accounts a ON a.name = t.account WHERE t.hash = ?1";

constexpr const char* kAllAccounts =
    "SELECT name, display_name, role, password_hash, created_at FROM accounts ORDER BY name";
// An upsert: a new name is inserted with ?5 as its creation time. An existing one takes the new
// display name, role and hash, while its created_at stays as first written.
constexpr const char* kSaveAccount =
    "INSERT INTO accounts (name, display_name, role, password_hash, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET display_name = ?2, role = ?3, "
    "password_hash = ?4";
constexpr const char* kDeleteAccount = "DELETE FROM accounts WHERE name = ?1";
// Changes the account named ?1 only while it stays an administrator, is none, or another is.
constexpr const char* kUpdateAccountKeepingAdministrator =
    "UPDATE accounts SET display_name = ?2, role = ?3, password_hash = ?4 WHERE name = ?1 "
    "AND (?3 = 'administrator' OR role <> 'administrator' OR "
    "EXISTS (SELECT 1 FROM accounts WHERE role = 'administrator' AND name <> ?1))";
// Deletes the account unless it is the last administrator. With alice the only administrator,
// deleting alice changes no row, while deleting a sender always goes through. The caller tells
// this case from a missing account with kAccountExists.
constexpr const char* kDeleteAccountKeepingAdministrator =
    "DELETE FROM accounts WHERE name = ?1 AND (role <> 'administrator' OR "
    "EXISTS (SELECT 1 FROM accounts WHERE role = 'administrator' AND name <> ?1))";
constexpr const char* kAccountExists = "SELECT 1 FROM accounts WHERE name = ?1";
constexpr const char* kAllTokens =
    "SELECT id, account, label, hash, created_at, last_used_at FROM api_tokens ORDER BY id";
// The id comes from AUTOINCREMENT and is read back with sqlite3_last_insert_rowid, so an id is not
// reused even after deletes.
constexpr const char* kInsertToken =
    "INSERT INTO api_tokens (account, label, hash, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteToken = "DELETE FROM api_tokens WHERE id = ?1";
constexpr const char* kDeleteTokensOf = "DELETE FROM api_tokens WHERE account = ?1";
constexpr const char* kTouchToken = "UPDATE api_tokens SET last_used_at = ?2 WHERE id = ?1";
constexpr const char* kAllGroups = "SELECT name, members, updated_at FROM saved_groups ORDER BY name";
// An upsert keyed by name: saving an existing group replaces its members and its time.
constexpr const char* kSaveGroup =
    "INSERT INTO saved_groups (name, members, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (name) DO UPDATE SET members = ?2, updated_at = ?3";
constexpr const char* kDeleteGroup = "DELETE FROM saved_groups WHERE name = ?1";
// ?1: last used at or before it is idle too long; ?2: opened at or before it is too old.
constexpr const char* kDropEndedSessions =
    "DELETE FROM console_sessions WHERE last_used_at <= ?1 OR opened_at <= ?2";
constexpr const char* kAllSessions =
    "SELECT key, account, csrf, opened_at, last_used_at FROM console_sessions ORDER BY key";
constexpr const char* kInsertSession =
    "INSERT INTO console_sessions (key, account, csrf, opened_at, last_used_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteSession = "DELETE FROM console_sessions WHERE key = ?1";
constexpr const char* kDeleteSessionsOf = "DELETE FROM console_sessions WHERE account = ?1";
constexpr const char* kTouchSession =
    "UPDATE console_sessions SET last_used_at = ?2 WHERE key = ?1";
constexpr const char* kAppendAudit =
    "INSERT INTO audit (at, account, action, subject, detail) VALUES (?1, ?2, ?3, ?4, ?5)";
// Keyset paging, newest first: ?1 is the lowest id the caller already has, so each page continues
// below it.
constexpr const char* kAuditPage =
    "SELECT id, at, account, action, subject, detail FROM audit WHERE id < ?1 "
    "ORDER BY id DESC LIMIT ?2";

constexpr const char* kAllTemplates =
    "SELECT id, name, subject, body, targets, urgent, expires_in, created_by, updated_at "
    "FROM alert_templates ORDER BY name, id";
// RETURNING yields the new id as a row, read by InsertTemplate's single Step. The UNIQUE name
// makes a duplicate fail as a StoreError.
constexpr const char* kInsertTemplate =
    "INSERT INTO alert_templates (name, subject, body, targets, urgent, expires_in, created_by, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING id";
constexpr const char* kUpdateTemplate =
    "UPDATE alert_templates SET name = ?2, subject = ?3, body = ?4, targets = ?5, "
    "urgent = ?6, expires_in = ?7, updated_at = ?8 WHERE id = ?1";
constexpr const char* kDeleteTemplate = "DELETE FROM alert_templates WHERE id = ?1";
constexpr const char* kAllPlans =
    "SELECT id, version, author, subject, body, targets, urgent, expires_in, created_by, "
    "created_at, first_at, next_at, repetition FROM planned_alerts ORDER BY next_at, id";
constexpr const char* kInsertPlan =
    "INSERT INTO planned_alerts (version, author, subject, body, targets, urgent, expires_in, "
    "created_by, created_at, first_at, next_at, repetition) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id";
// Each change raises the version by one and returns it, so a send prepared from an older read then
// fails in kAdvancePlan or kTakeLastPlan. No row comes back when the id does not exist.
constexpr const char* kUpdatePlan =
    "UPDATE planned_alerts SET version = version + 1, author = ?2, subject = ?3, body = ?4, "
    "targets = ?5, urgent = ?6, expires_in = ?7, first_at = ?8, next_at = ?9, "
    "repetition = ?10 WHERE id = ?1 RETURNING version";
constexpr const char* kDeletePlan = "DELETE FROM planned_alerts WHERE id = ?1";
// Taken only as it was read: a change or another process's send raised the version.
constexpr const char* kAdvancePlan =
    "UPDATE planned_alerts SET version = version + 1, next_at = ?3 "
    "WHERE id = ?1 AND version = ?2";
// The last send of a plan with no next time: the row goes only if its version is still the one
// that was read.
constexpr const char* kTakeLastPlan =
    "DELETE FROM planned_alerts WHERE id = ?1 AND version = ?2";

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// A new file's name lives in its directory: sync that too, or a power cut can forget the file.
bool SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The directory is opened only to be synced. A failure to open or to sync returns false, and the
  // caller reads errno for the reason.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Creates the file owner-only before SQLite sees it (SQLite would create it world-readable, and
// its -wal and -shm files take the database file's mode). Never creates the directory: a
// missing one is a wrong --db or a missing package directory, which the administrator must see.
bool CreateFileIfMissing(const std::string& path, std::string* reason) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  if (directory.empty()) directory = ".";
  // O_EXCL makes creation fail with EEXIST on an existing file, which is then left with its own
  // mode and contents. The 0600 mode is narrowed further by the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    if (error == EEXIST) return true;
    struct stat info;
    // ENOENT is also what a missing directory gives, so the directory is checked. Only when it
    // cannot be stat'ed does the message name it; otherwise strerror's text is used.
    if (error == ENOENT && ::stat(directory.c_str(), &info) != 0) {
      *reason = "the directory " + directory + " does not exist";
    } else {
      *reason = ErrnoText(error);
    }
    return false;
  }
  bool synced = ::fsync(fd) == 0;
  // errno is read before close, which may change it, and it is read again after the directory
  // sync, so the message matches the step that failed.
  int error = errno;
  ::close(fd);
  if (synced) {
    // The directory is synced only after the file itself synced. A failure of either leaves the
    // new empty file in place, and Open reports the reason.
    synced = SyncDirectory(directory);
    error = errno;
  }
  if (!synced) *reason = "cannot sync the new file: " + ErrnoText(error);
  return synced;
}

}  // namespace

// A prepared statement borrowed from the cache, reset and unbound when it goes out of scope (also
// when an exception passes), so the next user finds it clean and no read lock outlives its call.
class SqliteStore::Statement {
 public:
  // Keeps the store only to report failures through its Fail.
  Statement(const SqliteStore& store, sqlite3_stmt* stmt) : store_(store), stmt_(stmt) {}
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  // The moved-from wrapper gets a null statement, so only the last owner resets it; Prepare
  // returns by value and relies on this.
  Statement(Statement&& other) noexcept
      : store_(other.store_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;

  Statement& Bind(int index, int64_t value) {
    return Check(sqlite3_bind_int64(stmt_, index, value));
  }
  Statement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as TargetsToText's
    // result may be destroyed right after the call. The length is passed, so embedded NUL bytes
    // are kept.
    return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Statement& Bind(int index, const std::optional<int64_t>& value) {
    // An empty optional binds SQL NULL, as the nullable time and reference columns expect.
    return value ? Bind(index, *value) : Check(sqlite3_bind_null(stmt_, index));
  }

  // True with a row to read, false once done.
  bool Step() {
    // Any code other than ROW or DONE, such as busy past the timeout, a constraint or an I/O
    // error, becomes a StoreError.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement's opening words say enough in a log line ("INSERT INTO recipients").
    std::string sql = sqlite3_sql(stmt_);
    // Cut at the first '(' or at 60 characters, whichever comes first: "INSERT INTO recipients
    // (alert_id, ..." logs as "INSERT INTO recipients ". With no '(', find returns npos and the
    // limit is 60.
    store_.Fail(sql.substr(0, std::min<size_t>(sql.find('('), 60)).c_str());
  }
  // Steps to the end and discards any rows, for writes and for queries whose rows are not needed.
  void Run() {
    while (Step()) {
    }
  }

  // A NULL column reads as 0 here; OptionalInt tells NULL apart.
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<int64_t> OptionalInt(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // A NULL text column reads as an empty string. The byte count is used, so the text is not cut
    // at an embedded NUL.
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  // Any failed bind, such as an index out of range or out of memory, throws at once, before the
  // statement runs.
  Statement& Check(int rc) {
    if (rc != SQLITE_OK) store_.Fail("binding a parameter");
    return *this;
  }

  const SqliteStore& store_;
  sqlite3_stmt* stmt_;
};

namespace {

// Column order of every alert read: id, author, subject, body, created_at, created_by, targets,
// expires_at, urgent, cancelled_at, typed_targets.
template <class Row>
Alert AlertFromRow(const Row& row) {
  // Used with every alert query and with kChangesSince, whose first eleven columns follow the same
  // order.
  Alert alert;
  alert.id = row.Int(0);
  alert.author = row.Text(1);
  alert.subject = row.Text(2);
  alert.body = row.Text(3);
  alert.createdAt = row.Int(4);
  alert.createdBy = row.Text(5);
  alert.targets = TargetsFromText(row.Text(6), alert.id);
  alert.expiresAt = row.OptionalInt(7);
  alert.urgent = row.Int(8) != 0;
  alert.cancelledAt = row.OptionalInt(9);
  alert.typedTargets = TypedTargetsFromText(row.Text(10), alert.id);
  return alert;
}

// Column order of every recipient read: alert_id, machine, login, state, delivered_at,
// last_written_at, writes, acknowledged_at.
template <class Row>
Recipient RecipientFromRow(const Row& row) {
  Recipient recipient;
  recipient.alertId = row.Int(0);
  recipient.workstation.machine = row.Text(1);
  recipient.workstation.login = row.Text(2);
  recipient.state = StateFromName(row.Text(3));
  recipient.deliveredAt = row.OptionalInt(4);
  recipient.lastWrittenAt = row.OptionalInt(5);
  // writes comes back as a 64-bit integer and is narrowed to int32 here.
  recipient.writes = static_cast<int32_t>(row.Int(6));
  recipient.acknowledgedAt = row.OptionalInt(7);
  return recipient;
}

// id is left out so that AUTOINCREMENT assigns it; change_seq and change_kind are set afterwards
// by kRecordChange.
constexpr const char* kInsertAlert =
    "INSERT INTO alerts (author, subject, body, created_at, created_by, targets, expires_at, "
    "urgent, cancelled_at, typed_targets) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kCancelAlert = "UPDATE alerts SET cancelled_at = ?2 WHERE id = ?1";
// A full upsert: a row already present takes every column of the new one except its key.
// SaveRecipients uses it for any epoch other than kCreateOnly.
constexpr const char* kSaveRecipient =
    "INSERT INTO recipients (alert_id, workstation_key, machine, login, state, delivered_at, "
    "last_written_at, writes, acknowledged_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (alert_id, workstation_key) DO UPDATE SET machine = excluded.machine, "
    "login = excluded.login, state = excluded.state, delivered_at = excluded.delivered_at, "
    "last_written_at = excluded.last_written_at, writes = excluded.writes, "
    "acknowledged_at = excluded.acknowledged_at";
constexpr const char* kSaveWorkstation =
    "INSERT INTO workstations (key, machine, login, first_seen, last_seen, address, last_written) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (key) DO UPDATE SET machine = excluded.machine, login = excluded.login, "
    "first_seen = excluded.first_seen, last_seen = excluded.last_seen, "
    "address = excluded.address, last_written = excluded.last_written";
// Creates the row only when none exists, so an existing recipient keeps all its columns.
constexpr const char* kCreateRecipient =
    "INSERT INTO recipients (alert_id, workstation_key, machine, login, state, delivered_at, "
    "last_written_at, writes, acknowledged_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (alert_id, workstation_key) DO NOTHING";
constexpr const char* kCreateWorkstation =
    "INSERT INTO workstations (key, machine, login, first_seen, last_seen, address, last_written) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (key) DO NOTHING";
// Returns the epoch only while ?2 holds the claim. A claim taken over by another node, or released
// to '', gives no row.
constexpr const char* kHeldClaim =
    "SELECT epoch FROM claims WHERE workstation_key = ?1 AND node = ?2";
// A workstation's first claim starts at epoch 1, and every later claim, by the same node or
// another, adds one. If A holds it at 3 and B takes it, B holds it at 4, and A's writes at epoch 3
// then fail Holds.
constexpr const char* kClaim =
    "INSERT INTO claims (workstation_key, node, epoch, claimed_at) VALUES (?1, ?2, 1, ?3) "
    "ON CONFLICT (workstation_key) DO UPDATE SET node = excluded.node, "
    "epoch = claims.epoch + 1, claimed_at = excluded.claimed_at RETURNING epoch";
constexpr const char* kClaimedWorkstation =
    "SELECT machine, login, first_seen, last_seen, address, last_written FROM workstations "
    "WHERE key = ?1";
// A claimed workstation's recipients worth loading: those queued or delivered, those of an alert
// neither cancelled nor expired at ?2, and the one of the alert the workstation last wrote. The
// LEFT JOIN keeps the rows of a workstation that has no row of its own.
constexpr const char* kClaimedRecipients =
    "SELECT r.alert_id, r.machine, r.login, r.state, r.delivered_at, r.last_written_at, "
    "r.writes, r.acknowledged_at FROM recipients r "
    "JOIN alerts a ON a.id = r.alert_id LEFT JOIN workstations w ON w.key = r.workstation_key "
    "WHERE r.workstation_key = ?1 AND (r.state IN ('queued', 'delivered') OR "
    "(a.cancelled_at IS NULL AND (a.expires_at IS NULL OR a.expires_at > ?2)) OR "
    "w.last_written = r.alert_id) ORDER BY r.alert_id";
// Only rows still queued or delivered change, and only where no node heard at or after ?3 holds
// the workstation's claim. Rows under a live claim are left as they are.
constexpr const char* kEndRecipients =
    "UPDATE recipients AS r SET state = ?2 WHERE r.alert_id = ?1 "
    "AND r.state IN ('queued', 'delivered') AND NOT EXISTS (SELECT 1 FROM claims c "
    "JOIN nodes n ON n.name = c.node WHERE c.workstation_key = r.workstation_key "
    "AND n.last_heard >= ?3)";
// One writer at a time: the next number is the highest so far plus one.
constexpr const char* kRecordChange =
    "UPDATE alerts SET change_seq = (SELECT coalesce(max(change_seq), 0) + 1 FROM alerts), "
    "change_kind = ?2 WHERE id = ?1";
// The one-row subquery h is the left side, so even with no change past ?1 the result has one row,
// with every alert column NULL and h.highest set.
constexpr const char* kChangesSince =
    "SELECT a.id, a.author, a.subject, a.body, a.created_at, a.created_by, a.targets, "
    "a.expires_at, a.urgent, a.cancelled_at, a.typed_targets, a.change_seq, a.change_kind, "
    "h.highest "
    "FROM (SELECT coalesce(max(change_seq), 0) AS highest FROM alerts) h "
    "LEFT JOIN alerts a ON a.change_seq > ?1 ORDER BY a.change_seq";
constexpr const char* kBeatNode =
    "INSERT INTO nodes (name, started_at, last_heard, links, address) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET "
    "started_at = excluded.started_at, last_heard = excluded.last_heard, "
    "links = excluded.links, address = excluded.address";
constexpr const char* kAllNodes =
    "SELECT name, started_at, last_heard, links, address FROM nodes ORDER BY name";
// Released claims carry node '' and are left out of the counts.
constexpr const char* kClaimsByNode =
    "SELECT node, count(*) FROM claims WHERE node <> '' GROUP BY node";
// Let go, but for their epochs: '' names no node, so no live node holds them.
constexpr const char* kReleaseClaims = "UPDATE claims SET node = '' WHERE node = ?1";
// A claim counts only when a nodes row of that name has last_heard at or after ?1, so the claims
// of silent nodes are left out.
constexpr const char* kLiveHolders =
    "SELECT c.workstation_key, c.node, c.claimed_at FROM claims c "
    "JOIN nodes n ON n.name = c.node WHERE n.last_heard >= ?1";
constexpr const char* kDeleteWorkstation = "DELETE FROM workstations WHERE key = ?1";
// IN over the UNION lists each alert once, even when several branches select it.
constexpr const char* kLiveAlerts =
    "SELECT id, author, subject, body, created_at, created_by, targets, expires_at, urgent, "
    "cancelled_at, typed_targets FROM alerts WHERE id IN ("
    "SELECT id FROM alerts WHERE cancelled_at IS NULL AND expires_at IS NULL "
    "UNION SELECT id FROM alerts WHERE cancelled_at IS NULL AND expires_at > ?1 "
    "UNION SELECT last_written FROM workstations WHERE last_written IS NOT NULL "
    // An alert that expired while the server was stopped still has recipients to end.
    "UNION SELECT alert_id FROM recipients WHERE state IN ('queued', 'delivered')) "
    "ORDER BY id";
constexpr const char* kRecipientsOf =
    "SELECT alert_id, machine, login, state, delivered_at, last_written_at, writes, "
    "acknowledged_at FROM recipients WHERE alert_id = ?1 ORDER BY workstation_key";
constexpr const char* kAllWorkstations =
    "SELECT machine, login, first_seen, last_seen, address, last_written FROM workstations "
    "ORDER BY key";
constexpr const char* kAlertPage =
    "SELECT id, author, subject, body, created_at, created_by, targets, expires_at, urgent, "
    "cancelled_at, typed_targets FROM alerts WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
// One range read over the recipients' key, grouped so that each alert and state gives one count.
constexpr const char* kPageCounts =
    "SELECT alert_id, state, count(*) FROM recipients WHERE alert_id BETWEEN ?1 AND ?2 "
    "GROUP BY alert_id, state";
constexpr const char* kAlertById =
    "SELECT id, author, subject, body, created_at, created_by, targets, expires_at, urgent, "
    "cancelled_at, typed_targets FROM alerts WHERE id = ?1";
constexpr const char* kCountByState = "SELECT state, count(*) FROM recipients GROUP BY state";
// user_version is 0 in a new file, which makes Open apply every migration.
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kJournalModeWal = "PRAGMA journal_mode = WAL";

}  // namespace

// Versions are positions in this list: a file at user_version n has had entries 0 to n-1 applied.
// An entry once used must therefore keep its place, and a new one goes at the end.
const std::vector<std::string_view>& SqliteStore::Migrations() {
  static const std::vector<std::string_view> migrations = {kSchemaV1, kSchemaV2,
                                                             kSchemaTemplatesAndPlans,
                                                             kSchemaSessions,
                                                             kSchemaCluster,
                                                             kSchemaTypedTargets,
                                                             kSchemaAuthChanges};
  return migrations;
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path, std::string* error) {
  return Open(path, Migrations(), error);
}

// The order matters: the file is created owner-only before SQLite opens it, the connection
// settings come before any transaction, and the schema is read and migrated in one IMMEDIATE
// transaction. Any StoreError on the way becomes the single error message and a null result.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               const std::vector<std::string_view>& migrations,
                                               std::string* error) {
  // error may be null. The lambda's nullptr converts to the unique_ptr result.
  const auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = "cannot open the database " + path + ": " + reason;
    return nullptr;
  };
  std::string reason;
  if (!CreateFileIfMissing(path, &reason)) return fail(reason);

  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: the file already exists from CreateFileIfMissing, so SQLite never
  // creates it with a mode of its own.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually hands back a handle even on failure. That handle carries the message
    // and must still be closed, and errstr covers a null handle.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(message);
  }
  // From here the store owns the handle, so any early return destroys it, finalizing its
  // statements and closing the file.
  std::unique_ptr<SqliteStore> store(new SqliteStore(db));
  try {
    // Extended result codes give finer errors, and the busy timeout makes a locked file wait up to
    // kBusyTimeoutMs before a call fails.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Foreign keys are off by default on each SQLite connection; without this, the ON DELETE
    // CASCADE of tokens and sessions would not run.
    store->Exec("PRAGMA foreign_keys = ON");
    {
      Statement mode = store->Prepare(kJournalModeWal);
      if (!mode.Step() || mode.Text(0) != "wal") {
        throw StoreError("the file system does not support WAL mode");
      }
    }
    // In WAL mode, FULL syncs the log at each commit, so a committed change survives a power cut.
    store->Exec("PRAGMA synchronous = FULL");

    // Read and migrate under the write lock, so two programs starting at once cannot both
    // apply the same migration.
    store->Exec("BEGIN IMMEDIATE");
    try {
      int64_t version = 0;
      {
        Statement read = store->Prepare(kUserVersion);
        // A missing row leaves the version at 0.
        if (read.Step()) version = read.Int(0);
      }
      const auto known = static_cast<int64_t>(migrations.size());
      // With seven migrations, a file at version 8 is refused, as is a negative version. The file
      // is left unchanged because the transaction rolls back.
      if (version > known || version < 0) {
        throw StoreError("its schema version is " + std::to_string(version) +
                         " and this program knows versions up to " + std::to_string(known) +
                         ": it was written by a newer vigilon-server, run that one");
      }
      // From version 4 with seven migrations, entries 4, 5 and 6 run and user_version goes to 5, 6
      // and 7, all in one transaction. A failing entry therefore leaves the file at 4.
      for (int64_t next = version; next < known; ++next) {
        // Copied into a std::string because sqlite3_exec needs NUL-terminated text, and a
        // string_view need not end in one.
        std::string sql(migrations[static_cast<size_t>(next)]);
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
          std::string text = message != nullptr ? message : sqlite3_errmsg(db);
          sqlite3_free(message);
          throw StoreError("migrating the schema to version " + std::to_string(next + 1) + ": " +
                           text);
        }
        // An integer of ours, not input: PRAGMA takes no bound parameter.
        store->Exec(("PRAGMA user_version = " + std::to_string(next + 1)).c_str());
      }
      store->Exec("COMMIT");
    } catch (...) {
      // Rolls back, then rethrows. The outer handler turns a StoreError into the message; any
      // other exception leaves Open, and the store's destructor still closes the file.
      store->Rollback();
      throw;
    }
  } catch (const StoreError& e) {
    return fail(e.what());
  }
  return store;
}

// The hook runs at each commit on this connection, and returning 0 lets the commit go through; a
// non-zero return would turn it into a rollback.
SqliteStore::SqliteStore(sqlite3* db) : db_(db) {
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        static_cast<SqliteStore*>(self)->commits_.fetch_add(1);
        return 0;
      },
      this);
}

// Cached statements are finalized before the close, so the connection is released at once instead
// of lingering until they are.
SqliteStore::~SqliteStore() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  sqlite3_close_v2(db_);
}

// Keyed by the SQL pointer, not its text: callers pass this file's constants, and the same text at
// another address would be prepared again. A prepare failure throws before anything is cached.
SqliteStore::Statement SqliteStore::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      Fail(sql);
    }
    found = statements_.emplace(sql, stmt).first;
  }
  // All Statements of one constant share one sqlite3_stmt. A second live Statement of the same
  // constant would rebind and reset the first's state, so such uses must not overlap.
  return Statement(*this, found->second);
}

// For text without parameters; sqlite3_exec runs each statement in it in turn. The error names the
// SQL text and SQLite's message.
void SqliteStore::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text =
        std::string(sql) + ": " + (message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    throw StoreError(text);
  }
}

// Called right after the failing call, so sqlite3_errmsg still describes that failure.
void SqliteStore::Fail(const char* what) const {
  throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

// IMMEDIATE takes the write lock at once: a group that reads first and writes later could
// otherwise meet SQLITE_BUSY in the middle, where the busy timeout does not help.
void SqliteStore::Begin() {
  Exec("BEGIN IMMEDIATE");
}

void SqliteStore::Commit() {
  Exec("COMMIT");
}

void SqliteStore::Rollback() {
  // Some errors (a full disk, an I/O error) already rolled the transaction back.
  if (sqlite3_get_autocommit(db_) != 0) return;
  Exec("ROLLBACK");
}

// The id comes from last_insert_rowid right after the insert, and the change is then recorded as
// "new" in the same open transaction.
void SqliteStore::InsertAlert(Alert& alert) {
  Prepare(kInsertAlert)
      .Bind(1, alert.author)
      .Bind(2, alert.subject)
      .Bind(3, alert.body)
      .Bind(4, alert.createdAt)
      .Bind(5, alert.createdBy)
      .Bind(6, TargetsToText(alert.targets))
      .Bind(7, alert.expiresAt)
      .Bind(8, int64_t{alert.urgent ? 1 : 0})
      .Bind(9, alert.cancelledAt)
      .Bind(10, TypedTargetsToText(alert.typedTargets))
      .Run();
  alert.id = sqlite3_last_insert_rowid(db_);
  RecordChange(alert.id, "new");
}

// Only the cancellation changes once an alert is accepted.
void SqliteStore::UpdateAlert(const Alert& alert) {
  // No changed row means there is no alert of that id. RecordChange then moves the alert's change
  // number, so AlertChangesSince reports the cancellation.
  Prepare(kCancelAlert).Bind(1, alert.id).Bind(2, alert.cancelledAt).Run();
  if (sqlite3_changes(db_) != 1) throw StoreError("no alert " + std::to_string(alert.id));
  RecordChange(alert.id, "cancelled");
}

// A resend changes no column except the change number and kind.
void SqliteStore::ResendAlert(AlertId id) {
  RecordChange(id, "resent");
}

// Each call gives the alert the next number and overwrites its kind, so only an alert's latest
// change is kept. With 41 the highest, this alert gets 42, whatever it had before.
void SqliteStore::RecordChange(AlertId id, const std::string& kind) {
  Prepare(kRecordChange).Bind(1, id).Bind(2, kind).Run();
  if (sqlite3_changes(db_) != 1) throw StoreError("no alert " + std::to_string(id));
}

// As PostgreSQL's: the write goes in only under this node's claim at that epoch.
bool SqliteStore::Holds(const WorkstationKey& key, Epoch epoch) {
  // True only when the claim row names this store's node_ at exactly that epoch. With the claim at
  // 4, a write fenced at 3 is refused.
  Statement claim = Prepare(kHeldClaim);
  claim.Bind(1, key.Folded()).Bind(2, node_);
  return claim.Step() && claim.Int(0) == epoch;
}

std::vector<WorkstationKey> SqliteStore::SaveRecipients(const std::vector<Recipient>& recipients) {
  std::map<std::string, WorkstationKey> refused;
  for (const Recipient& recipient : recipients) {
    // A positive epoch is checked against the claim, and other values skip the check. kCreateOnly
    // selects the insert that never overwrites.
    if (recipient.epoch > 0 && !Holds(recipient.workstation, recipient.epoch)) {
      // Keyed by folded key, so a workstation with several refused rows is returned once, in
      // folded-key order. Rows that pass are written even when others were refused.
      refused.emplace(recipient.workstation.Folded(), recipient.workstation);
      continue;
    }
    Prepare(recipient.epoch == kCreateOnly ? kCreateRecipient : kSaveRecipient)
        .Bind(1, recipient.alertId)
        .Bind(2, recipient.workstation.Folded())
        .Bind(3, recipient.workstation.machine)
        .Bind(4, recipient.workstation.login)
        .Bind(5, StateName(recipient.state))
        .Bind(6, recipient.deliveredAt)
        .Bind(7, recipient.lastWrittenAt)
        .Bind(8, int64_t{recipient.writes})
        .Bind(9, recipient.acknowledgedAt)
        .Run();
  }
  std::vector<WorkstationKey> keys;
  for (auto& [folded, key] : refused) keys.push_back(std::move(key));
  return keys;
}

std::vector<WorkstationKey> SqliteStore::SaveWorkstations(
    const std::vector<Workstation>& workstations) {
  std::map<std::string, WorkstationKey> refused;
  for (const Workstation& workstation : workstations) {
    // The same rule as SaveRecipients: a positive epoch is fenced, kCreateOnly only creates, and
    // anything else upserts.
    if (workstation.epoch > 0 && !Holds(workstation.key, workstation.epoch)) {
      refused.emplace(workstation.key.Folded(), workstation.key);
      continue;
    }
    Prepare(workstation.epoch == kCreateOnly ? kCreateWorkstation : kSaveWorkstation)
        .Bind(1, workstation.key.Folded())
        .Bind(2, workstation.key.machine)
        .Bind(3, workstation.key.login)
        .Bind(4, workstation.firstSeen)
        .Bind(5, workstation.lastSeen)
        .Bind(6, workstation.address)
        .Bind(7, workstation.lastWritten)
        .Run();
  }
  std::vector<WorkstationKey> keys;
  for (auto& [folded, key] : refused) keys.push_back(std::move(key));
  return keys;
}

void SqliteStore::DeleteWorkstations(const std::vector<WorkstationKey>& keys) {
  // One delete per key; a key with no row deletes nothing and raises no error.
  for (const WorkstationKey& key : keys) Prepare(kDeleteWorkstation).Bind(1, key.Folded()).Run();
}

std::vector<Alert> SqliteStore::LoadLiveAlerts(TimeMs now) {
  std::vector<Alert> alerts;
  Statement rows = Prepare(kLiveAlerts);
  rows.Bind(1, now);
  while (rows.Step()) alerts.push_back(AlertFromRow(rows));
  return alerts;
}

std::vector<Recipient> SqliteStore::LoadRecipients(const std::vector<AlertId>& alerts) {
  std::vector<Recipient> recipients;
  // One query per alert, in the order given, each returning its rows in workstation-key order.
  for (AlertId id : alerts) {
    std::vector<Recipient> some = GetRecipients(id);
    recipients.insert(recipients.end(), some.begin(), some.end());
  }
  return recipients;
}

std::vector<Workstation> SqliteStore::LoadWorkstations() {
  std::vector<Workstation> workstations;
  Statement rows = Prepare(kAllWorkstations);
  while (rows.Step()) {
    Workstation workstation;
    workstation.key.machine = rows.Text(0);
    workstation.key.login = rows.Text(1);
    workstation.firstSeen = rows.Int(2);
    workstation.lastSeen = rows.Int(3);
    workstation.address = rows.Text(4);
    workstation.lastWritten = rows.OptionalInt(5);
    workstations.push_back(std::move(workstation));
  }
  return workstations;
}

std::vector<AlertSummary> SqliteStore::ListAlerts(std::optional<AlertId> before, int limit) {
  std::vector<AlertSummary> page;
  // LIMIT takes a negative number as "no limit".
  if (limit <= 0) return page;
  {
    Statement rows = Prepare(kAlertPage);
    // With no before, the largest id starts the page at the newest alert.
    rows.Bind(1, before.value_or(std::numeric_limits<AlertId>::max())).Bind(2, int64_t{limit});
    while (rows.Step()) page.push_back(AlertSummary{AlertFromRow(rows), ZeroCounts()});
  }
  if (page.empty()) return page;
  // The page holds every alert between its oldest and newest id, so one range read of the
  // recipients' primary key finds all their counts.
  std::map<AlertId, AlertSummary*> byId;
  for (AlertSummary& summary : page) byId[summary.alert.id] = &summary;
  Statement counts = Prepare(kPageCounts);
  // Pages run newest first, so back() holds the lowest id. For a page of 120 down to 101, the
  // counts cover 101 to 120.
  counts.Bind(1, page.back().alert.id).Bind(2, page.front().alert.id);
  while (counts.Step()) {
    // States absent from the counts keep the zeros of ZeroCounts.
    byId.at(counts.Int(0))->counts[StateFromName(counts.Text(1))] = counts.Int(2);
  }
  return page;
}

std::optional<Alert> SqliteStore::GetAlert(AlertId id) {
  Statement row = Prepare(kAlertById);
  row.Bind(1, id);
  if (!row.Step()) return std::nullopt;
  return AlertFromRow(row);
}

std::vector<Recipient> SqliteStore::GetRecipients(AlertId id) {
  std::vector<Recipient> recipients;
  Statement rows = Prepare(kRecipientsOf);
  rows.Bind(1, id);
  while (rows.Step()) recipients.push_back(RecipientFromRow(rows));
  return recipients;
}

std::map<RecipientState, int64_t> SqliteStore::CountRecipientsByState() {
  // Starting from ZeroCounts makes every state appear, with 0 when no row has it.
  std::map<RecipientState, int64_t> counts = ZeroCounts();
  Statement rows = Prepare(kCountByState);
  while (rows.Step()) counts[StateFromName(rows.Text(0))] = rows.Int(1);
  return counts;
}

std::vector<AccountRecord> SqliteStore::LoadAccounts() {
  std::vector<AccountRecord> accounts;
  Statement rows = Prepare(kAllAccounts);
  while (rows.Step()) {
    accounts.push_back(
        AccountRecord{rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Int(4)});
  }
  return accounts;
}

void SqliteStore::SaveAccount(const AccountRecord& account) {
  Prepare(kSaveAccount)
      .Bind(1, account.name)
      .Bind(2, account.displayName)
      .Bind(3, account.role)
      .Bind(4, account.passwordHash)
      .Bind(5, account.createdAt)
      .Run();
}

void SqliteStore::DeleteAccount(const std::string& name) {
  Prepare(kDeleteAccount).Bind(1, name).Run();
}

AccountChange SqliteStore::UpdateAccountKeepingAnAdministrator(const AccountRecord& account) {
  Prepare(kUpdateAccountKeepingAdministrator)
      .Bind(1, account.name)
      .Bind(2, account.displayName)
      .Bind(3, account.role)
      .Bind(4, account.passwordHash)
      .Run();
  // One changed row means done. Otherwise kAccountExists tells a missing account from one kept as
  // the last administrator: bob, the only administrator, asked to become a sender, changes nothing
  // but exists, so the result is LastAdministrator.
  if (sqlite3_changes(db_) == 1) return AccountChange::Done;
  Statement exists = Prepare(kAccountExists);
  exists.Bind(1, account.name);
  return exists.Step() ? AccountChange::LastAdministrator : AccountChange::NoSuchAccount;
}

AccountChange SqliteStore::DeleteAccountKeepingAnAdministrator(const std::string& name) {
  Prepare(kDeleteAccountKeepingAdministrator).Bind(1, name).Run();
  // The same test as the update, applied to a delete.
  if (sqlite3_changes(db_) == 1) return AccountChange::Done;
  Statement exists = Prepare(kAccountExists);
  exists.Bind(1, name);
  return exists.Step() ? AccountChange::LastAdministrator : AccountChange::NoSuchAccount;
}

std::vector<ApiTokenRecord> SqliteStore::LoadApiTokens() {
  std::vector<ApiTokenRecord> tokens;
  Statement rows = Prepare(kAllTokens);
  while (rows.Step()) {
    tokens.push_back(ApiTokenRecord{rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3),
                                    rows.Int(4), rows.OptionalInt(5)});
  }
  return tokens;
}

void SqliteStore::InsertApiToken(ApiTokenRecord& token) {
  Prepare(kInsertToken)
      .Bind(1, token.account)
      .Bind(2, token.label)
      .Bind(3, token.hash)
      .Bind(4, token.createdAt)
      .Run();
  token.id = sqlite3_last_insert_rowid(db_);
}

void SqliteStore::DeleteApiToken(int64_t id) {
  Prepare(kDeleteToken).Bind(1, id).Run();
}

void SqliteStore::DeleteApiTokensOf(const std::string& account) {
  Prepare(kDeleteTokensOf).Bind(1, account).Run();
}

void SqliteStore::TouchApiToken(int64_t id, TimeMs at) {
  Prepare(kTouchToken).Bind(1, id).Bind(2, at).Run();
}

std::vector<SavedGroup> SqliteStore::LoadSavedGroups() {
  std::vector<SavedGroup> groups;
  Statement rows = Prepare(kAllGroups);
  while (rows.Step()) {
    SavedGroup group{rows.Text(0), {}, rows.Int(2)};
    // Parsed without exceptions, so malformed text gives a discarded value. That value is not an
    // array, so a bad row becomes a StoreError naming the group.
    nlohmann::json members = nlohmann::json::parse(rows.Text(1), nullptr, false);
    if (!members.is_array()) throw StoreError("saved group " + group.name + ": members unreadable");
    for (const nlohmann::json& member : members) {
      if (!member.is_string()) throw StoreError("saved group " + group.name + ": bad member");
      group.members.push_back(member.get<std::string>());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

void SqliteStore::SaveGroup(const SavedGroup& group) {
  // Members are written as a JSON array of strings, the form LoadSavedGroups reads back.
  Prepare(kSaveGroup)
      .Bind(1, group.name)
      .Bind(2, nlohmann::json(group.members).dump())
      .Bind(3, group.updatedAt)
      .Run();
}

void SqliteStore::DeleteGroup(const std::string& name) {
  Prepare(kDeleteGroup).Bind(1, name).Run();
}

void SqliteStore::AppendAudit(AuditEntry& entry) {
  Prepare(kAppendAudit)
      .Bind(1, entry.at)
      .Bind(2, entry.account)
      .Bind(3, entry.action)
      .Bind(4, entry.subject)
      .Bind(5, entry.detail)
      .Run();
  entry.id = sqlite3_last_insert_rowid(db_);
}

std::vector<AuditEntry> SqliteStore::ListAudit(std::optional<int64_t> before, int limit) {
  std::vector<AuditEntry> entries;
  Statement rows = Prepare(kAuditPage);
  // With no before, the largest id starts at the newest entry; each later page continues below the
  // lowest id the caller got.
  rows.Bind(1, before.value_or(std::numeric_limits<int64_t>::max())).Bind(2, int64_t{limit});
  while (rows.Step()) {
    entries.push_back(AuditEntry{rows.Int(0), rows.Int(1), rows.Text(2), rows.Text(3),
                                 rows.Text(4), rows.Text(5)});
  }
  return entries;
}

std::vector<AlertTemplate> SqliteStore::LoadTemplates() {
  std::vector<AlertTemplate> templates;
  Statement rows = Prepare(kAllTemplates);
  while (rows.Step()) templates.push_back(TemplateFromRow(rows));
  return templates;
}

void SqliteStore::InsertTemplate(AlertTemplate& entry) {
  Statement row = Prepare(kInsertTemplate);
  row.Bind(1, entry.name)
      .Bind(2, entry.subject)
      .Bind(3, entry.body)
      .Bind(4, nlohmann::json(entry.targets).dump())
      .Bind(5, int64_t{entry.urgent ? 1 : 0})
      .Bind(6, entry.expiresInSeconds)
      .Bind(7, entry.createdBy)
      .Bind(8, entry.updatedAt);
  // A single Step yields the RETURNING row with the new id.
  if (row.Step()) entry.id = row.Int(0);
}

bool SqliteStore::UpdateTemplate(const AlertTemplate& entry) {
  Prepare(kUpdateTemplate)
      .Bind(1, entry.id)
      .Bind(2, entry.name)
      .Bind(3, entry.subject)
      .Bind(4, entry.body)
      .Bind(5, nlohmann::json(entry.targets).dump())
      .Bind(6, int64_t{entry.urgent ? 1 : 0})
      .Bind(7, entry.expiresInSeconds)
      .Bind(8, entry.updatedAt)
      .Run();
  return sqlite3_changes(db_) == 1;
}

bool SqliteStore::DeleteTemplate(int64_t id) {
  Prepare(kDeleteTemplate).Bind(1, id).Run();
  return sqlite3_changes(db_) == 1;
}

std::vector<PlannedAlert> SqliteStore::LoadPlans() {
  std::vector<PlannedAlert> plans;
  Statement rows = Prepare(kAllPlans);
  while (rows.Step()) plans.push_back(PlanFromRow(rows));
  return plans;
}

void SqliteStore::InsertPlan(PlannedAlert& plan) {
  Statement row = Prepare(kInsertPlan);
  row.Bind(1, plan.author)
      .Bind(2, plan.subject)
      .Bind(3, plan.body)
      .Bind(4, nlohmann::json(plan.targets).dump())
      .Bind(5, int64_t{plan.urgent ? 1 : 0})
      .Bind(6, plan.expiresInSeconds)
      .Bind(7, plan.createdBy)
      .Bind(8, plan.createdAt)
      .Bind(9, plan.firstAt)
      .Bind(10, plan.nextAt)
      .Bind(11, plan.repeat);
  if (row.Step()) plan.id = row.Int(0);
  // Matches the literal 1 that the insert writes.
  plan.version = 1;
}

bool SqliteStore::UpdatePlan(PlannedAlert& plan) {
  Statement row = Prepare(kUpdatePlan);
  row.Bind(1, plan.id)
      .Bind(2, plan.author)
      .Bind(3, plan.subject)
      .Bind(4, plan.body)
      .Bind(5, nlohmann::json(plan.targets).dump())
      .Bind(6, int64_t{plan.urgent ? 1 : 0})
      .Bind(7, plan.expiresInSeconds)
      .Bind(8, plan.firstAt)
      .Bind(9, plan.nextAt)
      .Bind(10, plan.repeat);
  // No row means no plan of that id, and the plan passed in keeps its version.
  if (!row.Step()) return false;
  plan.version = row.Int(0);
  return true;
}

bool SqliteStore::DeletePlan(int64_t id) {
  Prepare(kDeletePlan).Bind(1, id).Run();
  return sqlite3_changes(db_) == 1;
}

bool SqliteStore::TakePlan(int64_t id, int64_t version, std::optional<TimeMs> nextAt) {
  // A plan with a next time moves on to it and raises its version, and one without is deleted,
  // each only while the version is the one read. A plan read at 3 and edited to 4 meanwhile makes
  // TakePlan(id, 3, ...) change nothing and return false.
  if (nextAt) {
    Prepare(kAdvancePlan).Bind(1, id).Bind(2, version).Bind(3, *nextAt).Run();
  } else {
    Prepare(kTakeLastPlan).Bind(1, id).Bind(2, version).Run();
  }
  return sqlite3_changes(db_) == 1;
}

std::vector<ConsoleSessionRecord> SqliteStore::LoadConsoleSessions(TimeMs now, TimeMs idle,
                                                                     TimeMs lifetime) {
  // Ended sessions are deleted before the read. With now 10000, idle 3000 and lifetime 8000, a
  // session last used at or before 7000, or opened at or before 2000, goes.
  Prepare(kDropEndedSessions).Bind(1, now - idle).Bind(2, now - lifetime).Run();
  std::vector<ConsoleSessionRecord> sessions;
  Statement rows = Prepare(kAllSessions);
  while (rows.Step()) {
    sessions.push_back(
        ConsoleSessionRecord{rows.Text(0), rows.Text(1), rows.Text(2), rows.Int(3), rows.Int(4)});
  }
  return sessions;
}

void SqliteStore::InsertConsoleSession(const ConsoleSessionRecord& session) {
  Prepare(kInsertSession)
      .Bind(1, session.key)
      .Bind(2, session.account)
      .Bind(3, session.csrf)
      .Bind(4, session.openedAt)
      .Bind(5, session.lastUsedAt)
      .Run();
}

void SqliteStore::DeleteConsoleSession(const std::string& key) {
  Prepare(kDeleteSession).Bind(1, key).Run();
}

void SqliteStore::DeleteConsoleSessionsOf(const std::string& account) {
  Prepare(kDeleteSessionsOf).Bind(1, account).Run();
}

void SqliteStore::TouchConsoleSession(const std::string& key, TimeMs at) {
  Prepare(kTouchSession).Bind(1, key).Bind(2, at).Run();
}

std::optional<std::pair<ConsoleSessionRecord, AccountRecord>> SqliteStore::FindConsoleSession(
    const std::string& key) {
  Statement row = Prepare(kFindSession);
  row.Bind(1, key);
  if (!row.Step()) return std::nullopt;
  return SessionAndAccountFromRow(row);
}

std::optional<std::pair<ApiTokenRecord, AccountRecord>> SqliteStore::FindApiToken(
    const std::string& hash) {
  Statement row = Prepare(kFindToken);
  row.Bind(1, hash);
  if (!row.Step()) return std::nullopt;
  return TokenAndAccountFromRow(row);
}

std::vector<ClaimGrant> SqliteStore::ClaimWorkstations(const std::vector<WorkstationKey>& keys,
                                                       const std::string& node, TimeMs now) {
  std::map<std::string, WorkstationKey> byKey;
  // The map merges keys that fold alike and orders them, so each workstation is claimed once per
  // call, in folded-key order.
  for (const WorkstationKey& key : keys) byKey.emplace(key.Folded(), key);
  std::vector<ClaimGrant> grants;
  for (const auto& [folded, key] : byKey) {
    ClaimGrant grant;
    grant.key = key;
    {
      // Each query sits in its own block, so its statement is reset as soon as its row is read.
      Statement claim = Prepare(kClaim);
      claim.Bind(1, folded).Bind(2, node).Bind(3, now);
      // The upsert's RETURNING yields a row whenever it succeeds; no row is reported as an error.
      if (!claim.Step()) throw StoreError("claiming " + folded + ": no epoch");
      grant.epoch = claim.Int(0);
    }
    {
      Statement row = Prepare(kClaimedWorkstation);
      row.Bind(1, folded);
      // A workstation with no row of its own leaves record empty, and its recipients are still
      // loaded.
      if (row.Step()) {
        Workstation workstation;
        workstation.key.machine = row.Text(0);
        workstation.key.login = row.Text(1);
        workstation.firstSeen = row.Int(2);
        workstation.lastSeen = row.Int(3);
        workstation.address = row.Text(4);
        workstation.lastWritten = row.OptionalInt(5);
        grant.record = std::move(workstation);
      }
    }
    Statement rows = Prepare(kClaimedRecipients);
    rows.Bind(1, folded).Bind(2, now);
    while (rows.Step()) grant.recipients.push_back(RecipientFromRow(rows));
    grants.push_back(std::move(grant));
  }
  return grants;
}

int64_t SqliteStore::EndRecipients(AlertId id, RecipientState state, TimeMs heardSince) {
  // Any other state is refused before anything is written.
  if (state != RecipientState::Expired && state != RecipientState::Cancelled) {
    throw StoreError("an alert ends its recipients as expired or cancelled only");
  }
  Prepare(kEndRecipients).Bind(1, id).Bind(2, StateName(state)).Bind(3, heardSince).Run();
  // The rows the statement changed: 0 when every recipient had already ended or was under a live
  // claim.
  return sqlite3_changes(db_);
}

AlertChanges SqliteStore::AlertChangesSince(int64_t seq) {
  AlertChanges changes;
  Statement rows = Prepare(kChangesSince);
  rows.Bind(1, seq);
  while (rows.Step()) {
    // Every row carries the same highest number, so it is set even when no alert changed. With seq
    // 5 and highest 5, the one row has a NULL id and only sets highest.
    changes.highest = rows.Int(13);
    if (!rows.OptionalInt(0)) continue;  // no change since: the one row carries `highest` only
    changes.changes.push_back(AlertChange{rows.Int(11), rows.Text(12), AlertFromRow(rows)});
  }
  return changes;
}

// Nothing here claims: an SQLite database has one server.
std::vector<std::pair<WorkstationKey, Epoch>> SqliteStore::ClaimsTakenSince(const std::string&,
                                                                            TimeMs) {
  return {};
}

// One server alone has no one to tell.
AuthChanges SqliteStore::AuthChangesSince(int64_t) { return {}; }

int64_t SqliteStore::ReleaseClaims(const std::string& node) {
  // Only the node name is cleared. The epoch stays, so the next claim continues from it, 4
  // becoming 5.
  Prepare(kReleaseClaims).Bind(1, node).Run();
  // The number of claims released.
  return sqlite3_changes(db_);
}

void SqliteStore::BeatNode(const NodeRecord& node) {
  // An upsert keyed by name: a node's later beat replaces every other field of its row.
  Prepare(kBeatNode)
      .Bind(1, node.name)
      .Bind(2, node.startedAt)
      .Bind(3, node.lastHeard)
      .Bind(4, node.links)
      .Bind(5, node.address)
      .Run();
}

std::vector<NodeRecord> SqliteStore::ListNodes() {
  std::vector<NodeRecord> nodes;
  Statement rows = Prepare(kAllNodes);
  while (rows.Step()) {
    nodes.push_back(
        NodeRecord{rows.Text(0), rows.Int(1), rows.Int(2), rows.Int(3), rows.Text(4)});
  }
  return nodes;
}

std::map<std::string, int64_t> SqliteStore::CountClaimsByNode() {
  std::map<std::string, int64_t> counts;
  Statement rows = Prepare(kClaimsByNode);
  while (rows.Step()) counts[rows.Text(0)] = rows.Int(1);
  return counts;
}

std::map<std::string, WorkstationHolder> SqliteStore::LiveHolders(TimeMs heardSince) {
  // Keyed by folded workstation key, the claim table's primary key, so each workstation appears
  // once with its node and claim time.
  std::map<std::string, WorkstationHolder> holders;
  Statement rows = Prepare(kLiveHolders);
  rows.Bind(1, heardSince);
  while (rows.Step()) holders[rows.Text(0)] = WorkstationHolder{rows.Text(1), rows.Int(2)};
  return holders;
}

}  // namespace vigilon::server
