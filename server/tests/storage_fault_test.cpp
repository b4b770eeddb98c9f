// The real vigilon-server when its database stops taking writes: a full disk (the files cannot
// grow) and a file nothing can be written to, put on the running program with its file size
// limit, which works as root and without mount rights. New alerts are refused with a 503 and
// leave no trace, the workstations' links stay up, acknowledgements are kept until they can be
// written, and once the limit is lifted everything goes on where it was.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using testing::CountState;
using testing::Fleet;
using testing::HttpAnswer;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace http = boost::beast::http;

constexpr int kWorkstations = 8;

int TimesShown(const Station& station, int64_t id) {
  const auto found = station.timesShown.find(id);
  return found == station.timesShown.end() ? 0 : found->second;
}

uintmax_t SizeOf(const std::filesystem::path& file) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// "ok" from SQLite's own check of every page and index of the file.
std::string IntegrityOf(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return result;
}

struct Fault {
  const char* name;
  // The server's limit on the size of any file it writes, from the current sizes of the
  // database and its log.
  std::function<rlim_t(uintmax_t database, uintmax_t log)> limit;
};

TEST(StorageFaults, RefusedAlertsLeaveNoTraceAndAcknowledgementsAreKept) {
  const TempFolder dir("storage");
  auto server = std::make_unique<ServerProcess>(dir.Path(), 1);
  ASSERT_TRUE(server->Start());
  const std::string token = server->Token();
  auto post = [&](const std::string& subject) {
    return server->Api(http::verb::post, "/api/v1/alerts",
                       {{"subject", subject}, {"body", "Body"}, {"to", {"*"}}});
  };

  Fleet fleet(kWorkstations);
  auto& stations = fleet.Stations();
  auto onlineCount = [&] { return testing::OnlineCount(server->httpPort, token); };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return onlineCount() == static_cast<size_t>(kWorkstations);
  }));

  const Fault faults[] = {
      // The log takes every commit first, so nothing more goes in once it cannot grow.
      {"a full disk: the log may not grow",
       [](uintmax_t database, uintmax_t log) {
         return static_cast<rlim_t>(std::min(database, log));
       }},
      {"nothing can be written", [](uintmax_t, uintmax_t) { return rlim_t{0}; }},
  };
  std::set<int64_t> accepted;
  std::set<std::string> refusedSubjects;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // On every screen, not acknowledged yet; and a second alert queued behind it.
    const HttpAnswer shown = post(std::string("Shown before: ") + fault.name);
    ASSERT_EQ(shown.status, 201) << shown.text;
    const int64_t shownId = shown.body["id"].get<int64_t>();
    accepted.insert(shownId);
    ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
      return fleet.CountShown(shownId) == stations.size();
    }));
    const HttpAnswer queued = post(std::string("Queued before: ") + fault.name);
    ASSERT_EQ(queued.status, 201) << queued.text;
    const int64_t queuedId = queued.body["id"].get<int64_t>();
    accepted.insert(queuedId);
    const HttpAnswer toCancel =
        server->Api(http::verb::post, "/api/v1/alerts",
                    {{"subject", std::string("To cancel: ") + fault.name}, {"to", {"login:nobody"}}});
    ASSERT_EQ(toCancel.status, 201) << toCancel.text;
    const std::string cancelTarget =
        "/api/v1/alerts/" + std::to_string(toCancel.body["id"].get<int64_t>());
    accepted.insert(toCancel.body["id"].get<int64_t>());

    const std::filesystem::path database = server->Database();
    const uintmax_t databaseSize = SizeOf(database);
    const uintmax_t logSize = SizeOf(database.string() + "-wal");
    ASSERT_GT(logSize, 0u);
    rlimit before{};
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_FSIZE, nullptr, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = fault.limit(databaseSize, logSize);
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_FSIZE, &lowered, nullptr), 0);

    // New alerts are refused, saying why. A write that still fits where the log was may pass
    // before the first one that needs more room: those are answered 201 and kept.
    HttpAnswer refused;
    for (int attempt = 0; attempt < 20 && refused.status != 503; ++attempt) {
      const std::string subject =
          std::string("During: ") + fault.name + " " + std::to_string(attempt);
      refused = post(subject);
      if (refused.status == 201) {
        accepted.insert(refused.body["id"].get<int64_t>());
      } else {
        refusedSubjects.insert(subject);
      }
    }
    ASSERT_EQ(refused.status, 503) << refused.text;
    EXPECT_NE(refused.body["error"].get<std::string>().find("storage failure"), std::string::npos)
        << refused.text;
    const std::string again = std::string("Again during: ") + fault.name;
    EXPECT_EQ(post(again).status, 503);
    refusedSubjects.insert(again);
    // A cancellation cannot be written either; it is kept, and the answer says so.
    const HttpAnswer cancel = server->Api(http::verb::post, cancelTarget + "/cancel");
    EXPECT_EQ(cancel.status, 503) << cancel.text;
    EXPECT_NE(cancel.text.find("kept"), std::string::npos) << cancel.text;
    EXPECT_EQ(server->Api(http::verb::get, cancelTarget).body["state"], "open");

    // Everyone acknowledges the alert on screen while nothing can be written. The links stay
    // up: each probe is answered, and nothing is closed.
    for (Station& station : stations) {
      station.acknowledging = true;
      station.Acknowledge();
    }
    fleet.RunUntil(server->workstationPort, [] { return false; }, 2s);
    for (Station& station : stations) {
      ASSERT_TRUE(station.link.IsConnected()) << station.machine;
      ASSERT_TRUE(station.link.Send(MsgClientPing)) << station.machine;
      testing::ReceivedFrame frame;
      ASSERT_EQ(station.link.ReadFrame(frame), testing::ScriptedWorkstation::Read::Frame);
      EXPECT_EQ(frame.code, MsgClientPingAnswer) << station.machine;
    }
    // The API shows what is on disk: nothing acknowledged yet, and the queued alert not
    // written to anyone before its record can be.
    EXPECT_EQ(CountState(server->RecipientsOf(shownId), "acknowledged"), 0u);
    EXPECT_EQ(fleet.CountShown(queuedId), 0u);

    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_FSIZE, &before, nullptr), 0);

    // The kept acknowledgements are written, the queued alert follows, and it is acknowledged.
    std::map<std::string, std::string> states;
    EXPECT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
      states = server->RecipientsOf(queuedId);
      return CountState(states, "acknowledged") == stations.size();
    })) << CountState(states, "acknowledged") << " of " << kWorkstations;
    EXPECT_TRUE(fleet.CheckCredited(queuedId, states));
    const auto shownStates = server->RecipientsOf(shownId);
    EXPECT_EQ(CountState(shownStates, "acknowledged"), stations.size());
    EXPECT_TRUE(fleet.CheckCredited(shownId, shownStates));
    EXPECT_EQ(server->Api(http::verb::get, cancelTarget).body["state"], "cancelled");
    for (const Station& station : stations) {
      EXPECT_EQ(TimesShown(station, shownId), 1) << station.machine;
      EXPECT_EQ(TimesShown(station, queuedId), 1) << station.machine;
    }
    for (Station& station : stations) station.acknowledging = false;

    // Sending works again.
    const HttpAnswer after = post(std::string("After: ") + fault.name);
    ASSERT_EQ(after.status, 201) << after.text;
    accepted.insert(after.body["id"].get<int64_t>());
    EXPECT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
      return fleet.CountShown(after.body["id"].get<int64_t>()) == stations.size();
    }));
    for (Station& station : stations) {
      station.acknowledging = true;
      station.Acknowledge();
    }
    for (Station& station : stations) station.acknowledging = false;
  }

  // The list holds every alert answered 201 and none of those refused, after a restart too.
  server->Kill();
  EXPECT_EQ(IntegrityOf(server->Database()), "ok");
  server = std::make_unique<ServerProcess>(dir.Path(), 2);
  ASSERT_TRUE(server->Start());
  const HttpAnswer list = server->Api(http::verb::get, "/api/v1/alerts?limit=100");
  ASSERT_EQ(list.status, 200);
  std::set<int64_t> listed;
  for (const auto& alert : list.body["alerts"]) {
    listed.insert(alert["id"].get<int64_t>());
    EXPECT_EQ(refusedSubjects.count(alert["subject"].get<std::string>()), 0u)
        << alert["subject"];
  }
  EXPECT_EQ(listed, accepted);
  server->Kill();
}

}  // namespace
}  // namespace vigilon::server
