// The stores and the store thread, on both engines from one table of cases: real SQLite files in
// a temporary directory, and a real PostgreSQL 15 started once for the program, with a database
// of its own for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "PgServer.h"
#include "store/PgStore.h"
#include "store/SqliteStore.h"
#include "store/StoreThread.h"

namespace vigilon::server {
namespace {

using testenv::TempFolder;

// A second connection of our own, to look at the file behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
  }
  // The first column of the first row, as text ("" when there is no row).
  std::string Value(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<SqliteStore> OpenStore(const std::string& path) {
  std::string error;
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

std::string OpenError(const std::string& path,
                      const std::vector<std::string_view>& migrations = SqliteStore::Migrations()) {
  std::string error;
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(path, migrations, &error);
  EXPECT_EQ(store, nullptr);
  return error;
}

Target MakeTarget(Target::Kind kind, std::string pattern = {}) {
  Target target;
  target.kind = kind;
  target.pattern = std::move(pattern);
  return target;
}

Alert MakeAlert(std::string subject, std::optional<TimeMs> expiresAt = std::nullopt,
                std::optional<TimeMs> cancelledAt = std::nullopt) {
  Alert alert;
  alert.author = "Service informatique";
  alert.subject = std::move(subject);
  alert.body = "Merci de fermer vos sessions.";
  alert.createdAt = 1'000;
  alert.createdBy = "api";
  alert.targets = {MakeTarget(Target::Kind::Everyone)};
  alert.expiresAt = expiresAt;
  alert.cancelledAt = cancelledAt;
  return alert;
}

Recipient MakeRecipient(AlertId alert, std::string machine, std::string login,
                        RecipientState state = RecipientState::Queued) {
  Recipient recipient;
  recipient.alertId = alert;
  recipient.workstation = {std::move(machine), std::move(login)};
  recipient.state = state;
  return recipient;
}

Workstation MakeWorkstation(std::string machine, std::string login,
                            std::optional<AlertId> lastWritten = std::nullopt) {
  Workstation workstation;
  workstation.key = {std::move(machine), std::move(login)};
  workstation.firstSeen = 100;
  workstation.lastSeen = 200;
  workstation.address = "10.0.0.7:49152";
  workstation.lastWritten = lastWritten;
  return workstation;
}

// Every field, so that one comparison shows which one did not come back.
std::string Show(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "none";
}
std::string Show(const Alert& alert) {
  std::ostringstream out;
  out << alert.id << " | " << alert.author << " | " << alert.subject << " | " << alert.body << " | "
      << alert.createdAt << " | " << alert.createdBy << " | [";
  for (const Target& target : alert.targets) {
    out << static_cast<int>(target.kind) << "=" << target.pattern << ";";
  }
  out << "] | [";
  for (const TypedTarget& typed : alert.typedTargets) out << typed.text << "+" << typed.added << ";";
  out << "] | " << Show(alert.expiresAt) << " | " << alert.urgent << " | "
      << Show(alert.cancelledAt);
  return out.str();
}
std::string Show(const Recipient& recipient) {
  std::ostringstream out;
  out << recipient.alertId << " | " << recipient.workstation.machine << " | "
      << recipient.workstation.login << " | " << static_cast<int>(recipient.state) << " | "
      << Show(recipient.deliveredAt) << " | " << Show(recipient.lastWrittenAt) << " | "
      << recipient.writes << " | " << Show(recipient.acknowledgedAt);
  return out.str();
}
std::string Show(const Workstation& workstation) {
  std::ostringstream out;
  out << workstation.key.machine << " | " << workstation.key.login << " | " << workstation.firstSeen
      << " | " << workstation.lastSeen << " | " << workstation.address << " | "
      << Show(workstation.lastWritten);
  return out.str();
}
template <class T>
std::vector<std::string> ShowAll(const std::vector<T>& items) {
  std::vector<std::string> shown;
  for (const T& item : items) shown.push_back(Show(item));
  return shown;
}

std::vector<AlertId> IdsOf(const std::vector<AlertSummary>& page) {
  std::vector<AlertId> ids;
  for (const AlertSummary& summary : page) ids.push_back(summary.alert.id);
  return ids;
}

std::map<RecipientState, int64_t> Counts(int64_t queued, int64_t delivered, int64_t acknowledged,
                                         int64_t expired, int64_t cancelled) {
  return {{RecipientState::Queued, queued},
          {RecipientState::Delivered, delivered},
          {RecipientState::Acknowledged, acknowledged},
          {RecipientState::Expired, expired},
          {RecipientState::Cancelled, cancelled}};
}

bool ContainsNoCase(std::string text, std::string part) {
  for (std::string* s : {&text, &part}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text.find(part) != std::string::npos;
}

// The one PostgreSQL cluster of this program, started on first use (about two seconds) and
// removed at exit.
pgtest::PgServer& Cluster() {
  static pgtest::PgServer server;
  return server;
}

// A new empty database on the cluster.
std::string NewPgDatabase() {
  static std::atomic<int> next{0};
  const std::string name = "store_" + std::to_string(getpid()) + "_" + std::to_string(++next);
  Cluster().Sql("CREATE DATABASE " + name);
  return name;
}

// Where a test's store lives, and a way to look at it behind the store's back.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::unique_ptr<Store> TryOpen(const std::vector<std::string_view>& migrations,
                                         std::string* error) = 0;
  virtual const std::vector<std::string_view>& Migrations() const = 0;
  // The first column of the first row, as text ("" when there is no row).
  virtual std::string Value(const std::string& sql) = 0;
  virtual void Exec(const std::string& sql) = 0;
  virtual std::string VersionQuery() const = 0;
  virtual std::string TableCountQuery(const std::string& table) const = 0;

  std::unique_ptr<Store> TryOpen(std::string* error) { return TryOpen(Migrations(), error); }
  std::unique_ptr<Store> Open() {
    std::string error;
    std::unique_ptr<Store> store = TryOpen(&error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }
};

class SqliteEngine final : public Engine {
 public:
  SqliteEngine() : path_(dir_.File("vigilon.db")) {}
  std::unique_ptr<Store> TryOpen(const std::vector<std::string_view>& migrations,
                                 std::string* error) override {
    return SqliteStore::Open(path_, migrations, error);
  }
  const std::vector<std::string_view>& Migrations() const override {
    return SqliteStore::Migrations();
  }
  std::string Value(const std::string& sql) override { return RawDb(path_).Value(sql); }
  void Exec(const std::string& sql) override { RawDb(path_).Exec(sql); }
  std::string VersionQuery() const override { return "PRAGMA user_version"; }
  std::string TableCountQuery(const std::string& table) const override {
    return "SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'";
  }
  const std::string& path() const { return path_; }

 private:
  TempFolder dir_{"store"};
  std::string path_;
};

class PgEngine final : public Engine {
 public:
  PgEngine() : database_(NewPgDatabase()) {}
  std::unique_ptr<Store> TryOpen(const std::vector<std::string_view>& migrations,
                                 std::string* error) override {
    return PgStore::Open(conninfo(), "", migrations, error);
  }
  const std::vector<std::string_view>& Migrations() const override {
    return PgStore::Migrations();
  }
  std::string Value(const std::string& sql) override {
    std::string value = Cluster().Sql(sql, database_);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  void Exec(const std::string& sql) override { Cluster().Sql(sql, database_); }
  std::string VersionQuery() const override { return "SELECT version FROM vigilon_schema"; }
  std::string TableCountQuery(const std::string& table) const override {
    return "SELECT count(*) FROM pg_tables WHERE tablename = '" + table + "'";
  }
  std::string conninfo() const { return Cluster().Superuser(database_); }
  const std::string& database() const { return database_; }

 private:
  std::string database_;
};

std::unique_ptr<Engine> MakeEngine(const std::string& name) {
  if (name == "postgresql") return std::make_unique<PgEngine>();
  return std::make_unique<SqliteEngine>();
}

const auto kEngines = testing::Values("sqlite", "postgresql");
std::string EngineName(const testing::TestParamInfo<std::string>& info) {
  return info.param;
}

class StoreTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine_ = MakeEngine(GetParam());
    store_ = engine_->Open();
    ASSERT_NE(store_, nullptr);
  }

  bool OnPostgres() const { return GetParam() == "postgresql"; }

  void Reopen() {
    store_.reset();
    store_ = engine_->Open();
    ASSERT_NE(store_, nullptr);
  }

  // What StoreThread does around a group.
  template <class Work>
  void InTransaction(Work work) {
    store_->Begin();
    work(*store_);
    store_->Commit();
  }

  AlertId Insert(Alert alert) {
    InTransaction([&](Store& store) { store.InsertAlert(alert); });
    return alert.id;
  }

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Store> store_;
};
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, kEngines, EngineName);

// --- Opening, the file and the schema ---------------------------------------------------------

// What only a file has: its mode and its journal.
class SqliteFileTest : public StoreTest {
 protected:
  const std::string& path() const { return static_cast<SqliteEngine&>(*engine_).path(); }
};
INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteFileTest, testing::Values("sqlite"), EngineName);

TEST_P(SqliteFileTest, CreatesAnOwnerOnlyFileInWalModeAtTheLatestVersion) {
  const std::string path_ = path();
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Insert(MakeAlert("first"));
  // SQLite gives its log the database file's mode: it must not be readable by others either.
  ASSERT_EQ(stat((path_ + "-wal").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RawDb raw(path_);
  EXPECT_EQ(raw.Value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(SqliteStore::Migrations().size()));

  Reopen();  // an up-to-date file opens again as it is
  EXPECT_EQ(store_->GetAlert(1)->subject, "first");
}

TEST(SqliteStoreOpen, RefusesWithAReasonThatNamesTheFile) {
  TempFolder dir{"store"};
  const std::string newest = std::to_string(SqliteStore::Migrations().size());
  const std::string newer = std::to_string(SqliteStore::Migrations().size() + 1);
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> prepare;
    std::vector<std::string> expected;  // parts of the error besides the path
  };
  const std::vector<Case> cases = {
      {"missing directory",
       dir.File("absent/vigilon.db"),
       [](const std::string&) {},
       {"the directory " + dir.File("absent") + " does not exist"}},
      {"not a database",
       dir.File("notes.txt"),
       [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
       {"not a database"}},
      {"written by a newer program",
       dir.File("newer.db"),
       [&](const std::string& path) {
         ASSERT_NE(OpenStore(path), nullptr);
         RawDb(path).Exec("PRAGMA user_version = " + newer);
       },
       {"schema version is " + newer, "up to " + newest, "newer vigilon-server"}},
      {"a directory",
       dir.File("folder"),
       [](const std::string& path) { std::filesystem::create_directory(path); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.path);
    std::string error = OpenError(c.path);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    for (const std::string& part : c.expected) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent")));
  // A refused newer file is left as it was.
  EXPECT_EQ(RawDb(dir.File("newer.db")).Value("PRAGMA user_version"), newer);
}

TEST(SqliteStoreOpen, MigratesAnEmptyFile) {
  TempFolder dir{"store"};
  const std::string path = dir.File("empty.db");
  // What a stop right after the file was created leaves behind.
  std::ofstream(path).close();
  std::unique_ptr<SqliteStore> store = OpenStore(path);
  ASSERT_NE(store, nullptr);
  Alert alert = MakeAlert("after migration");
  store->Begin();
  store->InsertAlert(alert);
  store->Commit();
  EXPECT_EQ(alert.id, 1);
  EXPECT_EQ(RawDb(path).Value("PRAGMA user_version"),
            std::to_string(SqliteStore::Migrations().size()));
}

// An engine with nothing opened on it yet: for the machinery of opening and migrating.
class StoreOpenTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { engine_ = MakeEngine(GetParam()); }

  std::string OpenError(const std::vector<std::string_view>& migrations) {
    std::string error;
    EXPECT_EQ(engine_->TryOpen(migrations, &error), nullptr);
    return error;
  }

  std::unique_ptr<Engine> engine_;
};
INSTANTIATE_TEST_SUITE_P(Engines, StoreOpenTest, kEngines, EngineName);

// The machinery with a list of our own: each migration applied once, in order, and a failing
// one leaves the database at the version before it with nothing of it applied.
TEST_P(StoreOpenTest, AppliesOnlyTheMissingMigrationsAndEachStepWhole) {
  const std::vector<std::string_view> v1 = {
      "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1);"};
  std::vector<std::string_view> v2 = v1;
  v2.push_back("CREATE TABLE b (y INTEGER); INSERT INTO b SELECT x + 1 FROM a;");
  std::vector<std::string_view> broken = v2;
  broken.push_back("CREATE TABLE c (z INTEGER); INSERT INTO nowhere VALUES (1);");
  Engine& db = *engine_;

  std::string error;
  ASSERT_NE(db.TryOpen(v1, &error), nullptr) << error;
  EXPECT_EQ(db.Value(db.VersionQuery()), "1");
  // Running the first migration again would fail on its CREATE TABLE.
  ASSERT_NE(db.TryOpen(v2, &error), nullptr) << error;
  EXPECT_EQ(db.Value(db.VersionQuery()), "2");
  EXPECT_EQ(db.Value("SELECT count(*) FROM a"), "1");
  EXPECT_EQ(db.Value("SELECT y FROM b"), "2");

  error = OpenError(broken);
  EXPECT_NE(error.find("version 3"), std::string::npos) << error;
  EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
  EXPECT_EQ(db.Value(db.VersionQuery()), "2");
  EXPECT_EQ(db.Value(db.TableCountQuery("c")), "0");

  error = OpenError(v1);
  EXPECT_NE(error.find("schema version is 2"), std::string::npos) << error;
}

// Two servers starting at once on an empty database: both open, and the migration ran once (a
// second run would fail on its CREATE TABLE, or count two rows). The migration takes a while so
// that the two overlap.
TEST_P(StoreOpenTest, TwoOpensAtOnceMigrateOnce) {
  const std::vector<std::string_view> slow = {
      "CREATE TABLE a AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 300000) SELECT count(*) AS x FROM n;"};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::string errors[2];
  bool opened[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      opened[i] = engine_->TryOpen(slow, &errors[i]) != nullptr;
    });
  }
  go.set_value();
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(opened[0]) << errors[0];
  EXPECT_TRUE(opened[1]) << errors[1];
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM a"), "1");
  EXPECT_EQ(engine_->Value(engine_->VersionQuery()), "1");
}

// An alert stored before its typed targets were kept reads with none, its targets as they were.
TEST_P(StoreOpenTest, AnAlertFromBeforeTheTypedTargetsReadsWithoutThem) {
  const std::vector<std::string_view>& all = engine_->Migrations();
  const auto step = std::find_if(all.begin(), all.end(), [](std::string_view sql) {
    return sql.find("typed_targets") != std::string_view::npos;
  });
  ASSERT_NE(step, all.end());
  std::string error;
  ASSERT_NE(engine_->TryOpen(std::vector<std::string_view>(all.begin(), step), &error), nullptr)
      << error;
  engine_->Exec(
      "INSERT INTO alerts (author, subject, body, created_at, created_by, targets, urgent) "
      "VALUES ('a', 'old', '', 1000, 'api', '[\"machine:PC-1\",\"login:jdupont\"]', 0)");
  std::unique_ptr<Store> store = engine_->Open();
  ASSERT_NE(store, nullptr);
  std::optional<Alert> read = store->GetAlert(1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->targets.size(), 2u);
  EXPECT_TRUE(read->typedTargets.empty());
}

// --- Records ---------------------------------------------------------------------------------

TEST_P(StoreTest, AlertsRoundTripAcrossARestart) {
  Alert full = MakeAlert("Coupure r\xC3\xA9seau \xC3\xA0 12h", 90'000, 50'000);
  full.author = "Service informatique \xE2\x80\x94 DSI";
  static const char kBody[] = "Ligne 1\n\nLigne \"3\" \xC2\xAB cit\xC3\xA9 \xC2\xBB\r\nfin\0octet";
  full.body = std::string(kBody, sizeof kBody - 1);
  // PostgreSQL's texts hold no NUL (see below).
  if (OnPostgres()) full.body.erase(full.body.find('\0'), 1);
  full.createdAt = 1'765'790'000'000;
  full.createdBy = "jdupont";
  full.targets = {MakeTarget(Target::Kind::Machine, "PC-COMPTA-*"),
                  MakeTarget(Target::Kind::Login, "jdupont"),
                  MakeTarget(Target::Kind::Machine, "odd \"name\", [with] ?\nlines"),
                  MakeTarget(Target::Kind::Group, "Comptabilit\xC3\xA9"),
                  MakeTarget(Target::Kind::Group, "CN=R&D (Lyon),OU=Groups,DC=vigilon,DC=test"),
                  MakeTarget(Target::Kind::Ou, "OU=Lyon, DC=vigilon,DC=test")};
  // A saved group stands for the first two; the login was also named after it.
  full.typedTargets = {{"saved:Comptabilit\xC3\xA9 \"Lyon\"", 2},
                       {"login:jdupont", 0},
                       {"machine:odd \"name\", [with] ?\nlines", 1},
                       {"group:Comptabilit\xC3\xA9", 1},
                       {"group:CN=R&D (Lyon),OU=Groups,DC=vigilon,DC=test", 1},
                       {"ou:OU=Lyon, DC=vigilon,DC=test", 1}};
  full.urgent = true;
  Alert bare = MakeAlert("");
  bare.author.clear();
  bare.body.clear();
  bare.createdBy.clear();
  const std::vector<Alert> alerts = {full, bare, MakeAlert("third")};

  std::vector<Alert> inserted = alerts;
  InTransaction([&](Store& store) {
    for (Alert& alert : inserted) store.InsertAlert(alert);
  });
  for (size_t i = 0; i < inserted.size(); ++i) {
    EXPECT_EQ(inserted[i].id, static_cast<AlertId>(i + 1));
  }
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "same connection");
    if (restarted) Reopen();
    for (const Alert& alert : inserted) {
      std::optional<Alert> read = store_->GetAlert(alert.id);
      ASSERT_TRUE(read);
      EXPECT_EQ(Show(*read), Show(alert));
    }
    EXPECT_FALSE(store_->GetAlert(4));
  }
}

TEST_P(StoreTest, UpdateRecordsTheCancellationOnly) {
  Alert alert = MakeAlert("to cancel", 90'000);
  alert.id = Insert(alert);
  Alert changed = alert;
  changed.cancelledAt = 5'000;
  changed.subject = "not stored";
  InTransaction([&](Store& store) { store.UpdateAlert(changed); });
  alert.cancelledAt = 5'000;
  EXPECT_EQ(Show(*store_->GetAlert(alert.id)), Show(alert));
}

TEST_P(StoreTest, RecipientsAndWorkstationsRoundTripAndUpsertByFoldedKey) {
  const AlertId first = Insert(MakeAlert("one"));
  const AlertId second = Insert(MakeAlert("two"));

  // One recipient per state, with and without the optional times.
  std::vector<Recipient> recipients;
  const RecipientState states[] = {RecipientState::Queued, RecipientState::Delivered,
                                   RecipientState::Acknowledged, RecipientState::Expired,
                                   RecipientState::Cancelled};
  for (int i = 0; i < 5; ++i) {
    Recipient recipient = MakeRecipient(first, "PC-" + std::to_string(i), "user", states[i]);
    if (i > 0) {
      recipient.deliveredAt = 1'000 + i;
      recipient.lastWrittenAt = 2'000 + i;
      recipient.writes = i;
    }
    if (i == 2) recipient.acknowledgedAt = 3'000;
    recipients.push_back(recipient);
  }
  recipients.push_back(MakeRecipient(second, "PC-\xC3\x89LODIE", "\xC3\xA9lodie"));
  const std::vector<Workstation> workstations = {
      MakeWorkstation("PC-0", "user", first), MakeWorkstation("PC-\xC3\x89LODIE", "\xC3\xA9lodie")};
  InTransaction([&](Store& store) {
    store.SaveRecipients(recipients);
    store.SaveWorkstations(workstations);
  });

  Reopen();
  EXPECT_EQ(ShowAll(store_->GetRecipients(first)),
            ShowAll(std::vector<Recipient>(recipients.begin(), recipients.begin() + 5)));
  EXPECT_EQ(ShowAll(store_->LoadRecipients({second})),
            ShowAll(std::vector<Recipient>{recipients[5]}));
  EXPECT_EQ(ShowAll(store_->LoadRecipients({first, second})), ShowAll(recipients));
  EXPECT_EQ(ShowAll(store_->LoadWorkstations()), ShowAll(workstations));

  // The same workstation spelled in other case: the rows are updated, not doubled, and keep the
  // spelling of the latest save.
  Recipient acknowledged = MakeRecipient(first, "pc-1", "USER", RecipientState::Acknowledged);
  acknowledged.deliveredAt = 1'001;
  acknowledged.lastWrittenAt = 4'000;
  acknowledged.writes = 2;
  acknowledged.acknowledgedAt = 4'500;
  Workstation seenAgain = MakeWorkstation("pc-0", "USER", second);
  seenAgain.lastSeen = 9'000;
  seenAgain.address = "10.0.0.8:50000";
  // Each saved twice in one call, as a group may: the later save is the one kept.
  Recipient delivered = acknowledged;
  delivered.workstation = {"Pc-1", "user"};
  delivered.state = RecipientState::Delivered;
  delivered.acknowledgedAt.reset();
  Workstation seenBefore = seenAgain;
  seenBefore.key.machine = "PC-0";
  seenBefore.lastSeen = 8'000;
  InTransaction([&](Store& store) {
    store.SaveRecipients({delivered, acknowledged});
    store.SaveWorkstations({seenBefore, seenAgain});
  });
  std::vector<Recipient> expected(recipients.begin(), recipients.begin() + 5);
  expected[1] = acknowledged;
  EXPECT_EQ(ShowAll(store_->GetRecipients(first)), ShowAll(expected));
  EXPECT_EQ(ShowAll(store_->LoadWorkstations()),
            ShowAll(std::vector<Workstation>{seenAgain, workstations[1]}));
}

TEST_P(StoreTest, ForgottenWorkstationsGoByFoldedKeyAndTheirRecipientsStay) {
  const AlertId id = Insert(MakeAlert("one"));
  const Recipient kept = MakeRecipient(id, "PC-1", "jdupont", RecipientState::Acknowledged);
  const Recipient ended = MakeRecipient(id, "PC-2", "mmartin", RecipientState::Expired);
  const Workstation stays = MakeWorkstation("PC-1", "jdupont", id);
  InTransaction([&](Store& store) {
    store.SaveRecipients({kept, ended});
    store.SaveWorkstations({stays, MakeWorkstation("PC-2", "mmartin", id),
                            MakeWorkstation("PC-\xC3\x89LODIE", "\xC3\xA9lodie")});
  });
  // Named in another case, as a forget may come from the API; a key that is not there is no
  // error.
  InTransaction([&](Store& store) {
    store.DeleteWorkstations(
        {{"pc-2", "MMARTIN"}, {"pc-\xC3\xA9lodie", "\xC3\x89LODIE"}, {"PC-9", "nobody"}});
  });

  Reopen();
  EXPECT_EQ(ShowAll(store_->LoadWorkstations()), ShowAll(std::vector<Workstation>{stays}));
  EXPECT_EQ(ShowAll(store_->GetRecipients(id)), ShowAll(std::vector<Recipient>{kept, ended}));
}

TEST_P(StoreTest, IdsGrowAndAreNeverReused) {
  EXPECT_EQ(Insert(MakeAlert("a")), 1);
  EXPECT_EQ(Insert(MakeAlert("b")), 2);
  Reopen();
  EXPECT_EQ(Insert(MakeAlert("c")), 3);
  // Even a newest row removed by hand does not give its id back.
  engine_->Exec("DELETE FROM alerts WHERE id = 3");
  Reopen();
  EXPECT_EQ(Insert(MakeAlert("d")), 4);
}

// Each step in turn on ada and bob (administrators) and sam (sender): the change is refused,
// within its own statement, only when it would leave no administrator.
TEST_P(StoreTest, AccountChangesKeepAnAdministrator) {
  auto account = [](const std::string& name, const std::string& role) {
    return AccountRecord{name, name, role, "$argon2id$hash", 1};
  };
  InTransaction([&](Store& store) {
    for (const char* name : {"ada", "bob"}) store.SaveAccount(account(name, "administrator"));
    store.SaveAccount(account("sam", "sender"));
  });
  struct Step {
    std::string what;
    std::function<AccountChange(Store&)> run;
    AccountChange expected;
  };
  const std::vector<Step> steps = {
      {"delete sam", [](Store& s) { return s.DeleteAccountKeepingAnAdministrator("sam"); },
       AccountChange::Done},
      {"demote ada",
       [&](Store& s) { return s.UpdateAccountKeepingAnAdministrator(account("ada", "sender")); },
       AccountChange::Done},
      {"rename bob",
       [&](Store& s) {
         AccountRecord bob = account("bob", "administrator");
         bob.displayName = "Bob";
         return s.UpdateAccountKeepingAnAdministrator(bob);
       },
       AccountChange::Done},
      {"demote bob",
       [&](Store& s) { return s.UpdateAccountKeepingAnAdministrator(account("bob", "reader")); },
       AccountChange::LastAdministrator},
      {"delete bob", [](Store& s) { return s.DeleteAccountKeepingAnAdministrator("bob"); },
       AccountChange::LastAdministrator},
      {"delete ada", [](Store& s) { return s.DeleteAccountKeepingAnAdministrator("ada"); },
       AccountChange::Done},
      {"delete nobody", [](Store& s) { return s.DeleteAccountKeepingAnAdministrator("nobody"); },
       AccountChange::NoSuchAccount},
      {"update nobody",
       [&](Store& s) { return s.UpdateAccountKeepingAnAdministrator(account("nobody", "reader")); },
       AccountChange::NoSuchAccount},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    AccountChange change = AccountChange::Done;
    InTransaction([&](Store& store) { change = step.run(store); });
    EXPECT_EQ(change, step.expected);
  }
  const std::vector<AccountRecord> left = store_->LoadAccounts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "bob");
  EXPECT_EQ(left[0].role, "administrator");
  EXPECT_EQ(left[0].displayName, "Bob");
}

TEST_P(StoreTest, AnAccountsTokensEndTogether) {
  InTransaction([&](Store& store) {
    for (const char* name : {"ada", "sam"}) {
      store.SaveAccount(AccountRecord{name, name, "sender", "$argon2id$hash", 1});
    }
    int n = 0;
    for (const char* owner : {"sam", "ada", "sam"}) {
      ApiTokenRecord token{0, owner, "label", "hash" + std::to_string(++n), 1, {}};
      store.InsertApiToken(token);
    }
  });
  InTransaction([&](Store& store) { store.DeleteApiTokensOf("sam"); });
  const std::vector<ApiTokenRecord> left = store_->LoadApiTokens();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].account, "ada");
}

TEST_P(StoreTest, ForeignKeysAndUnknownAlertsAreErrors) {
  const AlertId known = Insert(MakeAlert("known"));
  struct Case {
    const char* name;
    std::function<void(Store&)> work;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"recipient of an unknown alert",
       [](Store& store) { store.SaveRecipients({MakeRecipient(99, "PC-1", "user")}); },
       "foreign key"},
      {"workstation that last saw an unknown alert",
       [](Store& store) { store.SaveWorkstations({MakeWorkstation("PC-1", "user", 99)}); },
       "foreign key"},
      {"cancelling an unknown alert",
       [](Store& store) {
         Alert alert = MakeAlert("ghost");
         alert.id = 99;
         store.UpdateAlert(alert);
       },
       "no alert 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Begin();
    try {
      c.work(*store_);
      ADD_FAILURE() << "no error";
    } catch (const StoreError& e) {
      EXPECT_TRUE(ContainsNoCase(e.what(), c.expected)) << e.what();
    }
    store_->Rollback();
  }
  EXPECT_TRUE(store_->GetRecipients(known).empty());
  EXPECT_TRUE(store_->LoadWorkstations().empty());
}

// A broadcast's group: ten thousand recipients saved, then all acknowledged, each in one call.
TEST_P(StoreTest, SavesTenThousandRecipientsInOneCall) {
  const AlertId id = Insert(MakeAlert("everyone"));
  std::vector<Recipient> recipients;
  for (int i = 0; i < 10'000; ++i) {
    recipients.push_back(MakeRecipient(id, "PC-" + std::to_string(i), "user"));
  }
  InTransaction([&](Store& store) { store.SaveRecipients(recipients); });
  EXPECT_EQ(store_->CountRecipientsByState(), Counts(10'000, 0, 0, 0, 0));
  for (Recipient& recipient : recipients) {
    recipient.state = RecipientState::Acknowledged;
    recipient.acknowledgedAt = 7'000;
  }
  InTransaction([&](Store& store) { store.SaveRecipients(recipients); });
  EXPECT_EQ(store_->CountRecipientsByState(), Counts(0, 0, 10'000, 0, 0));
  EXPECT_EQ(store_->GetRecipients(id).size(), 10'000u);
}

// PostgreSQL's texts cannot hold a NUL: such a text must be refused whole, never cut short at
// the NUL as a C string would be.
TEST_P(StoreTest, ATextWithANulIsKeptWholeOrRefused) {
  const std::string subject("avant\0apr\xC3\xA8s", 11);
  Alert alert = MakeAlert(subject);
  store_->Begin();
  try {
    store_->InsertAlert(alert);
    store_->Commit();
    EXPECT_FALSE(OnPostgres()) << "PostgreSQL took a NUL";
    EXPECT_EQ(store_->GetAlert(alert.id)->subject, subject);
  } catch (const StoreError& e) {
    store_->Rollback();
    EXPECT_TRUE(OnPostgres()) << e.what();
    EXPECT_NE(std::string(e.what()).find("0x00"), std::string::npos) << e.what();
    EXPECT_TRUE(store_->ListAlerts(std::nullopt, 10).empty());
  }
}

// Two connections each remove a different administrator at the same time: the second one's
// check must see the first one's change, or together they leave none.
TEST_P(StoreTest, TwoRacingDeletionsLeaveAnAdministrator) {
  InTransaction([&](Store& store) {
    for (const char* name : {"ada", "bob"}) {
      store.SaveAccount(AccountRecord{name, name, "administrator", "$argon2id$hash", 1});
    }
  });
  std::unique_ptr<Store> other = engine_->Open();
  ASSERT_NE(other, nullptr);
  store_->Begin();
  EXPECT_EQ(store_->DeleteAccountKeepingAnAdministrator("ada"), AccountChange::Done);
  std::future<AccountChange> second = std::async(std::launch::async, [&other] {
    other->Begin();
    AccountChange change = other->DeleteAccountKeepingAnAdministrator("bob");
    other->Commit();
    return change;
  });
  // Not a measure: time for the second deletion to reach the database before the first commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store_->Commit();
  EXPECT_EQ(second.get(), AccountChange::LastAdministrator);
  const std::vector<AccountRecord> left = store_->LoadAccounts();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "bob");
}

// --- Templates and planned sends ---------------------------------------------------------------

TEST_P(StoreTest, TemplatesStartWithASitesUsualOnesThatStayDeleted) {
  std::vector<AlertTemplate> first = store_->LoadTemplates();
  std::vector<std::string> names;
  for (const AlertTemplate& entry : first) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Coupure du réseau", "Exercice d'évacuation",
                                             "Fin d'alerte"}));
  for (const AlertTemplate& entry : first) {
    EXPECT_EQ(entry.targets, std::vector<std::string>{"*"});
    EXPECT_EQ(entry.createdBy, "");
    EXPECT_GT(entry.updatedAt, 0);
  }
  EXPECT_TRUE(first[1].urgent);
  EXPECT_NE(first[1].body.find("rassemblement"), std::string::npos);

  InTransaction([&](Store& store) {
    for (const AlertTemplate& entry : first) EXPECT_TRUE(store.DeleteTemplate(entry.id));
    EXPECT_FALSE(store.DeleteTemplate(first[0].id));
  });
  Reopen();
  EXPECT_TRUE(store_->LoadTemplates().empty());
}

TEST_P(StoreTest, TemplatesRoundTripAndKeepTheirNamesApart) {
  AlertTemplate entry{0, "Panne", "Panne électrique", "Ligne 1\nLigne 2",
                      {"saved:Accueil", "machine:PC-*"}, true, std::nullopt, "ada", 5};
  InTransaction([&](Store& store) { store.InsertTemplate(entry); });
  EXPECT_GT(entry.id, 0);
  entry.body = "Autre";
  entry.expiresInSeconds = 600;
  entry.urgent = false;
  InTransaction([&](Store& store) { EXPECT_TRUE(store.UpdateTemplate(entry)); });
  Reopen();
  std::optional<AlertTemplate> read;
  for (const AlertTemplate& t : store_->LoadTemplates()) {
    if (t.id == entry.id) read = t;
  }
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Panne");
  EXPECT_EQ(read->subject, "Panne électrique");
  EXPECT_EQ(read->body, "Autre");
  EXPECT_EQ(read->targets, entry.targets);
  EXPECT_FALSE(read->urgent);
  EXPECT_EQ(read->expiresInSeconds, std::optional<int64_t>(600));
  EXPECT_EQ(read->createdBy, "ada");

  AlertTemplate same = entry;
  same.id = 0;
  store_->Begin();
  EXPECT_THROW(store_->InsertTemplate(same), StoreError);
  store_->Rollback();
  AlertTemplate unknown = entry;
  unknown.id = entry.id + 100;
  InTransaction([&](Store& store) { EXPECT_FALSE(store.UpdateTemplate(unknown)); });
}

PlannedAlert MakePlan(const std::string& subject, TimeMs nextAt, const std::string& repeat = "") {
  PlannedAlert plan;
  plan.author = "Ada Lovelace";
  plan.subject = subject;
  plan.body = "Corps";
  plan.targets = {"*", "login:jdupont"};
  plan.urgent = true;
  plan.expiresInSeconds = 3600;
  plan.createdBy = "ada";
  plan.createdAt = 1000;
  plan.firstAt = nextAt;
  plan.nextAt = nextAt;
  plan.repeat = repeat;
  return plan;
}

TEST_P(StoreTest, PlansRoundTripSoonestFirstAndEachChangeRaisesTheVersion) {
  PlannedAlert later = MakePlan("later", 9000, "monthly");
  PlannedAlert sooner = MakePlan("sooner", 5000);
  InTransaction([&](Store& store) {
    store.InsertPlan(later);
    store.InsertPlan(sooner);
  });
  EXPECT_EQ(later.version, 1);
  sooner.subject = "sooner, edited";
  sooner.expiresInSeconds.reset();
  InTransaction([&](Store& store) { EXPECT_TRUE(store.UpdatePlan(sooner)); });
  EXPECT_EQ(sooner.version, 2);
  Reopen();
  std::vector<PlannedAlert> plans = store_->LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].id, sooner.id);
  EXPECT_EQ(plans[0].subject, "sooner, edited");
  EXPECT_EQ(plans[0].version, 2);
  EXPECT_EQ(plans[0].expiresInSeconds, std::nullopt);
  EXPECT_EQ(plans[1].subject, "later");
  EXPECT_EQ(plans[1].repeat, "monthly");
  EXPECT_EQ(plans[1].targets, (std::vector<std::string>{"*", "login:jdupont"}));
  EXPECT_EQ(plans[1].author, "Ada Lovelace");
  EXPECT_EQ(plans[1].createdBy, "ada");
  EXPECT_TRUE(plans[1].urgent);
  EXPECT_EQ(plans[1].firstAt, 9000);

  InTransaction([&](Store& store) {
    EXPECT_TRUE(store.DeletePlan(sooner.id));
    EXPECT_FALSE(store.DeletePlan(sooner.id));
    EXPECT_FALSE(store.UpdatePlan(sooner));
  });
  EXPECT_EQ(store_->LoadPlans().size(), 1u);
}

TEST_P(StoreTest, APlanIsTakenOnlyAtTheVersionItWasRead) {
  PlannedAlert once = MakePlan("once", 5000);
  PlannedAlert weekly = MakePlan("weekly", 5000, "weekly");
  InTransaction([&](Store& store) {
    store.InsertPlan(once);
    store.InsertPlan(weekly);
  });
  InTransaction([&](Store& store) {
    EXPECT_TRUE(store.TakePlan(weekly.id, 1, 7000));
    EXPECT_FALSE(store.TakePlan(weekly.id, 1, 7000));  // read before the first send
    EXPECT_TRUE(store.TakePlan(once.id, 1, std::nullopt));
    EXPECT_FALSE(store.TakePlan(once.id, 1, std::nullopt));
  });
  std::vector<PlannedAlert> plans = store_->LoadPlans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].nextAt, 7000);
  EXPECT_EQ(plans[0].version, 2);

  // An edit made after the plan was read: the send read before it does not go.
  weekly = plans[0];
  InTransaction([&](Store& store) { EXPECT_TRUE(store.UpdatePlan(weekly)); });
  InTransaction([&](Store& store) { EXPECT_FALSE(store.TakePlan(weekly.id, 2, 9000)); });

  // Two processes on one database take it at once: the second waits for the first's commit and
  // then finds the version moved on.
  std::unique_ptr<Store> other = engine_->Open();
  ASSERT_NE(other, nullptr);
  store_->Begin();
  EXPECT_TRUE(store_->TakePlan(weekly.id, weekly.version, 9000));
  std::future<bool> second = std::async(std::launch::async, [&other, &weekly] {
    try {
      other->Begin();
      const bool taken = other->TakePlan(weekly.id, weekly.version, 9000);
      other->Commit();
      return taken;
    } catch (const StoreError&) {  // SQLite: busy past its wait, which is no send either
      other->Rollback();
      return false;
    }
  });
  // Not a measure: time for the second take to reach the database before the first commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store_->Commit();
  EXPECT_FALSE(second.get());
  EXPECT_EQ(store_->LoadPlans()[0].version, weekly.version + 1);
}

// --- Reads for the API and for the start ------------------------------------------------------

TEST_P(StoreTest, ListsNewestFirstPageByPageWithCountsByState) {
  for (int i = 1; i <= 5; ++i) Insert(MakeAlert("alert " + std::to_string(i)));
  InTransaction([&](Store& store) {
    store.SaveRecipients({MakeRecipient(2, "PC-1", "a"), MakeRecipient(2, "PC-2", "b"),
                          MakeRecipient(2, "PC-3", "c", RecipientState::Acknowledged),
                          MakeRecipient(4, "PC-1", "a", RecipientState::Delivered),
                          MakeRecipient(5, "PC-1", "a", RecipientState::Cancelled)});
  });

  struct Page {
    std::optional<AlertId> before;
    int limit;
    std::vector<AlertId> ids;
  };
  const std::vector<Page> pages = {
      {std::nullopt, 2, {5, 4}},
      {4, 2, {3, 2}},
      {2, 2, {1}},
      {1, 2, {}},
      {std::nullopt, 0, {}},
      {std::nullopt, 100, {5, 4, 3, 2, 1}},
      {1'000, 1, {5}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE("before " + Show(page.before) + ", limit " + std::to_string(page.limit));
    EXPECT_EQ(IdsOf(store_->ListAlerts(page.before, page.limit)), page.ids);
  }

  std::vector<AlertSummary> all = store_->ListAlerts(std::nullopt, 10);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].alert.subject, "alert 5");
  EXPECT_EQ(all[0].counts, Counts(0, 0, 0, 0, 1));
  EXPECT_EQ(all[1].counts, Counts(0, 1, 0, 0, 0));
  EXPECT_EQ(all[2].counts, Counts(0, 0, 0, 0, 0));
  EXPECT_EQ(all[3].counts, Counts(2, 0, 1, 0, 0));
  // A page that ends in the middle still counts only its own alerts.
  EXPECT_EQ(store_->ListAlerts(3, 1).at(0).counts, Counts(2, 0, 1, 0, 0));

  EXPECT_EQ(store_->CountRecipientsByState(), Counts(2, 1, 1, 0, 1));
}

TEST_P(StoreTest, LoadsTheOpenAlertsThoseAWorkstationLastSawAndThoseLeftUnended) {
  const TimeMs now = 10'000;
  const std::vector<Alert> alerts = {
      MakeAlert("never expires"),                        // 1: open
      MakeAlert("expires later", 20'000),                // 2: open
      MakeAlert("expires now", now),                     // 3: ended
      MakeAlert("expired", 5'000),                       // 4: ended
      MakeAlert("cancelled", std::nullopt, 4'000),       // 5: ended
      MakeAlert("expired, last seen", 5'000),            // 6: a workstation's lastWritten
      MakeAlert("cancelled, last seen", 90'000, 4'000),  // 7: a workstation's lastWritten
      MakeAlert("expires a ms later", now + 1),          // 8: open
      // Ended while the server was stopped: its recipients still wait to be marked expired.
      MakeAlert("expired, one recipient queued", 5'000),  // 9
      MakeAlert("expired, one delivered", 5'000),         // 10
      MakeAlert("expired, every recipient ended", 5'000), // 11: ended
  };
  std::vector<Alert> inserted = alerts;
  InTransaction([&](Store& store) {
    for (Alert& alert : inserted) store.InsertAlert(alert);
    store.SaveWorkstations({MakeWorkstation("PC-1", "a", 6), MakeWorkstation("PC-2", "b", 7),
                            MakeWorkstation("PC-3", "c", 6), MakeWorkstation("PC-4", "d")});
    store.SaveRecipients({MakeRecipient(9, "PC-1", "a", RecipientState::Queued),
                          MakeRecipient(9, "PC-2", "b", RecipientState::Acknowledged),
                          MakeRecipient(10, "PC-1", "a", RecipientState::Delivered),
                          MakeRecipient(11, "PC-1", "a", RecipientState::Expired),
                          MakeRecipient(11, "PC-2", "b", RecipientState::Acknowledged)});
  });

  std::vector<Alert> expected;
  for (const Alert& alert : inserted) {
    if (alert.IsOpen(now) || alert.id == 6 || alert.id == 7 || alert.id == 9 || alert.id == 10) {
      expected.push_back(alert);
    }
  }
  std::vector<Alert> live = store_->LoadLiveAlerts(now);
  EXPECT_EQ(ShowAll(live), ShowAll(expected));
  std::vector<AlertId> ids;
  for (const Alert& alert : live) ids.push_back(alert.id);
  EXPECT_EQ(ids, (std::vector<AlertId>{1, 2, 6, 7, 8, 9, 10}));
}

// The console's sessions: kept across a reopen, touched, ended one by one, by account, with their
// account, and those whose idle or absolute limit passed are dropped from the table at load.
TEST_P(StoreTest, ConsoleSessionsRoundTripEndWithTheirAccountAndExpireAtLoad) {
  const TimeMs now = 10'000'000, idle = 1'000, lifetime = 5'000;
  auto session = [](const std::string& key, const std::string& account, TimeMs opened,
                    TimeMs used) {
    return ConsoleSessionRecord{key, account, "csrf-" + key, opened, used};
  };
  InTransaction([&](Store& store) {
    for (const char* name : {"ada", "bob", "sam"}) {
      store.SaveAccount(AccountRecord{name, name, "administrator", "$argon2id$hash", 1});
    }
    for (const ConsoleSessionRecord& record : {
             session("a-live", "ada", now - 4'000, now - 500),
             session("a-idle", "ada", now - 100, now - idle),  // idle exactly its limit
             session("a-touched", "ada", now - 3'000, now - 2'000),
             session("a-closed", "ada", now - 10, now - 10),
             session("b-gone", "bob", now - 10, now - 10),
             session("s-old", "sam", now - lifetime, now - 10),  // as old as its limit
             session("s-live", "sam", now - lifetime + 1, now - idle + 1),
             session("s-ended", "sam", now - 10, now - 10),
         }) {
      store.InsertConsoleSession(record);
    }
  });
  InTransaction([&](Store& store) {
    store.TouchConsoleSession("a-touched", now - 100);
    store.DeleteConsoleSession("a-closed");
    EXPECT_EQ(store.DeleteAccountKeepingAnAdministrator("bob"), AccountChange::Done);
  });
  Reopen();
  std::vector<ConsoleSessionRecord> loaded;
  InTransaction([&](Store& store) { loaded = store.LoadConsoleSessions(now, idle, lifetime); });
  std::map<std::string, ConsoleSessionRecord> byKey;
  for (const ConsoleSessionRecord& record : loaded) byKey[record.key] = record;
  ASSERT_EQ(byKey.size(), 4u);
  for (const char* key : {"a-live", "a-touched", "s-live", "s-ended"}) {
    ASSERT_EQ(byKey.count(key), 1u) << key;
  }
  const ConsoleSessionRecord& live = byKey["s-live"];
  EXPECT_EQ(live.account, "sam");
  EXPECT_EQ(live.csrf, "csrf-s-live");
  EXPECT_EQ(live.openedAt, now - lifetime + 1);
  EXPECT_EQ(live.lastUsedAt, now - idle + 1);
  EXPECT_EQ(byKey["a-touched"].lastUsedAt, now - 100);

  // The rows found ended are gone, not only left out: limits far away bring none of them back.
  InTransaction([&](Store& store) {
    store.DeleteConsoleSessionsOf("sam");
    loaded = store.LoadConsoleSessions(now, now, now);
  });
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].key, "a-live");
  EXPECT_EQ(loaded[1].key, "a-touched");
}

// --- PostgreSQL: the connection string, the outage, the failover -----------------------------

// Each refusal is one line that names its cause, and never shows the password.
TEST(PgStoreOpen, RefusesWithAOneLineReasonAndNeverThePassword) {
  pgtest::PgServer& pg = Cluster();
  static std::atomic<int> roles{0};
  const std::string role = "vigil_" + std::to_string(getpid()) + "_" + std::to_string(++roles);
  const std::string password = "Right-Pw-4217";
  const std::string wrong = "Wrong-Pw-9361";
  pg.CreateRoleAndDatabase(role, password);
  const std::string newer = std::to_string(PgStore::Migrations().size() + 1);
  {
    std::string error;
    ASSERT_NE(PgStore::Open(pg.OverTcp(role, role), password, &error), nullptr) << error;
    pg.Sql("UPDATE vigilon_schema SET version = " + newer, role);
  }
  const std::string down = "host=127.0.0.1 port=" + std::to_string(testenv::FreeLoopbackPort()) +
                           " user=" + role + " dbname=" + role;
  struct Case {
    const char* name;
    std::string conninfo;
    std::string password;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"not a connection string", "host=127.0.0.1 nonsense", "", {"connection string", "nonsense"}},
      {"an unknown option", "host=127.0.0.1 colour=blue", "", {"connection string", "colour"}},
      {"an unreachable host", down, password, {"on 127.0.0.1", "Connection refused"}},
      {"a refused password", pg.OverTcp(role, role), wrong,
       {"password authentication failed", role}},
      {"a refused password in a URI",
       "postgresql://" + role + ":" + wrong + "@127.0.0.1:" + std::to_string(pg.port()) + "/" +
           role,
       "",
       {"password authentication failed"}},
      {"a newer schema", pg.OverTcp(role, role), password,
       {"schema version is " + newer, "newer vigilon-server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(PgStore::Open(c.conninfo, c.password, &error), nullptr);
    for (const std::string& part : c.expected) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_EQ(error.find(wrong), std::string::npos) << error;
  }
  // The refused newer database is left as it was.
  EXPECT_EQ(pg.Sql("SELECT version FROM vigilon_schema", role), newer + "\n");
}

// The database killed and started again, and a connection cut under a statement: each outage
// is reported once and so is each recovery; meanwhile Begin() fails at once without a try until
// the wait is over, and the wait doubles from 1 s up to 30 s. The clock is the test's.
TEST(PgStoreOutage, ReconnectsAfterAGrowingWaitAndReportsOnceEach) {
  // A cluster of its own: this one is killed.
  pgtest::PgServer pg;
  pg.Sql("CREATE DATABASE outage");
  std::string error;
  std::unique_ptr<PgStore> store = PgStore::Open(pg.Superuser("outage"), "", &error);
  ASSERT_NE(store, nullptr) << error;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  store->SetClock([&now] { return now; });
  std::vector<std::string> events;
  store->SetStatusCallback(
      [&events](bool up, const std::string& why) { events.push_back(up ? "up" : "down: " + why); });
  const auto insert = [&store](const std::string& subject) {
    Alert alert = MakeAlert(subject);
    store->Begin();
    store->InsertAlert(alert);
    store->Commit();
    return alert.id;
  };
  const auto refusal = [&store] {
    try {
      store->Begin();
    } catch (const StoreError& e) {
      return std::string(e.what());
    }
    store->Rollback();
    return std::string("no error");
  };
  ASSERT_EQ(insert("before"), 1);

  // Cut under a statement: the statement fails, and the next Begin() connects again at once.
  store->Begin();
  pg.Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'outage'");
  Alert cut = MakeAlert("cut");
  EXPECT_THROW(store->InsertAlert(cut), StoreError);
  store->Rollback();
  EXPECT_EQ(insert("after the cut"), 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("down: "), std::string::npos);
  EXPECT_NE(events[0].find("terminat"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "up");

  // The database killed: the first Begin() notices, then each try fails and the wait doubles.
  pg.Kill();
  EXPECT_NE(refusal().find("database unreachable"), std::string::npos);
  for (int seconds : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(seconds);
    const std::string failed = refusal();  // a real try, refused by the closed port
    EXPECT_NE(failed.find("database unreachable: "), std::string::npos) << failed;
    now += std::chrono::seconds(seconds) - std::chrono::milliseconds(1);
    EXPECT_EQ(refusal(), failed) << "tried before the wait was over";
    now += std::chrono::milliseconds(1);
  }
  // Back up, but the wait since the last try (30 s) is not over: no try, so still refused.
  const std::string lastFailed = refusal();
  pg.Start();
  now += std::chrono::seconds(30) - std::chrono::milliseconds(1);
  EXPECT_EQ(refusal(), lastFailed);
  now += std::chrono::milliseconds(1);
  // A crash makes a sequence skip the values it had logged ahead (up to 32): ids still grow.
  EXPECT_GT(insert("after the restart"), 2);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[2].find("down: "), std::string::npos);
  EXPECT_EQ(events[3], "up");
  // Nothing committed was lost, and ids went on growing.
  EXPECT_EQ(store->ListAlerts(std::nullopt, 10).size(), 3u);
}

// libpq's own failover: two hosts and target_session_attrs=read-write reach the primary, whichever
// comes first, and after the primary dies and its standby is promoted, the next Begin() reaches
// the new one with everything committed before the kill.
TEST(PgStoreFailover, ReachesThePrimaryAndFollowsAPromotion) {
  pgtest::PgServer primary;
  primary.Sql("CREATE DATABASE vigilon");
  pgtest::PgServer standby(primary, "standby1");
  // Synchronous once the standby is there (before, a commit would wait for it for ever): what
  // the primary confirmed is on the standby too.
  primary.Sql("ALTER SYSTEM SET synchronous_standby_names = 'standby1'");
  primary.Sql("SELECT pg_reload_conf()");
  const auto both = [&](const pgtest::PgServer& first, const pgtest::PgServer& second) {
    return "host=" + pgtest::ConnValue(first.SocketDir() + "," + second.SocketDir()) +
           " port=" + std::to_string(first.port()) + "," + std::to_string(second.port()) +
           " user=postgres dbname=vigilon target_session_attrs=read-write";
  };
  std::string error;
  EXPECT_EQ(PgStore::Open(standby.Superuser("vigilon") + " target_session_attrs=read-write", "",
                          &error),
            nullptr);
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
  std::unique_ptr<PgStore> store = PgStore::Open(both(standby, primary), "", &error);
  ASSERT_NE(store, nullptr) << error;
  std::vector<std::string> events;
  store->SetStatusCallback(
      [&events](bool up, const std::string&) { events.push_back(up ? "up" : "down"); });
  Alert first = MakeAlert("before the failover");
  store->Begin();
  store->InsertAlert(first);
  store->Commit();

  primary.Kill();
  EXPECT_THROW(store->Begin(), StoreError);
  standby.Promote();
  Alert second = MakeAlert("after the failover");
  store->Begin();
  store->InsertAlert(second);
  store->Commit();
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up"}));
  std::vector<AlertSummary> alerts = store->ListAlerts(std::nullopt, 10);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].alert.subject, "before the failover");
  EXPECT_GT(second.id, first.id);
}

// --- Several servers on one database ---------------------------------------------------------

// A recipient's `writes`, which each fenced case below sets to a value of its own, so that the
// row shows whether that write went in; none when there is no row.
std::optional<int32_t> WritesOf(Store& store, AlertId id, const std::string& machine) {
  for (const Recipient& recipient : store.GetRecipients(id)) {
    if (recipient.workstation.machine == machine) return recipient.writes;
  }
  return std::nullopt;
}

std::vector<std::string> FoldedKeys(const std::vector<WorkstationKey>& keys) {
  std::vector<std::string> folded;
  for (const WorkstationKey& key : keys) folded.push_back(key.Folded());
  return folded;
}

const ClaimGrant& GrantOf(const std::vector<ClaimGrant>& grants, const WorkstationKey& key) {
  for (const ClaimGrant& grant : grants) {
    if (grant.key == key) return grant;
  }
  throw std::runtime_error("no grant for " + key.machine);
}

// The grant holds the stored record and the rows a node needs to take the workstation's queue
// over: open alerts, the one it last saw, and any row not ended yet; not the history.
TEST_P(StoreTest, ClaimsGrowPerWorkstationAndGrantTheRecordAndTheLiveRows) {
  const TimeMs now = 10'000;
  const AlertId open = Insert(MakeAlert("open"));
  const AlertId expired = Insert(MakeAlert("expired", 5'000));
  const AlertId lastSeen = Insert(MakeAlert("last seen", 5'000));
  const AlertId cancelledUnended = Insert(MakeAlert("cancelled, not ended", 90'000, 6'000));
  const std::vector<Recipient> live = {
      MakeRecipient(open, "PC-1", "jdupont", RecipientState::Acknowledged),
      MakeRecipient(lastSeen, "PC-1", "jdupont", RecipientState::Acknowledged),
      MakeRecipient(cancelledUnended, "PC-1", "jdupont", RecipientState::Delivered)};
  const Workstation record = MakeWorkstation("PC-1", "jdupont", lastSeen);
  InTransaction([&](Store& store) {
    store.SaveRecipients(live);
    store.SaveRecipients({MakeRecipient(expired, "PC-1", "jdupont", RecipientState::Acknowledged),
                          MakeRecipient(open, "PC-2", "mmartin")});
    store.SaveWorkstations({record});
  });

  const WorkstationKey asked = {"pc-1", "JDUPONT"};
  const WorkstationKey unknown = {"PC-3", "nobody"};
  std::vector<ClaimGrant> grants;
  InTransaction([&](Store& store) { grants = store.ClaimWorkstations({asked, unknown}, "a", now); });
  ASSERT_EQ(grants.size(), 2u);
  const ClaimGrant& first = GrantOf(grants, asked);
  EXPECT_EQ(first.key.machine, "pc-1");  // as asked
  EXPECT_EQ(first.epoch, 1);
  ASSERT_TRUE(first.record);
  EXPECT_EQ(Show(*first.record), Show(record));
  EXPECT_EQ(ShowAll(first.recipients), ShowAll(live));
  const ClaimGrant& never = GrantOf(grants, unknown);
  EXPECT_EQ(never.epoch, 1);
  EXPECT_FALSE(never.record);
  EXPECT_TRUE(never.recipients.empty());

  // Each claim of a workstation raises its epoch, whoever claims it; the others' stay.
  for (const auto& [node, epoch] : {std::pair<std::string, Epoch>{"b", 2}, {"a", 3}, {"b", 4}}) {
    InTransaction([&](Store& store) { grants = store.ClaimWorkstations({asked}, node, now); });
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].epoch, epoch);
  }
  EXPECT_EQ(store_->CountClaimsByNode(), (std::map<std::string, int64_t>{{"a", 1}, {"b", 1}}));
}

// Node "a" holds PC-1 at epoch 1; PC-2 went from "a" to "b" (epoch 2); nobody claimed PC-3.
// Each case writes one record with a `writes` of its own and says whether it must go in.
TEST_P(StoreTest, AFencedWriteGoesInOnlyUnderItsNodesClaimAtItsEpoch) {
  const AlertId id = Insert(MakeAlert("fenced"));
  InTransaction([&](Store& store) {
    store.SaveRecipients({MakeRecipient(id, "PC-1", "u"), MakeRecipient(id, "PC-2", "u"),
                          MakeRecipient(id, "PC-3", "u", RecipientState::Acknowledged)});
    store.ClaimWorkstations({{"PC-1", "u"}, {"PC-2", "u"}}, "a", 1'000);
    store.ClaimWorkstations({{"PC-2", "u"}}, "b", 2'000);
  });
  store_->SetNode("a");
  struct Case {
    const char* name;
    std::string machine;
    Epoch epoch;
    bool written;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"its claim at its epoch", "PC-1", 1, true, false},
      {"an epoch not granted", "PC-1", 2, false, true},
      {"a claim lost to another node", "PC-2", 1, false, true},
      {"the other node's epoch", "PC-2", 2, false, true},
      {"no claim at all", "PC-3", 1, false, true},
      {"create-only over an existing row", "PC-3", kCreateOnly, false, false},
      {"create-only where there is none", "PC-4", kCreateOnly, true, false},
      {"unfenced", "PC-3", kUnfenced, true, false},
  };
  int32_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int32_t> before = WritesOf(*store_, id, c.machine);
    Recipient recipient = MakeRecipient(id, c.machine, "u", RecipientState::Delivered);
    recipient.writes = ++mark;
    recipient.epoch = c.epoch;
    std::vector<WorkstationKey> refused;
    InTransaction([&](Store& store) { refused = store.SaveRecipients({recipient}); });
    EXPECT_EQ(WritesOf(*store_, id, c.machine), c.written ? std::optional<int32_t>(mark) : before);
    EXPECT_EQ(FoldedKeys(refused),
              c.refused ? FoldedKeys({recipient.workstation}) : std::vector<std::string>{});
  }

  // One call with some of each: only the lost keys come back, once each, and the rest goes in.
  std::vector<Recipient> mixed;
  for (const auto& [machine, epoch] : std::vector<std::pair<std::string, Epoch>>{
           {"PC-1", 1}, {"PC-2", 1}, {"PC-2", 1}, {"PC-5", kUnfenced}, {"PC-3", 1}}) {
    Recipient recipient = MakeRecipient(id, machine, "u", RecipientState::Acknowledged);
    recipient.writes = 50;
    recipient.epoch = epoch;
    mixed.push_back(recipient);
  }
  std::vector<WorkstationKey> refused;
  InTransaction([&](Store& store) { refused = store.SaveRecipients(mixed); });
  EXPECT_EQ(FoldedKeys(refused), FoldedKeys({{"PC-2", "u"}, {"PC-3", "u"}}));
  EXPECT_EQ(WritesOf(*store_, id, "PC-1"), 50);
  EXPECT_EQ(WritesOf(*store_, id, "PC-5"), 50);
  EXPECT_NE(WritesOf(*store_, id, "PC-2"), 50);

  // Workstations' records the same way.
  Workstation held = MakeWorkstation("PC-1", "u");
  held.address = "10.0.0.1:1";
  held.epoch = 1;
  Workstation lost = MakeWorkstation("PC-2", "u");
  lost.epoch = 1;
  Workstation created = MakeWorkstation("PC-3", "u");
  created.epoch = kCreateOnly;
  InTransaction([&](Store& store) {
    EXPECT_EQ(FoldedKeys(store.SaveWorkstations({held, lost, created})),
              FoldedKeys({lost.key}));
  });
  Workstation again = created;
  again.address = "10.0.0.3:3";
  InTransaction([&](Store& store) { EXPECT_TRUE(store.SaveWorkstations({again}).empty()); });
  EXPECT_EQ(ShowAll(store_->LoadWorkstations()), ShowAll(std::vector<Workstation>{held, created}));
}

// An alert's end written by any node: the rows that a live node holds are left to it, the
// others end once, and acknowledged rows never change.
TEST_P(StoreTest, AnAlertsEndLeavesTheRowsThatALiveNodeHolds) {
  InTransaction([&](Store& store) {
    store.BeatNode(NodeRecord{"alive", 100, 9'000, 2, "10.0.0.1:8443"});
    store.BeatNode(NodeRecord{"gone", 100, 1'000, 5, "10.0.0.2:8443"});
  });
  for (RecipientState end : {RecipientState::Expired, RecipientState::Cancelled}) {
    SCOPED_TRACE(ToString(end));
    const AlertId id = Insert(MakeAlert("ending"));
    InTransaction([&](Store& store) {
      store.SaveRecipients({MakeRecipient(id, "PC-1", "u"),
                            MakeRecipient(id, "PC-2", "u", RecipientState::Delivered),
                            MakeRecipient(id, "PC-3", "u"),
                            MakeRecipient(id, "PC-4", "u", RecipientState::Acknowledged)});
      store.ClaimWorkstations({{"PC-1", "u"}}, "alive", 9'000);
      store.ClaimWorkstations({{"PC-2", "u"}}, "gone", 1'000);
    });
    int64_t changed = 0;
    InTransaction([&](Store& store) { changed = store.EndRecipients(id, end, 5'000); });
    EXPECT_EQ(changed, 2);
    std::vector<RecipientState> states;
    for (const Recipient& recipient : store_->GetRecipients(id)) states.push_back(recipient.state);
    EXPECT_EQ(states, (std::vector<RecipientState>{RecipientState::Queued, end, end,
                                                   RecipientState::Acknowledged}));
    InTransaction([&](Store& store) { changed = store.EndRecipients(id, end, 5'000); });
    EXPECT_EQ(changed, 0);
  }

  store_->Begin();
  EXPECT_THROW(store_->EndRecipients(1, RecipientState::Acknowledged, 0), StoreError);
  store_->Rollback();
}

TEST_P(StoreTest, NodesBeatByName) {
  InTransaction([&](Store& store) {
    store.BeatNode(NodeRecord{"node-b", 100, 200, 3, "10.0.0.2:8443"});
    store.BeatNode(NodeRecord{"node-a", 100, 200, 0, "10.0.0.1:8443"});
    store.BeatNode(NodeRecord{"node-b", 100, 900, 7, "10.0.0.2:8443"});
  });
  const std::vector<NodeRecord> nodes = store_->ListNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "node-a");
  EXPECT_EQ(nodes[1].name, "node-b");
  EXPECT_EQ(nodes[1].lastHeard, 900);
  EXPECT_EQ(nodes[1].links, 7);
  EXPECT_EQ(nodes[1].address, "10.0.0.2:8443");
}

// Each new alert, cancellation and resend numbers the alert's latest change; a reader resumes
// from the highest number it has seen.
TEST_P(StoreTest, AlertChangesComeInTheOrderTheyWereMade) {
  AlertChanges read = store_->AlertChangesSince(0);
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.highest, 0);

  Alert first = MakeAlert("first");
  first.id = Insert(first);
  const AlertId second = Insert(MakeAlert("second"));
  first.cancelledAt = 4'000;
  InTransaction([&](Store& store) {
    store.UpdateAlert(first);
    store.ResendAlert(second);
  });
  read = store_->AlertChangesSince(0);
  ASSERT_EQ(read.changes.size(), 2u);
  EXPECT_EQ(read.changes[0].seq, 3);
  EXPECT_EQ(read.changes[0].kind, "cancelled");
  EXPECT_EQ(Show(read.changes[0].alert), Show(first));
  EXPECT_EQ(read.changes[1].seq, 4);
  EXPECT_EQ(read.changes[1].kind, "resent");
  EXPECT_EQ(read.changes[1].alert.id, second);
  EXPECT_EQ(read.highest, 4);

  read = store_->AlertChangesSince(3);
  ASSERT_EQ(read.changes.size(), 1u);
  EXPECT_EQ(read.changes[0].alert.id, second);
  read = store_->AlertChangesSince(4);
  EXPECT_TRUE(read.changes.empty());
  EXPECT_EQ(read.highest, 4);

  store_->Begin();
  EXPECT_THROW(store_->ResendAlert(99), StoreError);
  store_->Rollback();
}

// A node starting again under its name lets go of what its earlier run held: no node holds the
// workstation then, so an alert's end takes its row, and its next claim goes on from its epoch.
TEST_P(StoreTest, ANodeStartingAgainLetsGoOfItsClaimsAndKeepsTheirEpochs) {
  const AlertId open = Insert(MakeAlert("open"));
  const WorkstationKey mine = {"PC-1", "jdupont"};
  const WorkstationKey theirs = {"PC-2", "mmartin"};
  InTransaction([&](Store& store) {
    store.SaveRecipients({MakeRecipient(open, "PC-1", "jdupont", RecipientState::Delivered),
                          MakeRecipient(open, "PC-2", "mmartin", RecipientState::Delivered)});
    store.ClaimWorkstations({mine}, "a", 1'000);
    store.ClaimWorkstations({theirs}, "b", 1'000);
    store.BeatNode({"a", 0, 5'000, 0, ""});
    store.BeatNode({"b", 0, 5'000, 0, ""});
  });
  int64_t released = 0;
  InTransaction([&](Store& store) { released = store.ReleaseClaims("a"); });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(store_->CountClaimsByNode(), (std::map<std::string, int64_t>{{"b", 1}}));
  // "a" is live (it beats again at once): PC-1's row ends all the same, PC-2's is b's to end.
  int64_t ended = 0;
  InTransaction([&](Store& store) { ended = store.CancelRecipients(open, 4'000); });
  EXPECT_EQ(ended, 1);
  std::map<std::string, RecipientState> states;
  for (const Recipient& recipient : store_->GetRecipients(open)) {
    states[recipient.workstation.machine] = recipient.state;
  }
  EXPECT_EQ(states, (std::map<std::string, RecipientState>{{"PC-1", RecipientState::Cancelled},
                                                           {"PC-2", RecipientState::Delivered}}));
  std::vector<ClaimGrant> grants;
  InTransaction([&](Store& store) { grants = store.ClaimWorkstations({mine}, "a", 6'000); });
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].epoch, 2);
}

// Two nodes as two connections on one database.
class PgNodesTest : public testing::Test {
 protected:
  std::unique_ptr<PgStore> OpenNode(const std::string& name) {
    std::string error;
    std::unique_ptr<PgStore> store = PgStore::Open(engine_.conninfo(), "", &error);
    EXPECT_NE(store, nullptr) << error;
    if (store) store->SetNode(name);
    return store;
  }

  // Until some backend of the test's database waits for a lock (bounded, in case none ever does).
  bool SomeoneWaitsForALock() {
    const std::string query =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
        engine_.database() + "'";
    for (int i = 0; i < 600; ++i) {
      if (Cluster().Sql(query) != "0\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  PgEngine engine_;
};

// Node "a" has a fenced acknowledgement in flight when node "b" claims the workstation: the
// claim waits for a's commit and its grant shows the acknowledgement; a's next write, made
// before it heard of the claim, changes nothing and names the key.
TEST_F(PgNodesTest, AClaimWaitsForTheOldHoldersWritesAndFencesItOut) {
  std::unique_ptr<PgStore> a = OpenNode("a");
  std::unique_ptr<PgStore> b = OpenNode("b");
  ASSERT_TRUE(a && b);
  const WorkstationKey key = {"PC-1", "jdupont"};
  Alert alert = MakeAlert("in flight");
  a->Begin();
  a->InsertAlert(alert);
  const Epoch epoch = a->ClaimWorkstations({key}, "a", 1'000).at(0).epoch;
  Recipient recipient = MakeRecipient(alert.id, key.machine, key.login, RecipientState::Delivered);
  recipient.epoch = epoch;
  a->SaveRecipients({recipient});
  a->Commit();

  a->Begin();
  recipient.state = RecipientState::Acknowledged;
  recipient.acknowledgedAt = 2'000;
  EXPECT_TRUE(a->SaveRecipients({recipient}).empty());
  std::future<std::vector<ClaimGrant>> claimed = std::async(std::launch::async, [&] {
    b->Begin();
    std::vector<ClaimGrant> grants = b->ClaimWorkstations({key}, "b", 3'000);
    b->Commit();
    return grants;
  });
  EXPECT_TRUE(SomeoneWaitsForALock()) << "the claim did not wait for the fenced write";
  a->Commit();
  const std::vector<ClaimGrant> grants = claimed.get();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].epoch, epoch + 1);
  ASSERT_EQ(grants[0].recipients.size(), 1u);
  EXPECT_EQ(grants[0].recipients[0].state, RecipientState::Acknowledged);

  Recipient stale = recipient;
  stale.state = RecipientState::Delivered;
  stale.writes = 2;
  a->Begin();
  EXPECT_EQ(FoldedKeys(a->SaveRecipients({stale})), FoldedKeys({key}));
  a->Commit();
  EXPECT_EQ(Show(b->GetRecipients(alert.id).at(0)), Show(recipient));
}

// A node learns from the claims which of its workstations another node took since it last
// looked, by their names and the taker's epoch; its own claims and older ones are not listed.
TEST_F(PgNodesTest, ANodeReadsTheClaimsOthersTookSinceItLastLooked) {
  std::unique_ptr<PgStore> a = OpenNode("a");
  std::unique_ptr<PgStore> b = OpenNode("b");
  ASSERT_TRUE(a && b);
  const WorkstationKey moved = {"PC-Moved", "Jdupont"};
  const WorkstationKey early = {"PC-Early", "jdupont"};
  a->Begin();
  a->ClaimWorkstations({moved, early}, "a", 1'000);
  a->SaveWorkstations({Workstation{moved, 1'000, 1'000, "10.0.0.1:5000", {}, 1}});
  a->Commit();
  b->Begin();
  b->ClaimWorkstations({early}, "b", 2'000);
  b->ClaimWorkstations({moved}, "b", 5'000);
  b->Commit();

  a->Begin();
  const auto taken = a->ClaimsTakenSince("a", 3'000);
  EXPECT_TRUE(b->ClaimsTakenSince("b", 0).empty());
  a->Commit();
  ASSERT_EQ(taken.size(), 1u);
  // Named as the workstation's record has them.
  EXPECT_EQ(taken[0].first.machine, "PC-Moved");
  EXPECT_EQ(taken[0].first.login, "Jdupont");
  EXPECT_EQ(taken[0].second, 2);
}

// Changes are numbered in the order they commit: a reader that moved past a number never
// finds a smaller one committed later. The second change waits for the first's commit.
TEST_F(PgNodesTest, ChangesAreNumberedInTheOrderTheyCommit) {
  std::unique_ptr<PgStore> a = OpenNode("a");
  std::unique_ptr<PgStore> b = OpenNode("b");
  ASSERT_TRUE(a && b);
  Alert first = MakeAlert("first");
  a->Begin();
  a->InsertAlert(first);
  std::future<AlertId> second = std::async(std::launch::async, [&] {
    Alert alert = MakeAlert("second");
    b->Begin();
    b->InsertAlert(alert);
    b->Commit();
    return alert.id;
  });
  EXPECT_TRUE(SomeoneWaitsForALock()) << "the second change did not wait for the first";
  a->Commit();
  const AlertId secondId = second.get();
  const AlertChanges read = a->AlertChangesSince(0);
  ASSERT_EQ(read.changes.size(), 2u);
  EXPECT_EQ(read.changes[0].alert.id, first.id);
  EXPECT_EQ(read.changes[1].alert.id, secondId);
}

// A node LISTENing hears of each change when, and only when, it is committed, and reads it back
// from the number it had.
// What a change of accounts, tokens, groups or sessions tells the other nodes: each is numbered,
// but a session's opening and the uses, which they need not hear of (they find a session or a
// token by its key when it is used). A day of changes is kept; a node that missed pruned ones
// reads everything again.
TEST_F(PgNodesTest, AccountsChangesAreNumberedAndOthersFindSessionsAndTokensByTheirKeys) {
  std::unique_ptr<PgStore> store = OpenNode("a");
  ASSERT_TRUE(store);
  ApiTokenRecord token{0, "jdupont", "script", std::string(64, 'a'), 1, {}};
  const ConsoleSessionRecord session{std::string(64, 'b'), "jdupont", "csrf", 1, 1};
  const auto told = [](const AuthChanges& changes) {
    std::string text = changes.accounts ? "accounts" : "";
    if (changes.groups) text += "groups";
    for (const std::string& key : changes.endedSessions) text += "session " + key.substr(0, 2);
    for (const std::string& account : changes.endedSessionsOf) text += "sessions of " + account;
    return text;
  };
  int64_t seen = 0;
  const auto step = [&](const std::string& what, const std::function<void(Store&)>& change,
                        const std::string& expected) {
    SCOPED_TRACE(what);
    store->Begin();
    change(*store);
    store->Commit();
    const AuthChanges read = store->AuthChangesSince(seen);
    EXPECT_EQ(told(read), expected);
    EXPECT_FALSE(read.incomplete);
    EXPECT_EQ(read.highest > seen, !expected.empty());
    seen = read.highest;
  };
  step("account saved", [](Store& s) { s.SaveAccount({"jdupont", "J. Dupont", "sender", "h", 1}); },
       "accounts");
  step("token made", [&](Store& s) { s.InsertApiToken(token); }, "accounts");
  step("token used", [&](Store& s) { s.TouchApiToken(token.id, 2); }, "");
  step("session opened", [&](Store& s) { s.InsertConsoleSession(session); }, "");
  step("session used", [&](Store& s) { s.TouchConsoleSession(session.key, 2); }, "");

  const auto foundSession = store->FindConsoleSession(session.key);
  ASSERT_TRUE(foundSession);
  EXPECT_EQ(foundSession->first.csrf, "csrf");
  EXPECT_EQ(foundSession->second.role, "sender");
  const auto foundToken = store->FindApiToken(token.hash);
  ASSERT_TRUE(foundToken);
  EXPECT_EQ(foundToken->first.id, token.id);
  EXPECT_EQ(foundToken->first.lastUsedAt, 2);
  EXPECT_EQ(foundToken->second.name, "jdupont");
  EXPECT_FALSE(store->FindConsoleSession(std::string(64, 'c')));
  EXPECT_FALSE(store->FindApiToken(session.key));

  step("group saved", [](Store& s) { s.SaveGroup({"g", {"machine:PC-*"}, 1}); }, "groups");
  step("group deleted", [](Store& s) { s.DeleteGroup("g"); }, "groups");
  step("logout", [&](Store& s) { s.DeleteConsoleSession(session.key); }, "session bb");
  step("password changed", [](Store& s) { s.DeleteConsoleSessionsOf("jdupont"); },
       "sessions of jdupont");
  step("token revoked", [&](Store& s) { s.DeleteApiToken(token.id); }, "accounts");
  step("account removed", [](Store& s) { s.DeleteAccount("jdupont"); }, "accounts");
  EXPECT_FALSE(store->FindApiToken(token.hash));

  // A day later, the next change prunes the others.
  engine_.Exec("UPDATE auth_changes SET at = 0");
  step("group saved again", [](Store& s) { s.SaveGroup({"h", {"machine:PC-*"}, 1}); }, "groups");
  EXPECT_TRUE(store->AuthChangesSince(0).incomplete);
  // The latest before it stays, as the one to go on from.
  EXPECT_EQ(engine_.Value("SELECT count(*) FROM auth_changes"), "2");
}

TEST_F(PgNodesTest, EachChangeIsNotifiedAtItsCommit) {
  std::unique_ptr<PgStore> store = OpenNode("a");
  ASSERT_TRUE(store);
  std::unique_ptr<PGconn, decltype(&PQfinish)> listener(
      PQconnectdb(engine_.conninfo().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(listener.get()), CONNECTION_OK) << PQerrorMessage(listener.get());
  PQclear(PQexec(listener.get(), "LISTEN vigilon"));
  // A round trip on the listener: a notification already sent has reached it by its end.
  const auto heard = [&](bool wait) -> std::optional<std::string> {
    if (!wait) PQclear(PQexec(listener.get(), "SELECT 1"));
    for (int i = 0; i < 600; ++i) {
      PQconsumeInput(listener.get());
      if (PGnotify* notify = PQnotifies(listener.get())) {
        std::string text = std::string(notify->relname) + ":" + notify->extra;
        PQfreemem(notify);
        return text;
      }
      if (!wait) return std::nullopt;
      pollfd socket{PQsocket(listener.get()), POLLIN, 0};
      poll(&socket, 1, 50);
    }
    return std::nullopt;
  };

  Alert alert = MakeAlert("heard");
  const std::vector<std::pair<std::string, std::function<void(Store&)>>> steps = {
      {"new", [&](Store& s) { s.InsertAlert(alert); }},
      {"resent", [&](Store& s) { s.ResendAlert(alert.id); }},
      {"cancelled",
       [&](Store& s) {
         alert.cancelledAt = 5'000;
         s.UpdateAlert(alert);
       }},
  };
  int64_t seen = 0;
  for (const auto& [kind, change] : steps) {
    SCOPED_TRACE(kind);
    store->Begin();
    change(*store);
    EXPECT_EQ(heard(false), std::nullopt);
    store->Commit();
    EXPECT_EQ(heard(true), "vigilon:" + kind);
    const AlertChanges read = store->AlertChangesSince(seen);
    ASSERT_EQ(read.changes.size(), 1u);
    EXPECT_EQ(read.changes[0].kind, kind);
    EXPECT_EQ(read.changes[0].alert.id, alert.id);
    EXPECT_GT(read.highest, seen);
    seen = read.highest;
  }
  // A change rolled back is never heard of.
  store->Begin();
  store->ResendAlert(alert.id);
  store->Rollback();
  EXPECT_EQ(heard(false), std::nullopt);
  EXPECT_TRUE(store->AlertChangesSince(seen).changes.empty());
}

// Recipients' rows written are told to the other nodes' consoles once per commit, however many
// rows and writes it holds, with the alerts they belong to and the node that wrote them; a store
// with no node name (a server alone) and a transaction rolled back tell nothing.
TEST_F(PgNodesTest, RecipientsWrittenAreToldOncePerCommit) {
  std::unique_ptr<PgStore> node = OpenNode("a");
  std::unique_ptr<PgStore> alone = OpenNode("");
  ASSERT_TRUE(node && alone);
  std::unique_ptr<PGconn, decltype(&PQfinish)> listener(
      PQconnectdb(engine_.conninfo().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(listener.get()), CONNECTION_OK) << PQerrorMessage(listener.get());
  PQclear(PQexec(listener.get(), "LISTEN vigilon"));
  // A round trip on the listener: a notification already sent has reached it by its end.
  const auto heard = [&] {
    PQclear(PQexec(listener.get(), "SELECT 1"));
    PQconsumeInput(listener.get());
    std::vector<std::string> texts;
    while (PGnotify* notify = PQnotifies(listener.get())) {
      texts.push_back(notify->extra);
      PQfreemem(notify);
    }
    return texts;
  };
  Alert one = MakeAlert("one"), two = MakeAlert("two");
  node->Begin();
  node->InsertAlert(one);
  node->InsertAlert(two);
  node->Commit();
  heard();
  std::vector<Recipient> rows;
  for (int i = 0; i < 500; ++i) {
    rows.push_back(MakeRecipient(i % 2 ? one.id : two.id, "PC-" + std::to_string(i), "u",
                                 RecipientState::Delivered));
  }
  std::vector<Recipient> acknowledged(rows.begin(), rows.begin() + 10);
  for (Recipient& row : acknowledged) row.state = RecipientState::Acknowledged;

  node->Begin();
  node->SaveRecipients(rows);
  node->SaveRecipients(acknowledged);
  node->Commit();
  EXPECT_EQ(heard(), std::vector<std::string>{"progress:a:" + std::to_string(one.id) + "," +
                                              std::to_string(two.id)});
  node->Begin();
  node->SaveRecipients(acknowledged);
  node->Rollback();
  alone->Begin();
  alone->SaveRecipients(acknowledged);
  alone->Commit();
  EXPECT_EQ(heard(), std::vector<std::string>{});
}

// --- The store thread ------------------------------------------------------------------------

class StoreThreadTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine_ = MakeEngine(GetParam());
    Start(StoreThread::kCommitSpacing);
  }

  void Start(std::chrono::milliseconds commitSpacing) {
    if (thread_) thread_->Stop();
    thread_.reset();
    std::unique_ptr<Store> store = engine_->Open();
    ASSERT_NE(store, nullptr);
    store_ = store.get();
    thread_ = std::make_unique<StoreThread>(std::move(store), io_.get_executor(), commitSpacing);
  }

  // A job that stores a new alert.
  static std::function<void(Store&)> Insert(std::string subject) {
    return [subject = std::move(subject)](Store& store) {
      Alert alert = MakeAlert(subject);
      store.InsertAlert(alert);
    };
  }

  // Holds the store thread inside a job until Release(), so that what the test submits meanwhile
  // queues up behind it and forms the next group.
  void Hold() {
    std::future<void> running = started_.get_future();
    thread_->Submit(
        [this](Store&) {
          started_.set_value();
          release_.get_future().wait();
        },
        [](StoreResult<void> result) { EXPECT_TRUE(result.ok()) << result.error; });
    running.wait();
  }
  void Release() { release_.set_value(); }

  std::unique_ptr<Engine> engine_;
  boost::asio::io_context io_;
  Store* store_ = nullptr;  // owned by thread_
  std::promise<void> started_;
  std::promise<void> release_;
  std::unique_ptr<StoreThread> thread_;
};
INSTANTIATE_TEST_SUITE_P(Engines, StoreThreadTest, kEngines, EngineName);

TEST_P(StoreThreadTest, CommitsEverythingQueuedAsOneGroupAndCompletesInOrder) {
  Hold();
  const uint64_t commitsBefore = store_->CommitCount();
  constexpr int kJobs = 200;
  std::vector<std::pair<int, AlertId>> completed;
  for (int i = 0; i < kJobs; ++i) {
    thread_->Submit(
        [i](Store& store) {
          Alert alert = MakeAlert("job " + std::to_string(i));
          store.InsertAlert(alert);
          return alert.id;
        },
        [&completed, i](StoreResult<AlertId> result) {
          ASSERT_TRUE(result.ok()) << result.error;
          completed.emplace_back(i, *result.value);
        });
  }
  // A read queued behind the writes sees all of them.
  std::optional<size_t> listed;
  thread_->Submit([](Store& store) { return store.ListAlerts(std::nullopt, kJobs + 1).size(); },
                  [&listed](StoreResult<size_t> result) { listed = result.value; });
  Release();
  thread_->Stop();

  // The held job's group and one group for everything that queued behind it.
  EXPECT_EQ(store_->CommitCount() - commitsBefore, 2u);
  EXPECT_TRUE(completed.empty()) << "completions run on the event loop only";
  io_.run();
  ASSERT_EQ(completed.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(completed[i], std::make_pair(i, AlertId{i + 1}));
  }
  EXPECT_EQ(listed, static_cast<size_t>(kJobs));
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM alerts"), std::to_string(kJobs));
}

// A job after a quiet spell commits at once; the jobs that follow within the spacing gather
// into the next group, which Stop() does not keep waiting.
TEST_P(StoreThreadTest, JobsSoonAfterACommitGatherIntoTheNextGroup) {
  Start(std::chrono::hours(1));
  const uint64_t commitsBefore = store_->CommitCount();
  bool firstDone = false;
  thread_->Submit(Insert("first"), [&](StoreResult<void> result) {
    EXPECT_TRUE(result.ok()) << result.error;
    firstDone = true;
  });
  // Its completion comes although the spacing is an hour: it followed no commit.
  for (int i = 0; i < 6000 && !firstDone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_.restart();
    io_.poll();
  }
  ASSERT_TRUE(firstDone);

  int laterDone = 0;
  for (int i = 0; i < 20; ++i) {
    thread_->Submit(Insert("later " + std::to_string(i)), [&](StoreResult<void> result) {
      EXPECT_TRUE(result.ok()) << result.error;
      ++laterDone;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io_.restart();
  io_.poll();
  EXPECT_EQ(laterDone, 0) << "a job committed within the spacing of the last commit";
  EXPECT_EQ(store_->CommitCount() - commitsBefore, 1u);

  thread_->Stop();
  io_.restart();
  io_.run();
  EXPECT_EQ(laterDone, 20);
  EXPECT_EQ(store_->CommitCount() - commitsBefore, 2u);
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM alerts"), "21");
}

// A prompt job does not wait out the spacing, and takes what gathered before it along.
TEST_P(StoreThreadTest, APromptJobEndsTheWaitForItsWholeGroup) {
  Start(std::chrono::hours(1));
  int done = 0;
  auto count = [&done](StoreResult<void> result) {
    EXPECT_TRUE(result.ok()) << result.error;
    ++done;
  };
  auto waitFor = [&](int wanted) {
    for (int i = 0; i < 6000 && done < wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      io_.restart();
      io_.poll();
    }
    return done;
  };
  const uint64_t commitsBefore = store_->CommitCount();
  thread_->Submit(Insert("first"), count);
  ASSERT_EQ(waitFor(1), 1);
  for (int i = 0; i < 5; ++i) thread_->Submit(Insert("gathered " + std::to_string(i)), count);
  thread_->Submit(Insert("prompt"), count, StoreThread::Pace::Prompt);
  // All seven are in before Stop(), in two commits: the first alone, then the rest.
  EXPECT_EQ(waitFor(7), 7);
  EXPECT_EQ(store_->CommitCount() - commitsBefore, 2u);
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM alerts"), "7");
}

TEST_P(StoreThreadTest, AFailingJobRollsBackItsGroupAndTheOthersAreRunAlone) {
  Hold();
  const uint64_t commitsBefore = store_->CommitCount();
  std::vector<std::string> completed;
  const auto insert = [](const char* subject) {
    return [subject](Store& store) {
      Alert alert = MakeAlert(subject);
      store.InsertAlert(alert);
      return alert.id;
    };
  };
  const auto record = [&completed](const char* name) {
    return [&completed, name](StoreResult<AlertId> result) {
      completed.push_back(std::string(name) + " " +
                          (result.ok() ? std::to_string(*result.value) : "failed"));
    };
  };
  thread_->Submit(insert("before"), record("before"));
  std::string badError;
  bool badOk = true;
  thread_->Submit(
      [](Store& store) {
        // Its first write is fine; its second is not, and the first must go with it.
        store.SaveWorkstations({MakeWorkstation("PC-1", "user")});
        store.SaveRecipients({MakeRecipient(99, "PC-1", "user")});
      },
      [&](StoreResult<void> result) {
        completed.push_back("bad");
        badOk = result.ok();
        badError = result.error;
      });
  thread_->Submit(insert("after"), record("after"));
  Release();
  thread_->Stop();
  io_.run();

  // A sequence does not take back the id the rolled-back group drew: PostgreSQL's ids skip one
  // there, SQLite's do not.
  const std::string before = engine_->Value("SELECT min(id) FROM alerts");
  const std::string after = engine_->Value("SELECT max(id) FROM alerts");
  EXPECT_EQ(completed,
            (std::vector<std::string>{"before " + before, "bad", "after " + after}));
  EXPECT_FALSE(badOk);
  EXPECT_TRUE(ContainsNoCase(badError, "foreign key")) << badError;
  // The held group, then "before" and "after" alone; the bad job never commits.
  EXPECT_EQ(store_->CommitCount() - commitsBefore, 3u);
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM alerts"), "2");
  EXPECT_EQ(engine_->Value("SELECT subject FROM alerts WHERE id = " + before), "before");
  EXPECT_EQ(engine_->Value("SELECT subject FROM alerts WHERE id = " + after), "after");
  EXPECT_EQ(engine_->Value("SELECT count(*) FROM workstations"), "0");
}

TEST_P(StoreThreadTest, StopRunsWhatIsQueuedAndRefusesLaterJobs) {
  Hold();
  int done = 0;
  for (int i = 0; i < 10; ++i) {
    thread_->Submit([](Store& store) { store.SaveWorkstations({MakeWorkstation("PC", "u")}); },
                    [&done](StoreResult<void> result) { done += result.ok() ? 1 : 0; });
  }
  Release();
  thread_->Stop();
  bool ran = false;
  std::string refusal;
  thread_->Submit([&ran](Store&) { ran = true; },
                  [&refusal](StoreResult<void> result) { refusal = result.error; });
  io_.run();
  EXPECT_EQ(done, 10);
  EXPECT_FALSE(ran);
  EXPECT_NE(refusal.find("stopped"), std::string::npos) << refusal;
}

// --- Durability ------------------------------------------------------------------------------

constexpr AlertId kDurableAlert = 1;

Recipient Acknowledgement(int64_t n) {
  Recipient recipient =
      MakeRecipient(kDurableAlert, "PC-" + std::to_string(n), "user", RecipientState::Acknowledged);
  recipient.deliveredAt = n;
  recipient.lastWrittenAt = n;
  recipient.writes = 1;
  recipient.acknowledgedAt = n;
  return recipient;
}

// The child: commits acknowledgements through a store thread, 32 in flight, and reports each one
// on `report` as its completion arrives, until it is killed. -1 reports a failed job.
[[noreturn]] void AcknowledgeUntilKilled(Engine& engine, int report, int64_t first) {
  std::string error;
  std::unique_ptr<Store> store = engine.TryOpen(&error);
  if (!store) _exit(3);
  boost::asio::io_context io;
  auto keepRunning = boost::asio::make_work_guard(io);
  StoreThread thread(std::move(store), io.get_executor());
  int64_t next = first;
  std::function<void()> submit = [&] {
    const int64_t n = next++;
    thread.Submit([n](Store& job) { job.SaveRecipients({Acknowledgement(n)}); },
                  [&, n](StoreResult<void> result) {
                    const int64_t line = result.ok() ? n : -1;
                    if (write(report, &line, sizeof line) != sizeof line || !result.ok()) _exit(4);
                    submit();
                  });
  };
  for (int i = 0; i < 32; ++i) submit();
  io.run();
  _exit(5);
}

// On PostgreSQL the writer is killed, not the database: what it reported must have been
// committed before it was reported.
class StoreDurability : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Engines, StoreDurability, kEngines, EngineName);

TEST_P(StoreDurability, EveryReportedAcknowledgementSurvivesKill9) {
  std::unique_ptr<Engine> engine = MakeEngine(GetParam());
  {
    std::unique_ptr<Store> store = engine->Open();
    ASSERT_NE(store, nullptr);
    Alert alert = MakeAlert("broadcast");
    store->Begin();
    store->InsertAlert(alert);
    store->Commit();
    ASSERT_EQ(alert.id, kDurableAlert);
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Only a guard against a child that hangs: the child reports many times a second.
  constexpr int kHangGuardMs = 60'000;

  std::set<int64_t> reported;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeEnds[0]);
      AcknowledgeUntilKilled(*engine, pipeEnds[1], round * 1'000'000);
    }
    close(pipeEnds[1]);
    const size_t killAfter = std::uniform_int_distribution<size_t>(1, 600)(random);
    size_t seen = 0;
    bool killed = false;
    bool failed = false;
    for (;;) {
      if (!killed && seen >= killAfter) killed = kill(child, SIGKILL) == 0;
      pollfd ready{pipeEnds[0], POLLIN, 0};
      if (poll(&ready, 1, kHangGuardMs) <= 0) {
        ADD_FAILURE() << "the child stopped reporting";
        killed = kill(child, SIGKILL) == 0;
        failed = true;
        break;
      }
      int64_t n = 0;
      const ssize_t got = read(pipeEnds[0], &n, sizeof n);
      if (got == 0) break;  // the child is gone; everything it reported has been read
      if (got != static_cast<ssize_t>(sizeof n) || n < 0) {
        ADD_FAILURE() << "the child reported a failed job";
        failed = true;
        continue;
      }
      reported.insert(n);
      ++seen;
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status;

    std::unique_ptr<Store> store = engine->Open();
    ASSERT_NE(store, nullptr);
    std::set<int64_t> stored;
    for (const Recipient& recipient : store->GetRecipients(kDurableAlert)) {
      if (recipient.state == RecipientState::Acknowledged && recipient.acknowledgedAt) {
        stored.insert(*recipient.acknowledgedAt);
      }
    }
    size_t missing = 0;
    for (int64_t n : reported) missing += stored.count(n) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << reported.size() << " reported acknowledgements";
    EXPECT_GE(stored.size(), reported.size());
  }
  if (GetParam() == "sqlite") {
    EXPECT_EQ(engine->Value("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace vigilon::server
