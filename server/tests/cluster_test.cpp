// Three real vigilon-server nodes on one real PostgreSQL, with scripted workstations connected
// straight to one node or another: alerts reach every node's workstations, a workstation moves
// from one node to another, a frozen node comes back to a world that moved on, a node's
// listening connection is cut, a node starts again under its name; accounts, tokens and sessions
// made or ended on one node, and used on another. One database and one set of nodes for every
// case (each case uses workstations and accounts of its own names), as starting them is the
// costly part.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "PgServer.h"
#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pgtest::PgServer;
using testing::HttpAnswer;
using testing::ReceivedFrame;
using testing::RecipientStates;
using testing::ScriptedWorkstation;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace http = boost::beast::http;

constexpr int kNodes = 3;
constexpr const char* kPassword = "a long enough password";

// A station and the node it connects (and reconnects) to.
struct Placed {
  Station* station;
  const ServerProcess* node;
};

// Reads and answers on every station's link, reconnecting those that lost theirs, until `done`
// holds or the (generous) limit passes.
bool RunUntil(const std::vector<Placed>& stations, const std::function<bool()>& done,
              std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::vector<pollfd> watch;
    std::vector<Station*> owners;
    const auto now = std::chrono::steady_clock::now();
    for (const Placed& placed : stations) {
      Station& station = *placed.station;
      station.ClickIfDue(now);
      if (!station.link.IsConnected()) station.Connect(placed.node->workstationPort);
      if (station.link.IsConnected()) {
        watch.push_back({station.link.Fd(), POLLIN, 0});
        owners.push_back(&station);
      }
    }
    if (watch.empty()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (::poll(watch.data(), watch.size(), 50) <= 0) continue;
    for (size_t i = 0; i < watch.size(); ++i) {
      if (watch[i].revents != 0) owners[i]->Handle();
    }
  }
  return done();
}

std::unique_ptr<Station> MakeStation(const std::string& machine, bool acknowledging) {
  auto station = std::make_unique<Station>();
  station->machine = machine;
  station->login = "user";
  station->acknowledging = acknowledging;
  return station;
}

// Reads a bare link (one the test does not reconnect) until it ends; false if it is still open
// after the limit.
bool EndsWithin(ScriptedWorkstation& link, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{link.Fd(), POLLIN, 0};
    if (::poll(&watch, 1, 50) > 0 && !link.Pump()) return true;
    ReceivedFrame frame;
    while (link.TakeFrame(frame)) {
      if (frame.code == MsgServerPing) link.Send(MsgServerPingAnswer);
    }
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A browser on the console: its session cookie, and the CSRF token its changes carry.
struct Browser {
  std::string cookie;
  std::string csrf;
};

// The API as a browser calls it, through `node`; a session cookie handed out is kept.
HttpAnswer Browse(const ServerProcess& node, Browser& browser, http::verb verb,
                  const std::string& target, const json& body = nullptr) {
  HttpAnswer answer;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), node.httpPort});
    http::request<http::string_body> request(verb, target, 11);
    const std::string origin = "127.0.0.1:" + std::to_string(node.httpPort);
    request.set(http::field::host, origin);
    request.set(http::field::origin, "http://" + origin);
    if (!browser.cookie.empty()) request.set(http::field::cookie, "vigilon_session=" + browser.cookie);
    if (!browser.csrf.empty()) request.set("X-CSRF-Token", browser.csrf);
    if (!body.is_null()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body.dump();
      request.prepare_payload();
    }
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    answer.status = static_cast<int>(response.result_int());
    answer.text = response.body();
    if (!answer.text.empty()) answer.body = json::parse(answer.text, nullptr, false);
    const std::string set(response[http::field::set_cookie]);
    const std::string name = "vigilon_session=";
    if (set.rfind(name, 0) == 0 && set.size() > name.size() && set[name.size()] != ';') {
      browser.cookie = set.substr(name.size(), set.find(';') - name.size());
    }
    if (answer.body.is_object() && answer.body.contains("csrf")) {
      browser.csrf = answer.body["csrf"].get<std::string>();
    }
  } catch (const std::exception&) {
    answer.status = 0;
  }
  return answer;
}

// Logged in as `name` through `node`.
Browser LogIn(const ServerProcess& node, const std::string& name) {
  Browser browser;
  const HttpAnswer answer = Browse(node, browser, http::verb::post, "/api/v1/session",
                                   {{"name", name}, {"password", kPassword}});
  EXPECT_EQ(answer.status, 200) << answer.text;
  EXPECT_FALSE(browser.cookie.empty());
  return browser;
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PgServer;
    pg_->Sql("CREATE DATABASE vigilon");
    for (int i = 0; i < kNodes; ++i) {
      dirs_[i] = new TempFolder("cluster-n" + std::to_string(i + 1));
    }
    // The first administrator, made as an operator does before the first start: it takes over
    // the token file, which every node gets a copy of.
    const std::string add = std::string(VIGILON_SERVER_BIN) +
                            " user add ops --role administrator --password-stdin --db '" +
                            pg_->Superuser("vigilon") + "' --token-file " +
                            dirs_[0]->File("api-token") + " >/dev/null 2>&1";
    FILE* pipe = ::popen(add.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    ::fputs((std::string(kPassword) + "\n").c_str(), pipe);
    ASSERT_EQ(::pclose(pipe), 0);
    for (int i = 1; i < kNodes; ++i) {
      std::filesystem::copy_file(dirs_[0]->File("api-token"), dirs_[i]->File("api-token"));
    }
    for (int i = 0; i < kNodes; ++i) {
      nodes_[i] = new ServerProcess(dirs_[i]->Path(), 1, Args(i));
      nodes_[i]->db = pg_->Superuser("vigilon");
      ASSERT_TRUE(nodes_[i]->Start()) << nodes_[i]->Log();
    }
  }

  static std::vector<std::string> Args(int i) {
    std::vector<std::string> args = {"--node", "n" + std::to_string(i + 1), "--catch-up-ms",
                                     "1000"};
    // The third node shows again an alert left unacknowledged for three seconds: the frozen
    // node's late write.
    if (i == 2) args.insert(args.end(), {"--reshow", "3"});
    return args;
  }

  static void TearDownTestSuite() {
    for (int i = 0; i < kNodes; ++i) {
      delete nodes_[i];
      delete dirs_[i];
      nodes_[i] = nullptr;
      dirs_[i] = nullptr;
    }
    delete pg_;
    pg_ = nullptr;
  }

  static ServerProcess& Node(int n) { return *nodes_[n - 1]; }

  static int64_t Send(int node, const std::string& subject, const std::string& to) {
    const HttpAnswer answer = Node(node).Api(
        http::verb::post, "/api/v1/alerts", {{"subject", subject}, {"body", "x"}, {"to", {to}}});
    EXPECT_EQ(answer.status, 201) << answer.text;
    return answer.status == 201 ? answer.body["id"].get<int64_t>() : 0;
  }

  static std::map<std::string, std::string> States(int node, int64_t id) {
    return Node(node).RecipientsOf(id);
  }

  static PgServer* pg_;
  static TempFolder* dirs_[kNodes];
  static ServerProcess* nodes_[kNodes];
};

PgServer* ClusterTest::pg_ = nullptr;
TempFolder* ClusterTest::dirs_[kNodes] = {};
ServerProcess* ClusterTest::nodes_[kNodes] = {};

TEST_F(ClusterTest, ABroadcastThroughOneNodeReachesTheWorkstationsOfEveryNodeOnce) {
  std::vector<std::unique_ptr<Station>> owned;
  std::vector<Placed> stations;
  for (int i = 0; i < 12; ++i) {
    owned.push_back(MakeStation("BC-" + std::to_string(i), true));
    // The first two nodes only: the third shows again what is not acknowledged at once.
    stations.push_back({owned.back().get(), &Node(1 + i % 2)});
  }
  ASSERT_TRUE(RunUntil(stations, [&] {
    for (const Placed& placed : stations) {
      if (placed.station->connections == 0) return false;
    }
    return true;
  }));
  const int64_t id = Send(1, "to all", "machine:BC-*");
  ASSERT_NE(id, 0);
  // Read through a node that neither sent it nor holds any of them.
  const auto allAcknowledged = [&] {
    const auto states = States(3, id);
    if (states.size() != stations.size()) return false;
    for (const auto& [machine, state] : states) {
      if (state != "acknowledged") return false;
    }
    return true;
  };
  EXPECT_TRUE(RunUntil(stations, allAcknowledged)) << json(States(3, id)).dump();
  // A little longer: a second fan-out would show it again.
  const auto until = std::chrono::steady_clock::now() + 2s;
  RunUntil(stations, [&] { return std::chrono::steady_clock::now() >= until; });
  for (const Placed& placed : stations) {
    EXPECT_EQ(placed.station->timesShown[id], 1) << placed.station->machine;
    EXPECT_EQ(placed.station->connections, 1) << placed.station->machine;
  }
  const HttpAnswer detail = Node(2).Api(http::verb::get, "/api/v1/alerts/" + std::to_string(id));
  ASSERT_EQ(detail.status, 200) << detail.text;
  for (const json& recipient : detail.body["recipients"]) {
    EXPECT_FALSE(recipient["acknowledged_at"].is_null()) << recipient.dump();
  }
}

TEST_F(ClusterTest, AWorkstationThatMovesIsLetGoByItsOldNodeAndShownItsAlertAgain) {
  auto mover = MakeStation("MV-1", false);
  std::vector<Placed> onFirst = {{mover.get(), &Node(1)}};
  ASSERT_TRUE(RunUntil(onFirst, [&] { return mover->connections == 1; }));
  const int64_t id = Send(1, "moving", "machine:MV-1");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(RunUntil(onFirst, [&] { return mover->shown.count(id) == 1; }));

  // The same workstation says hello to node 2, while its link to node 1 stays open.
  ScriptedWorkstation old = std::move(mover->link);
  std::vector<Placed> onSecond = {{mover.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(onSecond, [&] { return mover->connections == 2; }));
  // Node 1 has nothing to write for it, and lets it go all the same.
  EXPECT_TRUE(EndsWithin(old, 60s)) << Node(1).Log();
  // Node 2 shows the alert in flight again, and its acknowledgement counts once.
  ASSERT_TRUE(RunUntil(onSecond, [&] { return mover->timesShown[id] == 2; })) << Node(2).Log();
  mover->Acknowledge();
  EXPECT_TRUE(RunUntil(onSecond, [&] { return States(3, id)["MV-1"] == "acknowledged"; }));
  const HttpAnswer detail = Node(3).Api(http::verb::get, "/api/v1/alerts/" + std::to_string(id));
  ASSERT_EQ(detail.status, 200) << detail.text;
  ASSERT_EQ(detail.body["recipients"].size(), 1u) << detail.text;
  EXPECT_EQ(detail.body["recipients"][0]["state"], "acknowledged");
}

TEST_F(ClusterTest, AnAlertSentAsAMovedWorkstationSaysHelloIsShownThereAfterTheGrace) {
  // Node 2 has never seen the workstation: the first alert leaves it with no recipient there,
  // and node 1 delivers it and records its acknowledgement.
  auto station = MakeStation("HG-1", true);
  std::vector<Placed> onFirst = {{station.get(), &Node(1)}};
  ASSERT_TRUE(RunUntil(onFirst, [&] { return station->connections == 1; }));
  const int64_t first = Send(2, "before the move", "machine:HG-1");
  ASSERT_NE(first, 0);
  ASSERT_TRUE(RunUntil(onFirst, [&] { return States(1, first)["HG-1"] == "acknowledged"; }));

  // Its link to node 1 ends, as when that node dies, and the next alert is sent through node 2
  // as soon as node 2 has its hello: within its grace, and maybe before its claim is granted.
  station->acknowledging = false;
  station->link.Disconnect();
  std::vector<Placed> onSecond = {{station.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(onSecond, [&] {
    return Node(2).Log().find("hello from HG-1 / user") != std::string::npos;
  }));
  const int64_t second = Send(2, "right after the move", "machine:HG-1");
  ASSERT_NE(second, 0);
  EXPECT_TRUE(RunUntil(onSecond, [&] { return station->shown.count(second) == 1; }))
      << Node(2).Log();
  // What node 1 recorded stands, and is not shown again.
  EXPECT_EQ(States(2, first)["HG-1"], "acknowledged");
  EXPECT_EQ(station->timesShown[first], 1);
}

TEST_F(ClusterTest, AFrozenNodeThatComesBackChangesNothingAndClosesItsStaleLinks) {
  // Node 3 shows an alert left on screen again every three seconds.
  auto frozen = MakeStation("FZ-1", false);
  std::vector<Placed> onThird = {{frozen.get(), &Node(3)}};
  ASSERT_TRUE(RunUntil(onThird, [&] { return frozen->connections == 1; }));
  const int64_t id = Send(3, "frozen", "machine:FZ-1");
  ASSERT_NE(id, 0);
  // Frozen once the delivery is on disk: not in the middle of a write, whose lock on the claim
  // would hold the other node's claim until it is continued.
  ASSERT_TRUE(RunUntil(onThird, [&] { return States(3, id)["FZ-1"] == "delivered"; }));
  const auto shownAt = std::chrono::steady_clock::now();

  ASSERT_EQ(::kill(Node(3).Pid(), SIGSTOP), 0);
  // Meanwhile the workstation moves to node 1 and its user acknowledges there.
  ScriptedWorkstation stale = std::move(frozen->link);
  std::vector<Placed> onFirst = {{frozen.get(), &Node(1)}};
  const int shownBefore = frozen->timesShown[id];
  const bool moved =
      RunUntil(onFirst, [&] { return frozen->timesShown[id] == shownBefore + 1; });
  if (moved) {
    frozen->Acknowledge();
    RunUntil(onFirst, [&] { return States(1, id)["FZ-1"] == "acknowledged"; });
  }
  // Frozen until its showing again is overdue: the first thing it does when continued.
  std::this_thread::sleep_until(shownAt + 4s);
  ASSERT_EQ(::kill(Node(3).Pid(), SIGCONT), 0);
  ASSERT_TRUE(moved) << Node(1).Log();
  ASSERT_EQ(States(1, id)["FZ-1"], "acknowledged");

  // Node 3 wakes with the alert overdue for showing again on its old link, writes it there and
  // into its records, finds that write refused, and closes the link.
  EXPECT_TRUE(EndsWithin(stale, 60s)) << Node(3).Log();
  EXPECT_TRUE(WaitFor([&] {
    return Node(3).Log().find("workstation FZ-1 / user is held by another node now") !=
           std::string::npos;
  })) << Node(3).Log();
  // What the API showed stays so. Read through node 3 first: its store takes the jobs in
  // order, so that its late write is committed (or refused) by then.
  EXPECT_EQ(States(3, id)["FZ-1"], "acknowledged");
  EXPECT_EQ(States(2, id)["FZ-1"], "acknowledged");
  EXPECT_EQ(pg_->Sql("SELECT state FROM recipients WHERE alert_id = " + std::to_string(id),
                     "vigilon"),
            "acknowledged\n");
}

TEST_F(ClusterTest, ACancellationEndsTheAlertOnEveryNodeAndWhereNoLiveNodeHoldsTheWorkstation) {
  auto station = MakeStation("CX-1", false);
  std::vector<Placed> onSecond = {{station.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(onSecond, [&] { return station->connections == 1; }));
  const int64_t id = Send(1, "to cancel", "machine:CX-*");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(RunUntil(onSecond, [&] { return station->shown.count(id) == 1; }));
  // A workstation whose node is gone, its claim and its row as that node left them.
  pg_->Sql("INSERT INTO claims VALUES (E'cx-gone\\nuser', 'gone', 1, 0); "
           "INSERT INTO recipients (alert_id, workstation_key, machine, login, state, writes) "
           "VALUES (" + std::to_string(id) + ", E'cx-gone\\nuser', 'CX-GONE', 'user', "
           "'delivered', 1)",
           "vigilon");
  const HttpAnswer cancel =
      Node(1).Api(http::verb::post, "/api/v1/alerts/" + std::to_string(id) + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.text;
  const std::map<std::string, std::string> ended = {{"CX-1", "cancelled"},
                                                    {"CX-GONE", "cancelled"}};
  EXPECT_TRUE(RunUntil(onSecond, [&] { return States(3, id) == ended; }))
      << json(States(3, id)).dump();
}

TEST_F(ClusterTest, ANodeWhoseListeningConnectionIsCutStillGetsTheNextAlert) {
  auto station = MakeStation("LC-1", true);
  std::vector<Placed> onSecond = {{station.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(onSecond, [&] { return station->connections == 1; }));
  ASSERT_EQ(pg_->Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                     "WHERE application_name = 'vigilon-server listen n2'"),
            "1\n");
  // Its notification goes nowhere on node 2: it is read from the database.
  const int64_t id = Send(1, "after the cut", "machine:LC-1");
  ASSERT_NE(id, 0);
  EXPECT_TRUE(RunUntil(onSecond, [&] { return States(1, id)["LC-1"] == "acknowledged"; }))
      << Node(2).Log();
  EXPECT_TRUE(WaitFor([&] {
    return Node(2).Log().find("listening for the other nodes' changes again") != std::string::npos;
  })) << Node(2).Log();
}

TEST_F(ClusterTest, TheCommandLineListsTheNodesWithTheirLinks) {
  auto station = MakeStation("ND-1", false);
  std::vector<Placed> onThird = {{station.get(), &Node(3)}};
  ASSERT_TRUE(RunUntil(onThird, [&] { return station->connections == 1; }));
  // The links a node counts are those of its last heartbeat.
  std::string out;
  const auto listed = [&] {
    const std::string command = std::string(VIGILON_SERVER_BIN) +
                                " nodes --server http://127.0.0.1:" +
                                std::to_string(Node(1).httpPort) + " --token-file " +
                                dirs_[0]->File("api-token") + " --json 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    out.clear();
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return false;
    const json answer = json::parse(out, nullptr, false);
    if (!answer.is_object() || answer["nodes"].size() != kNodes) return false;
    for (int i = 0; i < kNodes; ++i) {
      const json& node = answer["nodes"][i];
      if (node["name"] != "n" + std::to_string(i + 1) || node["live"] != true) return false;
      if (node["self"] != (i == 0)) return false;
    }
    return answer["nodes"][2]["links"].get<int64_t>() >= 1;
  };
  EXPECT_TRUE(RunUntil(onThird, listed)) << out;
  // The table, as an operator reads it.
  const std::string command = std::string(VIGILON_SERVER_BIN) +
                              " nodes --server http://127.0.0.1:" +
                              std::to_string(Node(1).httpPort) + " --token-file " +
                              dirs_[0]->File("api-token") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string table;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) table.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << table;
  EXPECT_NE(table.find("n1 (this one)"), std::string::npos) << table;
  EXPECT_NE(table.find("n3"), std::string::npos) << table;
}

TEST_F(ClusterTest, TheWorkstationsListShowsEveryNodesWorkstationsWithTheNodeHoldingThem) {
  std::vector<std::unique_ptr<Station>> owned;
  std::vector<Placed> stations;
  for (int node : {1, 2}) {
    owned.push_back(MakeStation("WL-" + std::to_string(node), false));
    stations.push_back({owned.back().get(), &Node(node)});
  }
  // Read through node 3, which holds neither and met neither.
  json listed;
  const auto held = [&] {
    const HttpAnswer answer = Node(3).Api(http::verb::get, "/api/v1/workstations");
    if (answer.status != 200) return false;
    std::map<std::string, json> found;
    for (const json& ws : answer.body["workstations"]) {
      if (ws["machine"].get<std::string>().rfind("WL-", 0) == 0) found[ws["machine"]] = ws;
    }
    listed = found;
    return found.size() == 2 && found["WL-1"]["node"] == "n1" &&
           found["WL-1"]["online"] == true && found["WL-2"]["node"] == "n2" &&
           found["WL-2"]["online"] == true;
  };
  EXPECT_TRUE(RunUntil(stations, held)) << listed.dump();
}

TEST_F(ClusterTest, TheMetricsAddTheClustersTotalsFromTheNodesHeartbeats) {
  std::vector<std::unique_ptr<Station>> owned;
  std::vector<Placed> stations;
  for (int node : {1, 2, 2}) {
    owned.push_back(MakeStation("MT-" + std::to_string(owned.size()), false));
    stations.push_back({owned.back().get(), &Node(node)});
  }
  std::string metrics;
  // The links each node counted at its last heartbeat, which the other tests' links left.
  const auto totals = [&] {
    const HttpAnswer answer = Node(3).Api(http::verb::get, "/metrics");
    metrics = answer.text;
    return testing::MetricValue(metrics, "vigilon_cluster_nodes_live") == kNodes &&
           testing::MetricValue(metrics, "vigilon_cluster_links") == 3 &&
           testing::MetricValue(metrics, "vigilon_workstations_online") == 0;
  };
  EXPECT_TRUE(RunUntil(stations, totals)) << metrics;
}

TEST_F(ClusterTest, ANodeStartedAgainLetsGoOfItsWorkstationsAndACancellationEndsTheirRows) {
  auto station = MakeStation("RS-1", false);
  std::vector<Placed> onSecond = {{station.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(onSecond, [&] { return station->connections == 1; }));
  const int64_t id = Send(1, "before the restart", "machine:RS-1");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(RunUntil(onSecond, [&] { return States(1, id)["RS-1"] == "delivered"; }));
  // Node 2 stops and starts again under its name, live at once; the workstation never comes
  // back.
  delete nodes_[1];
  station->link.Disconnect();
  nodes_[1] = new ServerProcess(dirs_[1]->Path(), 2, Args(1));
  nodes_[1]->db = pg_->Superuser("vigilon");
  ASSERT_TRUE(nodes_[1]->Start()) << nodes_[1]->Log();
  // The claim is let go with its epoch, which the next claim goes on from.
  EXPECT_EQ(pg_->Sql("SELECT node, epoch FROM claims WHERE workstation_key = E'rs-1\\nuser'",
                     "vigilon"),
            "|1\n");
  const HttpAnswer cancel =
      Node(1).Api(http::verb::post, "/api/v1/alerts/" + std::to_string(id) + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.text;
  EXPECT_TRUE(WaitFor([&] { return States(3, id)["RS-1"] == "cancelled"; }))
      << json(States(3, id)).dump() << Node(2).Log();
  // Back, it is claimed again above the epoch it had.
  std::vector<Placed> back = {{station.get(), &Node(2)}};
  ASSERT_TRUE(RunUntil(back, [&] { return station->connections == 2; }));
  EXPECT_TRUE(WaitFor([&] {
    return pg_->Sql("SELECT node, epoch FROM claims WHERE workstation_key = E'rs-1\\nuser'",
                    "vigilon") == "n2|2\n";
  }));
}

// ---- accounts, tokens and sessions across nodes ----

TEST_F(ClusterTest, ATokenMadeOnOneNodeWorksOnAnotherAtOnceAndEndsThereWhenRevoked) {
  const HttpAnswer made = Node(1).Api(http::verb::post, "/api/v1/tokens",
                                      {{"label", "across"}, {"password", kPassword}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string token = made.body["token"].get<std::string>();
  // No wait: the balancer may send the script's next request anywhere.
  HttpAnswer there = testing::Call(Node(2).httpPort, token, http::verb::get, "/api/v1/session");
  EXPECT_EQ(there.status, 200) << there.text;
  EXPECT_EQ(there.body["name"], "ops");
  const HttpAnswer revoked = Node(1).Api(
      http::verb::delete_, "/api/v1/tokens/" + std::to_string(made.body["id"].get<int64_t>()));
  ASSERT_EQ(revoked.status / 100, 2) << revoked.text;
  for (int node : {2, 3}) {
    EXPECT_TRUE(WaitFor([&] {
      return testing::Call(Node(node).httpPort, token, http::verb::get, "/api/v1/session").status ==
             401;
    })) << "node " << node;
  }
}

TEST_F(ClusterTest, ASessionOpenedOnOneNodeWorksOnAnotherAtOnceAndALogoutEndsItThere) {
  Browser browser = LogIn(Node(1), "ops");
  EXPECT_EQ(Browse(Node(2), browser, http::verb::get, "/api/v1/session").status, 200);
  // A change through node 3, with the CSRF token node 1 gave.
  EXPECT_EQ(Browse(Node(3), browser, http::verb::put, "/api/v1/groups/across",
                   {{"members", {"machine:GR-1"}}})
                .status / 100,
            2);
  // The group made on node 3 is on node 2's list.
  EXPECT_TRUE(WaitFor([&] {
    const HttpAnswer groups = Node(2).Api(http::verb::get, "/api/v1/groups");
    return groups.text.find("\"across\"") != std::string::npos;
  }));
  ASSERT_EQ(Browse(Node(1), browser, http::verb::delete_, "/api/v1/session").status, 200);
  EXPECT_TRUE(WaitFor(
      [&] { return Browse(Node(2), browser, http::verb::get, "/api/v1/session").status == 401; }));
}

TEST_F(ClusterTest, ARoleLoweredOnOneNodeIsRefusedOnAnotherForAnAdministratorsAction) {
  ASSERT_EQ(Node(1).Api(http::verb::post, "/api/v1/accounts",
                        {{"name", "lowered"}, {"role", "administrator"}, {"password", kPassword}})
                .status,
            201);
  // Its own token, made through a session on node 1 and used at once on node 2.
  Browser browser = LogIn(Node(1), "lowered");
  const HttpAnswer made = Browse(Node(1), browser, http::verb::post, "/api/v1/tokens",
                                 {{"label", "admin script"}, {"password", kPassword}});
  ASSERT_EQ(made.status, 201) << made.text;
  const std::string token = made.body["token"].get<std::string>();
  EXPECT_EQ(testing::Call(Node(2).httpPort, token, http::verb::get, "/api/v1/accounts").status,
            200);
  ASSERT_EQ(Node(1).Api(http::verb::patch, "/api/v1/accounts/lowered", {{"role", "reader"}}).status,
            200);
  EXPECT_TRUE(WaitFor([&] {
    return testing::Call(Node(2).httpPort, token, http::verb::get, "/api/v1/accounts").status ==
           403;
  }));
  // A reader still reads.
  EXPECT_EQ(testing::Call(Node(2).httpPort, token, http::verb::get, "/api/v1/alerts").status, 200);
}

}  // namespace
}  // namespace vigilon::server
