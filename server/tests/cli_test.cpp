// The vigilon-server program's command line: its parsing tables, then the real binary's client
// commands against the test API server, and against a real `serve`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ApiTestServer.h"
#include "ScriptedWorkstation.h"
#include "app/ApiClient.h"
#include "app/CommandLine.h"
#include "http/HealthListener.h"
#include "http/Schedule.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"

extern char** environ;

namespace vigilon::server {
namespace {

using nlohmann::json;
using testing::ApiTestServer;
using testing::kTestNow;

// --- Parsing tables ---------------------------------------------------------------------------

TEST(CommandLine, Durations) {
  const std::vector<std::pair<std::string, std::optional<std::optional<int64_t>>>> cases = {
      {"45s", std::optional<int64_t>(45)},
      {"30m", std::optional<int64_t>(1800)},
      {"2h", std::optional<int64_t>(7200)},
      {"1d", std::optional<int64_t>(86400)},
      {"1w", std::optional<int64_t>(604800)},
      {"90M", std::optional<int64_t>(5400)},
      {"never", std::optional<int64_t>()},
      {"NEVER", std::optional<int64_t>()},
      {"3660d", std::optional<int64_t>(3660LL * 86400)},  // the longest allowed, ten years
      {"3661d", std::nullopt},
      {"999999999999w", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"0m", std::nullopt},
      {"30", std::nullopt},
      {"m", std::nullopt},
      {"", std::nullopt},
      {"-1h", std::nullopt},
      {"+1h", std::nullopt},
      {"1.5h", std::nullopt},
      {"2x", std::nullopt},
      {"1h30m", std::nullopt},
      {" 2h", std::nullopt},
      {"forever", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseDuration(text), expected) << "\"" << text << "\"";
  }
}

// A retention is a duration, or 0 or never for ever (0 seconds).
TEST(CommandLine, Retentions) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"90d", 90 * 86400},  {"3s", 3},          {"12w", 12 * 604800},  {"0", 0},
      {"never", 0},         {"Never", 0},       {"0d", std::nullopt},  {"00", std::nullopt},
      {"90", std::nullopt}, {"", std::nullopt}, {"-1d", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParseRetention(text), expected) << "\"" << text << "\"";
  }
}

TEST(CommandLine, ListenAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:5088", true, "0.0.0.0", 5088},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::]:8088", true, "::", 8088},
      {"[::1]:65535", true, "::1", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {":5088", false, "", 0},
      {"localhost:5088", false, "", 0},
      {"::1:5088", false, "", 0},
      {"[::1]", false, "", 0},
      {"10.0.0.1:-1", false, "", 0},
      {"10.0.0.1:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> parsed = ParseHostPort(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->address, c.address);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

TEST(CommandLine, ServerUrls) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, port, basePath;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8088", true, "127.0.0.1", "8088", ""},
      {"http://alerts.example.org", true, "alerts.example.org", "80", ""},
      {"http://alerts:9000/vigilon/", true, "alerts", "9000", "/vigilon"},
      {"http://[::1]:8088", true, "::1", "8088", ""},
      {"https://alerts:8443", false, "", "", ""},
      {"alerts:8088", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"http://alerts:0", false, "", "", ""},
      {"http://alerts:99999", false, "", "", ""},
      {"http://user@alerts:8088", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<ServerUrl> url = ParseServerUrl(c.text, &error);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (url) {
      EXPECT_EQ(url->host, c.host);
      EXPECT_EQ(url->port, c.port);
      EXPECT_EQ(url->basePath, c.basePath);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vigilon-cli-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST(CommandLine, TimeZonesStayInsideTheZoneDatabase) {
  for (const char* zone : {"Europe/Paris", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5"}) {
    std::string error;
    EXPECT_TRUE(IsKnownTimeZone(zone, kZoneInfoDir, &error)) << zone << ": " << error;
  }
  for (const char* zone :
       {"", "Nowhere/City", "Europe", "../../../etc/passwd", "/etc/passwd", "Europe/../UTC",
        "./UTC", "Europe//Paris", "Europe/Paris/", "Europe/Paris\n", "zone.tab"}) {
    std::string error;
    EXPECT_FALSE(IsKnownTimeZone(zone, kZoneInfoDir, &error)) << zone;
    EXPECT_FALSE(error.empty());
  }
  // A link inside the database that leads out of it is refused, even to a real zone file.
  TempDir dir;
  std::filesystem::create_directory(dir / "zoneinfo");
  std::filesystem::create_symlink(std::string(kZoneInfoDir) + "/Europe/Paris",
                                  dir / "zoneinfo/Out");
  std::filesystem::copy_file(std::string(kZoneInfoDir) + "/Europe/Paris", dir / "zoneinfo/In");
  WriteFile(dir / "zoneinfo/NotTzif", "hello");
  std::string error;
  EXPECT_TRUE(IsKnownTimeZone("In", dir / "zoneinfo", &error));
  EXPECT_FALSE(IsKnownTimeZone("Out", dir / "zoneinfo", &error));
  EXPECT_FALSE(IsKnownTimeZone("NotTzif", dir / "zoneinfo", &error));
}

// --db: what stays a path, what is a connection string, and what logs show of it.
TEST(CommandLine, DbValuesAreToldApartAndShownWithoutPassword) {
  TempDir dir;
  WriteFile(dir / "dbname=old", "");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  struct Case {
    std::string db;
    DbEngine engine;
    std::string shown;  // empty: as given
  };
  const Case cases[] = {
      {"/var/lib/vigilon-server/vigilon.db", DbEngine::Sqlite, ""},
      {"vigilon.db", DbEngine::Sqlite, ""},
      {"./password=s3cret.db", DbEngine::Sqlite, ""},  // a '/' before the '='
      {"dbname=old", DbEngine::Sqlite, ""},             // an existing file stays one
      {"dbname=new", DbEngine::Postgres, ""},
      {"host=db1 dbname=vigilon user=vigilon", DbEngine::Postgres, ""},
      {"host=db1 password=s3cret dbname=vigilon", DbEngine::Postgres,
       "host=db1 password=*** dbname=vigilon"},
      {"host=db1 password = 'two s3cret \\' words' dbname=vigilon", DbEngine::Postgres,
       "host=db1 password = *** dbname=vigilon"},
      {"password=s3cret\\ still", DbEngine::Postgres, "password=***"},
      {"postgresql://vigilon@db1.example/vigilon", DbEngine::Postgres, ""},
      {"postgres://vigilon:s3cret@db1.example:5433/vigilon?sslmode=require", DbEngine::Postgres,
       "postgres://vigilon:***@db1.example:5433/vigilon?sslmode=require"},
      {"postgresql://vigilon@db1,db2/vigilon?target_session_attrs=read-write&password=s3cret",
       DbEngine::Postgres,
       "postgresql://vigilon@db1,db2/vigilon?target_session_attrs=read-write&password=***"},
      {"postgresql://db1/vigilon?pass%77ord=s3cret&user=vigilon", DbEngine::Postgres,
       "postgresql://db1/vigilon?pass%77ord=***&user=vigilon"},
      {"postgresql://vigilon:s3cret@/vigilon?host=/run/postgresql", DbEngine::Postgres,
       "postgresql://vigilon:***@/vigilon?host=/run/postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(EngineOf(c.db), c.engine);
    bool hadPassword = true;
    const std::string shown = ShownDb(c.db, &hadPassword);
    EXPECT_EQ(shown, c.shown.empty() ? c.db : c.shown);
    EXPECT_EQ(hadPassword, !c.shown.empty());
    if (c.engine == DbEngine::Postgres) EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  }
  std::filesystem::current_path(before);
}

// The database password file is read as the directory's is; the password never reaches a
// message, and one written into a connection string on the command line is refused.
TEST(CommandLine, DbPasswordComesFromAFileNeverTheCommandLine) {
  TempDir dir;
  const auto file = [&dir](const std::string& name, const std::string& content, mode_t mode) {
    WriteFile(dir / name, content);
    chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  struct Case {
    std::string path;
    const char* password;  // nullptr: refused
    const char* reason;
  };
  const Case cases[] = {
      {file("plain", "s3cret\nsecond line\n", 0600), "s3cret", ""},
      {file("crlf", "s3cret\r\n", 0640), "s3cret", ""},
      {file("readable", "s3cret\n", 0604), nullptr, "other users can read or write it"},
      {file("empty", "\ns3cret\n", 0600), nullptr, "the password is empty"},
      {file("large", std::string(5000, 's'), 0600), nullptr, "at most 4096 bytes"},
      {dir.Path(), nullptr, "not a regular file"},
      {dir / "missing", nullptr, "No such file"},
  };
  const std::string conninfo = "host=db1 dbname=vigilon";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string password, error;
    const bool read = DbPassword(conninfo, c.path, true, &password, &error);
    EXPECT_EQ(read, c.password != nullptr) << error;
    if (c.password != nullptr) {
      EXPECT_EQ(password, c.password);
    } else {
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
  std::string password, error;
  EXPECT_FALSE(DbPassword(dir / "vigilon.db", dir / "plain", true, &password, &error));
  EXPECT_NE(error.find("is an SQLite file"), std::string::npos) << error;
  EXPECT_TRUE(DbPassword(dir / "vigilon.db", "", true, &password, &error)) << error;
  EXPECT_EQ(password, "");
  // In the config file (readable by the service alone) a password is taken; on the command
  // line, which ps shows to everyone, it is not.
  const std::string withPassword = "postgresql://vigilon:s3cret@db1/vigilon";
  EXPECT_TRUE(DbPassword(withPassword, "", false, &password, &error)) << error;
  EXPECT_FALSE(DbPassword(withPassword, "", true, &password, &error));
  EXPECT_NE(error.find("--db-password-file"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// --- The program ------------------------------------------------------------------------------

struct ProgramRun {
  int exit = -1;
  std::string out, err;
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

class Child {
 public:
  // Starts the program with `args`; the environment is this one without VIGILON_*, plus `env`.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStrings = {VIGILON_SERVER_BIN};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "VIGILON_", 8) != 0) envStrings.push_back(*e);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    for (auto& e : envStrings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Feeds `input`, closes stdin, and reads both outputs to their end while doing so.
  ProgramRun Finish(const std::string& input) {
    ProgramRun run;
    size_t written = 0;
    fcntl(stdin_, F_SETFL, O_NONBLOCK);
    if (input.empty()) CloseInput();
    while (stdout_ >= 0 || stderr_ >= 0) {
      std::vector<pollfd> fds;
      if (stdin_ >= 0) fds.push_back({stdin_, POLLOUT, 0});
      if (stdout_ >= 0) fds.push_back({stdout_, POLLIN, 0});
      if (stderr_ >= 0) fds.push_back({stderr_, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 120'000) <= 0) {
        kill(pid_, SIGKILL);  // a hung child fails the test rather than hanging it
        break;
      }
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        if (p.fd == stdin_) {
          ssize_t n = write(stdin_, input.data() + written, input.size() - written);
          if (n > 0) written += n;
          if (n < 0 || written == input.size()) CloseInput();
        } else {
          ReadSome(p.fd == stdout_ ? stdout_ : stderr_, p.fd == stdout_ ? run.out : run.err);
        }
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  // Reads stderr until a line matches `pattern`; the collected text goes to *seen.
  // The port of the plain HTTP listener on 127.0.0.1 (--http 127.0.0.1:0), from the log; empty
  // when the program ends or stays silent first. What it logged so far goes to *seen.
  std::string WaitForHttpPort(std::string* seen) {
    std::smatch match;
    if (!WaitForStderr(std::regex(R"(http: listening on 127\.0\.0\.1:([0-9]+))"), &match, seen)) {
      return {};
    }
    return match[1].str();
  }

  bool WaitForStderr(const std::regex& pattern, std::smatch* match, std::string* seen) {
    while (stderr_ >= 0) {
      pollfd p{stderr_, POLLIN, 0};
      if (poll(&p, 1, 120'000) <= 0) return false;
      ReadSome(stderr_, *seen);
      if (std::regex_search(*seen, *match, pattern)) return true;
    }
    return false;
  }

  void Signal(int signal) { kill(pid_, signal); }
  void CloseInput() {
    close(stdin_);
    stdin_ = -1;
  }

 private:
  void ReadSome(int& fd, std::string& into) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, n);
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

ProgramRun RunProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& input = "") {
  return Child(args, env).Finish(input);
}

// A loopback port with nobody listening.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class ClientCommands : public ::testing::Test {
 protected:
  ClientCommands() {
    WriteFile(tokenFile_, std::string(ApiTestServer::kToken) + "\n");
    chmod(tokenFile_.c_str(), 0600);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.end(), {"--server", Url(), "--token-file", tokenFile_});
    return args;
  }

  TempDir dir_;
  std::string tokenFile_ = dir_ / "api-token";
  ApiTestServer server_;
};

TEST_F(ClientCommands, SendTakesTheBodyFromEachSource) {
  WriteFile(dir_ / "body.txt", "Ligne 1\n\nLigne 3 é\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"--body", {"--body", "Le serveur redémarre à 12h."}, "", "Le serveur redémarre à 12h."},
      {"--body-file", {"--body-file", dir_ / "body.txt"}, "", "Ligne 1\n\nLigne 3 é"},
      {"stdin", {}, "depuis l'entrée\r\nstandard\n\n", "depuis l'entrée\r\nstandard"},
      {"empty stdin", {}, "", ""},
  };
  AlertId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"send", "--to", "*", "--subject", "Maintenance"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunProgram(With(args), {}, c.input);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(++id) + "\n");
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(server_.service.created.size(), size_t(id));
    EXPECT_EQ(server_.service.created.back().body, c.body);
    EXPECT_EQ(server_.service.created.back().subject, "Maintenance");
  }
}

TEST_F(ClientCommands, SendPassesTargetsExpiryUrgencyAndAuthor) {
  server_.service.warningsForNew = {"no known workstation matches yet"};
  ProgramRun run = RunProgram(With({"send", "--to", "machine:PC-COMPTA-*", "login:jdupont", "--to",
                                    "machine:PC-1", "--subject", "S", "--body", "B", "--urgent",
                                    "--expires", "2h", "--author", "Service informatique"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "1\n");
  // Warnings go to stderr, so that stdout stays the id alone.
  EXPECT_EQ(run.err, "vigilon-server: warning: no known workstation matches yet\n");
  const NewAlert& alert = server_.service.created.at(0);
  ASSERT_EQ(alert.targets.size(), 3u);
  EXPECT_EQ(alert.targets[0].ToString(), "machine:PC-COMPTA-*");
  EXPECT_EQ(alert.targets[1].ToString(), "login:jdupont");
  EXPECT_EQ(alert.targets[2].ToString(), "machine:PC-1");
  EXPECT_TRUE(alert.urgent);
  EXPECT_EQ(alert.expiresInSeconds, std::optional<int64_t>(7200));
  EXPECT_EQ(alert.author, "Service informatique");

  ASSERT_EQ(
      RunProgram(With({"send", "--to", "*", "--subject", "S", "--body", "B", "--expires", "never"}))
          .exit,
      0);
  EXPECT_EQ(server_.service.created.at(1).expiresInSeconds, std::nullopt);
  EXPECT_FALSE(server_.service.created.at(1).urgent);
  EXPECT_EQ(server_.service.created.at(1).author, "admin");
  ASSERT_EQ(RunProgram(With({"send", "--to", "*", "--subject", "S", "--body", "B"})).exit, 0);
  EXPECT_EQ(server_.service.created.at(2).expiresInSeconds, std::optional<int64_t>(86400));
}

TEST_F(ClientCommands, SendAtATimePlansItWithItsRepetition) {
  // Without an offset the time is this machine's; with one it goes as it is.
  ProgramRun planned =
      RunProgram(With({"send", "--to", "*", "--subject", "Exercice", "--body", "B", "--at",
                       "2026-12-16 08:00", "--repeat", "weekly"}),
                 {"TZ=Europe/Paris"});
  ASSERT_EQ(planned.exit, 0) << planned.err;
  EXPECT_EQ(planned.out, "1\n");
  EXPECT_EQ(planned.err, "vigilon-server: planned for 2026-12-16 08:00, weekly\n");
  ProgramRun once = RunProgram(
      With({"send", "--to", "*", "--subject", "Fin", "--body", "B", "--at", "2026-12-17T18:30Z"}),
      {"TZ=Europe/Paris"});
  ASSERT_EQ(once.exit, 0) << once.err;
  EXPECT_EQ(once.err, "vigilon-server: planned for 2026-12-17 19:30\n");
  EXPECT_TRUE(server_.service.created.empty());
  std::vector<PlannedAlert> plans = server_.service.Db().LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].nextAt, *ParseZonedTime("2026-12-16T07:00Z"));
  EXPECT_EQ(plans[0].repeat, "weekly");
  EXPECT_EQ(plans[0].subject, "Exercice");
  EXPECT_EQ(plans[1].nextAt, *ParseZonedTime("2026-12-17T18:30Z"));
  EXPECT_EQ(plans[1].repeat, "");

  ProgramRun malformed =
      RunProgram(With({"send", "--to", "*", "--subject", "S", "--body", "B", "--at", "demain"}));
  EXPECT_EQ(malformed.exit, 1);
  EXPECT_NE(malformed.err.find("not a time: \"demain\""), std::string::npos) << malformed.err;
  ProgramRun past = RunProgram(
      With({"send", "--to", "*", "--subject", "S", "--body", "B", "--at", "2026-12-14T10:00Z"}));
  EXPECT_EQ(past.exit, 1);
  EXPECT_NE(past.err.find("in the past"), std::string::npos) << past.err;
  EXPECT_NE(RunProgram(With({"send", "--to", "*", "--subject", "S", "--body", "B", "--repeat",
                             "weekly"})).exit,
            0);
  EXPECT_EQ(server_.service.Db().LoadPlans().size(), 2u);
}

TEST_F(ClientCommands, StatusAndWorkstations) {
  AlertDetail& detail = server_.service.alerts[12];
  detail.alert.id = 12;
  detail.alert.subject = "Coupure réseau à 14h";
  detail.alert.author = "Service info";
  detail.alert.body = "Ligne 1\nLigne 2";
  detail.alert.createdAt = kTestNow;
  detail.alert.createdBy = "admin";
  detail.alert.targets = {*Target::Parse("login:jdupont")};
  Recipient recipient{12, {"PC-COMPTA-1", "jdupont"}, RecipientState::Acknowledged};
  recipient.deliveredAt = kTestNow + 1000;
  recipient.writes = 1;
  recipient.acknowledgedAt = kTestNow + 60'000;
  detail.recipients = {recipient};
  WorkstationView view;
  view.workstation = {{"PC-COMPTA-1", "jdupont"}, kTestNow, kTestNow, "10.0.0.5:50000", 12};
  view.online = true;
  view.connectedSince = kTestNow;
  server_.service.workstations = {view};
  const std::vector<std::string> utc = {"TZ=UTC"};

  ProgramRun list = RunProgram(With({"status"}), utc);
  ASSERT_EQ(list.exit, 0) << list.err;
  EXPECT_NE(list.out.find("ID"), std::string::npos);
  EXPECT_TRUE(std::regex_search(list.out, std::regex("12 +2026-12-15 09:30 +open +1/1 +Coupure "
                                                     "réseau à 14h")))
      << list.out;

  ProgramRun one = RunProgram(With({"status", "12"}), utc);
  ASSERT_EQ(one.exit, 0) << one.err;
  EXPECT_NE(one.out.find("Alert 12: Coupure réseau à 14h"), std::string::npos) << one.out;
  EXPECT_TRUE(std::regex_search(one.out, std::regex("PC-COMPTA-1 +jdupont +acknowledged +"
                                                    "2026-12-15 09:30 +1 +2026-12-15 09:31")))
      << one.out;

  ProgramRun oneJson = RunProgram(With({"status", "12", "--json"}));
  ASSERT_EQ(oneJson.exit, 0);
  json alert = json::parse(oneJson.out);
  EXPECT_EQ(alert["recipients"][0]["state"], "acknowledged");
  EXPECT_EQ(alert["recipients"][0]["acknowledged_at"], "2026-12-15T09:31:00.000Z");
  ProgramRun listJson = RunProgram(With({"status", "--json", "--limit", "5"}));
  ASSERT_EQ(listJson.exit, 0);
  EXPECT_EQ(json::parse(listJson.out)["alerts"][0]["id"], 12);
  EXPECT_EQ(server_.service.listCalls.back().second, 6);

  ProgramRun table = RunProgram(With({"workstations"}), utc);
  ASSERT_EQ(table.exit, 0) << table.err;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("PC-COMPTA-1 +jdupont +yes +10.0.0.5:50000")))
      << table.out;
  ProgramRun wsJson = RunProgram(With({"workstations", "--json"}));
  ASSERT_EQ(wsJson.exit, 0);
  EXPECT_EQ(json::parse(wsJson.out)["workstations"][0]["login"], "jdupont");
}

TEST_F(ClientCommands, ForgetNamesTheWorkstationInThePath) {
  WorkstationView view;
  view.workstation = {
      {"PC-\xC3\x89LODIE", "Jean Dupont"}, kTestNow, kTestNow, "10.0.0.5:50000", std::nullopt};
  server_.service.workstations = {view};
  ProgramRun forgot = RunProgram(With({"forget", "pc-\xC3\xA9lodie", "Jean Dupont"}));
  EXPECT_EQ(forgot.exit, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "workstation pc-\xC3\xA9lodie / Jean Dupont forgotten\n");
  EXPECT_TRUE(server_.service.workstations.empty());

  // The characters a path gives a meaning to reach the server as typed; an unknown workstation
  // is a failure.
  ProgramRun unknown = RunProgram(With({"forget", "PC-1", "a/b?c#d%e+f"}));
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "vigilon-server: the server answered 404: no workstation PC-1 / a/b?c#d%e+f\n");
  ASSERT_EQ(server_.service.forgetCalls.size(), 2u);
  EXPECT_EQ(server_.service.forgetCalls[0].machine, "pc-\xC3\xA9lodie");
  EXPECT_EQ(server_.service.forgetCalls[0].login, "Jean Dupont");
  EXPECT_EQ(server_.service.forgetCalls[1].login, "a/b?c#d%e+f");
}

TEST_F(ClientCommands, FailuresAreOneLineAndExitCode1) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"unreachable",
       {"status", "--server", closed, "--token-file", tokenFile_},
       {},
       "cannot reach the server"},
      {"unreachable send",
       {"send", "--to", "*", "--subject", "s", "--body", "b", "--server", closed, "--token-file",
        tokenFile_},
       {},
       "cannot reach the server"},
      {"refused token",
       {"workstations", "--server", Url()},
       {"VIGILON_TOKEN=wrong"},
       "refused the API token from VIGILON_TOKEN"},
      {"refused token file",
       {"status", "--server", Url(), "--token-file", dir_ / "other"},
       {},
       "refused the API token from"},
      {"missing token file",
       {"status", "--server", Url(), "--token-file", dir_ / "none"},
       {},
       "cannot read the API token file"},
      {"https",
       {"status", "--server", "https://127.0.0.1:1", "--token-file", tokenFile_},
       {},
       "https is not supported"},
      {"unknown alert",
       {"status", "999", "--server", Url(), "--token-file", tokenFile_},
       {},
       "404: no alert 999"},
      {"rejected alert",
       {"send", "--to", "pc:PC-1", "--subject", "s", "--body", "b", "--server", Url(),
        "--token-file", tokenFile_},
       {},
       "400: unknown target form"},
      {"missing body file",
       {"send", "--to", "*", "--subject", "s", "--body-file", dir_ / "none", "--server", Url(),
        "--token-file", tokenFile_},
       {},
       "cannot read the body file"},
      {"body not UTF-8",
       {"send", "--to", "*", "--subject", "s", "--body", "caf\xE9", "--server", Url(),
        "--token-file", tokenFile_},
       {},
       "not UTF-8"},
  };
  WriteFile(dir_ / "other", "some-other-token\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunProgram(c.args, c.env);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_TRUE(server_.service.created.empty());
}

TEST_F(ClientCommands, ServerAndTokenFromTheEnvironment) {
  ProgramRun run = RunProgram(
      {"send", "--to", "*", "--subject", "s", "--body", "b"},
      {"VIGILON_SERVER=" + Url(), std::string("VIGILON_TOKEN=") + ApiTestServer::kToken});
  EXPECT_EQ(run.exit, 0) << run.err;
  // An explicit --token-file wins over VIGILON_TOKEN; --server over VIGILON_SERVER.
  WriteFile(dir_ / "other", "some-other-token\n");
  EXPECT_EQ(RunProgram({"status", "--token-file", tokenFile_},
                       {"VIGILON_SERVER=" + Url(), "VIGILON_TOKEN=wrong"})
                .exit,
            0);
  EXPECT_EQ(RunProgram({"status", "--server", Url(), "--token-file", tokenFile_},
                       {"VIGILON_SERVER=http://127.0.0.1:" + std::to_string(ClosedPort())})
                .exit,
            0);
}

TEST(CommandUsage, HelpOnEveryCommandAndUsageFaults) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"serve", "--help"},
                                             {"send", "--help"},
                                             {"status", "--help"},
                                             {"workstations", "--help"},
                                             {"forget", "--help"},
                                             {"migrate", "--help"}}) {
    ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exit, 0) << args[0];
    EXPECT_NE(run.out.find("--help"), std::string::npos) << run.out;
  }
  ProgramRun serveHelp = RunProgram({"serve", "--help"});
  for (const char* option : {"--config", "--listen", "--http", "--db", "--db-password-file",
                             "--token-file", "--reshow",
                             "--grace", "--forget-after", "--time-zone",
                             "--max-without-hello-per-address", "--code-page"}) {
    EXPECT_NE(serveHelp.out.find(option), std::string::npos) << option;
  }
  TempDir dir;
  WriteFile(dir / "typo.conf", "reshw = 600\n");
  WriteFile(dir / "bad.conf", "grace = -1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no command", {}},
      {"unknown command", {"launch"}},
      {"send without --to", {"send", "--subject", "s", "--body", "b"}},
      {"send without --subject", {"send", "--to", "*", "--body", "b"}},
      {"two bodies", {"send", "--to", "*", "--subject", "s", "--body", "b", "--body-file", "f"}},
      {"bare number duration", {"send", "--to", "*", "--subject", "s", "--expires", "30"}},
      {"status id not a number", {"status", "twelve"}},
      {"limit too large", {"status", "--limit", "100000"}},
      {"forget without a login", {"forget", "PC-1"}},
      {"migrate without --to", {"migrate", "--from", dir / "db"}},
      {"bare number retention",
       {"serve", "--forget-after", "90", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
        dir / "db", "--token-file", dir / "token"}},
      // serve cases name a private state and free ports, in case one started after all.
      {"bad listen address",
       {"serve", "--listen", "localhost:5088", "--http", "127.0.0.1:0", "--db", dir / "db",
        "--token-file", dir / "token"}},
      {"negative reshow",
       {"serve", "--reshow", "-5", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
        dir / "db", "--token-file", dir / "token"}},
      {"no connection without hello allowed",
       {"serve", "--max-without-hello-per-address", "0", "--listen", "127.0.0.1:0", "--http",
        "127.0.0.1:0", "--db", dir / "db", "--token-file", dir / "token"}},
      {"missing config file",
       {"serve", "--config", "/nonexistent/vigilon.conf", "--listen", "127.0.0.1:0", "--http",
        "127.0.0.1:0", "--db", dir / "db", "--token-file", dir / "token"}},
      {"unknown key in the config file",
       {"serve", "--config", dir / "typo.conf", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
        "--db", dir / "db", "--token-file", dir / "token"}},
      {"bad value in the config file",
       {"serve", "--config", dir / "bad.conf", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
        "--db", dir / "db", "--token-file", dir / "token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunProgram(c.args);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

// A code page the workstations cannot have stops serve before it starts, on one line that names
// the option, from the command line as from the config file.
TEST(CommandUsage, RefusesACodePageWorkstationsCannotHave) {
  TempDir dir;
  WriteFile(dir / "ebcdic.conf", "code-page = 500\n");
  const std::vector<std::string> state = {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                          "--db", dir / "db", "--token-file", dir / "token"};
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"--code-page", "932"}, "CP932 is not a single-byte code page"},
      {{"--code-page", "1234"}, "iconv knows no code page CP1234"},
      {{"--code-page", "cp1251"}, "not a code page number: cp1251"},
      {{"--config", dir / "ebcdic.conf"}, "CP500 does not keep ASCII as it is"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), state.begin(), state.end());
    SCOPED_TRACE(c.args[1]);
    ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.exit, 2) << run.err;
    const std::vector<std::string> lines = run.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("--code-page"), std::string::npos) << run.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));
}

// --- Against the real server ------------------------------------------------------------------

TEST(RealServe, ClientCommandsAgainstServeStartedFromAConfigFile) {
  TempDir dir;
  WriteFile(dir / "vigilon.conf",
            "listen = \"127.0.0.1:0\"\n"
            "http = \"127.0.0.1:0\"\n"
            "db = \"" +
                dir / "state/vigilon.db" +
                "\"\n"
                "token-file = \"" +
                dir / "state/api-token" +
                "\"\n"
                "reshow = 0\n"
                "time-zone = \"Europe/Paris\"\n"
                "code-page = 1251\n"
                "grace = 99999\n");  // out of range, but the command line's value wins
  Child serve({"serve", "--config", dir / "vigilon.conf", "--grace", "0"}, {});
  std::string log;
  const std::string port = serve.WaitForHttpPort(&log);
  ASSERT_FALSE(port.empty()) << log;
  const std::string url = "http://127.0.0.1:" + port;
  const std::string tokenFile = dir / "state/api-token";

  // The first start wrote the token, for its owner only, and logged where, never what.
  struct stat info {};
  ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream tokenIn(tokenFile);
  std::string token;
  tokenIn >> token;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(log.find(tokenFile), std::string::npos) << log;

  ProgramRun sent = RunProgram({"send", "--server", url, "--token-file", tokenFile, "--to",
                                "machine:PC-*", "--subject", "Essai", "--body", "Corps"});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  EXPECT_TRUE(std::regex_match(sent.out, std::regex("[0-9]+\n"))) << sent.out;
  const std::string id = sent.out.substr(0, sent.out.size() - 1);

  ProgramRun status =
      RunProgram({"status", id, "--json", "--server", url}, {"VIGILON_TOKEN=" + token});
  ASSERT_EQ(status.exit, 0) << status.err;
  json alert = json::parse(status.out);
  EXPECT_EQ(alert["subject"], "Essai");
  EXPECT_EQ(alert["to"], json::parse(R"(["machine:PC-*"])"));
  EXPECT_EQ(alert["state"], "open");
  ProgramRun list = RunProgram({"status", "--server", url, "--token-file", tokenFile});
  EXPECT_EQ(list.exit, 0) << list.err;
  EXPECT_NE(list.out.find("Essai"), std::string::npos);
  ProgramRun workstations =
      RunProgram({"workstations", "--json", "--server", url}, {"VIGILON_TOKEN=" + token});
  ASSERT_EQ(workstations.exit, 0) << workstations.err;
  EXPECT_TRUE(json::parse(workstations.out)["workstations"].is_array());
  ProgramRun refused = RunProgram({"status", "--server", url}, {"VIGILON_TOKEN=not-it"});
  EXPECT_EQ(refused.exit, 1);

  // The workstations' code page reaches the log, the console and the warnings of a send.
  EXPECT_NE(log.find("workstations' code page 1251"), std::string::npos) << log;
  std::string error;
  const std::optional<ApiAnswer> session =
      ApiClient(*ParseServerUrl(url, &error), token)
          .Call(boost::beast::http::verb::get, "/api/v1/session", "", &error);
  ASSERT_TRUE(session) << error;
  const json codePage = json::parse(session->body)["code_page"];
  EXPECT_EQ(codePage["number"], 1251);
  EXPECT_NE(codePage["characters"].get<std::string>().find("П"), std::string::npos);
  ProgramRun lossy = RunProgram({"send", "--server", url, "--token-file", tokenFile, "--to",
                                 "machine:PC-*", "--subject", "Caf\xC3\xA9", "--body", "Corps"});
  EXPECT_EQ(lossy.exit, 0) << lossy.err;
  EXPECT_NE(lossy.err.find("(code page 1251)"), std::string::npos) << lossy.err;

  serve.Signal(SIGTERM);
  ProgramRun end = serve.Finish("");
  EXPECT_EQ(end.exit, 0) << end.err;
  log += end.err;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the log";
}

// The first administrator comes from the command line and takes over the token file, which the
// server then serves as that account's token.
TEST(RealServe, FirstAdministratorFromUserAddTakesOverTheTokenFile) {
  TempDir dir;
  const std::string db = dir / "vigilon.db", tokenFile = dir / "api-token";
  const std::vector<std::string> add = {"user", "add", "ada", "--role", "administrator", "--db",
                                        db, "--token-file", tokenFile, "--password-stdin"};
  ProgramRun tooShort = RunProgram(add, {}, "short\n");
  EXPECT_EQ(tooShort.exit, 1);
  EXPECT_NE(tooShort.err.find("at least 12"), std::string::npos) << tooShort.err;
  std::vector<std::string> noTerminal(add.begin(), add.end() - 1);
  ProgramRun asked = RunProgram(noTerminal, {}, "a long password\n");
  EXPECT_EQ(asked.exit, 1);
  EXPECT_NE(asked.err.find("--password-stdin"), std::string::npos) << asked.err;

  ProgramRun made = RunProgram(add, {}, "a long password\n");
  ASSERT_EQ(made.exit, 0) << made.err;
  EXPECT_NE(made.out.find("account ada (administrator) created"), std::string::npos);
  EXPECT_NE(made.out.find("is now ada's API token"), std::string::npos) << made.out;
  struct stat info {};
  ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(RunProgram(add, {}, "a long password\n").exit, 1);  // the name is taken
  EXPECT_EQ(RunProgram({"user", "add", "bob", "--role", "king", "--db", db}).exit, 2);

  Child serve({"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db", db,
               "--token-file", tokenFile},
              {});
  std::string log;
  const std::string port = serve.WaitForHttpPort(&log);
  ASSERT_FALSE(port.empty()) << log;
  EXPECT_NE(log.find("is ada's API token"), std::string::npos) << log;
  const std::string url = "http://127.0.0.1:" + port;
  ProgramRun sent = RunProgram({"send", "--server", url, "--token-file", tokenFile, "--to", "*",
                                "--subject", "Essai", "--body", "Corps"});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  ProgramRun status = RunProgram({"status", "--json", "--server", url, "--token-file", tokenFile});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["alerts"][0]["created_by"], "ada");
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

TEST(RealServe, FirstStartMakesTheStateFolder) {
  TempDir dir;
  Child serve({"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
               dir / "state/vigilon.db", "--token-file", dir / "state/api-token"},
              {});
  std::smatch match;
  std::string log;
  ASSERT_TRUE(serve.WaitForStderr(std::regex("http: listening on "), &match, &log)) << log;
  EXPECT_TRUE(std::filesystem::exists(dir / "state/vigilon.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state/api-token"));
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

// The bound per address on connections without hello, from the configuration file, is the one
// the workstation port applies: a second mute connection from the same address is turned away.
// What a balancer's check is told: the node serves until its database has been away for
// longer than the grace.
TEST(Health, ServesUntilTheDatabaseHasBeenAwayLongerThanTheGrace) {
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  struct Case {
    std::optional<seconds> downFor;
    bool serving;
    std::string why;
  } cases[] = {
      {std::nullopt, true, ""},
      {seconds(0), true, ""},
      {seconds(10), true, ""},
      {seconds(11), false, "the database has been unreachable for 11 s"},
  };
  for (const Case& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> since;
    if (c.downFor) since = now - *c.downFor;
    const Health health = DecideHealth(since, now, std::chrono::seconds(10));
    EXPECT_EQ(health.serving, c.serving) << (c.downFor ? c.downFor->count() : -1);
    EXPECT_EQ(health.why, c.why);
  }
}

// GET on the health port, as a balancer's check does it: the status and the body.
std::pair<unsigned, std::string> HealthCheck(uint16_t port, const std::string& target,
                                             boost::beast::http::verb verb) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "node");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(socket, buffer, answer);
  return {answer.result_int(), answer.body()};
}

// The settings for a node behind a balancer, from the config file: the bound per address, the
// balancer's address and the health port.
TEST(RealServe, BoundsBalancerAndHealthPortFromTheConfigFile) {
  TempDir dir;
  WriteFile(dir / "vigilon.conf",
            "max-without-hello-per-address = 1\n"
            "balancer = [\"127.0.0.2\", \"127.0.0.3\"]\n"
            "health-listen = \"127.0.0.1:0\"\n");
  Child serve({"serve", "--config", dir / "vigilon.conf", "--listen", "127.0.0.1:0", "--http",
               "127.0.0.1:0", "--db", dir / "vigilon.db", "--token-file", dir / "api-token"},
              {});
  std::smatch match;
  std::string log;
  ASSERT_TRUE(serve.WaitForStderr(
      std::regex(R"(listening for workstations on 127\.0\.0\.1:([0-9]+))"), &match, &log))
      << log;
  const auto port = static_cast<uint16_t>(std::stoi(match[1].str()));
  ASSERT_TRUE(serve.WaitForStderr(
      std::regex(R"(health: GET /health answered on 127\.0\.0\.1:([0-9]+))"), &match, &log))
      << log;
  const auto healthPort = static_cast<uint16_t>(std::stoi(match[1].str()));
  testing::ScriptedWorkstation first, second;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(second.Connect(port));
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(serve.WaitForStderr(
      std::regex(R"(refused: too many connections without hello from 127\.0\.0\.1)"), &match,
      &log))
      << log;
  // The second balancer of the list is one: what it sends first must be a PROXY header.
  testing::ScriptedWorkstation fromBalancer;
  ASSERT_TRUE(fromBalancer.Connect(port, 0, "127.0.0.3"));
  ASSERT_TRUE(fromBalancer.Hello("PC-1", "jean"));
  EXPECT_TRUE(fromBalancer.WaitClosed());
  EXPECT_TRUE(serve.WaitForStderr(std::regex(R"(no PROXY protocol version 2 header)"), &match,
                                  &log))
      << log;

  namespace http = boost::beast::http;
  EXPECT_EQ(HealthCheck(healthPort, "/health", http::verb::get),
            (std::pair<unsigned, std::string>{200, "serving\n"}));
  EXPECT_EQ(HealthCheck(healthPort, "/api/v1/alerts", http::verb::get).first, 404u);
  EXPECT_EQ(HealthCheck(healthPort, "/health", http::verb::post).first, 405u);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

// A plan made a few seconds ahead, the server stopped and started again before its time: the
// alert reaches a workstation after, once, in the name of the account that planned it.
TEST(RealServe, APlannedSendGoesOutAfterARestart) {
  TempDir dir;
  const std::string tokenFile = dir / "api-token";
  const std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--http",
                                         "127.0.0.1:0", "--db", dir / "vigilon.db",
                                         "--token-file", tokenFile, "--reshow", "0"};
  const std::regex ports(
      R"(listening for workstations on 127\.0\.0\.1:([0-9]+)[\s\S]*http: listening on 127\.0\.0\.1:([0-9]+))");
  std::smatch match;
  std::string log;
  Child first(args, {});
  ASSERT_TRUE(first.WaitForStderr(ports, &match, &log)) << log;
  const std::string firstUrl = "http://127.0.0.1:" + match[2].str();
  const TimeMs now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ProgramRun planned =
      RunProgram({"send", "--server", firstUrl, "--token-file", tokenFile, "--to", "*",
                  "--subject", "Planned drill", "--body", "B", "--at", FormatIsoTime(now + 3000)});
  ASSERT_EQ(planned.exit, 0) << planned.err;
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Finish("").exit, 0);

  log.clear();
  Child second(args, {});
  ASSERT_TRUE(second.WaitForStderr(ports, &match, &log)) << log;
  const std::string url = "http://127.0.0.1:" + match[2].str();
  testing::ScriptedWorkstation station;
  ASSERT_TRUE(station.Connect(static_cast<uint16_t>(std::stoi(match[1].str()))));
  ASSERT_TRUE(station.Hello("PC-PLAN", "jdupont"));
  testing::ReceivedFrame frame;
  ASSERT_EQ(station.ReadAnswering(frame, std::chrono::seconds(60)),
            testing::ScriptedWorkstation::Read::Frame);
  EXPECT_EQ(frame.code, MsgAlert);
  EXPECT_NE(frame.block1.find("Planned drill"), std::string::npos);
  ASSERT_TRUE(station.Send(MsgAlertSeen));

  ProgramRun status = RunProgram({"status", "--json", "--server", url, "--token-file", tokenFile});
  ASSERT_EQ(status.exit, 0) << status.err;
  const json alerts = json::parse(status.out)["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["subject"], "Planned drill");
  std::string error;
  const std::optional<ApiAnswer> plans =
      ApiClient(*ParseServerUrl(url, &error), [&tokenFile] {
        std::ifstream in(tokenFile);
        std::string token;
        in >> token;
        return token;
      }())
          .Call(boost::beast::http::verb::get, "/api/v1/plans", "", &error);
  ASSERT_TRUE(plans) << error;
  EXPECT_EQ(json::parse(plans->body)["plans"], json::array());
  second.Signal(SIGTERM);
  log += second.Finish("").err;
  EXPECT_NE(log.find("schedule: plan 1 of "), std::string::npos) << log;
}

TEST(RealServe, PlainHttpStaysOnLoopback) {
  TempDir dir;
  const std::vector<std::string> state = {"--listen", "127.0.0.1:0", "--db", dir / "vigilon.db",
                                          "--token-file", dir / "api-token"};
  std::vector<std::string> open = {"serve", "--http", "0.0.0.0:0"};
  open.insert(open.end(), state.begin(), state.end());
  ProgramRun refused = RunProgram(open);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("--tls-cert"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--http-allow-insecure"), std::string::npos) << refused.err;
  std::vector<std::string> halfTls = {"serve", "--http", "127.0.0.1:0", "--tls-cert", dir / "c.pem"};
  halfTls.insert(halfTls.end(), state.begin(), state.end());
  EXPECT_EQ(RunProgram(halfTls).exit, 1);
}

// Sixty guesses for one name at once, the right password sent while they are being checked:
// the throttle lets its allowance of five be checked and refuses the rest, the right one too.
TEST(RealServe, ParallelGuessesMeetTheLoginThrottle) {
  TempDir dir;
  const std::string db = dir / "vigilon.db", tokenFile = dir / "api-token";
  const std::string right = "the right password";
  ASSERT_EQ(RunProgram({"user", "add", "ada", "--role", "administrator", "--db", db,
                        "--token-file", tokenFile, "--password-stdin"},
                       {}, right + "\n")
                .exit,
            0);
  Child serve({"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db", db,
               "--token-file", tokenFile},
              {});
  std::string log;
  const std::string port = serve.WaitForHttpPort(&log);
  ASSERT_FALSE(port.empty()) << log;
  std::string error;
  const ServerUrl url = *ParseServerUrl("http://127.0.0.1:" + port, &error);
  std::ifstream tokenIn(tokenFile);
  std::string token;
  tokenIn >> token;
  auto login = [&url](const std::string& password) {
    std::string error;
    const std::optional<ApiAnswer> answer =
        ApiClient(url, "", std::chrono::minutes(5))
            .Call(boost::beast::http::verb::post, "/api/v1/session",
                  json{{"name", "ada"}, {"password", password}}.dump(), &error);
    return answer ? answer->status : 0;
  };
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 59; ++i) {
    guesses.push_back(std::async(std::launch::async, login, "wrong guess " + std::to_string(i)));
  }
  // The server's count of requests read, less the ones asking it, tells when it has taken in
  // every guess.
  int asked = 0;
  for (int64_t taken = 0; taken < 59;) {
    ASSERT_LT(asked, 10'000) << "the server never took the guesses in";
    const std::optional<ApiAnswer> metrics =
        ApiClient(url, token).Call(boost::beast::http::verb::get, "/metrics", "", &error);
    ASSERT_TRUE(metrics) << error;
    ++asked;
    const std::string name = "\nvigilon_http_requests_total ";
    const size_t at = metrics->body.find(name);
    ASSERT_NE(at, std::string::npos) << metrics->body;
    taken = std::atoll(metrics->body.c_str() + at + name.size()) - asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(login(right), 429);
  std::map<int, int> statuses;
  for (auto& guess : guesses) ++statuses[guess.get()];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {429, 54}}));
  EXPECT_EQ(login(right), 429);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

// A browser's session outlives a restart of the server, a logout stays one, and the database
// holds the cookie's hash, never the cookie.
TEST(RealServe, ConsoleSessionsSurviveARestart) {
  namespace http = boost::beast::http;
  TempDir dir;
  const std::string db = dir / "vigilon.db", tokenFile = dir / "api-token";
  const std::string password = "the right password";
  ASSERT_EQ(RunProgram({"user", "add", "ada", "--role", "administrator", "--db", db,
                        "--token-file", tokenFile, "--password-stdin"},
                       {}, password + "\n")
                .exit,
            0);
  struct Session {
    std::string cookie, csrf;
  };
  struct Answer {
    int status = 0;
    json body;
    std::string setCookie;
  };
  // As the console's page asks: the cookie, and for a change the CSRF token and its origin.
  auto request = [](const std::string& port, http::verb verb, const std::string& target,
                    const Session& session, const std::string& body = "") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                    static_cast<uint16_t>(std::stoi(port))});
    http::request<http::string_body> message{verb, target, 11};
    const std::string host = "127.0.0.1:" + port;
    message.set(http::field::host, host);
    message.set(http::field::origin, "http://" + host);
    if (!session.cookie.empty()) {
      message.set(http::field::cookie, std::string(kSessionCookie) + "=" + session.cookie);
      message.set(kCsrfHeader, session.csrf);
    }
    if (!body.empty()) message.set(http::field::content_type, "application/json");
    message.body() = body;
    message.prepare_payload();
    http::write(socket, message);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return Answer{static_cast<int>(response.result_int()),
                  json::parse(response.body(), nullptr, false),
                  std::string(response[http::field::set_cookie])};
  };
  auto logIn = [&](const std::string& port) {
    const Answer answer = request(port, http::verb::post, "/api/v1/session", {},
                                  json{{"name", "ada"}, {"password", password}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::smatch match;
    const std::regex pattern(std::string(kSessionCookie) + "=([0-9a-f]{64});");
    EXPECT_TRUE(std::regex_search(answer.setCookie, match, pattern)) << answer.setCookie;
    return Session{match[1], answer.body.value("csrf", "")};
  };
  const std::vector<std::string> serveArgs = {"serve",   "--listen", "127.0.0.1:0", "--http",
                                              "127.0.0.1:0", "--db", db,        "--token-file",
                                              tokenFile};

  Session kept, ended;
  {
    Child serve(serveArgs, {});
    std::string log;
    const std::string port = serve.WaitForHttpPort(&log);
    ASSERT_FALSE(port.empty()) << log;
    kept = logIn(port);
    ended = logIn(port);
    EXPECT_EQ(request(port, http::verb::delete_, "/api/v1/session", ended).status, 200);
    EXPECT_EQ(request(port, http::verb::get, "/api/v1/session", ended).status, 401);
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Finish("").exit, 0);
  }
  {
    Child serve(serveArgs, {});
    std::string log;
    const std::string port = serve.WaitForHttpPort(&log);
    ASSERT_FALSE(port.empty()) << log;
    const Answer again = request(port, http::verb::get, "/api/v1/session", kept);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body["name"], "ada");
    EXPECT_EQ(again.body["csrf"], kept.csrf);
    EXPECT_EQ(request(port, http::verb::get, "/api/v1/session", ended).status, 401);
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Finish("").exit, 0);
  }
  {
    // Between two runs the database holds the cookie's hash and the account, not the cookie.
    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(db, &error);
    ASSERT_NE(store, nullptr) << error;
    const TimeMs forever = std::numeric_limits<TimeMs>::max() / 2;
    const std::vector<ConsoleSessionRecord> rows = store->LoadConsoleSessions(0, forever, forever);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, TokenHashHex(HashToken(kept.cookie)));
    EXPECT_EQ(rows[0].account, "ada");
  }
  {
    Child serve(serveArgs, {});
    std::string log;
    const std::string port = serve.WaitForHttpPort(&log);
    ASSERT_FALSE(port.empty()) << log;
    // Its CSRF token still guards a change: without it the logout is refused, with it done.
    EXPECT_EQ(
        request(port, http::verb::delete_, "/api/v1/session", Session{kept.cookie, "wrong"}).status,
        403);
    EXPECT_EQ(request(port, http::verb::delete_, "/api/v1/session", kept).status, 200);
    EXPECT_EQ(request(port, http::verb::get, "/api/v1/session", kept).status, 401);
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Finish("").exit, 0);
  }
}

// The console's public URLs are the only names it answers to, beside IP literals and localhost,
// which the command line uses; a URL that names no host stops the start.
TEST(RealServe, PublicUrlsAreTheConsolesHostNames) {
  TempDir dir;
  WriteFile(dir / "vigilon.conf",
            "public-url = [\"https://alerts.example.com\", \"https://Alerts:8443/\"]\n");
  const std::vector<std::string> state = {"--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                          "--db", dir / "vigilon.db", "--token-file",
                                          dir / "api-token"};
  std::vector<std::string> broken = {"serve", "--public-url", "alerts.example.com"};
  broken.insert(broken.end(), state.begin(), state.end());
  ProgramRun refused = RunProgram(broken);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("--public-url"), std::string::npos) << refused.err;
  std::vector<std::string> badProxy = {"serve", "--trusted-proxy", "proxy.example"};
  badProxy.insert(badProxy.end(), state.begin(), state.end());
  EXPECT_EQ(RunProgram(badProxy).exit, 1);

  std::vector<std::string> args = {"serve", "--config", dir / "vigilon.conf"};
  args.insert(args.end(), state.begin(), state.end());
  Child serve(args, {});
  std::string log;
  const std::string port = serve.WaitForHttpPort(&log);
  ASSERT_FALSE(port.empty()) << log;
  EXPECT_NE(log.find("the console answers to IP addresses, localhost, alerts.example.com, alerts"),
            std::string::npos)
      << log;
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"alerts.example.com", 200}, {"alerts", 200}, {"localhost", 200},
           {"other.example.com", 421}}) {
    SCOPED_TRACE(host);
    // The name a browser would send, on a connection to loopback.
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"),
                    static_cast<uint16_t>(std::stoi(port))});
    http::request<http::string_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, host + ":" + port);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> page;
    http::read(socket, buffer, page);
    EXPECT_EQ(page.result_int(), static_cast<unsigned>(status));
  }
  ProgramRun status = RunProgram({"status", "--server", "http://127.0.0.1:" + port,
                                  "--token-file", dir / "api-token"});
  EXPECT_EQ(status.exit, 0) << status.err;
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

// A database that cannot be used stops the start, with the file and the reason on one line,
// and the file is left as it was.
TEST(RealServe, RefusesADatabaseItCannotUse) {
  TempDir dir;
  WriteFile(dir / "garbage.db", std::string(8192, 'x'));
  std::filesystem::create_directory(dir / "folder.db");
  {
    std::vector<std::string_view> future = SqliteStore::Migrations();
    future.push_back("CREATE TABLE later_feature (id INTEGER PRIMARY KEY)");
    std::string error;
    ASSERT_TRUE(SqliteStore::Open(dir / "newer.db", future, &error)) << error;
  }
  const auto newerBytes = std::filesystem::file_size(dir / "newer.db");
  struct Case {
    const char* name;
    std::string db;
    const char* reason;
  };
  const Case cases[] = {
      {"not a database", dir / "garbage.db", "not a database"},
      {"written by a newer program", dir / "newer.db", "newer vigilon-server"},
      {"a folder in its place", dir / "folder.db", "cannot open the database"},
      {"in a folder that is a file", dir / "garbage.db/vigilon.db", "cannot open the database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunProgram({"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                 "--db", c.db, "--token-file", dir / "api-token"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(c.db), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
  std::ifstream garbage(dir / "garbage.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(garbage), {}), std::string(8192, 'x'));
  EXPECT_EQ(std::filesystem::file_size(dir / "newer.db"), newerBytes);
}

TEST(RealServe, RefusesAZoneOutsideTheDatabase) {
  TempDir dir;
  ProgramRun run = RunProgram({"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db",
                               dir / "vigilon.db", "--token-file", dir / "api-token", "--time-zone",
                               "../../../etc/passwd"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("unknown time zone"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "api-token"));
}

// --- The HTTP port under attack ---------------------------------------------------------------

// Puts this process (and the programs it starts from now on) in a network of its own, whose
// loopback interface also holds 192.0.2.1 to 192.0.2.3: peers that are not this machine's
// loopback, without touching the machine's network. False where that is not allowed.
bool InOwnNetworkWithOtherAddresses(std::string* why) {
  static int done = -1;
  if (done >= 0) return done == 1;
  done = 0;
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  for (int i = 1; ok && i <= 3; ++i) {
    ifreq alias{};
    std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:%d", i);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, ("192.0.2." + std::to_string(i)).c_str(), &address->sin_addr);
    ok = ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
  }
  ::close(fd);
  if (!ok) *why = std::string("cannot set up the loopback interface: ") + std::strerror(errno);
  done = ok ? 1 : 0;
  return ok;
}

// A connection from `from` to the server at 192.0.2.1:port, which then sends `text`.
int ConnectFrom(const std::string& from, uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, server{};
  local.sin_family = server.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, "192.0.2.1", &server.sin_addr);
  server.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  if (!text.empty() && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has come on `fd` within `ms`, or until `until` has come; *closed when the server closed it.
std::string ReadFor(int fd, int ms, bool* closed, const std::string& until = "") {
  std::string seen;
  *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) <= 0) return seen;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      *closed = true;
      return seen;
    }
    seen.append(buffer, n);
    if (!until.empty() && seen.find(until) != std::string::npos) return seen;
  }
}

// A reader holding event streams, and other machines holding half-sent requests, take neither
// the command line's way in nor each other's: the server's header time is ten minutes here, so
// that only the bounds can explain what is answered while the attackers hold on.
TEST(RealServe, HttpSlotsHoldAgainstAReaderAndHalfSentRequests) {
  std::string why;
  if (!InOwnNetworkWithOtherAddresses(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string db = dir / "vigilon.db", tokenFile = dir / "api-token";
  for (const char* account : {"ada:administrator", "rita:reader"}) {
    const std::string text(account);
    const size_t colon = text.find(':');
    ProgramRun made = RunProgram({"user", "add", text.substr(0, colon), "--role",
                                  text.substr(colon + 1), "--db", db, "--token-file", tokenFile,
                                  "--password-stdin"},
                                 {}, "a long password\n");
    ASSERT_EQ(made.exit, 0) << made.err;
  }
  Child serve({"serve", "--listen", "127.0.0.1:0", "--http", "0.0.0.0:0", "--http-allow-insecure",
               "--db", db, "--token-file", tokenFile, "--http-max-connections", "64",
               "--http-header-timeout", "10m"},
              {});
  std::smatch match;
  std::string log;
  ASSERT_TRUE(serve.WaitForStderr(std::regex(R"(http: listening on 0\.0\.0\.0:([0-9]+))"), &match,
                                  &log))
      << log;
  const auto port = static_cast<uint16_t>(std::stoi(match[1].str()));
  std::vector<int> open;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{open};
  auto hold = [&](int fd) {
    if (fd >= 0) open.push_back(fd);
    return fd;
  };

  // The reader, from another machine: a handful of streams, then 429.
  const std::string credentials = R"({"name":"rita","password":"a long password"})";
  const int login = hold(ConnectFrom(
      "192.0.2.3", port,
      "POST /api/v1/session HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " + std::to_string(credentials.size()) + "\r\n\r\n" + credentials));
  ASSERT_GE(login, 0);
  bool closed = false;
  std::string answer = ReadFor(login, 30'000, &closed, "}");
  ASSERT_TRUE(std::regex_search(answer, match, std::regex("vigilon_session=([0-9a-f]+);")))
      << answer;
  const std::string streamRequest = "GET /api/v1/events HTTP/1.1\r\nHost: 192.0.2.1\r\nCookie: "
                                    "vigilon_session=" + match[1].str() + "\r\n\r\n";
  std::vector<int> streams;
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectFrom("192.0.2.3", port, streamRequest);
    ASSERT_GE(fd, 0);
    // Refused with a 429, or closed at once once the address holds its share.
    const std::string head = ReadFor(fd, 30'000, &closed, "\r\n\r\n");
    if (i < 8) {
      EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << i << head;
      streams.push_back(hold(fd));
    } else {
      EXPECT_TRUE(head.rfind("HTTP/1.1 429", 0) == 0 || (closed && head.empty())) << i << head;
      ::close(fd);
    }
  }

  // Half-sent requests: up to the bound per address from one, then from another until every
  // slot but the loopback's is taken.
  const std::string half = "GET /healthz HTTP/1.1\r\nHost: 192.0.2.1\r\n";
  std::map<std::string, std::vector<int>> halves;
  for (const char* from : {"192.0.2.1", "192.0.2.2"}) {
    for (int i = 0; i < 64; ++i) halves[from].push_back(hold(ConnectFrom(from, port, half)));
  }

  // The command line on the server's machine is answered all the same.
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ProgramRun sent = RunProgram({"send", "--server", url, "--token-file", tokenFile, "--to", "*",
                                "--subject", "Essai", "--body", "Corps"});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  ProgramRun status = RunProgram({"status", "--server", url, "--token-file", tokenFile});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_NE(status.out.find("Essai"), std::string::npos);

  // Meanwhile the reader kept her streams, the first address held its share and no more, and
  // the other one found the rest taken.
  for (int fd : streams) {
    ReadFor(fd, 0, &closed);
    EXPECT_FALSE(closed);
  }
  for (int i = 0; i < 64; ++i) {
    ReadFor(halves["192.0.2.1"][i], 0, &closed);
    EXPECT_EQ(closed, i >= 32) << "192.0.2.1, connection " << i;
  }
  ReadFor(halves["192.0.2.2"].front(), 0, &closed);
  EXPECT_FALSE(closed);
  ReadFor(halves["192.0.2.2"].back(), 0, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(serve.WaitForStderr(std::regex("refused: too many connections from 192\\.0\\.2\\.1"),
                                  &match, &log));
  EXPECT_TRUE(serve.WaitForStderr(
      std::regex("refused: every connection other machines may use is taken"), &match, &log));
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Finish("").exit, 0);
}

// Under TLS the command line on the server's machine needs neither --server nor a certificate:
// its default URL finds the plain port the server keeps on 127.0.0.1.
TEST(RealServe, CommandLineFindsTheLocalPortOfATlsServer) {
  std::string why;
  // In a network of its own the default port is surely free; on the machine's it may not be.
  if (!InOwnNetworkWithOtherAddresses(&why)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8088);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    if (taken) GTEST_SKIP() << why << "; and 127.0.0.1:8088 is taken on this machine";
  }
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=alerts "
                         "-keyout " + key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  const std::vector<std::string> state = {"--listen", "127.0.0.1:0", "--db", dir / "vigilon.db",
                                          "--token-file", dir / "api-token", "--tls-cert", cert,
                                          "--tls-key", key};
  std::vector<std::string> args = {"serve", "--http", "127.0.0.1:0"};
  args.insert(args.end(), state.begin(), state.end());
  {
    Child serve(args, {});
    std::smatch match;
    std::string log;
    ASSERT_TRUE(serve.WaitForStderr(std::regex(R"(http: listening on 127\.0\.0\.1:8088\n)"),
                                    &match, &log))
        << log;
    ASSERT_TRUE(std::regex_search(
        log, match, std::regex(R"(http: listening on 127\.0\.0\.1:([0-9]+) \(HTTPS\))")))
        << log;
    const std::string tlsPort = match[1].str();
    const std::string tokenFile = dir / "api-token";
    ProgramRun sent = RunProgram(
        {"send", "--token-file", tokenFile, "--to", "*", "--subject", "Essai", "--body", "Corps"});
    ASSERT_EQ(sent.exit, 0) << sent.err;
    ProgramRun status = RunProgram({"status", "--token-file", tokenFile});
    EXPECT_EQ(status.exit, 0) << status.err;
    EXPECT_NE(status.out.find("Essai"), std::string::npos) << status.out;
    // The TLS port itself still speaks nothing but TLS.
    ProgramRun plain =
        RunProgram({"status", "--server", "http://127.0.0.1:" + tlsPort, "--token-file", tokenFile});
    EXPECT_EQ(plain.exit, 1);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Finish("").exit, 0);
  }

  // TLS on the local port's own number: the server starts all the same and says what the
  // command line needs; asked for that port, it cannot start.
  args = {"serve", "--http", "127.0.0.1:8088"};
  args.insert(args.end(), state.begin(), state.end());
  {
    Child serve(args, {});
    std::smatch match;
    std::string log;
    ASSERT_TRUE(serve.WaitForStderr(
        std::regex(R"(http: listening on 127\.0\.0\.1:8088 \(HTTPS\)[\s\S]*the command line on this machine needs --server)"),
        &match, &log))
        << log;
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Finish("").exit, 0);
  }
  args.insert(args.end(), {"--http-local-port", "8088"});
  ProgramRun refused = RunProgram(args);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("127.0.0.1:8088"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace vigilon::server
