// The real vigilon-server forgetting workstations: one offline longer than --forget-after, and
// one an administrator forgets through the API. Neither is listed any more nor a recipient of
// the next alert to everyone, their pending deliveries end as expired and stay in the alert's
// history, and after a restart they stay forgotten.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using testing::Fleet;
using testing::HttpAnswer;
using testing::ServerProcess;
using testing::Station;
using testing::TempFolder;
namespace http = boost::beast::http;

// A station that will not connect again, as a machine taken away.
void SwitchOff(Station& station) {
  station.link.Disconnect();
  station.nextAttempt = std::chrono::steady_clock::time_point::max();
}

TEST(ForgetWorkstations, AfterTheRetentionAndOnRequestAndForGood) {
  const TempFolder dir("forget");
  auto server = std::make_unique<ServerProcess>(dir.Path(), 1,
                                                std::vector<std::string>{"--forget-after", "3s"});
  ASSERT_TRUE(server->Start());
  const std::string token = server->Token();
  auto listed = [&] {
    std::set<std::string> machines;
    const HttpAnswer answer = server->Api(http::verb::get, "/api/v1/workstations");
    if (answer.status != 200) return std::set<std::string>{"(no answer)"};
    for (const auto& view : answer.body["workstations"]) {
      machines.insert(view["machine"].get<std::string>());
    }
    return machines;
  };
  auto sendToEveryone = [&](const std::string& subject) {
    const HttpAnswer sent =
        server->Api(http::verb::post, "/api/v1/alerts", {{"subject", subject}, {"to", {"*"}}});
    EXPECT_EQ(sent.status, 201) << sent.text;
    return sent;
  };

  Fleet fleet(3);
  Station& kept = fleet.Stations()[0];
  Station& retired = fleet.Stations()[1];  // goes offline, forgotten after the retention
  Station& removed = fleet.Stations()[2];  // online, forgotten by an administrator
  kept.acknowledging = true;
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return testing::OnlineCount(server->httpPort, token) == 3; }));
  const int64_t first = sendToEveryone("Before").body["id"].get<int64_t>();
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return fleet.CountShown(first) == 3 &&
           server->RecipientsOf(first)[kept.machine] == "acknowledged";
  }));

  // Offline longer than the retention: gone from the list, the alert on its screen expired.
  SwitchOff(retired);
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return listed().count(retired.machine) == 0 &&
           server->RecipientsOf(first)[retired.machine] == "expired";
  }));
  EXPECT_EQ(listed(), (std::set<std::string>{kept.machine, removed.machine}));
  EXPECT_NE(server->Log().find("workstation " + retired.machine + " / " + retired.login +
                               " forgotten: offline longer than --forget-after"),
            std::string::npos)
      << server->Log();

  // An administrator forgets an online one: its link is closed. The names go URL-encoded, in
  // any case.
  ASSERT_EQ(removed.machine + " " + removed.login, "PC-00002 user00002");
  removed.nextAttempt = std::chrono::steady_clock::time_point::max();
  const std::string target = "/api/v1/workstations/pc-0000%32/USER00002";
  const HttpAnswer forgot = server->Api(http::verb::delete_, target);
  EXPECT_EQ(forgot.status, 200) << forgot.text;
  EXPECT_EQ(forgot.body["forgotten"], true);
  EXPECT_TRUE(fleet.RunUntil(server->workstationPort, [&] { return !removed.link.IsConnected(); }));
  EXPECT_EQ(listed(), (std::set<std::string>{kept.machine}));
  EXPECT_EQ(server->Api(http::verb::delete_, target).status, 404);
  const std::map<std::string, std::string> before = {
      {kept.machine, "acknowledged"}, {retired.machine, "expired"}, {removed.machine, "expired"}};
  EXPECT_EQ(server->RecipientsOf(first), before);

  // The next alert to everyone is for the one still known, which gets it.
  const HttpAnswer next = sendToEveryone("After");
  EXPECT_EQ(next.body["recipients"], 1);
  const int64_t nextId = next.body["id"].get<int64_t>();
  const std::map<std::string, std::string> onlyKept = {{kept.machine, "acknowledged"}};
  EXPECT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return server->RecipientsOf(nextId) == onlyKept; }));

  // Killed and started again, keeping every workstation from now on: the two forgotten ones do
  // not come back, and the history stays.
  server->Kill();
  server = std::make_unique<ServerProcess>(dir.Path(), 2,
                                           std::vector<std::string>{"--forget-after", "never"});
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort,
                             [&] { return testing::OnlineCount(server->httpPort, token) == 1; }));
  EXPECT_EQ(listed(), (std::set<std::string>{kept.machine}));
  EXPECT_EQ(server->RecipientsOf(first), before);
  const HttpAnswer later = sendToEveryone("After the restart");
  EXPECT_EQ(later.body["recipients"], 1);
  EXPECT_EQ(server->RecipientsOf(later.body["id"].get<int64_t>()).count(kept.machine), 1u);

  server->Kill();
}

}  // namespace
}  // namespace vigilon::server
