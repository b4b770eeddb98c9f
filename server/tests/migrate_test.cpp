// The real vigilon-server moving a site from SQLite to PostgreSQL: a history written by serve on
// SQLite, with alerts in every state, accounts, tokens and saved groups, copied by migrate into a
// real PostgreSQL 15, and serve going on from there. Then the inputs it must refuse, each on one
// line, with exit code 1 and the database left as it was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PgServer.h"
#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using nlohmann::json;
using testing::Fleet;
using testing::HttpAnswer;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "the administrator's password";

struct ProgramRun {
  int exit = -1;
  std::string out, err;
};

// vigilon-server with `args` to its end, `input` on its stdin.
ProgramRun RunProgram(const fs::path& dir, std::vector<std::string> args,
                      const std::string& input = "") {
  const std::string in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  {
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), VIGILON_SERVER_BIN);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, VIGILON_SERVER_BIN, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = pgtest::ReadText(out);
  run.err = pgtest::ReadText(err);
  return run;
}

// The lines of a log that report errors (journald's priority 3), or a command's stderr.
std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("<3>", 0) == 0 || line.rfind("vigilon-server: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class Migrate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = new pgtest::PgServer(); }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // A role and its database for one test; its password in a file of mode 0600.
  std::string NewDatabase(const std::string& name) {
    pg_->CreateRoleAndDatabase(name, "pw-" + name);
    folder_.Write(name + ".password", "pw-" + name + "\n");
    return pg_->OverTcp(name, name);
  }
  std::string PasswordFile(const std::string& name) const {
    return dir_ / (name + ".password");
  }

  static pgtest::PgServer* pg_;
  TempFolder folder_{"migrate"};
  const fs::path& dir_ = folder_.Path();
};

pgtest::PgServer* Migrate::pg_ = nullptr;

// A site's history on SQLite, moved, and served from PostgreSQL as if nothing had happened.
TEST_F(Migrate, ServeCarriesOnFromTheMovedHistory) {
  const std::string conninfo = NewDatabase("site");
  ProgramRun added =
      RunProgram(dir_, {"user", "add", "ada", "--role", "administrator", "--db",
                        dir_ / "vigilon.db", "--token-file", dir_ / "api-token",
                        "--password-stdin"},
                 std::string(kAdminPassword) + "\n");
  ASSERT_EQ(added.exit, 0) << added.err;

  auto server = std::make_unique<ServerProcess>(dir_, 1);
  ASSERT_TRUE(server->Start());
  const std::string token = server->Token();
  auto send = [&](const json& body) {
    const HttpAnswer sent = server->Api(http::verb::post, "/api/v1/alerts", body);
    EXPECT_EQ(sent.status, 201) << sent.text;
    return sent.body.value("id", int64_t{0});
  };

  // Console records: a second account, a saved group, an API token of ada's.
  ASSERT_EQ(server
                ->Api(http::verb::post, "/api/v1/accounts",
                      {{"name", "bob"}, {"role", "sender"}, {"password", "bob's long password"}})
                .status,
            201);
  ASSERT_EQ(server
                ->Api(http::verb::put, "/api/v1/groups/accounting",
                      {{"members", {"machine:PC-00002", "login:user00002"}}})
                .status,
            200);
  const HttpAnswer made = server->Api(http::verb::post, "/api/v1/tokens",
                                      {{"label", "monitoring"}, {"password", kAdminPassword}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string madeToken = made.body["token"].get<std::string>();
  // Templates and planned sends: a first-start template deleted (and not made again by the
  // target's schema), one of the site's own, a send planned a year ahead.
  const json firstTemplates = server->Api(http::verb::get, "/api/v1/templates").body["templates"];
  ASSERT_EQ(firstTemplates.size(), 3u);
  ASSERT_EQ(server->Api(http::verb::delete_, "/api/v1/templates/" + firstTemplates[0]["id"].dump())
                .status,
            200);
  ASSERT_EQ(server
                ->Api(http::verb::post, "/api/v1/templates",
                      {{"name", "Panne"}, {"subject", "Panne"}, {"to", {"*"}}})
                .status,
            201);
  const std::time_t nextYear = std::time(nullptr) + 365 * 24 * 3600;
  char sendAt[32];
  std::strftime(sendAt, sizeof sendAt, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&nextYear));
  ASSERT_EQ(server
                ->Api(http::verb::post, "/api/v1/alerts",
                      {{"subject", "Exercice"}, {"to", {"*"}}, {"send_at", sendAt},
                       {"repeat", "monthly"}})
                .status,
            201);

  // Alerts in every state: acknowledged on one screen and still on another (in flight), queued
  // for a workstation switched off, cancelled, and expired before it could be written.
  Fleet fleet(3);
  Station& reader = fleet.Stations()[0];
  Station& away = fleet.Stations()[1];
  Station& switchedOff = fleet.Stations()[2];
  reader.acknowledging = true;
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return testing::OnlineCount(server->httpPort, token) == 3; }));
  switchedOff.link.Disconnect();
  switchedOff.nextAttempt = std::chrono::steady_clock::time_point::max();
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return testing::OnlineCount(server->httpPort, token) == 2; }));
  const int64_t inFlight = send({{"subject", "In flight"}, {"to", {"*"}}});
  // Sent to the saved group, which the alert keeps by its name beside its members.
  const int64_t cancelled = send({{"subject", "Cancelled"}, {"to", {"saved:accounting"}}});
  ASSERT_EQ(server->Api(http::verb::post, "/api/v1/alerts/" + std::to_string(cancelled) + "/cancel")
                .status,
            200);
  const int64_t expired =
      send({{"subject", "Expired"}, {"to", {"machine:PC-00002"}}, {"expires_in", 1}});
  const std::map<std::string, std::string> inFlightStates = {
      {reader.machine, "acknowledged"}, {away.machine, "delivered"}, {switchedOff.machine, "queued"}};
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return server->RecipientsOf(inFlight) == inFlightStates &&
           server->RecipientsOf(expired) ==
               std::map<std::string, std::string>{{switchedOff.machine, "expired"}};
  })) << server->RecipientsOf(inFlight).size();
  EXPECT_EQ(server->RecipientsOf(cancelled),
            (std::map<std::string, std::string>{{switchedOff.machine, "cancelled"}}));
  EXPECT_EQ(away.timesShown[inFlight], 1);

  // What the API shows before the move, to be shown the same after it.
  auto snapshot = [&] {
    json seen;
    seen["alerts"] = server->Api(http::verb::get, "/api/v1/alerts").body["alerts"];
    for (int64_t id : {inFlight, cancelled, expired}) {
      json alert = server->Api(http::verb::get, "/api/v1/alerts/" + std::to_string(id)).body;
      json recipients = alert["recipients"];
      // Whether a workstation is online now is not history: none is, after the move.
      for (json& recipient : recipients) {
        recipient.erase("online");
        recipient.erase("waiting_behind");
      }
      seen["recipients"][std::to_string(id)] = recipients;
    }
    seen["accounts"] = server->Api(http::verb::get, "/api/v1/accounts").body["accounts"];
    seen["groups"] = server->Api(http::verb::get, "/api/v1/groups").body;
    seen["templates"] = server->Api(http::verb::get, "/api/v1/templates").body;
    seen["plans"] = server->Api(http::verb::get, "/api/v1/plans").body;
    return seen;
  };
  const json before = snapshot();
  ASSERT_EQ(before["alerts"].size(), 3u) << before.dump();
  ASSERT_EQ(before["alerts"][1]["to_typed"], json({"saved:accounting"})) << before.dump();
  ASSERT_EQ(server->Terminate(60s), 0);

  ProgramRun moved = RunProgram(dir_, {"migrate", "--from", dir_ / "vigilon.db", "--to", conninfo,
                                       "--db-password-file", PasswordFile("site")});
  ASSERT_EQ(moved.exit, 0) << moved.err;
  EXPECT_NE(moved.out.find(": 3 alerts, 5 recipients, 3 workstations, 2 accounts, 2 API tokens, "
                           "1 saved groups, "),
            std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find(" audit entries, 3 templates, 1 planned sends\n"),
            std::string::npos)
      << moved.out;
  EXPECT_EQ(moved.out.find("pw-site"), std::string::npos);

  server = std::make_unique<ServerProcess>(dir_, 2, std::vector<std::string>{
                                                        "--db-password-file", PasswordFile("site")});
  server->db = conninfo;
  ASSERT_TRUE(server->Start()) << server->Log();
  EXPECT_NE(server->Log().find("started on " + conninfo + ": 3 known workstations"),
            std::string::npos)
      << server->Log();
  EXPECT_EQ(snapshot(), before);

  // The tokens and the passwords of before still let their holders in.
  EXPECT_EQ(testing::Call(server->httpPort, madeToken, http::verb::get, "/api/v1/alerts").status,
            200);
  EXPECT_EQ(server->Api(http::verb::get, "/api/v1/accounts").status,
            200);  // the token file's, ada's
  EXPECT_EQ(testing::Call(server->httpPort, "", http::verb::post, "/api/v1/session",
                          {{"name", "bob"}, {"password", "bob's long password"}})
                .status,
            200);

  // The alert in flight is written again after the grace, as after any restart; the one queued
  // goes out to the workstation that comes back; a new alert takes the next id.
  switchedOff.nextAttempt = {};
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return away.timesShown[inFlight] == 2 && switchedOff.shown.count(inFlight) == 1;
  })) << server->Log();
  const int64_t next = send({{"subject", "On PostgreSQL"}, {"to", {"*"}}});
  EXPECT_EQ(next, expired + 1);
  // The two others still hold the alert in flight on screen: only the reader is free for it.
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] { return reader.shown.count(next) == 1; }));
  EXPECT_EQ(server->Terminate(60s), 0);
}

// Each refusal: exit code 1, one error line naming the cause, no password in the output, and
// the database as it was.
TEST_F(Migrate, BadInputIsRefusedOnOneLineAndChangesNothing) {
  const std::string empty = NewDatabase("untouched");
  const std::string newer = NewDatabase("newer");
  ASSERT_EQ(RunProgram(dir_, {"user", "add", "ada", "--role", "administrator", "--db", newer,
                              "--db-password-file", PasswordFile("newer"), "--token-file",
                              dir_ / "newer-token", "--password-stdin"},
                       std::string(kAdminPassword) + "\n")
                .exit,
            0);
  pg_->Sql("UPDATE vigilon_schema SET version = 99", "newer");
  const std::string used = NewDatabase("used");
  ASSERT_EQ(RunProgram(dir_, {"user", "add", "ada", "--role", "administrator", "--db", used,
                              "--db-password-file", PasswordFile("used"), "--token-file",
                              dir_ / "used-token", "--password-stdin"},
                       std::string(kAdminPassword) + "\n")
                .exit,
            0);
  pgtest::PgServer* pg = pg_;
  const auto tables = [pg](const std::string& database) {
    return pg->Sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                   "WHERE schemaname = 'public'",
                   database);
  };
  const auto rows = [pg](const std::string& database) {
    return pg->Sql("SELECT (SELECT count(*) FROM accounts) || ' ' || "
                   "(SELECT count(*) FROM api_tokens) || ' ' || (SELECT version FROM "
                   "vigilon_schema)",
                   database);
  };
  const std::string usedRows = rows("used"), newerRows = rows("newer");
  folder_.Write("wrong.password", "not-the-password\n");
  std::ofstream(dir_ / "garbage.db") << std::string(8192, 'x');
  // A real SQLite file of the server's, to migrate from into a target that refuses it.
  ASSERT_EQ(RunProgram(dir_, {"user", "add", "ada", "--role", "administrator", "--db",
                              dir_ / "site.db", "--token-file", dir_ / "site-token",
                              "--password-stdin"},
                       std::string(kAdminPassword) + "\n")
                .exit,
            0);

  const std::vector<std::string> serve = {"serve", "--listen", "127.0.0.1:0", "--http",
                                          "127.0.0.1:0", "--token-file", dir_ / "api-token"};
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> reasons;  // each on the error line
  };
  const std::string port = std::to_string(pg_->port());
  const std::vector<Case> cases = {
      {"a connection string that does not parse",
       with(serve, {"--db", "host=127.0.0.1 port=" + port + " dbname"}),
       {"not a PostgreSQL connection string", "missing \"=\" after \"dbname\""}},
      {"an unreachable host",
       with(serve, {"--db",
                    "host=127.0.0.1 port=" + std::to_string(testing::FreeLoopbackPort()) +
                        " dbname=untouched user=untouched",
                    "--db-password-file", PasswordFile("untouched")}),
       {"cannot open", "Connection refused"}},
      {"a refused password",
       with(serve, {"--db", empty, "--db-password-file", dir_ / "wrong.password"}),
       {"cannot open", "password authentication failed for user \"untouched\""}},
      {"a password on the command line",
       with(serve, {"--db", pg_->Uri("untouched:pw-untouched", "untouched")}),
       {"holds a password", "--db-password-file", "postgresql://untouched:***@"}},
      {"a database with a newer schema",
       with(serve, {"--db", newer, "--db-password-file", PasswordFile("newer")}),
       {"schema version is 99", "newer vigilon-server"}},
      {"a migrate target that is not empty",
       {"migrate", "--from", dir_ / "site.db", "--to", used, "--db-password-file",
        PasswordFile("used")},
       {"is not empty", "1 accounts", "1 API tokens", "nothing was moved"}},
      {"a --from file that is no database",
       {"migrate", "--from", dir_ / "garbage.db", "--to", empty, "--db-password-file",
        PasswordFile("untouched")},
       {dir_ / "garbage.db", "not a database", "nothing was moved"}},
      {"a --from file that does not exist",
       {"migrate", "--from", dir_ / "missing.db", "--to", empty, "--db-password-file",
        PasswordFile("untouched")},
       {dir_ / "missing.db", "no such file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram(dir_, c.args);
    EXPECT_EQ(run.exit, 1) << run.err;
    const std::vector<std::string> lines = ErrorLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    for (const std::string& reason : c.reasons) {
      EXPECT_NE(lines[0].find(reason), std::string::npos) << reason << " in " << lines[0];
    }
    for (const char* secret : {"pw-untouched", "pw-newer", "pw-used", "not-the-password"}) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(tables("untouched"), "\n");  // never opened: no schema made
  EXPECT_EQ(rows("newer"), newerRows);
  EXPECT_EQ(rows("used"), usedRows);
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  EXPECT_EQ(pgtest::ReadText(dir_ / "garbage.db"), std::string(8192, 'x'));
}

}  // namespace
}  // namespace vigilon::server
