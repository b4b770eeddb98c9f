// A site's shape under load: a PostgreSQL primary and its synchronous standby, three real
// vigilon-server nodes, the shipped HAProxy configuration in front of them, and 3,000
// workstations of vigilon-loadgen reaching them through it from several addresses. Then the
// losses a site must survive: a node killed mid-broadcast, a node frozen past its balancer's
// checks, the primary killed and the standby promoted. Started once for every case (each case
// leaves every workstation linked for the next), since starting it is the costly part; the
// database failover comes last, as the site has no standby after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PgServer.h"
#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pgtest::PgServer;
using testing::HttpAnswer;
using testing::ScriptedWorkstation;
using testing::ServerProcess;
using testing::TempFolder;
using testenv::FreeLoopbackPort;
namespace http = boost::beast::http;

constexpr int kNodes = 3;
constexpr int kStations = 3000;
// The workstations leave from these addresses in turn, as a site's do from many hosts; loopback
// answers on all of 127.0.0.0/8.
constexpr const char* kSources = "127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5";
constexpr const char* kPassword = "load-secret";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A program run beside the test: stderr (and stdout, unless it is read) to a file of the test's
// folder, stdin open for commands when asked.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& logPath, bool piped) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (piped) {
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      ::close(in[0]);
      ::close(out[1]);
      commands_ = ::fdopen(in[1], "w");
      answers_ = ::fdopen(out[0], "r");
    }
  }
  ~Child() {
    Kill();
    if (commands_) ::fclose(commands_);
    if (answers_) ::fclose(answers_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  int ExitCode() const { return exitCode_; }

  // One command, one JSON line back; an empty object when the program is gone.
  json Ask(const std::string& command) {
    if (!commands_ || !answers_) return json::object();
    std::fprintf(commands_, "%s\n", command.c_str());
    std::fflush(commands_);
    char* line = nullptr;
    size_t size = 0;
    const ssize_t n = ::getline(&line, &size, answers_);
    json answer = n > 0 ? json::parse(std::string(line, static_cast<size_t>(n)), nullptr, false)
                        : json::object();
    ::free(line);
    return answer.is_object() ? answer : json::object();
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
};

int RunToEnd(const std::vector<std::string>& argv, const std::string& logPath) {
  Child child(argv, logPath, false);
  for (int i = 0; i < 600 && child.Running(); ++i) std::this_thread::sleep_for(100ms);
  return child.Running() ? -1 : child.ExitCode();
}

struct NodePorts {
  uint16_t workstations;
  uint16_t health;
};

// The shipped configuration with only what a test on one machine must change: the nodes'
// loopback ports and health ports on their server lines, the bind, the log sent to stderr (the
// test's file) rather than to a syslog this machine may not run, and the global maxconn cut to
// what the descriptor limit allows (HAProxy refuses to start when it cannot raise its limit to
// twice that, as in a container whose hard limit even root cannot pass). Empty if the file no
// longer has the lines this expects.
std::string TestHaproxyConfig(uint16_t bindPort, const std::vector<NodePorts>& nodes) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const long long fitting = files.rlim_max == RLIM_INFINITY
                                ? 1'000'000
                                : (static_cast<long long>(files.rlim_max) - 1000) / 2;
  std::ifstream in(VIGILON_HAPROXY_CFG);
  std::ostringstream out;
  std::string line;
  const std::regex server(R"(^(\s*server\s+node(\d+)\s+)\S+(.*)$)");
  int binds = 0, logs = 0;
  std::set<int> servers;
  std::string section;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) && line[0] != '#') {
      section = line.substr(0, line.find(' '));
    }
    if (section == "global" &&
        std::regex_match(line, match, std::regex(R"(^\s*maxconn\s+(\d+)\s*$)"))) {
      if (std::stoll(match[1]) > fitting) line = "    maxconn " + std::to_string(fitting);
    } else if (std::regex_match(line, match, server)) {
      const int n = std::stoi(match[2]);
      if (n < 1 || n > static_cast<int>(nodes.size())) return "";
      servers.insert(n);
      const NodePorts& ports = nodes[static_cast<size_t>(n - 1)];
      line = std::string(match[1]) + "127.0.0.1:" + std::to_string(ports.workstations) + " port " +
             std::to_string(ports.health) + std::string(match[3]);
    } else if (std::regex_match(line, std::regex(R"(^\s*bind\s+:5088\s*$)"))) {
      ++binds;
      line = "    bind 127.0.0.1:" + std::to_string(bindPort);
    } else if (std::regex_match(line, std::regex(R"(^\s*log\s+/dev/log\b.*$)"))) {
      ++logs;
      line = "    log stderr format raw local0";
    }
    out << line << "\n";
  }
  if (binds != 1 || logs != 1 || servers.size() != nodes.size()) return "";
  return out.str();
}

// One recipient of an alert as the API shows it.
struct Shown {
  std::string state;
  std::string acknowledgedAt;  // as the API wrote it; "null" while not acknowledged
};

class ClusterLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder("cluster-load");
    primary_ = new PgServer;
    primary_->CreateRoleAndDatabase("vigilon", kPassword);
    standby_ = new PgServer(*primary_, "standby");
    // Set on the primary only, after the base backup: the standby, once promoted, has no
    // standby of its own to wait for.
    primary_->Sql("ALTER SYSTEM SET synchronous_standby_names = 'standby'");
    primary_->Sql("SELECT pg_reload_conf()");
    database_ = primary_;

    const std::string passwordFile = dir_->Write("db-password", std::string(kPassword) + "\n");
    std::vector<NodePorts> ports;
    for (int i = 0; i < kNodes; ++i) {
      ports.push_back({FreeLoopbackPort(), FreeLoopbackPort()});
      nodeDirs_[i] = new TempFolder("cluster-load-n" + std::to_string(i + 1));
      nodes_[i] = new ServerProcess(
          nodeDirs_[i]->Path(), 1,
          {"--node", NodeName(i + 1), "--balancer", "127.0.0.1", "--health-listen",
           "127.0.0.1:" + std::to_string(ports.back().health), "--db-password-file",
           passwordFile});
      nodes_[i]->listen = "127.0.0.1:" + std::to_string(ports.back().workstations);
      nodes_[i]->db = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(primary_->port()) + "," +
                      std::to_string(standby_->port()) +
                      " user=vigilon dbname=vigilon target_session_attrs=read-write "
                      "connect_timeout=5";
      ASSERT_TRUE(nodes_[i]->Start()) << nodes_[i]->Log();
    }

    balancerPort_ = FreeLoopbackPort();
    const std::string config = TestHaproxyConfig(balancerPort_, ports);
    ASSERT_FALSE(config.empty()) << "the shipped haproxy.cfg no longer has the lines to rewrite";
    const std::string configPath = dir_->Write("haproxy.cfg", config);
    ASSERT_EQ(RunToEnd({"haproxy", "-c", "-f", configPath}, dir_->File("haproxy-check.log")), 0);
    ASSERT_NE(pgtest::ReadText(dir_->File("haproxy-check.log")).find("Configuration file is valid"),
              std::string::npos)
        << pgtest::ReadText(dir_->File("haproxy-check.log"));
    haproxy_ = new Child({"haproxy", "-db", "-f", configPath}, dir_->File("haproxy.log"), false);
    // Listening before the workstations' first attempt, which would otherwise wait 10 s to try
    // again.
    ASSERT_TRUE(WaitFor(
        [] {
          ScriptedWorkstation link;
          return haproxy_->Running() && link.Connect(balancerPort_);
        },
        60s))
        << pgtest::ReadText(dir_->File("haproxy.log"));

    // Users read before they click: the acknowledgements spread over seconds, so that a loss
    // can come while about half are in. The workstations' own probes wait past the test's end:
    // one that crosses an alert on the wire costs its link by the client's rule, and the alert
    // is shown again, which would blur the re-deliveries that a node's loss causes (the server's
    // probes still keep quiet links alive through HAProxy's timeouts).
    fleet_ = new Child({VIGILON_LOADGEN_BIN, "workstations", "--server",
                        "127.0.0.1:" + std::to_string(balancerPort_), "--count",
                        std::to_string(kStations), "--ack-delay", "1000-12000", "--ping-interval",
                        "1800000-1900000", "--source", kSources},
                       dir_->File("loadgen.log"), true);
  }

  static void TearDownTestSuite() {
    delete fleet_;
    delete haproxy_;
    for (int i = 0; i < kNodes; ++i) {
      delete nodes_[i];
      delete nodeDirs_[i];
      nodes_[i] = nullptr;
      nodeDirs_[i] = nullptr;
    }
    delete standby_;
    delete primary_;
    delete dir_;
    fleet_ = nullptr;
    haproxy_ = nullptr;
    standby_ = primary_ = database_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    // Every case starts with the whole site linked.
    ASSERT_TRUE(WaitFor([] { return Fleet("status").value("linked", 0) == kStations; }, 180s))
        << Fleet("status").dump() << "\n"
        << pgtest::ReadText(dir_->File("haproxy.log"));
  }

  static std::string NodeName(int n) { return "n" + std::to_string(n); }
  static ServerProcess& Node(int n) { return *nodes_[n - 1]; }

  static json Fleet(const std::string& command) { return fleet_->Ask(command); }

  // The loadgen's figures for one alert: received, machines, again, acknowledged.
  static json Report(int64_t id) {
    const json answer = Fleet("report " + std::to_string(id));
    if (!answer.is_object() || answer["report"].empty()) return json::object();
    return answer["report"][0];
  }

  static std::set<std::string> Set(const json& list) {
    std::set<std::string> out;
    if (list.is_array()) {
      for (const json& item : list) out.insert(item.get<std::string>());
    }
    return out;
  }

  static int64_t Send(int node, const std::string& subject) {
    const HttpAnswer answer =
        Node(node).Api(http::verb::post, "/api/v1/alerts",
                       {{"subject", subject}, {"body", "x"}, {"to", {"machine:LOAD-*"}}});
    EXPECT_EQ(answer.status, 201) << answer.text;
    return answer.status == 201 ? answer.body["id"].get<int64_t>() : 0;
  }

  // The recipients of alert `id` through `node`'s API; empty when it does not answer. A machine
  // listed twice is kept twice in `count`.
  static std::map<std::string, Shown> Recipients(int node, int64_t id, size_t* count = nullptr) {
    std::map<std::string, Shown> out;
    const HttpAnswer answer = Node(node).Api(http::verb::get, "/api/v1/alerts/" + std::to_string(id));
    if (count) *count = 0;
    if (answer.status != 200) return out;
    for (const json& recipient : answer.body["recipients"]) {
      out[recipient["machine"].get<std::string>()] = {recipient["state"].get<std::string>(),
                                                      recipient["acknowledged_at"].dump()};
      if (count) ++*count;
    }
    return out;
  }

  static std::set<std::string> Acknowledged(const std::map<std::string, Shown>& recipients) {
    std::set<std::string> out;
    for (const auto& [machine, shown] : recipients) {
      if (shown.state == "acknowledged") out.insert(machine);
    }
    return out;
  }

  static bool AllAcknowledged(int node, int64_t id) {
    const auto recipients = Recipients(node, id);
    return recipients.size() == kStations && Acknowledged(recipients).size() == kStations;
  }

  // Every machine of the fleet, as the loadgen names them.
  static std::set<std::string> Machines() {
    std::set<std::string> out;
    for (int i = 1; i <= kStations; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "LOAD-%05d", i);
      out.insert(name);
    }
    return out;
  }

  // The machines whose claim `node` holds (the workstations it last heard a hello from).
  static std::set<std::string> ClaimedBy(int node) {
    std::set<std::string> out;
    std::istringstream lines(database_->Sql(
        "SELECT upper(split_part(workstation_key, E'\\n', 1)) FROM claims WHERE node = '" +
            NodeName(node) + "' AND workstation_key LIKE 'load-%'",
        "vigilon"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }

  // Whether HAProxy hands `node` the next link: a workstation of its own says hello through the
  // balancer until the claim shows where it went, then leaves. leastconn sends a new link to the
  // node with the fewest, so a node that has just come back takes it once marked up.
  static bool NextLinkGoesTo(int node, std::chrono::seconds limit) {
    static int probes = 0;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::string machine = "probe-" + std::to_string(++probes);
      ScriptedWorkstation link;
      if (!link.Connect(balancerPort_) || !link.Hello(machine, "probe")) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      std::string holder;
      WaitFor(
          [&] {
            holder = database_->Sql("SELECT node FROM claims WHERE workstation_key = E'" +
                                        machine + "\\nprobe'",
                                    "vigilon");
            return !holder.empty();
          },
          20s);
      link.Disconnect();
      if (holder == NodeName(node) + "\n") return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  static void Figure(const std::string& what) { std::cout << "figure: " << what << std::endl; }

  static TempFolder* dir_;
  static PgServer* primary_;
  static PgServer* standby_;
  static PgServer* database_;  // the one that takes writes
  static TempFolder* nodeDirs_[kNodes];
  static ServerProcess* nodes_[kNodes];
  static uint16_t balancerPort_;
  static Child* haproxy_;
  static Child* fleet_;
};

TempFolder* ClusterLoadTest::dir_ = nullptr;
PgServer* ClusterLoadTest::primary_ = nullptr;
PgServer* ClusterLoadTest::standby_ = nullptr;
PgServer* ClusterLoadTest::database_ = nullptr;
TempFolder* ClusterLoadTest::nodeDirs_[kNodes] = {};
ServerProcess* ClusterLoadTest::nodes_[kNodes] = {};
uint16_t ClusterLoadTest::balancerPort_ = 0;
Child* ClusterLoadTest::haproxy_ = nullptr;
Child* ClusterLoadTest::fleet_ = nullptr;

TEST_F(ClusterLoadTest, ABroadcastReachesEveryWorkstationOnceAndEachAcknowledgementCountsOnce) {
  // The balancer spread the links over every node.
  for (int n = 1; n <= kNodes; ++n) EXPECT_FALSE(ClaimedBy(n).empty()) << NodeName(n);
  const auto sent = Clock::now();
  const int64_t id = Send(1, "to every workstation");
  ASSERT_NE(id, 0);
  EXPECT_TRUE(WaitFor([&] { return Report(id).value("machines", 0) == kStations; }, 180s))
      << Report(id).dump();
  Figure("broadcast through HAProxy to " + std::to_string(kStations) + " workstations: " +
         std::to_string(SecondsSince(sent)) + " s to the last");
  // Read through a node that did not send it.
  ASSERT_TRUE(WaitFor([&] { return AllAcknowledged(2, id); }, 180s))
      << Acknowledged(Recipients(2, id)).size() << " of " << kStations << " acknowledged";

  size_t listed = 0;
  const auto recipients = Recipients(3, id, &listed);
  EXPECT_EQ(listed, static_cast<size_t>(kStations));
  std::set<std::string> machines;
  for (const auto& [machine, shown] : recipients) {
    machines.insert(machine);
    EXPECT_NE(shown.acknowledgedAt, "null") << machine;
  }
  EXPECT_EQ(machines, Machines());
  const json report = Report(id);
  EXPECT_EQ(report.value("received", 0), kStations) << report.dump();
  EXPECT_EQ(report.value("acknowledged", 0), kStations) << report.dump();
  EXPECT_TRUE(Set(report["again"]).empty()) << report.dump();
  // Credited only to the machines whose acknowledgement left with this alert on screen.
  EXPECT_EQ(Acknowledged(recipients), Set(Fleet("acked " + std::to_string(id))["machines"]));
}

TEST_F(ClusterLoadTest, ANodeKilledMidBroadcastLosesNoAcknowledgementAndRedeliversOnlyItsOwn) {
  const int64_t id = Send(1, "a node dies");
  ASSERT_NE(id, 0);
  // Counted in the database, which answers faster than the API lists 3,000 recipients, so
  // that the API's own list, read next, comes with about half the acknowledgements in.
  ASSERT_TRUE(WaitFor(
      [&] {
        return std::stoi(database_->Sql("SELECT count(*) FROM recipients WHERE alert_id = " +
                                             std::to_string(id) + " AND state = 'acknowledged'",
                                         "vigilon")) >= kStations * 2 / 5;
      },
      180s));
  const auto before = Recipients(1, id);
  const std::set<std::string> ackedBefore = Acknowledged(before);
  ASSERT_LT(ackedBefore.size(), static_cast<size_t>(kStations)) << "not mid-broadcast any more";
  const std::set<std::string> onVictim = ClaimedBy(2);
  ASSERT_FALSE(onVictim.empty());
  // The snapshot is the API's word before the kill: nothing it showed may be undone after.
  Node(2).Kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return ClaimedBy(2).empty() && Fleet("status").value("linked", 0) == kStations; },
      180s))
      << ClaimedBy(2).size() << " still claimed by the dead node; " << Fleet("status").dump();
  Figure("node killed: its " + std::to_string(onVictim.size()) +
         " workstations linked and claimed by the others after " +
         std::to_string(SecondsSince(killed)) + " s");
  const auto afterMove = Recipients(3, id);
  for (const std::string& machine : ackedBefore) {
    ASSERT_EQ(afterMove.at(machine).state, "acknowledged") << machine;
  }

  ASSERT_TRUE(WaitFor([&] { return AllAcknowledged(1, id); }, 180s))
      << Acknowledged(Recipients(1, id)).size() << " of " << kStations << " acknowledged";
  size_t listed = 0;
  const auto after = Recipients(3, id, &listed);
  EXPECT_EQ(listed, static_cast<size_t>(kStations));
  // An acknowledgement recorded before the kill is the same one after: not recorded again.
  for (const std::string& machine : ackedBefore) {
    EXPECT_EQ(after.at(machine).acknowledgedAt, before.at(machine).acknowledgedAt) << machine;
  }
  const json report = Report(id);
  EXPECT_EQ(report.value("machines", 0), kStations) << report.dump();
  // Shown twice only where the alert was in flight on the dead node: held there and not yet
  // acknowledged as far as the API knew.
  const std::set<std::string> again = Set(report["again"]);
  for (const std::string& machine : again) {
    EXPECT_TRUE(onVictim.count(machine) == 1 && ackedBefore.count(machine) == 0) << machine;
  }
  EXPECT_EQ(Acknowledged(after), Set(Fleet("acked " + std::to_string(id))["machines"]));
  Figure("node killed with " + std::to_string(ackedBefore.size()) + " of " +
         std::to_string(kStations) + " acknowledged: " + std::to_string(again.size()) +
         " workstations shown the alert twice, of the " + std::to_string(onVictim.size()) +
         " it held");

  // Back under the same name, it takes new links again.
  ASSERT_TRUE(Node(2).Start()) << Node(2).Log();
  EXPECT_TRUE(NextLinkGoesTo(2, 120s));
}

TEST_F(ClusterLoadTest, AFrozenNodeLosesItsLinksToTheOthersAndComesBackWithoutChangingAnything) {
  const std::set<std::string> onFrozen = ClaimedBy(3);
  ASSERT_FALSE(onFrozen.empty());
  ASSERT_EQ(::kill(Node(3).Pid(), SIGSTOP), 0);
  const auto stopped = Clock::now();
  // HAProxy's checks find it silent, mark it down and close its links; they connect again to
  // the others.
  const bool moved = WaitFor(
      [&] { return ClaimedBy(3).empty() && Fleet("status").value("linked", 0) == kStations; },
      180s);
  if (!moved) ::kill(Node(3).Pid(), SIGCONT);
  ASSERT_TRUE(moved) << ClaimedBy(3).size() << " still claimed by the frozen node";
  Figure("node frozen: its " + std::to_string(onFrozen.size()) +
         " workstations linked and claimed by the others after " +
         std::to_string(SecondsSince(stopped)) + " s");
  // An alert while it sleeps, answered everywhere.
  const int64_t id = Send(1, "while a node sleeps");
  const bool answered = id != 0 && WaitFor([&] { return AllAcknowledged(1, id); }, 180s);
  const auto before = Recipients(1, id);
  ASSERT_EQ(::kill(Node(3).Pid(), SIGCONT), 0);
  ASSERT_TRUE(answered) << Acknowledged(before).size() << " of " << kStations << " acknowledged";

  // It wakes up holding links the balancer has closed, and an alert for workstations it
  // believes its own: it lets them go, and the balancer gives it new links once it is up.
  EXPECT_TRUE(WaitFor(
      [&] {
        return testing::MetricValue(Node(3).Api(http::verb::get, "/metrics").text,
                                    "vigilon_workstation_connections") == 0;
      },
      120s))
      << Node(3).Log();
  EXPECT_TRUE(NextLinkGoesTo(3, 120s));
  // Read through the node that woke up: its store takes its jobs in order, so any write it
  // made when it woke is committed, or refused, by then.
  const auto after = Recipients(3, id);
  ASSERT_EQ(after.size(), static_cast<size_t>(kStations));
  for (const auto& [machine, shown] : after) {
    EXPECT_EQ(shown.state, "acknowledged") << machine;
    EXPECT_EQ(shown.acknowledgedAt, before.at(machine).acknowledgedAt) << machine;
  }
  const json report = Report(id);
  EXPECT_EQ(report.value("machines", 0), kStations) << report.dump();
  EXPECT_TRUE(Set(report["again"]).empty()) << report.dump();
}

TEST_F(ClusterLoadTest, APrimaryKilledMidBroadcastLosesNoAlertAnswered201) {
  // Alerts keep coming, to each node in turn, while the primary dies and the standby takes over.
  std::mutex acceptedMutex;
  std::vector<int64_t> accepted;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int n = 0; posting; ++n) {
      const HttpAnswer answer = Node(1 + n % kNodes).Api(
          http::verb::post, "/api/v1/alerts",
          {{"subject", "Wave " + std::to_string(n)}, {"body", "x"}, {"to", {"machine:LOAD-*"}}});
      if (answer.status == 201) {
        std::lock_guard<std::mutex> lock(acceptedMutex);
        accepted.push_back(answer.body["id"].get<int64_t>());
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  struct Join {
    std::atomic<bool>& posting;
    std::thread& poster;
    ~Join() {
      posting = false;
      if (poster.joinable()) poster.join();
    }
  } join{posting, poster};
  auto acceptedCopy = [&] {
    std::lock_guard<std::mutex> lock(acceptedMutex);
    return accepted;
  };
  // Mid-broadcast: the second alert is reaching the workstations.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto ids = acceptedCopy();
        return ids.size() >= 2 && Report(ids[1]).value("machines", 0) > 0;
      },
      180s));
  primary_->Kill();
  const auto killed = Clock::now();
  standby_->Promote();
  database_ = standby_;
  const size_t beforeKill = acceptedCopy().size();
  ASSERT_TRUE(WaitFor([&] { return acceptedCopy().size() >= beforeKill + 3; }, 180s))
      << Node(1).Log();
  Figure("primary killed and standby promoted: alerts answered 201 again after " +
         std::to_string(SecondsSince(killed)) + " s");
  posting = false;
  poster.join();
  const std::vector<int64_t> ids = acceptedCopy();

  for (int64_t id : ids) {
    EXPECT_EQ(database_->Sql("SELECT count(*) FROM alerts WHERE id = " + std::to_string(id),
                             "vigilon"),
              "1\n")
        << "alert " << id << " was answered 201 and is missing";
  }
  // Deliveries go on: the last alert, queued behind the others, reaches every workstation.
  EXPECT_TRUE(WaitFor([&] { return Report(ids.back()).value("machines", 0) == kStations; }, 300s))
      << Report(ids.back()).dump();
  EXPECT_EQ(Recipients(2, ids.back()).size(), static_cast<size_t>(kStations));
}

}  // namespace
}  // namespace vigilon::server
