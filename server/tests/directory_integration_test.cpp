// The real vigilon-server with a directory: `serve` pointed at a real slapd (TestSlapd.h),
// scripted workstations on loopback, alerts sent through the API and the `send` command. Every
// wait is for an event (a log line, a frame, a state), bounded so that a fault fails instead of
// hanging; nothing is asserted about how long anything takes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedWorkstation.h"
#include "TestSlapd.h"
#include "app/ApiClient.h"

namespace vigilon::server {
namespace {

using namespace vigilon::server::testing;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kServerBin = VIGILON_SERVER_BIN;
const std::string kLyon = "ou:OU=Lyon,DC=vigilon,DC=test";

// Polls until `done` holds or the bound passes; the bound only stops a broken server from
// hanging the run.
template <class Condition>
bool Eventually(Condition done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct ProgramRun {
  int exit = -1;
  std::string out, err;
};

// A client command of the real program, its two outputs kept apart.
ProgramRun RunCommand(const TempFolder& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kServerBin);
  const std::string out = dir.File("command.out"), err = dir.File("command.err");
  std::remove(out.c_str());
  std::remove(err.c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// The digits after `prefix` in `text` (a port, an id), or "".
std::string PortAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  size_t end = start;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(start, end - start);
}

// `vigilon-server serve` with its log in a file, on ports it picks itself.
class Serve {
 public:
  Serve(const TempFolder& dir, std::vector<std::string> options) : log_(dir.File("serve.log")) {
    std::vector<std::string> argv = {kServerBin,     "serve",
                                     "--listen",     "127.0.0.1:0",
                                     "--http",       "127.0.0.1:0",
                                     "--db",         dir.File("vigilon.db"),
                                     "--token-file", dir.File("api-token"),
                                     "--grace",      "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    // A restart appends to the same log: what the last start said comes after this point.
    logStart_ = ReadFile(log_).size();
    pid_ = Spawn(argv, log_);
  }
  ~Serve() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until it listens on both ports; false when it exited or never got there.
  bool Started() {
    std::string workstations, http;
    const bool listening = Eventually([&] {
      const std::string log = Log();
      workstations = PortAfter(log, "listening for workstations on 127.0.0.1:");
      http = PortAfter(log, "http: listening on 127.0.0.1:");
      return !workstations.empty() && !http.empty();
    });
    if (!listening) return false;
    workstationPort_ = static_cast<uint16_t>(std::stoi(workstations));
    ServerUrl url;
    url.host = "127.0.0.1";
    url.port = http;
    url_ = "http://127.0.0.1:" + url.port;
    std::string token;
    std::ifstream(TokenFile()) >> token;
    api_.emplace(url, token);
    return true;
  }

  // The exit code once it has ended on its own (it refused to start), or -1.
  int Exited() {
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // This start's log.
  std::string Log() const { return ReadFile(log_).substr(logStart_); }
  size_t CountInLog(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  bool WaitForLog(const std::string& text, size_t count = 1) const {
    return Eventually([&] { return CountInLog(text) >= count; });
  }

  uint16_t WorkstationPort() const { return workstationPort_; }
  std::string Url() const { return url_; }
  std::string TokenFile() const { return (fs::path(log_).parent_path() / "api-token").string(); }

  // POST /api/v1/alerts: the status and the JSON answer.
  std::pair<int, json> Send(const std::vector<std::string>& to, const std::string& subject = "s") {
    return Call(boost::beast::http::verb::post, "/api/v1/alerts",
                json{{"subject", subject}, {"body", "b"}, {"to", to}}.dump());
  }
  std::pair<int, json> Call(boost::beast::http::verb method, const std::string& path,
                            const std::string& body = "") {
    std::string error;
    const std::optional<ApiAnswer> answer = api_->Call(method, path, body, &error);
    if (!answer) {
      ADD_FAILURE() << error;
      return {0, json()};
    }
    return {answer->status, json::parse(answer->body, nullptr, false)};
  }

  // The server has taken the hellos of all these workstations.
  bool Online(size_t count) {
    return Eventually([&] {
      const json list = Call(boost::beast::http::verb::get, "/api/v1/workstations").second;
      size_t online = 0;
      for (const json& workstation : list["workstations"]) online += workstation["online"] == true;
      return online >= count;
    });
  }

 private:
  std::string log_;
  size_t logStart_ = 0;
  pid_t pid_ = -1;
  uint16_t workstationPort_ = 0;
  std::string url_;
  std::optional<ApiClient> api_;
};

// A workstation that has said hello (names in code page 1252, as the client sends them).
std::unique_ptr<ScriptedWorkstation> Connect(uint16_t port, const std::string& machine,
                                             const std::string& login) {
  auto station = std::make_unique<ScriptedWorkstation>();
  EXPECT_TRUE(station->Connect(port));
  EXPECT_TRUE(station->Hello(machine, login));
  return station;
}

// The id of the next alert written to the workstation, from its "I=" line; 0 for none.
int64_t NextAlert(ScriptedWorkstation& station) {
  ReceivedFrame frame;
  while (station.ReadAnswering(frame, 60s) == ScriptedWorkstation::Read::Frame) {
    if (frame.code != MsgAlert) continue;
    const std::string id = PortAfter(frame.block1, "\r\nI=");
    if (!id.empty()) return std::stoll(id);
    ADD_FAILURE() << "an alert without its id: " << frame.block1;
    return 0;
  }
  return 0;
}

// Reads the next alert and acknowledges it, as a user's click does.
int64_t ReadAndAcknowledge(ScriptedWorkstation& station) {
  const int64_t id = NextAlert(station);
  EXPECT_TRUE(station.Send(MsgAlertSeen));
  return id;
}

class DirectoryServe : public ::testing::Test {
 protected:
  std::vector<std::string> PlainLdap(const Slapd& slapd) {
    return {"--ldap-url",
            slapd.LdapUrl(),
            "--ldap-allow-plaintext",
            "--ldap-bind-dn",
            kBindDn,
            "--ldap-password-file",
            PasswordFile(),
            "--ldap-base-dn",
            kBase,
            "--ldap-refresh",
            "1s"};
  }
  std::string PasswordFile() const { return dir_.Write("password", kPassword + "\n"); }

  void ExpectNoPasswordLogged(const Serve& serve) {
    EXPECT_EQ(serve.Log().find(kPassword), std::string::npos) << "the password reached the log";
  }

  TempFolder dir_{"directory"};
};

TEST_F(DirectoryServe, GroupsAndOusReachTheirMembersAndOnlyThem) {
  Slapd slapd;
  slapd.Start();
  // Settings from a config file, over LDAPS with the test CA.
  const std::string config =
      dir_.Write("vigilon.conf", "ldap-url = \"" + slapd.LdapsUrl() + "\"\nldap-bind-dn = \"" +
                                     kBindDn + "\"\nldap-password-file = \"" + PasswordFile() +
                                     "\"\nldap-base-dn = \"" + kBase + "\"\nldap-ca-file = \"" +
                                     TestPki::Get().ca() + "\"\nldap-refresh = \"1s\"\n");
  Serve serve(dir_, {"--config", config});
  ASSERT_TRUE(serve.Started()) << serve.Log();

  // Known before the sends: a nested member of Comptabilité whose user is in OU Lyon, a computer
  // in OU Lyon used by someone the directory does not know, and somebody in neither.
  auto bruno = Connect(serve.WorkstationPort(), "PC-ACCUEIL", "bpetit");
  auto atelier = Connect(serve.WorkstationPort(), "PC-ATELIER-01", "stagiaire");
  auto denis = Connect(serve.WorkstationPort(), "PC-DIR-01", "dmoreau");
  ASSERT_TRUE(serve.Online(3));

  // The command line, with the group by its cn in another case.
  ProgramRun sent =
      RunCommand(dir_, {"send", "--server", serve.Url(), "--token-file", serve.TokenFile(), "--to",
                        "group:COMPTABILITÉ", "--subject", "Clôture", "--body", "Ce soir."});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  const int64_t compta = std::stoll(sent.out);
  EXPECT_NE(sent.err.find("group:COMPTABILITÉ: 2 login(s), 1 machine(s) in the directory"),
            std::string::npos)
      << sent.err;

  auto [status, answer] = serve.Send({kLyon});
  ASSERT_EQ(status, 201) << answer.dump();
  const int64_t lyon = answer["id"];
  EXPECT_EQ(answer["recipients"], 2) << "bpetit by his user, PC-ATELIER-01 by its computer";
  EXPECT_EQ(answer["directory"],
            json::parse(R"([{"target":")" + kLyon + R"(","logins":3,"machines":2}])"));
  EXPECT_FALSE(answer.contains("directory_cache_age_seconds"));
  const int64_t everyone = serve.Send({"*"}).second["id"];

  // Queues go in id order: a workstation that was not a recipient shows the later alert first.
  EXPECT_EQ(ReadAndAcknowledge(*bruno), compta);
  EXPECT_EQ(ReadAndAcknowledge(*bruno), lyon);
  EXPECT_EQ(ReadAndAcknowledge(*bruno), everyone);
  EXPECT_EQ(ReadAndAcknowledge(*atelier), lyon);
  EXPECT_EQ(ReadAndAcknowledge(*atelier), everyone);
  EXPECT_EQ(ReadAndAcknowledge(*denis), everyone);

  // Members who connect after the sends: a user of both, and a member computer with a login
  // the directory does not know.
  auto alice = Connect(serve.WorkstationPort(), "PC-NEUF", "AMartin");
  EXPECT_EQ(ReadAndAcknowledge(*alice), compta);
  EXPECT_EQ(ReadAndAcknowledge(*alice), lyon);
  EXPECT_EQ(ReadAndAcknowledge(*alice), everyone);
  auto computer = Connect(serve.WorkstationPort(), "pc-compta-01", "int\xE9rimaire");
  EXPECT_EQ(ReadAndAcknowledge(*computer), compta);

  // What the directory does not hold, or what no directory can look up, is refused by name.
  struct Refusal {
    std::string target;
    std::string error;
  };
  for (const Refusal& refusal : std::vector<Refusal>{
           {"group:Inconnu", "unknown group or OU: group:Inconnu (no group named \"Inconnu\")"},
           {"ou:OU=Marseille,DC=vigilon,DC=test", "ou:OU=Marseille,DC=vigilon,DC=test"},
           {"ou:Lyon", "not a group or OU the directory can look up: ou:Lyon"},
       }) {
    SCOPED_TRACE(refusal.target);
    auto [code, error] = serve.Send({"*", refusal.target});
    EXPECT_EQ(code, 400);
    EXPECT_NE(error["error"].get<std::string>().find(refusal.error), std::string::npos)
        << error.dump();
  }
  ProgramRun refused =
      RunCommand(dir_, {"send", "--server", serve.Url(), "--token-file", serve.TokenFile(), "--to",
                        "group:Inconnu", "--subject", "s", "--body", "b"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("the server answered 400: unknown group or OU: group:Inconnu"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(serve.Call(boost::beast::http::verb::get, "/api/v1/alerts").second["alerts"].size(), 3u)
      << "a refused send stores nothing";

  EXPECT_EQ(serve.Stop(), 0);
  ExpectNoPasswordLogged(serve);
}

TEST_F(DirectoryServe, WhoJoinsAGroupWhileItsAlertIsOpenGetsItAlsoAfterARestart) {
  Slapd slapd;
  slapd.Start();
  std::vector<std::string> options = PlainLdap(slapd);
  auto serve = std::make_unique<Serve>(dir_, options);
  ASSERT_TRUE(serve->Started()) << serve->Log();
  EXPECT_NE(serve->Log().find("--ldap-allow-plaintext: the bind password and every answer cross"),
            std::string::npos);

  auto denis = Connect(serve->WorkstationPort(), "PC-DIR-01", "dmoreau");
  ASSERT_TRUE(serve->Online(1));
  auto [status, answer] = serve->Send({"group:Support-Lyon"});
  ASSERT_EQ(status, 201) << answer.dump();
  const int64_t support = answer["id"];
  EXPECT_EQ(answer["recipients"], 0);

  // The directory's administrator adds him; the next refresh queues the alert for him.
  slapd.AddMember("cn=Support,ou=Lyon," + kBase, "cn=Denis Moreau,ou=Direction,ou=Paris," + kBase);
  EXPECT_EQ(ReadAndAcknowledge(*denis), support);

  // A restart: the open alert's group is resolved again, and reaches a member it never knew.
  EXPECT_EQ(serve->Stop(), 0);
  serve.reset();
  slapd.AddMember("cn=Support,ou=Lyon," + kBase, "cn=Emma Leroy,ou=Paris," + kBase);
  serve = std::make_unique<Serve>(dir_, options);
  ASSERT_TRUE(serve->Started()) << serve->Log();
  auto emma = Connect(serve->WorkstationPort(), "PC-PARIS-02", "eleroy");
  EXPECT_EQ(ReadAndAcknowledge(*emma), support);
  ExpectNoPasswordLogged(*serve);
}

TEST_F(DirectoryServe, WhileTheDirectoryIsDownNamesStillGoAndGroupsUseTheCache) {
  Slapd slapd;  // loaded, not running yet
  Serve serve(dir_, PlainLdap(slapd));
  ASSERT_TRUE(serve.Started()) << serve.Log();
  auto denis = Connect(serve.WorkstationPort(), "PC-DIR-01", "dmoreau");
  ASSERT_TRUE(serve.Online(1));

  // No cache yet: a clear 503; names still go.
  auto [status, answer] = serve.Send({"group:Comptabilite"});
  EXPECT_EQ(status, 503);
  EXPECT_NE(answer["error"].get<std::string>().find(
                "the directory holds no members of group:Comptabilite yet: cannot reach the "
                "directory"),
            std::string::npos)
      << answer.dump();
  const int64_t byName = serve.Send({"machine:PC-DIR-01"}).second["id"];
  EXPECT_EQ(ReadAndAcknowledge(*denis), byName);

  // It comes up: the group resolves, fresh.
  slapd.Start();
  ASSERT_TRUE(serve.WaitForLog("the directory answers again")) << serve.Log();
  std::tie(status, answer) = serve.Send({"group:Comptabilite"});
  ASSERT_EQ(status, 201) << answer.dump();
  const int64_t fresh = answer["id"];
  EXPECT_FALSE(answer.contains("directory_cache_age_seconds"));

  // It goes down again: the cached group still resolves, with the cache's age; a group it never
  // resolved cannot; names and everyone go.
  const size_t failures = serve.CountInLog("cannot reach the directory");
  slapd.Kill();
  ASSERT_TRUE(serve.WaitForLog("cannot reach the directory", failures + 1)) << serve.Log();
  std::tie(status, answer) = serve.Send({"group:Comptabilite"});
  ASSERT_EQ(status, 201) << answer.dump();
  const int64_t cached = answer["id"];
  EXPECT_TRUE(answer["directory_cache_age_seconds"].is_number_integer()) << answer.dump();
  EXPECT_GE(answer["directory_cache_age_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(answer["directory"][0]["logins"], 2);
  ASSERT_EQ(answer["warnings"].size(), 1u) << answer.dump();
  EXPECT_NE(answer["warnings"][0].get<std::string>().find("come from its cache"),
            std::string::npos);
  EXPECT_EQ(serve.Send({"group:Tous"}).first, 503);
  const int64_t everyone = serve.Send({"*"}).second["id"];
  EXPECT_EQ(ReadAndAcknowledge(*denis), everyone);

  // A member who connects now gets both group alerts, from the cache.
  auto bruno = Connect(serve.WorkstationPort(), "PC-ACCUEIL", "bpetit");
  EXPECT_EQ(ReadAndAcknowledge(*bruno), fresh);
  EXPECT_EQ(ReadAndAcknowledge(*bruno), cached);
  EXPECT_EQ(ReadAndAcknowledge(*bruno), everyone);
  ExpectNoPasswordLogged(serve);
}

// systemd's LoadCredential= puts the secrets in $CREDENTIALS_DIRECTORY: the TLS key and the
// directory's password come from there when no setting names a file, and a setting wins.
TEST_F(DirectoryServe, SecretsComeFromTheServiceCredentialsUnlessASettingNamesAFile) {
  Slapd slapd;
  slapd.Start();
  TempFolder credentials{"directory"};
  credentials.Write("ldap-password", kPassword + "\n");
  fs::copy_file(TestPki::Get().serverKey(), credentials.File("tls-key"));
  const std::string folder = fs::path(credentials.File("tls-key")).parent_path();
  // Read by serve when it starts: set only around the spawn.
  const auto spawn = [&](const std::vector<std::string>& options) {
    setenv("CREDENTIALS_DIRECTORY", folder.c_str(), 1);
    auto serve = std::make_unique<Serve>(dir_, options);
    unsetenv("CREDENTIALS_DIRECTORY");
    return serve;
  };
  std::vector<std::string> options = {"--ldap-url",     slapd.LdapUrl(), "--ldap-allow-plaintext",
                                      "--ldap-bind-dn", kBindDn,         "--ldap-base-dn",
                                      kBase,            "--tls-cert",    TestPki::Get().serverCert()};
  {
    auto serve = spawn(options);
    ASSERT_TRUE(serve->Started()) << serve->Log();
    EXPECT_NE(serve->Log().find("(HTTPS)"), std::string::npos) << serve->Log();
    EXPECT_NE(serve->Log().find("refreshed every"), std::string::npos) << serve->Log();
    EXPECT_EQ(serve->Log().find("not reachable yet"), std::string::npos) << serve->Log();
    ExpectNoPasswordLogged(*serve);
  }
  options.insert(options.end(), {"--ldap-password-file", dir_.Write("wrong", "not-it\n")});
  auto serve = spawn(options);
  EXPECT_EQ(serve->Exited(), 1);
  EXPECT_NE(serve->Log().find("Invalid credentials"), std::string::npos) << serve->Log();
}

// A directory that comes up after the start with a certificate the checks refuse: the 503 and
// the log name the certificate, not an outage.
TEST_F(DirectoryServe, ARefusedCertificateIsNoOutage) {
  Slapd slapd;  // not running yet
  Serve serve(dir_, {"--ldap-url", slapd.LdapsUrl("127.0.0.2"), "--ldap-ca-file",
                     TestPki::Get().ca(), "--ldap-bind-dn", kBindDn, "--ldap-password-file",
                     PasswordFile(), "--ldap-base-dn", kBase});
  ASSERT_TRUE(serve.Started()) << serve.Log();
  slapd.Start();
  auto [status, answer] = serve.Send({"group:Tous"});
  EXPECT_EQ(status, 503);
  const std::string refusal = "the directory at " + slapd.LdapsUrl("127.0.0.2") +
                              " shows a certificate that is refused: IP address mismatch";
  EXPECT_NE(answer["error"].get<std::string>().find(
                "the directory holds no members of group:Tous yet: " + refusal),
            std::string::npos)
      << answer.dump();
  EXPECT_TRUE(serve.WaitForLog("directory: " + refusal)) << serve.Log();
}

TEST_F(DirectoryServe, ServeRefusesDirectorySettingsThatCannotWork) {
  Slapd slapd;
  slapd.Start();
  const std::string wrong = "not-the-password";
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong bind password",
       {"--ldap-url", slapd.LdapUrl(), "--ldap-allow-plaintext", "--ldap-bind-dn", kBindDn,
        "--ldap-password-file", dir_.Write("wrong", wrong + "\n"), "--ldap-base-dn", kBase},
       "directory: the directory refused the bind as \"" + kBindDn + "\": Invalid credentials"},
      {"certificate for another host",
       {"--ldap-url", slapd.LdapsUrl("127.0.0.2"), "--ldap-ca-file", TestPki::Get().ca(),
        "--ldap-bind-dn", kBindDn, "--ldap-password-file", PasswordFile(), "--ldap-base-dn", kBase},
       "directory: the directory at " + slapd.LdapsUrl("127.0.0.2") +
           " shows a certificate that is refused: IP address mismatch"},
      {"settings without a URL",
       {"--ldap-base-dn", kBase},
       "the --ldap-* settings need --ldap-url"},
      {"refresh never",
       {"--ldap-url", slapd.LdapUrl(), "--ldap-refresh", "never"},
       "not an interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve serve(dir_, c.options);
    EXPECT_NE(serve.Exited(), 0);
    EXPECT_NE(serve.Log().find(c.error), std::string::npos) << serve.Log();
    EXPECT_EQ(serve.Log().find(wrong), std::string::npos) << "the password reached the log";
  }

  // No directory at all: group and OU targets are refused, saying why.
  Serve plain(dir_, {});
  ASSERT_TRUE(plain.Started()) << plain.Log();
  auto [status, answer] = plain.Send({"group:Tous"});
  EXPECT_EQ(status, 400);
  EXPECT_NE(answer["error"].get<std::string>().find("this server has none (serve --ldap-url)"),
            std::string::npos)
      << answer.dump();
}

}  // namespace
}  // namespace vigilon::server
