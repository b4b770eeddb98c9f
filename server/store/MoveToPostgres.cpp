/*
 * Copies every row of a vigilon-server SQLite database into an empty PostgreSQL database in one
 * transaction. Source opens the SQLite file read-only, checks that its schema version is exactly
 * this program's, and holds one read transaction for every select. MoveToPostgres first has
 * OpenStore create or update the target schema. A Destination connection then begins a
 * transaction, locks every table, refuses a target that holds rows, clears its templates and
 * streams each table of kTables through a prepared insert in pipelined batches. Finally it sets
 * the id sequences past SQLite's highest ids and commits; any Failure becomes the error text, with
 * the counts zeroed.
 */
#include "store/MoveToPostgres.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "store/OpenStore.h"
#include "store/SqliteStore.h"

namespace vigilon::server {
namespace {

// Rows sent before their answers are read: few enough that the answers fit the socket's
// buffers (the pipeline runs in blocking mode), many enough that a distant database costs one
// round trip per batch rather than per row.
constexpr int kRowsPerRoundTrip = 256;

// Each table in an order the references allow, with the same columns on both sides; `counted`
// says where MovedCounts takes it. Ids are copied as they are: recipients, workstations'
// last_written and the audit log name them.
struct Table {
  const char* name;
  const char* select;  // from SQLite
  const char* insert;  // into PostgreSQL, the columns in the same order
  // The MovedCounts field that receives this table's row count, assigned through
  // counts->*table.counted.
  int64_t MovedCounts::*counted;
};

// OVERRIDING SYSTEM VALUE lets the inserts keep SQLite's ids in the tables whose id PostgreSQL
// generates; kSequenceTables lists the same five so their sequences can be moved past those ids
// afterwards.
const Table kTables[] = {
    {"alerts",
     "SELECT id, author, subject, body, created_at, created_by, targets, expires_at, urgent, "
     "cancelled_at, typed_targets FROM alerts ORDER BY id",
     "INSERT INTO alerts (id, author, subject, body, created_at, created_by, targets, "
     "expires_at, urgent, cancelled_at, typed_targets) OVERRIDING SYSTEM VALUE "
     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
     &MovedCounts::alerts},
    {"workstations",
     "SELECT key, machine, login, first_seen, last_seen, address, last_written FROM workstations "
     "ORDER BY key",
     "INSERT INTO workstations (key, machine, login, first_seen, last_seen, address, "
     "last_written) VALUES ($1, $2, $3, $4, $5, $6, $7)",
     &MovedCounts::workstations},
    {"recipients",
     "SELECT alert_id, workstation_key, machine, login, state, delivered_at, last_written_at, "
     "writes, acknowledged_at FROM recipients ORDER BY alert_id, workstation_key",
     "INSERT INTO recipients (alert_id, workstation_key, machine, login, state, delivered_at, "
     "last_written_at, writes, acknowledged_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
     &MovedCounts::recipients},
    {"accounts",
     "SELECT name, display_name, role, password_hash, created_at FROM accounts ORDER BY name",
     "INSERT INTO accounts (name, display_name, role, password_hash, created_at) "
     "VALUES ($1, $2, $3, $4, $5)",
     &MovedCounts::accounts},
    {"api_tokens",
     "SELECT id, account, label, hash, created_at, last_used_at FROM api_tokens ORDER BY id",
     "INSERT INTO api_tokens (id, account, label, hash, created_at, last_used_at) "
     "OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6)",
     &MovedCounts::apiTokens},
    {"saved_groups", "SELECT name, members, updated_at FROM saved_groups ORDER BY name",
     "INSERT INTO saved_groups (name, members, updated_at) VALUES ($1, $2, $3)",
     &MovedCounts::savedGroups},
    {"audit", "SELECT id, at, account, action, subject, detail FROM audit ORDER BY id",
     "INSERT INTO audit (id, at, account, action, subject, detail) OVERRIDING SYSTEM VALUE "
     "VALUES ($1, $2, $3, $4, $5, $6)",
     &MovedCounts::auditEntries},
    // The target's schema step made its first-start templates: the site's own replace them
    // (kClearTargetTemplates), those it deleted staying deleted.
    {"alert_templates",
     "SELECT id, name, subject, body, targets, urgent, expires_in, created_by, updated_at "
     "FROM alert_templates ORDER BY id",
     "INSERT INTO alert_templates (id, name, subject, body, targets, urgent, expires_in, "
     "created_by, updated_at) OVERRIDING SYSTEM VALUE VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
     &MovedCounts::templates},
    {"planned_alerts",
     "SELECT id, version, author, subject, body, targets, urgent, expires_in, created_by, "
     "created_at, first_at, next_at, repetition FROM planned_alerts ORDER BY id",
     "INSERT INTO planned_alerts (id, version, author, subject, body, targets, urgent, "
     "expires_in, created_by, created_at, first_at, next_at, repetition) OVERRIDING SYSTEM VALUE "
     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
     &MovedCounts::plans},
};

// The tables whose ids come from a sequence, and the highest id SQLite ever gave in each
// (sqlite_sequence remembers ids of deleted rows too: an API token revoked keeps its id taken).
constexpr const char* kSequenceTables[] = {"alerts", "api_tokens", "audit", "alert_templates",
                                           "planned_alerts"};
// For the table named by ?1, gives the larger of its highest id now and its seq in
// sqlite_sequence; the other four id subqueries have a false WHERE and give 0. For audit with rows
// up to 40 and a seq of 42, the answer is 42.
constexpr const char* kHighestId =
    "SELECT max(coalesce((SELECT max(id) FROM alerts WHERE ?1 = 'alerts'), 0), "
    "coalesce((SELECT max(id) FROM api_tokens WHERE ?1 = 'api_tokens'), 0), "
    "coalesce((SELECT max(id) FROM audit WHERE ?1 = 'audit'), 0), "
    "coalesce((SELECT max(id) FROM alert_templates WHERE ?1 = 'alert_templates'), 0), "
    "coalesce((SELECT max(id) FROM planned_alerts WHERE ?1 = 'planned_alerts'), 0), "
    "coalesce((SELECT seq FROM sqlite_sequence WHERE name = ?1), 0))";
// Answers the value it set; pg_get_serial_sequence gives NULL for a column without a sequence, and
// then the answer is not the id asked for.
constexpr const char* kSetSequence =
    "SELECT setval(pg_get_serial_sequence($1, 'id'), $2::bigint)";

// EXCLUSIVE mode still lets other sessions read, but blocks their writes until this transaction
// ends.
constexpr const char* kLockTarget =
    "LOCK TABLE alerts, workstations, recipients, accounts, api_tokens, saved_groups, audit, "
    "alert_templates, planned_alerts IN EXCLUSIVE MODE";
constexpr const char* kClearTargetTemplates = "DELETE FROM alert_templates";
// One row of seven counts, in the order of kTargetTableNames; recipients and alert_templates are
// not counted, and the target's first-start templates are expected to be present.
constexpr const char* kTargetRows =
    "SELECT (SELECT count(*) FROM alerts), (SELECT count(*) FROM workstations), "
    "(SELECT count(*) FROM accounts), (SELECT count(*) FROM api_tokens), "
    "(SELECT count(*) FROM saved_groups), (SELECT count(*) FROM audit), "
    "(SELECT count(*) FROM planned_alerts)";
constexpr const char* kTargetTableNames[] = {"alerts",     "workstations", "accounts",
                                             "API tokens", "saved groups", "audit entries",
                                             "planned sends"};

// The one exception type that MoveToPostgres turns into an error message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SQLite side: opened read-only, read in one transaction so that the copy is of one moment.
class Source {
 public:
  // A path that is missing or not a regular file, such as a directory, is refused before SQLite
  // sees it.
  explicit Source(const std::string& path) : path_(path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw Failure("--from " + path + ": no such file");
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Kept even when opening fails, so Fail can read SQLite's message and the handle is still
    // closed.
    db_.reset(db);
    if (rc != SQLITE_OK) Fail("cannot open it");
    // One read transaction spans every select that follows, so all tables come from the same
    // moment.
    Exec("BEGIN");
    // A user_version of 0, or a database without an alerts table, is taken as no database of this
    // program.
    const int64_t version = One("PRAGMA user_version", nullptr);
    const auto known = static_cast<int64_t>(SqliteStore::Migrations().size());
    bool ours = false;
    if (version > 0) {
      ours = One("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'alerts'",
                 nullptr) == 1;
    }
    if (!ours) throw Failure("--from " + path + " is no database of vigilon-server");
    // Only the exact schema version this program writes is copied, since kTables names its
    // columns; newer and older files are both refused with what to do.
    if (version > known) {
      throw Failure("--from " + path + ": its schema version is " + std::to_string(version) +
                    " and this program knows versions up to " + std::to_string(known) +
                    ": it was written by a newer vigilon-server, migrate with that one");
    }
    if (version < known) {
      throw Failure("--from " + path + ": its schema version is " + std::to_string(version) +
                    ", older than this program's " + std::to_string(known) +
                    ": start this vigilon-server's serve on it once, stop it, then migrate");
    }
  }
  // The single integer a query answers; `text` binds ?1.
  int64_t One(const char* sql, const char* text) {
    sqlite3_stmt* statement = Prepare(sql);
    // SQLITE_STATIC is enough because the text outlives the statement, which is finalized below.
    if (text != nullptr) sqlite3_bind_text(statement, 1, text, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    // A query that returns no row answers 0; an error is raised only after the statement has been
    // finalized.
    const int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("reading it");
    return value;
  }

  // The caller finalizes the statement it receives.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
      Fail("reading it");
    }
    return statement;
  }

  // Names the file and adds SQLite's own message; without a handle there is no message to read.
  [[noreturn]] void Fail(const std::string& what) const {
    throw Failure("--from " + path_ + ": " + what + ": " +
                  (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("reading it");
  }

  std::string path_;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db_{nullptr, &sqlite3_close_v2};
};

// The PostgreSQL side: one connection, one transaction.
class Destination {
 public:
  // Messages name the target through shown_, never through the conninfo as given.
  Destination(const std::string& conninfo, const std::string& password) : shown_(ShownDb(conninfo)) {
    // With no password the second key is null, which ends the list, so no password is passed.
    const char* keys[] = {"dbname", password.empty() ? nullptr : "password", nullptr};
    const char* values[] = {conninfo.c_str(), password.c_str(), nullptr};
    // expand_dbname 1 lets the dbname value be a whole connection string or URI, all of whose
    // settings apply.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) Fail("cannot connect", nullptr);
  }
  ~Destination() { PQfinish(conn_); }
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // One statement's rows, as text; throws on an error.
  std::vector<std::vector<std::string>> Query(const char* sql,
                                              const std::vector<const char*>& params = {}) {
    // Parameters are sent as text and results come back as text; an SQL NULL reads as an empty
    // string.
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, params.data(),
                     nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Both a command and a query count as success; any other status throws with the server's
    // primary message.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(sql, result.get());
    std::vector<std::vector<std::string>> rows(static_cast<size_t>(PQntuples(result.get())));
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      for (int column = 0; column < PQnfields(result.get()); ++column) {
        rows[row].push_back(PQgetvalue(result.get(), row, column));
      }
    }
    return rows;
  }

  // A named statement lasts as long as the connection; each table gets its own name, move_
  // followed by the table's name.
  void Prepare(const std::string& name, const char* sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQprepare(conn_, name.c_str(), sql, 0, nullptr), &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail(sql, result.get());
  }

  // Every row of `source`'s statement through the prepared `name`, a batch per round trip.
  int64_t Copy(const Table& table, sqlite3_stmt* rows, const Source& source) {
    const std::string name = std::string("move_") + table.name;
    Prepare(name, table.insert);
    const int columns = sqlite3_column_count(rows);
    // Pipeline mode lets a whole batch of inserts go out before any answer is read.
    if (PQenterPipelineMode(conn_) != 1) Fail("pipeline mode", nullptr);
    int64_t copied = 0;
    bool more = true;
    while (more) {
      int sent = 0;
      // At most kRowsPerRoundTrip rows per batch; the last batch may send no rows, and then only
      // the sync goes out.
      while (sent < kRowsPerRoundTrip) {
        const int rc = sqlite3_step(rows);
        if (rc == SQLITE_DONE) {
          more = false;
          break;
        }
        if (rc != SQLITE_ROW) source.Fail(std::string("reading its ") + table.name);
        std::vector<const char*> values(static_cast<size_t>(columns));
        for (int column = 0; column < columns; ++column) {
          // SQL NULL becomes a null parameter, and any other value goes as SQLite's text form,
          // which PostgreSQL reads by the column's type; the text pointer holds only until the
          // next step, and it is handed to libpq before that.
          values[column] = sqlite3_column_type(rows, column) == SQLITE_NULL
                               ? nullptr
                               : reinterpret_cast<const char*>(sqlite3_column_text(rows, column));
        }
        if (PQsendQueryPrepared(conn_, name.c_str(), columns, values.data(), nullptr, nullptr,
                                0) != 1) {
          Fail(std::string("copying ") + table.name, nullptr);
        }
        ++sent;
      }
      // The sync ends the batch and sends it; its result marks where the batch's answers end.
      if (PQpipelineSync(conn_) != 1) Fail(std::string("copying ") + table.name, nullptr);
      // Each row's answer, then the sync's; the first error is the one to tell.
      std::string firstError;
      for (int answered = 0; answered < sent; ++answered) {
        // Each query's results end with a null, so this loop drains one query's answers and keeps
        // the first error of the batch.
        while (PGresult* result = PQgetResult(conn_)) {
          const ExecStatusType status = PQresultStatus(result);
          if (status != PGRES_COMMAND_OK && firstError.empty()) firstError = Message(result);
          PQclear(result);
        }
      }
      PGresult* sync = PQgetResult(conn_);
      // If the sync result does not follow the answers, the pipeline is out of step and the copy
      // stops.
      const bool synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
      PQclear(sync);
      if (!firstError.empty() || !synced) {
        throw Failure("copying the " + std::string(table.name) + " to " + shown_ + ": " +
                      (firstError.empty() ? std::string("the pipeline broke") : firstError));
      }
      // Rows are counted per batch, and only once the whole batch has been accepted.
      copied += sent;
    }
    // Leaving pipeline mode lets the later plain Query calls run.
    if (PQexitPipelineMode(conn_) != 1) Fail("pipeline mode", nullptr);
    return copied;
  }

  [[noreturn]] void Fail(const std::string& what, const PGresult* result) const {
    // Without a result, the connection's own message is used.
    throw Failure(what + ": " + shown_ + ": " +
                  (result != nullptr ? Message(result) : OneLine(PQerrorMessage(conn_))));
  }

 private:
  // The primary message only: the detail of a failed row may quote its values (a hash).
  static std::string Message(const PGresult* result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    // Falls back to the whole error text when the primary field is absent.
    return OneLine(primary != nullptr ? primary : PQresultErrorMessage(result));
  }

  static std::string OneLine(std::string text) {
    // A trailing newline becomes a space and is then trimmed: 'relation missing\n' gives 'relation
    // missing'.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  std::string shown_;
  PGconn* conn_ = nullptr;
};

}  // namespace

bool MoveToPostgres(const std::string& from, const std::string& to, const std::string& password,
                    MovedCounts* counts, std::string* error) {
  *counts = MovedCounts{};
  // EngineOf tells the two ends apart before anything is opened.
  if (EngineOf(from) != DbEngine::Sqlite) {
    *error = "--from must be an SQLite file, not a connection string";
    return false;
  }
  if (EngineOf(to) != DbEngine::Postgres) {
    *error = "--to must be a PostgreSQL connection string (postgresql://USER@HOST/DB, or "
             "host=HOST dbname=DB ...), not " + to;
    return false;
  }
  try {
    // The source is checked before anything is done to the target.
    Source source(from);
    {
      // The schema, as the server's own start makes it or brings it up to date; a database of a
      // newer program is refused here.
      std::unique_ptr<Store> schema = OpenStore(to, password, error);
      // OpenStore has already filled *error.
      if (!schema) return false;
    }
    // The Store made above is closed by now, and the copy uses a connection of its own.
    Destination target(to, password);
    target.Query("BEGIN");
    // A server started on the target meanwhile waits for the copy rather than write into it.
    target.Query(kLockTarget);
    // The lock comes before this count, so no rows can appear between the check and the copy.
    const std::vector<std::string> rows = target.Query(kTargetRows).at(0);
    std::string held;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Only the nonzero counts are named, for example '3 alerts, 1 accounts'.
      if (rows[i] != "0") held += (held.empty() ? "" : ", ") + rows[i] + " " + kTargetTableNames[i];
    }
    if (!held.empty()) {
      throw Failure("--to " + ShownDb(to) + " is not empty (it holds " + held +
                    "): migrate fills an empty database only");
    }
    target.Query(kClearTargetTemplates);
    for (const Table& table : kTables) {
      sqlite3_stmt* rows = source.Prepare(table.select);
      try {
        // Each table's count is stored through its member pointer.
        counts->*table.counted = target.Copy(table, rows, source);
      } catch (...) {
        // The statement is finalized on every path before the exception leaves.
        sqlite3_finalize(rows);
        throw;
      }
      sqlite3_finalize(rows);
    }
    for (const char* table : kSequenceTables) {
      const std::string highest = std::to_string(source.One(kHighestId, table));
      // A table that never had an id, present or deleted, answers 0, and its sequence is left as
      // it is.
      if (highest == "0") continue;
      const std::vector<std::vector<std::string>> set =
          target.Query(kSetSequence, {table, highest.c_str()});
      // setval answers the value it set; anything else means the table's id is not backed by a
      // sequence.
      if (set.empty() || set[0].empty() || set[0][0] != highest) {
        throw Failure(std::string("--to: the ids of ") + table + " come from no sequence");
      }
    }
    // None of the copied rows are visible to other sessions on the target before this.
    target.Query("COMMIT");
  } catch (const Failure& failure) {
    // The connection closes with the transaction open: PostgreSQL rolls it back.
    *error = failure.what();
    *counts = MovedCounts{};
    return false;
  }
  return true;
}

}  // namespace vigilon::server
