// The real vigilon-server on a real PostgreSQL that goes away under it: the postmaster killed
// and started again, and a primary killed mid-broadcast with its synchronous standby promoted,
// as an HA manager does. The workstations' links hold through both; nothing the server confirmed
// is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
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
using testing::CountState;
using testing::Fleet;
using testing::HttpAnswer;
using testing::RecipientStates;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace http = boost::beast::http;

// Runs the fleet for `span` whatever happens, reading and answering as workstations do.
void RunFor(Fleet& fleet, uint16_t port, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  fleet.RunUntil(port, [&] { return std::chrono::steady_clock::now() >= until; });
}

bool EveryStation(Fleet& fleet, const std::function<bool(const Station&)>& test) {
  for (const Station& station : fleet.Stations()) {
    if (!test(station)) return false;
  }
  return true;
}

int CountLines(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(PostgresOutage, TheServerHoldsItsLinksAndWritesWhatItDecidedOnceTheDatabaseIsBack) {
  PgServer pg;
  pg.Sql("CREATE DATABASE vigilon");
  TempFolder dir{"pg-outage"};
  ServerProcess server(dir.Path(), 1);
  server.db = pg.Superuser("vigilon");
  ASSERT_TRUE(server.Start()) << server.Log();
  const std::string token = server.Token();
  auto post = [&](const std::string& subject) {
    return testing::Call(server.httpPort, token, http::verb::post, "/api/v1/alerts",
                         {{"subject", subject}, {"body", "x"}, {"to", {"*"}}});
  };

  constexpr int kStations = 40;
  Fleet fleet(kStations);
  ASSERT_TRUE(fleet.RunUntil(server.workstationPort, [&] {
    return EveryStation(fleet, [](const Station& s) { return s.link.IsConnected(); });
  }));
  // Every station shows A; B waits behind it.
  const HttpAnswer a = post("A");
  ASSERT_EQ(a.status, 201) << a.text;
  const int64_t idA = a.body["id"].get<int64_t>();
  ASSERT_TRUE(fleet.RunUntil(server.workstationPort,
                             [&] { return fleet.CountShown(idA) == kStations; }));
  const HttpAnswer b = post("B");
  ASSERT_EQ(b.status, 201) << b.text;
  const int64_t idB = b.body["id"].get<int64_t>();
  RunFor(fleet, server.workstationPort, 300ms);
  ASSERT_EQ(fleet.CountShown(idB), 0u);

  pg.Kill();
  const HttpAnswer refused = post("C");
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_NE(refused.text.find("storage failure"), std::string::npos) << refused.text;

  // Every user acknowledges A while the database is down, and every link is probed.
  for (Station& station : fleet.Stations()) {
    station.Acknowledge();
    station.link.Send(MsgClientPing);
  }
  RunFor(fleet, server.workstationPort, 3s);
  EXPECT_TRUE(EveryStation(fleet, [](const Station& s) { return s.pingAnswers == 1; }));
  EXPECT_EQ(post("D").status, 503);

  pg.Start();
  // What the server decided meanwhile is written, and B, which waited for it, goes out.
  EXPECT_TRUE(fleet.RunUntil(
      server.workstationPort, [&] { return fleet.CountShown(idB) == kStations; }, 120s))
      << fleet.CountShown(idB) << " of " << kStations << " show B\n"
      << server.Log();
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM recipients WHERE alert_id = " + std::to_string(idA) +
                       " AND state = 'acknowledged'",
                   "vigilon"),
            std::to_string(kStations) + "\n");
  EXPECT_TRUE(fleet.CheckCredited(idA, server.RecipientsOf(idA)));
  // No link was dropped: each station said hello once.
  EXPECT_TRUE(EveryStation(fleet, [](const Station& s) { return s.connections == 1; }));
  // New alerts are taken again.
  const HttpAnswer e = post("E");
  EXPECT_EQ(e.status, 201) << e.text;

  // The outage and the recovery are told once each, however long the database was away.
  const std::string log = server.Log();
  EXPECT_EQ(CountLines(log, "store: the database is unreachable"), 1) << log;
  EXPECT_EQ(CountLines(log, "store: the database is back"), 1) << log;
}

TEST(PostgresFailover, AStandbyPromotedMidBroadcastHasEveryAlertAnswered201) {
  PgServer primary;
  primary.CreateRoleAndDatabase("vigilon", "standby-secret");
  PgServer standby(primary, "standby");
  // From now on a commit returns once the standby has it: what the API confirmed survives the
  // primary.
  primary.Sql("ALTER SYSTEM SET synchronous_standby_names = 'standby'");
  primary.Sql("SELECT pg_reload_conf()");

  TempFolder dir{"pg-outage"};
  const std::string passwordFile = dir.Write("db-password", "standby-secret\n");
  ServerProcess server(dir.Path(), 1, {"--db-password-file", passwordFile});
  server.db = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(primary.port()) + "," +
              std::to_string(standby.port()) +
              " user=vigilon dbname=vigilon target_session_attrs=read-write connect_timeout=5";
  ASSERT_TRUE(server.Start()) << server.Log();
  const std::string token = server.Token();

  constexpr int kStations = 100;
  Fleet fleet(kStations);
  for (Station& station : fleet.Stations()) station.acknowledging = true;
  ASSERT_TRUE(fleet.RunUntil(server.workstationPort, [&] {
    return EveryStation(fleet, [](const Station& s) { return s.link.IsConnected(); });
  }));

  // Alerts keep coming from another thread while the primary dies and the standby takes over.
  std::mutex acceptedMutex;
  std::vector<int64_t> accepted;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int n = 0; posting; ++n) {
      const HttpAnswer answer = testing::Call(
          server.httpPort, token, http::verb::post, "/api/v1/alerts",
          {{"subject", "Wave " + std::to_string(n)}, {"body", "x"}, {"to", {"*"}}});
      if (answer.status == 201) {
        std::lock_guard<std::mutex> lock(acceptedMutex);
        accepted.push_back(answer.body["id"].get<int64_t>());
      }
      // A sender's pace, not a flood: each alert has the time to reach the stations.
      std::this_thread::sleep_for(200ms);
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
  auto acceptedCount = [&] {
    std::lock_guard<std::mutex> lock(acceptedMutex);
    return accepted.size();
  };
  // Mid-broadcast: once some alerts are out and the first stations show one.
  ASSERT_TRUE(fleet.RunUntil(server.workstationPort, [&] {
    std::lock_guard<std::mutex> lock(acceptedMutex);
    return accepted.size() >= 3 && fleet.CountShown(accepted[2]) > 0;
  }));
  primary.Kill();
  standby.Promote();
  const size_t beforeKill = acceptedCount();
  // The server finds the new primary on its own and takes alerts again.
  ASSERT_TRUE(fleet.RunUntil(
      server.workstationPort, [&] { return acceptedCount() >= beforeKill + 3; }, 120s))
      << server.Log();
  posting = false;
  if (poster.joinable()) poster.join();
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(acceptedMutex);
    ids = accepted;
  }

  // Every alert answered 201 is in the new primary, and the last one reaches every station.
  for (int64_t id : ids) {
    EXPECT_EQ(standby.Sql("SELECT count(*) FROM alerts WHERE id = " + std::to_string(id),
                          "vigilon"),
              "1\n")
        << "alert " << id << " was answered 201 and is missing";
  }
  EXPECT_TRUE(fleet.RunUntil(
      server.workstationPort, [&] { return fleet.CountShown(ids.back()) == kStations; }, 120s))
      << fleet.CountShown(ids.back()) << " of " << kStations << " show the last alert";
  const HttpAnswer last =
      server.Api(http::verb::get, "/api/v1/alerts/" + std::to_string(ids.back()));
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(fleet.CheckCredited(ids.back(), RecipientStates(last.body)));
}

}  // namespace
}  // namespace vigilon::server
