// The real vigilon-server as a child process, its HTTP API, and a fleet of scripted
// workstations run from one thread: for the tests that kill, starve or restart the program.
#pragma once

#include <sys/types.h>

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

#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScriptedWorkstation.h"
#include "TestProcesses.h"

namespace vigilon::server::testing {

using testenv::FreeLoopbackPort;
using testenv::TempFolder;

// The id an alert text carries on its "I=" line; 0 when it has none.
int64_t IdOf(const std::string& text);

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
  bool Start();

  void Kill();

  // SIGTERM, then the exit code within `limit`; -1 when the server is still running then.
  int Terminate(std::chrono::seconds limit);

  // The server's output is left in its pipe from now on, as by a journald that stalls: once the
  // pipe is full, each write to it waits. ReadLogAgain() drains it again.
  void StopReadingLog();
  void ReadLogAgain();

  pid_t Pid() const { return pid_; }
  std::filesystem::path Database() const { return dir_ / "vigilon.db"; }

  std::string Token() const;

  // The API as the holder of the token file, as the tests' administrator.
  HttpAnswer Api(boost::beast::http::verb verb, const std::string& target,
                 const nlohmann::json& body = nullptr) const;
  // Each recipient's state of alert `id`, by machine, as the API shows it.
  std::map<std::string, std::string> RecipientsOf(int64_t id) const;

  // The log so far.
  std::string Log();

  uint16_t workstationPort = 0;
  uint16_t httpPort = 0;
  // What --db names when it is not Database(): a PostgreSQL connection string.
  std::string db;
  // Where workstations connect: a fixed port for a node that a balancer's configuration names
  // and that must come back on it after a restart.
  std::string listen = "127.0.0.1:0";

 private:
  void StartLogging(int fd);

  bool Exited();

  bool WaitReady();

  bool WorkstationPortFromLog();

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

HttpAnswer Call(uint16_t port, const std::string& token, boost::beast::http::verb verb,
                const std::string& target, const nlohmann::json& body = nullptr);

// How many workstations the running server shows online (0 when it does not answer).
size_t OnlineCount(uint16_t port, const std::string& token);

// A value of /metrics, e.g. vigilon_recipients{state="acknowledged"}; -1 when it is missing.
int64_t MetricValue(const std::string& metrics, const std::string& name);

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

  void Acknowledge();

  // The user clicks once the delay since the alert appeared has passed: a click already on its
  // way happens even if the test has since stopped its users acknowledging.
  void ClickIfDue(std::chrono::steady_clock::time_point now);

  void Connect(uint16_t port);

  // Reads what arrived; a link that ended is dropped, to be made again.
  void Handle();

  void OnFrame(const ReceivedFrame& frame);

 private:
  void SendOwedAck();
};

class Fleet {
 public:
  explicit Fleet(int count);

  std::vector<Station>& Stations() { return stations_; }

  // Runs every station for a while: reconnects those without a link (when a port is given),
  // reads what arrived. Stops early once `done` holds.
  bool RunUntil(uint16_t port, const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(120));

  size_t CountShown(int64_t id) const;

  bool AllDisconnected() const;

  // The server may credit an acknowledgement only to the alert that was the last one its
  // workstation had read when it sent it, since nothing in MsgAlertSeen names the alert. Holds
  // when every recipient of `states` (from RecipientStates) shown acknowledged is such a
  // workstation of the fleet, and no station ever sent an acknowledgement with nothing read.
  ::testing::AssertionResult CheckCredited(int64_t alertId,
                                           const std::map<std::string, std::string>& states) const;

 private:
  std::vector<Station> stations_;
  std::map<std::string, size_t> byMachine_;
};

// Each recipient's state by machine, from GET /api/v1/alerts/{id}.
std::map<std::string, std::string> RecipientStates(const nlohmann::json& alert);

size_t CountState(const std::map<std::string, std::string>& states, const std::string& state);

}  // namespace vigilon::server::testing
