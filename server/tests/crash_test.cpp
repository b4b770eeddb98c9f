// kill -9 in the middle of a broadcast to a thousand workstations, then a restart of the real
// vigilon-server on the same database: no accepted alert and no committed acknowledgement is
// lost, and every workstation ends with the alert.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "ScriptedWorkstation.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReceivedFrame;
using testing::ScriptedWorkstation;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kWorkstations = 1000;

int64_t IdOf(const std::string& text) {
  for (size_t at = text.find("I="); at != std::string::npos; at = text.find("I=", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atoll(text.c_str() + at + 2);
  }
  return 0;
}

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The real program as a child process, its log in a file of the test's directory.
class ServerProcess {
 public:
  ServerProcess(std::filesystem::path dir, int run) : dir_(std::move(dir)), run_(run) {}
  ~ServerProcess() { Kill(); }

  // Starts `serve` and waits until both ports answer. A port taken between FreePort() and the
  // bind makes the child exit: another port is tried then.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      httpPort = FreePort();
      log_ = dir_ / ("server-" + std::to_string(run_) + "-" + std::to_string(attempt) + ".log");
      const std::string db = (dir_ / "vigilon.db").string();
      const std::string token = (dir_ / "api-token").string();
      const std::string http = "127.0.0.1:" + std::to_string(httpPort);
      const std::string logPath = log_.string();
      pid_ = ::fork();
      if (pid_ == 0) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(VIGILON_SERVER_BIN, VIGILON_SERVER_BIN, "serve", "--listen", "127.0.0.1:0",
                "--http", http.c_str(), "--db", db.c_str(), "--token-file", token.c_str(),
                "--grace", "1", "--reshow", "0", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid_ < 0) return false;
      if (WaitReady()) return true;
      Kill();
    }
    return false;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string Token() const {
    std::ifstream file(dir_ / "api-token");
    std::string token;
    file >> token;
    return token;
  }

  uint16_t workstationPort = 0;
  uint16_t httpPort = 0;

 private:
  bool Exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  bool WaitReady() {
    workstationPort = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited()) return false;
      if (workstationPort == 0 && !WorkstationPortFromLog()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), httpPort}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WorkstationPortFromLog() {
    std::ifstream file(log_);
    std::string line;
    const std::string marker = "listening for workstations on 127.0.0.1:";
    while (std::getline(file, line)) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) {
        workstationPort = static_cast<uint16_t>(std::atoi(line.c_str() + at + marker.size()));
        return true;
      }
    }
    return false;
  }

  std::filesystem::path dir_;
  int run_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  json body;
};

HttpAnswer Call(uint16_t port, const std::string& token, http::verb verb,
                const std::string& target, const json& body = nullptr) {
  HttpAnswer answer;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    if (!body.is_null()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body.dump();
      request.prepare_payload();
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    answer.status = static_cast<int>(response.result_int());
    if (!response.body().empty()) answer.body = json::parse(response.body(), nullptr, false);
  } catch (const std::exception&) {
    answer.status = 0;
  }
  return answer;
}

// One scripted workstation: it says hello on every connection, answers server probes, and,
// when acknowledging, acknowledges each alert it is shown; an acknowledgement given while the
// link is down goes out right after the next hello, as the client does.
struct Station {
  std::string machine;
  std::string login;
  ScriptedWorkstation link;
  bool acknowledging = false;
  bool ackOwed = false;
  std::set<int64_t> shown;
  std::chrono::steady_clock::time_point nextAttempt{};

  void Acknowledge() {
    ackOwed = true;
    if (link.IsConnected() && link.Send(MsgAlertSeen)) ackOwed = false;
  }

  void Connect(uint16_t port) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt) return;
    nextAttempt = now + 200ms;
    if (!link.Connect(port) || !link.Hello(machine, login)) {
      link.Disconnect();
      return;
    }
    if (ackOwed && link.Send(MsgAlertSeen)) ackOwed = false;
  }

  // Reads what arrived; a link that ended is dropped, to be made again.
  void Handle() {
    if (!link.Pump()) {
      ReceivedFrame frame;
      while (link.TakeFrame(frame)) OnFrame(frame);
      link.Disconnect();
      return;
    }
    ReceivedFrame frame;
    while (link.TakeFrame(frame)) OnFrame(frame);
  }

  void OnFrame(const ReceivedFrame& frame) {
    if (frame.code == MsgServerPing) link.Send(MsgServerPingAnswer);
    if (frame.code != MsgAlert) return;
    shown.insert(IdOf(frame.block1));
    if (acknowledging) Acknowledge();
  }
};

class Fleet {
 public:
  explicit Fleet(int count) : stations_(count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "PC-%04d", i);
      stations_[i].machine = name;
      std::snprintf(name, sizeof name, "user%04d", i);
      stations_[i].login = name;
    }
  }

  std::vector<Station>& Stations() { return stations_; }

  // Runs every station for a while: reconnects those without a link (when a port is given),
  // reads what arrived. Stops early once `done` holds.
  bool RunUntil(uint16_t port, const std::function<bool()>& done,
                std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> watch;
    std::vector<Station*> owners;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      watch.clear();
      owners.clear();
      for (Station& station : stations_) {
        if (!station.link.IsConnected() && port != 0) station.Connect(port);
        if (station.link.IsConnected()) {
          watch.push_back({station.link.Fd(), POLLIN, 0});
          owners.push_back(&station);
        }
      }
      if (watch.empty()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const int ready = ::poll(watch.data(), watch.size(), 50);
      if (ready <= 0) continue;
      for (size_t i = 0; i < watch.size(); ++i) {
        if (watch[i].revents != 0) owners[i]->Handle();
      }
    }
    return done();
  }

  size_t CountShown(int64_t id) const {
    size_t count = 0;
    for (const Station& station : stations_) count += station.shown.count(id);
    return count;
  }

 private:
  std::vector<Station> stations_;
};

std::map<std::string, std::string> RecipientStates(const json& alert) {
  std::map<std::string, std::string> states;
  if (!alert.contains("recipients")) return states;
  for (const auto& recipient : alert["recipients"]) {
    states[recipient["machine"].get<std::string>()] = recipient["state"].get<std::string>();
  }
  return states;
}

TEST(ServerCrash, KillDuringABroadcastLosesNothing) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, rlim_t{2 * kWorkstations + 100}) << "too few descriptors";

  std::string pattern = (std::filesystem::temp_directory_path() / "vigilon-crash-XXXXXX");
  const std::filesystem::path dir = ::mkdtemp(pattern.data());

  auto server = std::make_unique<ServerProcess>(dir, 1);
  ASSERT_TRUE(server->Start());
  const std::string token = server->Token();
  ASSERT_FALSE(token.empty());
  auto api = [&](http::verb verb, const std::string& target, const json& body = nullptr) {
    return Call(server->httpPort, token, verb, target, body);
  };
  auto details = [&](int64_t id) {
    return api(http::verb::get, "/api/v1/alerts/" + std::to_string(id)).body;
  };

  Fleet fleet(kWorkstations);
  auto& stations = fleet.Stations();
  auto onlineCount = [&] {
    const HttpAnswer answer = api(http::verb::get, "/api/v1/workstations");
    size_t online = 0;
    if (answer.status == 200) {
      for (const auto& view : answer.body["workstations"]) online += view["online"].get<bool>();
    }
    return online;
  };
  auto everyOnline = [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
    if (std::chrono::steady_clock::now() - lastAsk < 500ms) return false;
    lastAsk = std::chrono::steady_clock::now();
    return onlineCount() == static_cast<size_t>(kWorkstations);
  };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, everyOnline));

  // First alert: every even workstation acknowledges it; the store has those once the API
  // shows them.
  for (size_t i = 0; i < stations.size(); i += 2) stations[i].acknowledging = true;
  const HttpAnswer first = api(http::verb::post, "/api/v1/alerts",
                               {{"subject", "First"}, {"body", "One"}, {"to", {"*"}}});
  ASSERT_EQ(first.status, 201) << first.body.dump();
  const int64_t firstId = first.body["id"].get<int64_t>();
  EXPECT_EQ(first.body["recipients"].get<int64_t>(), kWorkstations);
  std::map<std::string, std::string> firstStates;
  auto halfAcknowledged = [&, lastAsk = std::chrono::steady_clock::time_point{}]() mutable {
    if (fleet.CountShown(firstId) < stations.size()) return false;
    if (std::chrono::steady_clock::now() - lastAsk < 500ms) return false;
    lastAsk = std::chrono::steady_clock::now();
    firstStates = RecipientStates(details(firstId));
    return std::count_if(firstStates.begin(), firstStates.end(), [](const auto& entry) {
             return entry.second == "acknowledged";
           }) == kWorkstations / 2;
  };
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, halfAcknowledged));

  // Alerts keep being accepted from another thread while the broadcast runs and the server dies.
  std::mutex acceptedMutex;
  std::vector<int64_t> accepted;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int n = 0; posting; ++n) {
      const HttpAnswer answer =
          Call(server->httpPort, token, http::verb::post, "/api/v1/alerts",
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
  const HttpAnswer second = api(http::verb::post, "/api/v1/alerts",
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
  fleet.RunUntil(0, [&] {
    return std::none_of(stations.begin(), stations.end(),
                        [](const Station& s) { return s.link.IsConnected(); });
  }, 30s);
  server = std::make_unique<ServerProcess>(dir, 2);
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(fleet.RunUntil(server->workstationPort, [&] {
    return fleet.CountShown(secondId) == stations.size();
  }, 300s)) << fleet.CountShown(secondId) << " of " << kWorkstations << " got the alert";

  // Every acknowledgement the store had is still there.
  const auto firstAfter = RecipientStates(details(firstId));
  ASSERT_EQ(firstAfter.size(), static_cast<size_t>(kWorkstations));
  for (const auto& [machine, state] : firstStates) {
    if (state == "acknowledged") {
      EXPECT_EQ(firstAfter.at(machine), "acknowledged") << machine;
    }
  }
  // The second alert is delivered (or already acknowledged) everywhere.
  const auto secondAfter = RecipientStates(details(secondId));
  ASSERT_EQ(secondAfter.size(), static_cast<size_t>(kWorkstations));
  for (const auto& [machine, state] : secondAfter) {
    EXPECT_TRUE(state == "delivered" || state == "acknowledged") << machine << " " << state;
  }
  // Every alert that was answered 201 survived.
  for (int64_t id : accepted) {
    EXPECT_EQ(api(http::verb::get, "/api/v1/alerts/" + std::to_string(id)).status, 200) << id;
  }
  server->Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vigilon::server
