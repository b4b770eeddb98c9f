// The real vigilon-server whose stderr nobody reads, as when journald stalls: the pipe fills, and
// the workstations and the API must be answered all the same. The lines that do not fit are
// counted, told once the log is read again, and shown in /metrics; a stop does not wait for a
// log that never drains.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ServerProcess.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedFrame;
using testing::ScriptedWorkstation;
using testing::ServerProcess;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Each refused request writes one line of about 250 bytes (the target is logged up to 200).
const std::string kLoggedTarget = "/api/v1/alerts?" + std::string(185, 'x');
constexpr size_t kLineBytes = 250;
// The kernel's pipe holds 64 KiB.
constexpr size_t kPipeBytes = 64 * 1024;
// More than the server keeps waiting for stderr (1 MiB), with room to spare.
constexpr size_t kPastTheBuffer = 3 * 1024 * 1024 / 2;

// One keep-alive HTTP connection whose every exchange is bounded: a server that stalls fails the
// test instead of hanging it.
class HttpLink {
 public:
  explicit HttpLink(uint16_t port) : stream_(io_) {
    beast::error_code ec;
    stream_.socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  }

  // The status, 0 when there is no answer within the bound.
  int Get(const std::string& target, const std::string& token, std::string* body = nullptr) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    http::response<http::string_body> response;
    int status = 0;
    stream_.expires_after(20s);
    http::async_write(stream_, request, [&](beast::error_code ec, size_t) {
      if (ec) return;
      http::async_read(stream_, buffer_, response, [&](beast::error_code ec, size_t) {
        if (!ec) status = static_cast<int>(response.result_int());
      });
    });
    io_.restart();
    io_.run();
    if (body) *body = response.body();
    return status;
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Requests with a wrong token, each logged, until about `bytes` of log are written; how many
// were answered (it stops at the first that is not).
size_t FloodTheLog(uint16_t port, size_t bytes) {
  HttpLink link(port);
  const size_t requests = bytes / kLineBytes + 1;
  for (size_t i = 0; i < requests; ++i) {
    if (link.Get(kLoggedTarget, "not-the-token") != 401) return i;
  }
  return requests;
}

template <typename Condition>
bool Eventually(Condition done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The sum of the counts told by "N log lines dropped" lines.
int64_t DroppedToldIn(const std::string& log) {
  static const std::regex told("<4>([0-9]+) log lines dropped: the log could not keep up\n");
  int64_t sum = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), told), end; it != end; ++it) {
    sum += std::atoll((*it)[1].str().c_str());
  }
  return sum;
}

class StalledLog : public ::testing::Test {
 protected:
  // The server goes first, then its folder.
  testing::TempFolder dir_{"log"};
  ServerProcess server{dir_.Path(), 1};
};

TEST_F(StalledLog, WorkstationsAndTheApiAreStillAnswered) {
  ASSERT_TRUE(server.Start());
  const std::string token = server.Token();
  ScriptedWorkstation station;
  ASSERT_TRUE(station.Connect(server.workstationPort));
  ASSERT_TRUE(station.Hello("PC-COMPTA-03", "jdupont"));
  ASSERT_TRUE(Eventually([&] { return testing::OnlineCount(server.httpPort, token) == 1; }));

  server.StopReadingLog();
  const size_t requests = kPastTheBuffer / kLineBytes + 1;
  EXPECT_EQ(FloodTheLog(server.httpPort, kPastTheBuffer), requests)
      << "the server stopped answering while its log was not read";

  ASSERT_TRUE(station.Send(MsgClientPing));
  ReceivedFrame frame;
  bool answered = false;
  while (!answered && station.ReadFrame(frame) == ScriptedWorkstation::Read::Frame) {
    if (frame.code == MsgServerPing) station.Send(MsgServerPingAnswer);
    answered = frame.code == MsgClientPingAnswer;
  }
  EXPECT_TRUE(answered) << "no answer to the workstation's ping while the log was not read";
  HttpLink api(server.httpPort);
  EXPECT_EQ(api.Get("/healthz", ""), 200);
  std::string metrics;
  ASSERT_EQ(api.Get("/metrics", token, &metrics), 200);
  const int64_t droppedWhileStalled =
      testing::MetricValue(metrics, "vigilon_log_lines_dropped_total");
  EXPECT_GT(droppedWhileStalled, 0) << metrics;

  // Read again, the log says how many lines it lost, as many as /metrics counts.
  server.ReadLogAgain();
  int64_t counted = -1;
  EXPECT_TRUE(Eventually([&] {
    if (api.Get("/metrics", token, &metrics) != 200) return false;
    counted = testing::MetricValue(metrics, "vigilon_log_lines_dropped_total");
    return counted >= droppedWhileStalled && DroppedToldIn(server.Log()) == counted;
  })) << "dropped " << counted << ", told " << DroppedToldIn(server.Log());

  ASSERT_EQ(server.Terminate(60s), 0);
  // Whole lines only, whatever was dropped between them; and the last one, said on the way out.
  const std::string log = server.Log();
  const std::regex line("<[3-7]>[^\\x00-\\x1f\\x7f]*");
  size_t lines = 0;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    const std::string text = log.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(text, line)) << "line " << lines << ": " << text;
    ++lines;
    at = end + 1;
  }
  EXPECT_NE(log.find("<6>stopped\n"), std::string::npos);
}

// A log that never drains again must not keep a stopping server from exiting (it waits a
// moment for the lines it holds, then goes).
TEST_F(StalledLog, StopDoesNotWaitForALogThatNeverDrains) {
  ASSERT_TRUE(server.Start());
  server.StopReadingLog();
  const size_t requests = 4 * kPipeBytes / kLineBytes + 1;
  EXPECT_EQ(FloodTheLog(server.httpPort, 4 * kPipeBytes), requests)
      << "the server stopped answering while its log was not read";
  EXPECT_EQ(server.Terminate(60s), 0) << "the server did not exit on SIGTERM";
}

}  // namespace
}  // namespace vigilon::server
