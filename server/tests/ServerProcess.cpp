// Compiled once for every test that drives the real server: the HTTP client and the fleet are
// the costliest part of those tests' build.
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vigilon::server::testing {

// Each "I=" is tried in turn, but only one at the very start of the text or right after a newline
// counts, so an "I=" in the middle of a line is skipped. For "T=x\nI=42\n" the match at 4 follows
// '\n' and atoll gives 42. With no such line the result is 0.
int64_t IdOf(const std::string& text) {
  for (size_t at = text.find("I="); at != std::string::npos; at = text.find("I=", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atoll(text.c_str() + at + 2);
  }
  return 0;
}

// Up to five attempts, each with a fresh HTTP port and its own log file. A child that dies or
// never becomes ready is killed and replaced.
bool ServerProcess::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    httpPort = FreeLoopbackPort();
    // Run 2, attempt 1 writes "server-2-1.log", so a retry keeps the failed attempt's log.
    log_ = dir_ / ("server-" + std::to_string(run_) + "-" + std::to_string(attempt) + ".log");
    std::vector<std::string> args = {VIGILON_SERVER_BIN,
                                     "serve",
                                     "--listen",
                                     listen,
                                     "--http",
                                     "127.0.0.1:" + std::to_string(httpPort),
                                     "--db",
                                     db.empty() ? Database().string() : db,
                                     "--token-file",
                                     (dir_ / "api-token").string()};
    // The tests' own grace and reshow, unless the extra arguments name theirs.
    for (const char* option : {"--grace", "--reshow"}) {
      // A default is skipped only when the extra arguments hold that exact option token. Otherwise
      // grace 1 and reshow 0 go in before the extras.
      if (std::find(extraArgs_.begin(), extraArgs_.end(), option) != extraArgs_.end()) continue;
      args.push_back(option);
      args.push_back(option == std::string("--grace") ? "1" : "0");
    }
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::vector<char*> argv;
    // The pointers point into `args`, which stays alive in the child until execv copies them.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // With close-on-exec, the pipe ends do not stay open in the exec'd server. dup2 clears that
    // flag on the copies, so only its stdout and stderr keep the write end.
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
    // Fork failed: the write end is already closed, so only the read end is left to close.
    if (pid_ < 0) {
      ::close(out[0]);
      return false;
    }
    StartLogging(out[0]);
    if (WaitReady()) return true;
    // Kill joins the logger thread, which has to happen before the next attempt's StartLogging
    // assigns a new thread to logger_.
    Kill();
  }
  return false;
}

// The process is reaped before the join. The logger sees end of file only once the child, the last
// holder of the write end, is gone.
void ServerProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The logger may be blocked in its wait on logReadable_. Without this, the join below would
  // never return.
  ReadLogAgain();
  if (logger_.joinable()) logger_.join();  // the pipe ends with the process
}

// A server killed by a signal reports 128 plus the signal number, e.g. 143 for SIGTERM. On timeout
// pid_ is kept, so the destructor's Kill still ends it.
int ServerProcess::Terminate(std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls with WNOHANG every 20 ms rather than blocking, so the limit can be enforced.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
  ReadLogAgain();
  if (logger_.joinable()) logger_.join();  // the whole log is in Log() then
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcess::StopReadingLog() {
  std::lock_guard<std::mutex> lock(logMutex_);
  readingLog_ = false;
}

void ServerProcess::ReadLogAgain() {
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    readingLog_ = true;
  }
  logReadable_.notify_all();
}

std::string ServerProcess::Token() const {
  std::ifstream file(dir_ / "api-token");
  std::string token;
  // Only the first whitespace-separated word is read; a missing file gives an empty token.
  file >> token;
  return token;
}

std::string ServerProcess::Log() {
  std::lock_guard<std::mutex> lock(logMutex_);
  return logText_;
}

void ServerProcess::StartLogging(int fd) {
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    // Log() shows only the current attempt's output.
    logText_.clear();
  }
  // The path is copied into the thread, so a later change to log_ does not redirect a running
  // logger.
  logger_ = std::thread([this, fd, path = log_] {
    std::ofstream file(path);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      file.write(buffer, n);
      // Flushed per chunk, so the file holds everything read so far even if the test aborts.
      file.flush();
      std::unique_lock<std::mutex> lock(logMutex_);
      logText_.append(buffer, static_cast<size_t>(n));
      // The chunk just read is already in logText_. While reading is stopped, the thread waits
      // here and leaves further output in the pipe until it fills.
      logReadable_.wait(lock, [this] { return readingLog_; });
    }
    ::close(fd);
  });
}

bool ServerProcess::Exited() {
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

// Ready means the log has named the workstation port (the default listen port is 0, chosen by the
// kernel) and the HTTP port accepts a connection, all within 60 s. An exited child returns false
// at once, so Start can retry.
bool ServerProcess::WaitReady() {
  using namespace std::chrono_literals;
  workstationPort = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return false;
    // Once the port is known it is not searched for again; only the HTTP connect is retried.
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

bool ServerProcess::WorkstationPortFromLog() {
  const std::string text = Log();
  const std::string marker = "listening for workstations on 127.0.0.1:";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  // atoi stops at the first non-digit, so "...127.0.0.1:41234\n" gives 41234.
  workstationPort = static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
  return true;
}

HttpAnswer Call(uint16_t port, const std::string& token, boost::beast::http::verb verb,
                const std::string& target, const nlohmann::json& body) {
  namespace http = boost::beast::http;
  HttpAnswer answer;
  // Any exception, such as a refused connection or a broken read, leaves status 0 and an empty
  // body.
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // 11 is Beast's encoding of HTTP/1.1.
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Bearer " + token);
    // A null body sends no payload and no content type, as for plain GETs.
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
    // Parsed without exceptions: text that is not JSON yields a discarded value instead of
    // throwing.
    if (!answer.text.empty()) answer.body = nlohmann::json::parse(answer.text, nullptr, false);
  } catch (const std::exception&) {
    answer.status = 0;
  }
  return answer;
}

size_t OnlineCount(uint16_t port, const std::string& token) {
  const HttpAnswer answer =
      Call(port, token, boost::beast::http::verb::get, "/api/v1/workstations");
  size_t online = 0;
  if (answer.status == 200) {
    // Each view adds 1 when online and 0 otherwise. A non-200 answer counts nothing.
    for (const auto& view : answer.body["workstations"]) online += view["online"].get<bool>();
  }
  return online;
}

int64_t MetricValue(const std::string& metrics, const std::string& name) {
  // The leading newline and the trailing space make "x" match neither "x_total" nor a name on the
  // very first line. For "\nfoo 7" and "foo", the number starts at at + 3 + 2.
  const size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(metrics.c_str() + at + name.size() + 2);
}

// Cancels any pending click. Without a link, the owed acknowledgement waits for the next Connect.
void Station::Acknowledge() {
  clickAt.reset();
  ackOwed = true;
  if (link.IsConnected()) SendOwedAck();
}

void Station::ClickIfDue(std::chrono::steady_clock::time_point now) {
  // Checks only the click time, not `acknowledging`.
  if (clickAt && *clickAt <= now) Acknowledge();
}

void Station::Connect(uint16_t port) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  // At most one attempt per 200 ms per station, so a down server is not flooded with connects.
  if (now < nextAttempt) return;
  nextAttempt = now + 200ms;
  if (!link.Connect(port) || !link.Hello(machine, login)) {
    link.Disconnect();
    return;
  }
  // Counted only after the hello went out. The owed acknowledgement follows the hello, never
  // precedes it.
  ++connections;
  SendOwedAck();
}

void Station::Handle() {
  // All whole frames are taken before dropping the link, so frames that arrived together with the
  // close are still handled. Disconnect discards any partial frame.
  const bool open = link.Pump();
  ReceivedFrame frame;
  while (link.TakeFrame(frame)) OnFrame(frame);
  if (!open) link.Disconnect();
}

void Station::OnFrame(const ReceivedFrame& frame) {
  if (frame.code == MsgServerPing) link.Send(MsgServerPingAnswer);
  if (frame.code == MsgClientPingAnswer) ++pingAnswers;
  if (frame.code != MsgAlert) return;
  const int64_t id = IdOf(frame.block1);
  shown.insert(id);
  timesShown[id]++;
  onScreen = id;
  alertPending = true;
  // A new alert drops an acknowledgement not yet sent and any scheduled click.
  ackOwed = false;
  clickAt.reset();
  if (!acknowledging) return;
  if (ackDelay.count() == 0) {
    Acknowledge();
  } else {
    clickAt = std::chrono::steady_clock::now() + ackDelay;
  }
}

void Station::SendOwedAck() {
  // A failed send leaves ackOwed set, so the acknowledgement goes out after the next hello.
  if (!ackOwed || !link.Send(MsgAlertSeen)) return;
  ackOwed = false;
  if (alertPending && onScreen) {
    acknowledgedFor.insert(*onScreen);
  } else {
    // Nothing read since the last acknowledgement: recorded for CheckCredited instead of credited.
    ++acksWithNothingRead;
  }
  alertPending = false;
}

Fleet::Fleet(int count) : stations_(static_cast<size_t>(count)) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Index 7 gives "PC-00007" and "user00007", the names byMachine_ is keyed on.
    std::snprintf(name, sizeof name, "PC-%05d", i);
    stations_[i].machine = name;
    std::snprintf(name, sizeof name, "user%05d", i);
    stations_[i].login = name;
    byMachine_[stations_[i].machine] = static_cast<size_t>(i);
  }
}

bool Fleet::RunUntil(uint16_t port, const std::function<bool()>& done,
                     std::chrono::seconds limit) {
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
      // Port 0 leaves dropped stations down instead of reconnecting them.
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
    // The 50 ms timeout lets due clicks and reconnects run even without traffic. An error or
    // timeout just starts another round.
    const int ready = ::poll(watch.data(), watch.size(), 50);
    if (ready <= 0) continue;
    for (size_t i = 0; i < watch.size(); ++i) {
      // owners is parallel to watch. Hang-up and error flags also reach Handle, whose Pump then
      // sees the end.
      if (watch[i].revents != 0) owners[i]->Handle();
    }
  }
  // One last check, so a condition met during the final round still counts.
  return done();
}

size_t Fleet::CountShown(int64_t id) const {
  size_t count = 0;
  // shown is a set, so each station adds at most 1.
  for (const Station& station : stations_) count += station.shown.count(id);
  return count;
}

bool Fleet::AllDisconnected() const {
  return std::none_of(stations_.begin(), stations_.end(),
                      [](const Station& s) { return s.link.IsConnected(); });
}

::testing::AssertionResult Fleet::CheckCredited(int64_t alertId,
                                         const std::map<std::string, std::string>& states) const {
  std::vector<std::string> wrong;
  for (const auto& [machine, state] : states) {
    // Only recipients shown acknowledged are checked against what their station sent.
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
  // Stray acknowledgements fail the check whatever alert they came with.
  for (const Station& station : stations_) {
    if (station.acksWithNothingRead == 0) continue;
    wrong.push_back(station.machine + " sent " + std::to_string(station.acksWithNothingRead) +
                    " acknowledgement(s) with no alert read since its previous one");
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "alert " << alertId << " credited wrongly, " << wrong.size() << " finding(s):";
  // At most ten findings are listed; the count above covers all of them.
  for (size_t i = 0; i < wrong.size() && i < 10; ++i) failure << "\n  " << wrong[i];
  return failure;
}

std::map<std::string, std::string> RecipientStates(const nlohmann::json& alert) {
  std::map<std::string, std::string> states;
  // A null or discarded body, e.g. from a failed call, gives an empty map.
  if (!alert.is_object() || !alert.contains("recipients")) return states;
  for (const auto& recipient : alert["recipients"]) {
    states[recipient["machine"].get<std::string>()] = recipient["state"].get<std::string>();
  }
  return states;
}

HttpAnswer ServerProcess::Api(boost::beast::http::verb verb, const std::string& target,
                              const nlohmann::json& body) const {
  // The token file is read again on every call.
  return Call(httpPort, Token(), verb, target, body);
}

std::map<std::string, std::string> ServerProcess::RecipientsOf(int64_t id) const {
  return RecipientStates(
      Api(boost::beast::http::verb::get, "/api/v1/alerts/" + std::to_string(id)).body);
}

size_t CountState(const std::map<std::string, std::string>& states,
                         const std::string& state) {
  return static_cast<size_t>(std::count_if(
      states.begin(), states.end(), [&](const auto& entry) { return entry.second == state; }));
}

}  // namespace vigilon::server::testing
