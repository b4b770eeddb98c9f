// kill -9 of the real vigilon-server in the middle of a broadcast to ten thousand workstations,
// and again in the middle of a burst of their acknowledgements, each time followed by a restart
// on the same database: no accepted alert and no committed acknowledgement is lost, and every
// workstation ends with the alert. Once on a SQLite file, once on a real PostgreSQL 15 that the
// test starts (PgServer.h) and that outlives every kill of the server.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PgServer.h"
#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using pgtest::PgServer;
using testing::CountState;
using testing::Fleet;
using testing::HttpAnswer;
using testing::MetricValue;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace http = boost::beast::http;

constexpr int kWorkstations = 10'000;

// The database engine under the server: "sqlite" or "postgresql".
class ServerCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerCrash, KillsDuringABroadcastAndABurstOfAcknowledgementsLoseNothing) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The server is a process of its own: this one holds the workstations' ends only.
  ASSERT_GE(limit.rlim_cur, rlim_t{kWorkstations + 100}) << "too few descriptors";

  const TempFolder dir("crash");

  // Declared before the server, so that it is gone before its database stops.
  std::unique_ptr<PgServer> pg;
  if (GetParam() == "postgresql") {
    pg = std::make_unique<PgServer>();
    pg->Sql("CREATE DATABASE vigilon");
  }
  std::unique_ptr<ServerProcess> server;
  // Each run on the same database as the one before.
  auto startServer = [&](int run) {
    server = std::make_unique<ServerProcess>(dir.Path(), run);
    if (pg) server->db = pg->Superuser("vigilon");
    return server->Start();
  };
  ASSERT_TRUE(startServer(1));
  const std::string token = server->Token();
  ASSERT_FALSE(token.empty());

  Fleet fleet(kWorkstations);
  auto& stations = fleet.Stations();
  // Users take a person's time to read before they click. A click on receipt overtakes the
  // read receipt, and once a kill has lost an earlier acknowledgement the server could not tell
  // which alert was on screen: it would credit none and show the alert again, click after click.
  for (Station& station : stations) station.ackDelay = 1200ms;
  auto onlineCount = [&] { return testing::OnlineCount(server->httpPort, token); };
  auto everyOnline = [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
    if (std::chrono::steady_clock::now() - lastAsk < 500ms) return false;
    lastAsk = std::chrono::steady_clock::now();
    return onlineCount() == static_cast<size_t>(kWorkstations);
  };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, everyOnline));

  // First alert: every even workstation acknowledges it; the store has those once the API
  // shows them.
  for (size_t i = 0; i < stations.size(); i += 2) stations[i].acknowledging = true;
  const HttpAnswer first = server->Api(http::verb::post, "/api/v1/alerts",
                               {{"subject", "First"}, {"body", "One"}, {"to", {"*"}}});
  ASSERT_EQ(first.status, 201) << first.body.dump();
  const int64_t firstId = first.body["id"].get<int64_t>();
  EXPECT_EQ(first.body["recipients"].get<int64_t>(), kWorkstations);
  std::map<std::string, std::string> firstStates;
  auto halfAcknowledged = [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
    if (fleet.CountShown(firstId) < stations.size()) return false;
    if (std::chrono::steady_clock::now() - lastAsk < 500ms) return false;
    lastAsk = std::chrono::steady_clock::now();
    firstStates = server->RecipientsOf(firstId);
    return CountState(firstStates, "acknowledged") == kWorkstations / 2;
  };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, halfAcknowledged));
  EXPECT_TRUE(fleet.CheckCredited(firstId, firstStates));

  // Alerts keep being accepted from another thread while the broadcast runs and the server dies.
  std::mutex acceptedMutex;
  std::vector<int64_t> accepted;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int n = 0; posting; ++n) {
      const HttpAnswer answer =
          server->Api(http::verb::post, "/api/v1/alerts",
                      {{"subject", "Burst " + std::to_string(n)}, {"body", "x"},
                       {"to", {"login:nobody-" + std::to_string(n)}}});
      if (answer.status == 201) {
        std::lock_guard<std::mutex> lock(acceptedMutex);
        accepted.push_back(answer.body["id"].get<int64_t>());
      }
      if (answer.status == 0) break;  // the server is gone
    }
  });

  // The broadcast: everyone acknowledges from now on (the odd ones owe the first alert's), and
  // the server is killed as soon as the first workstation shows the second alert.
  for (Station& station : stations) {
    if (!station.acknowledging) {
      station.acknowledging = true;
      station.Acknowledge();
    }
  }
  const HttpAnswer second = server->Api(http::verb::post, "/api/v1/alerts",
                                {{"subject", "Second"}, {"body", "Two"}, {"to", {"*"}}});
  ASSERT_EQ(second.status, 201) << second.body.dump();
  const int64_t secondId = second.body["id"].get<int64_t>();
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return fleet.CountShown(secondId) > 0; }));
  server->Kill();
  posting = false;
  poster.join();
  const size_t shownBeforeKill = fleet.CountShown(secondId);
  std::printf("killed with the second alert shown on %zu of %d workstations; %zu burst alerts "
              "accepted\n",
              shownBeforeKill, kWorkstations, accepted.size());

  // Every link drops; the stations reconnect to the restarted server on the same file.
  fleet.RunUntil(0, [&] { return fleet.AllDisconnected(); }, 30s);
  ASSERT_TRUE(startServer(2));
  // Before any workstation is back: the second alert, killed right after its answer, has every
  // recipient; those whose delivery was not committed yet are queued and shown again.
  const auto secondAtRestart = server->RecipientsOf(secondId);
  EXPECT_EQ(secondAtRestart.size(), static_cast<size_t>(kWorkstations));
  std::printf("after the restart the second alert was queued again for %zu workstations\n",
              CountState(secondAtRestart, "queued"));
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return fleet.CountShown(secondId) == stations.size();
  }, 600s)) << fleet.CountShown(secondId) << " of " << kWorkstations << " got the alert";

  // Every acknowledgement the store had is still there.
  const auto firstAfter = server->RecipientsOf(firstId);
  ASSERT_EQ(firstAfter.size(), static_cast<size_t>(kWorkstations));
  for (const auto& [machine, state] : firstStates) {
    if (state == "acknowledged") {
      EXPECT_EQ(firstAfter.at(machine), "acknowledged") << machine;
    }
  }
  EXPECT_TRUE(fleet.CheckCredited(firstId, firstAfter));
  // The second alert is delivered (or already acknowledged) everywhere.
  const auto secondAfter = server->RecipientsOf(secondId);
  ASSERT_EQ(secondAfter.size(), static_cast<size_t>(kWorkstations));
  for (const auto& [machine, state] : secondAfter) {
    EXPECT_TRUE(state == "delivered" || state == "acknowledged") << machine << " " << state;
  }
  EXPECT_TRUE(fleet.CheckCredited(secondId, secondAfter));
  // Every alert that was answered 201 survived.
  for (int64_t id : accepted) {
    EXPECT_EQ(server->Api(http::verb::get, "/api/v1/alerts/" + std::to_string(id)).status, 200) << id;
  }

  // A third alert, on every screen before anyone acknowledges it; then a burst of everyone's
  // acknowledgements, and the server killed in the middle of it. What the API showed as
  // acknowledged before the kill must survive it.
  // Settled first: every station acknowledges the second alert, also those shown it again
  // because an acknowledgement owed across the kill arrived before anything was read on their
  // new link (credited to nothing, as it must be). A station still holding it when its user stops
  // clicking would keep the third alert queued behind it.
  auto secondSettled = [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
    if (std::chrono::steady_clock::now() - lastAsk < 500ms) return false;
    lastAsk = std::chrono::steady_clock::now();
    return CountState(server->RecipientsOf(secondId), "acknowledged") ==
           static_cast<size_t>(kWorkstations);
  };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, secondSettled, 600s))
      << "the second alert is not acknowledged everywhere";
  for (Station& station : stations) station.acknowledging = false;
  const HttpAnswer third = server->Api(http::verb::post, "/api/v1/alerts",
                               {{"subject", "Third"}, {"body", "Three"}, {"to", {"*"}}});
  ASSERT_EQ(third.status, 201) << third.body.dump();
  const int64_t thirdId = third.body["id"].get<int64_t>();
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return fleet.CountShown(thirdId) == stations.size();
  }, 600s)) << fleet.CountShown(thirdId) << " of " << kWorkstations << " got the third alert";
  const std::string acknowledgedMetric = "vigilon_recipients{state=\"acknowledged\"}";
  const int64_t acknowledgedStored =
      MetricValue(server->Api(http::verb::get, "/metrics").text, acknowledgedMetric);
  ASSERT_GE(acknowledgedStored, 0);

  // The burst goes out in slices of a tenth. Half of it first: once the store has some of it,
  // the API's view is taken (10,000 recipients: seconds on a loaded machine, by which time that
  // half is committed); then the other half, and the kill comes two slices into it, while
  // acknowledgements are still arriving and waiting for their group's commit.
  const size_t slice = stations.size() / 10;
  std::map<std::string, std::string> thirdBeforeKill;
  std::atomic<bool> viewTaken{false};
  std::atomic<size_t> acknowledgedCount{0};
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline &&
           MetricValue(server->Api(http::verb::get, "/metrics").text, acknowledgedMetric) <=
               acknowledgedStored) {
      std::this_thread::sleep_for(5ms);
    }
    thirdBeforeKill = server->RecipientsOf(thirdId);
    const size_t sentAtView = acknowledgedCount;
    viewTaken = true;
    while (std::chrono::steady_clock::now() < deadline &&
           acknowledgedCount < std::min(stations.size(), sentAtView + 2 * slice)) {
      std::this_thread::sleep_for(1ms);
    }
    server->Kill();
    killed = true;
  });
  auto lastSlice = std::chrono::steady_clock::time_point{};
  fleet.RunUntil(0, [&] {
    if (killed) return true;
    const size_t released = viewTaken ? stations.size() : stations.size() / 2;
    if (acknowledgedCount < released && std::chrono::steady_clock::now() - lastSlice >= 100ms) {
      lastSlice = std::chrono::steady_clock::now();
      for (size_t n = 0; n < slice && acknowledgedCount < released; ++n) {
        Station& station = stations[acknowledgedCount++];
        station.acknowledging = true;
        station.Acknowledge();
      }
    }
    return false;
  }, 300s);
  killer.join();
  ASSERT_TRUE(killed);
  ASSERT_EQ(thirdBeforeKill.size(), static_cast<size_t>(kWorkstations));
  const size_t committedBeforeKill = CountState(thirdBeforeKill, "acknowledged");
  EXPECT_GT(committedBeforeKill, 0u);
  EXPECT_TRUE(fleet.CheckCredited(thirdId, thirdBeforeKill));

  // The users who had not acknowledged yet do it while the link is down: it goes out after
  // the next hello.
  fleet.RunUntil(0, [&] { return fleet.AllDisconnected(); }, 30s);
  for (Station& station : stations) {
    if (!station.acknowledging) {
      station.acknowledging = true;
      station.Acknowledge();
    }
  }
  std::map<std::string, int> shownBeforeRestart;
  for (const Station& station : stations) {
    shownBeforeRestart[station.machine] = station.timesShown.at(thirdId);
  }

  ASSERT_TRUE(startServer(3));
  // Before any workstation is back: every acknowledgement the API had shown is on disk, and
  // nothing is acknowledged that was not sent.
  const auto thirdAfterKill = server->RecipientsOf(thirdId);
  ASSERT_EQ(thirdAfterKill.size(), static_cast<size_t>(kWorkstations));
  std::set<std::string> sentAcknowledgement;
  for (size_t i = 0; i < acknowledgedCount; ++i) sentAcknowledgement.insert(stations[i].machine);
  // An acknowledgement asked for as the server died may have found the link already broken: it
  // is still owed, and goes out after the next hello rather than being lost.
  std::set<std::string> written;
  for (size_t i = 0; i < acknowledgedCount; ++i) {
    if (!stations[i].ackOwed) written.insert(stations[i].machine);
  }
  std::set<std::string> lost;  // written before the kill, not committed
  for (const auto& [machine, state] : thirdAfterKill) {
    if (thirdBeforeKill.at(machine) == "acknowledged") {
      EXPECT_EQ(state, "acknowledged") << machine;
    }
    if (state == "acknowledged") {
      EXPECT_TRUE(sentAcknowledgement.count(machine)) << machine << " never acknowledged";
    } else {
      EXPECT_EQ(state, "delivered") << machine;
      if (written.count(machine)) lost.insert(machine);
    }
  }
  EXPECT_TRUE(fleet.CheckCredited(thirdId, thirdAfterKill));
  std::printf("killed during the acknowledgement burst: %zu of %d acknowledgements sent, %zu "
              "shown as committed by the API before the last slices, %zu on disk after it, %zu "
              "sent and lost\n",
              acknowledgedCount.load(), kWorkstations, committedBeforeKill,
              CountState(thirdAfterKill, "acknowledged"), lost.size());

  // Those whose acknowledgement was lost are shown the alert again and acknowledge it again;
  // those that owed one send it after their hello. In the end everyone's is committed.
  std::map<std::string, std::string> thirdEnd;
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
                               if (std::chrono::steady_clock::now() - lastAsk < 2s) return false;
                               lastAsk = std::chrono::steady_clock::now();
                               thirdEnd = server->RecipientsOf(thirdId);
                               return CountState(thirdEnd, "acknowledged") ==
                                      static_cast<size_t>(kWorkstations);
                             },
                             600s))
      << CountState(thirdEnd, "acknowledged") << " of " << kWorkstations << " acknowledged";
  EXPECT_TRUE(fleet.CheckCredited(thirdId, thirdEnd));
  for (const Station& station : stations) {
    if (lost.count(station.machine)) {
      EXPECT_GT(station.timesShown.at(thirdId), shownBeforeRestart.at(station.machine))
          << station.machine;
    }
  }
  server->Kill();
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerCrash, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace vigilon::server
