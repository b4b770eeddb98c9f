// The real vigilon-server as a child process, its HTTP API, and a fleet of scripted
// workstations run from one thread: for the tests that kill, starve or restart the program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScriptedWorkstation.h"
#include "TestProcesses.h"

namespace vigilon::server::testing {

using testenv::FreeLoopbackPort;
using testenv::TempFolder;

// The id an alert text carries on its "I=" line; 0 when it has none.
inline int64_t IdOf(const std::string& text) {
  for (size_t at = text.find("I="); at != std::string::npos; at = text.find("I=", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atoll(text.c_str() + at + 2);
  }
  return 0;
}

struct HttpAnswer;

// `serve` on a database in `dir`, workstations on any free port, HTTP on loopback. Its output
// goes through a pipe to a log file of the test's directory: a pipe, so that a file size limit
// put on the server does not silence its log.
class ServerProcess {
 public:
  ServerProcess(std::filesystem::path dir, int run, std::vector<std::string> extraArgs = {})
      : dir_(std::move(dir)), run_(run), extraArgs_(std::move(extraArgs)) {}
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `serve` and waits until both ports answer. A port taken between FreeLoopbackPort()
  // and the bind makes the child exit: another port is tried then.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      httpPort = FreeLoopbackPort();
      log_ = dir_ / ("server-" + std::to_string(run_) + "-" + std::to_string(attempt) + ".log");
      std::vector<std::string> args = {VIGILON_SERVER_BIN,
                                       "serve",
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--http",
                                       "127.0.0.1:" + std::to_string(httpPort),
                                       "--db",
                                       db.empty() ? Database().string() : db,
                                       "--token-file",
                                       (dir_ / "api-token").string(),
                                       "--grace",
                                       "1",
                                       "--reshow",
                                       "0"};
      args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) return false;
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // A write past a file size limit then fails with EFBIG instead of killing the server,
        // as on a full disk; an ignored signal stays ignored across exec.
        ::signal(SIGXFSZ, SIG_IGN);
        ::execv(VIGILON_SERVER_BIN, argv.data());
        ::_exit(127);
      }
      ::close(out[1]);
      if (pid_ < 0) {
        ::close(out[0]);
        return false;
      }
      StartLogging(out[0]);
      if (WaitReady()) return true;
      Kill();
    }
    return false;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    ReadLogAgain();
    if (logger_.joinable()) logger_.join();  // the pipe ends with the process
  }

  // SIGTERM, then the exit code within `limit`; -1 when the server is still running then.
  int Terminate(std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    ReadLogAgain();
    if (logger_.joinable()) logger_.join();  // the whole log is in Log() then
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The server's output is left in its pipe from now on, as by a journald that stalls: once the
  // pipe is full, each write to it waits. ReadLogAgain() drains it again.
  void StopReadingLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    readingLog_ = false;
  }
  void ReadLogAgain() {
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      readingLog_ = true;
    }
    logReadable_.notify_all();
  }

  pid_t Pid() const { return pid_; }
  std::filesystem::path Database() const { return dir_ / "vigilon.db"; }

  std::string Token() const {
    std::ifstream file(dir_ / "api-token");
    std::string token;
    file >> token;
    return token;
  }

  // The API as the holder of the token file, as the tests' administrator.
  HttpAnswer Api(boost::beast::http::verb verb, const std::string& target,
                 const nlohmann::json& body = nullptr) const;
  // Each recipient's state of alert `id`, by machine, as the API shows it.
  std::map<std::string, std::string> RecipientsOf(int64_t id) const;

  // The log so far.
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logText_;
  }

  uint16_t workstationPort = 0;
  uint16_t httpPort = 0;
  // What --db names when it is not Database(): a PostgreSQL connection string.
  std::string db;

 private:
  void StartLogging(int fd) {
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      logText_.clear();
    }
    logger_ = std::thread([this, fd, path = log_] {
      std::ofstream file(path);
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        file.write(buffer, n);
        file.flush();
        std::unique_lock<std::mutex> lock(logMutex_);
        logText_.append(buffer, static_cast<size_t>(n));
        logReadable_.wait(lock, [this] { return readingLog_; });
      }
      ::close(fd);
    });
  }

  bool Exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  bool WaitReady() {
    using namespace std::chrono_literals;
    workstationPort = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited()) return false;
      if (workstationPort == 0 && !WorkstationPortFromLog()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), httpPort}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WorkstationPortFromLog() {
    const std::string text = Log();
    const std::string marker = "listening for workstations on 127.0.0.1:";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    workstationPort = static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
    return true;
  }

  std::filesystem::path dir_;
  int run_;
  std::vector<std::string> extraArgs_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::thread logger_;
  std::mutex logMutex_;
  std::string logText_;
  bool readingLog_ = true;
  std::condition_variable logReadable_;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  nlohmann::json body;
  std::string text;
};

inline HttpAnswer Call(uint16_t port, const std::string& token, boost::beast::http::verb verb,
                       const std::string& target, const nlohmann::json& body = nullptr) {
  namespace http = boost::beast::http;
  HttpAnswer answer;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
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
    if (!answer.text.empty()) answer.body = nlohmann::json::parse(answer.text, nullptr, false);
  } catch (const std::exception&) {
    answer.status = 0;
  }
  return answer;
}

// How many workstations the running server shows online (0 when it does not answer).
inline size_t OnlineCount(uint16_t port, const std::string& token) {
  const HttpAnswer answer =
      Call(port, token, boost::beast::http::verb::get, "/api/v1/workstations");
  size_t online = 0;
  if (answer.status == 200) {
    for (const auto& view : answer.body["workstations"]) online += view["online"].get<bool>();
  }
  return online;
}

// A value of /metrics, e.g. vigilon_recipients{state="acknowledged"}; -1 when it is missing.
inline int64_t MetricValue(const std::string& metrics, const std::string& name) {
  const size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(metrics.c_str() + at + name.size() + 2);
}

// One scripted workstation: it says hello on every connection, answers server probes, and holds
// on screen the last alert it read, as the client does. Its user acknowledges that alert: when
// told to, or by itself when `acknowledging`, `ackDelay` after the alert appeared (a person needs
// more than a second to tick the box and close the window). A new alert replaces the one on
// screen and cancels an acknowledgement not sent yet; an acknowledgement given while the link is
// down goes out right after the next hello. Once sent, an acknowledgement is not sent again,
// whatever becomes of it.
struct Station {
  std::string machine;
  std::string login;
  ScriptedWorkstation link;
  bool acknowledging = false;
  std::chrono::milliseconds ackDelay{0};
  bool ackOwed = false;
  std::set<int64_t> shown;
  std::map<int64_t, int> timesShown;
  std::chrono::steady_clock::time_point nextAttempt{};
  // What the server may credit: the alert last read when each acknowledgement left, and how
  // many left with no alert read since the one before (a real client sends none of those).
  std::set<int64_t> acknowledgedFor;
  int acksWithNothingRead = 0;
  std::optional<int64_t> onScreen;  // the last alert read
  bool alertPending = false;        // read, and no acknowledgement sent since
  std::optional<std::chrono::steady_clock::time_point> clickAt;
  int connections = 0;  // links that said hello
  int pingAnswers = 0;  // answers to this station's own probes

  void Acknowledge() {
    clickAt.reset();
    ackOwed = true;
    if (link.IsConnected()) SendOwedAck();
  }

  // The user clicks once the delay since the alert appeared has passed: a click already on its
  // way happens even if the test has since stopped its users acknowledging.
  void ClickIfDue(std::chrono::steady_clock::time_point now) {
    if (clickAt && *clickAt <= now) Acknowledge();
  }

  void Connect(uint16_t port) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt) return;
    nextAttempt = now + 200ms;
    if (!link.Connect(port) || !link.Hello(machine, login)) {
      link.Disconnect();
      return;
    }
    ++connections;
    SendOwedAck();
  }

  // Reads what arrived; a link that ended is dropped, to be made again.
  void Handle() {
    const bool open = link.Pump();
    ReceivedFrame frame;
    while (link.TakeFrame(frame)) OnFrame(frame);
    if (!open) link.Disconnect();
  }

  void OnFrame(const ReceivedFrame& frame) {
    if (frame.code == MsgServerPing) link.Send(MsgServerPingAnswer);
    if (frame.code == MsgClientPingAnswer) ++pingAnswers;
    if (frame.code != MsgAlert) return;
    const int64_t id = IdOf(frame.block1);
    shown.insert(id);
    timesShown[id]++;
    onScreen = id;
    alertPending = true;
    ackOwed = false;
    clickAt.reset();
    if (!acknowledging) return;
    if (ackDelay.count() == 0) {
      Acknowledge();
    } else {
      clickAt = std::chrono::steady_clock::now() + ackDelay;
    }
  }

 private:
  void SendOwedAck() {
    if (!ackOwed || !link.Send(MsgAlertSeen)) return;
    ackOwed = false;
    if (alertPending && onScreen) {
      acknowledgedFor.insert(*onScreen);
    } else {
      ++acksWithNothingRead;
    }
    alertPending = false;
  }
};

class Fleet {
 public:
  explicit Fleet(int count) : stations_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "PC-%05d", i);
      stations_[i].machine = name;
      std::snprintf(name, sizeof name, "user%05d", i);
      stations_[i].login = name;
      byMachine_[stations_[i].machine] = static_cast<size_t>(i);
    }
  }

  std::vector<Station>& Stations() { return stations_; }

  // Runs every station for a while: reconnects those without a link (when a port is given),
  // reads what arrived. Stops early once `done` holds.
  bool RunUntil(uint16_t port, const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> watch;
    std::vector<Station*> owners;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      watch.clear();
      owners.clear();
      const auto now = std::chrono::steady_clock::now();
      for (Station& station : stations_) {
        station.ClickIfDue(now);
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

  bool AllDisconnected() const {
    return std::none_of(stations_.begin(), stations_.end(),
                        [](const Station& s) { return s.link.IsConnected(); });
  }

  // The server may credit an acknowledgement only to the alert that was the last one its
  // workstation had read when it sent it, since nothing in MsgAlertSeen names the alert. Holds
  // when every recipient of `states` (from RecipientStates) shown acknowledged is such a
  // workstation of the fleet, and no station ever sent an acknowledgement with nothing read.
  ::testing::AssertionResult CheckCredited(int64_t alertId,
                                           const std::map<std::string, std::string>& states) const {
    std::vector<std::string> wrong;
    for (const auto& [machine, state] : states) {
      if (state != "acknowledged") continue;
      const auto found = byMachine_.find(machine);
      if (found == byMachine_.end()) {
        wrong.push_back(machine + ": not a station of the fleet");
        continue;
      }
      const Station& station = stations_[found->second];
      if (station.acknowledgedFor.count(alertId)) continue;
      std::string held;
      for (int64_t id : station.acknowledgedFor) {
        held += (held.empty() ? "" : ", ") + std::to_string(id);
      }
      wrong.push_back(machine + ": its acknowledgements left while it held alerts {" + held + "}");
    }
    for (const Station& station : stations_) {
      if (station.acksWithNothingRead == 0) continue;
      wrong.push_back(station.machine + " sent " + std::to_string(station.acksWithNothingRead) +
                      " acknowledgement(s) with no alert read since its previous one");
    }
    if (wrong.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "alert " << alertId << " credited wrongly, " << wrong.size() << " finding(s):";
    for (size_t i = 0; i < wrong.size() && i < 10; ++i) failure << "\n  " << wrong[i];
    return failure;
  }

 private:
  std::vector<Station> stations_;
  std::map<std::string, size_t> byMachine_;
};

// Each recipient's state by machine, from GET /api/v1/alerts/{id}.
inline std::map<std::string, std::string> RecipientStates(const nlohmann::json& alert) {
  std::map<std::string, std::string> states;
  if (!alert.is_object() || !alert.contains("recipients")) return states;
  for (const auto& recipient : alert["recipients"]) {
    states[recipient["machine"].get<std::string>()] = recipient["state"].get<std::string>();
  }
  return states;
}

inline HttpAnswer ServerProcess::Api(boost::beast::http::verb verb, const std::string& target,
                                     const nlohmann::json& body) const {
  return Call(httpPort, Token(), verb, target, body);
}

inline std::map<std::string, std::string> ServerProcess::RecipientsOf(int64_t id) const {
  return RecipientStates(
      Api(boost::beast::http::verb::get, "/api/v1/alerts/" + std::to_string(id)).body);
}

inline size_t CountState(const std::map<std::string, std::string>& states,
                         const std::string& state) {
  return static_cast<size_t>(std::count_if(
      states.begin(), states.end(), [&](const auto& entry) { return entry.second == state; }));
}

}  // namespace vigilon::server::testing
