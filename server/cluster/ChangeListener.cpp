/*
 * Keeps a libpq connection with LISTEN vigilon on a dedicated thread, polls its socket together
 * with a wake pipe, and posts each payload, each reconnection and each outage to the executor.
 * Start makes the pipe and the thread. Stop sets stopping_, writes to the pipe so that any poll
 * returns at once, and joins. Failed connections are retried after a wait that doubles up to
 * longestWait.
 */
#include "cluster/ChangeListener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <libpq-fe.h>

namespace vigilon::server {

namespace {

// Turns a multi-line libpq message into one line: "a\nb\n" becomes "a b " and then "a b".
std::string OneLine(const char* text) {
  std::string line = text ? text : "";
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The connection string's options, with the password given apart and keepalives on, so that a
// database that vanished without a word (a cut network) is noticed within a minute or so.
PGconn* Connect(const ChangeListenerSettings& settings, std::string* reason) {
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(settings.db.c_str(), &parseError);
  // A null result with no message means libpq could not allocate.
  if (parsed == nullptr) {
    *reason = parseError ? OneLine(parseError) : "out of memory";
    PQfreemem(parseError);
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> options;
  bool keepalives = false;
  bool timeout = false;
  // Options are kept as given except application_name, which is always replaced, and the string's
  // password when one is given apart. Any keepalives* key of the caller's own suppresses all four
  // keepalive defaults.
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string keyword = option->keyword;
    if (keyword == "application_name") continue;
    if (keyword == "password" && !settings.password.empty()) continue;
    keepalives = keepalives || keyword.rfind("keepalives", 0) == 0;
    timeout = timeout || keyword == "connect_timeout";
    options.emplace_back(keyword, option->val);
  }
  PQconninfoFree(parsed);
  if (!settings.password.empty()) options.emplace_back("password", settings.password);
  if (!timeout) options.emplace_back("connect_timeout", "10");
  if (!keepalives) {
    options.emplace_back("keepalives", "1");
    options.emplace_back("keepalives_idle", "30");
    options.emplace_back("keepalives_interval", "10");
    options.emplace_back("keepalives_count", "3");
  }
  options.emplace_back("application_name", settings.applicationName);
  // The pointers refer into `options`, which outlives the call, and 0 turns off dbname expansion
  // because the string was parsed already.
  std::vector<const char*> keywords, values;
  for (const auto& [keyword, value] : options) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) {
    // Server notices are dropped instead of being printed by libpq's default processor.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // The connection counts as up only once LISTEN succeeded; otherwise it is finished like a
    // failed connect.
    PGresult* listen = PQexec(conn, "LISTEN vigilon");
    const bool listening = PQresultStatus(listen) == PGRES_COMMAND_OK;
    PQclear(listen);
    if (listening) return conn;
  }
  *reason = conn != nullptr ? OneLine(PQerrorMessage(conn)) : "out of memory";
  PQfinish(conn);
  return nullptr;
}

}  // namespace

ChangeListener::ChangeListener(ChangeListenerSettings settings,
                               boost::asio::any_io_executor executor,
                               std::function<void(const std::string&)> notified,
                               std::function<void()> connected,
                               std::function<void(const std::string&)> lost)
    : settings_(std::move(settings)),
      executor_(std::move(executor)),
      notified_(std::move(notified)),
      connected_(std::move(connected)),
      lost_(std::move(lost)) {}

ChangeListener::~ChangeListener() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ChangeListener::Start() {
  if (thread_.joinable()) return;
  // If pipe2 fails, both ends stay -1 and every poll leaves the pipe out.
  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  thread_ = std::thread([this] { Main(); });
}

void ChangeListener::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    // The byte is never read back, so the pipe stays readable and any later poll on it also
    // returns at once.
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
  thread_.join();
}

bool ChangeListener::Sleep(std::chrono::milliseconds wait) {
  pollfd woken{wake_[0], POLLIN, 0};
  ::poll(&woken, wake_[0] >= 0 ? 1 : 0, static_cast<int>(wait.count()));
  return !stopping_;
}

void ChangeListener::Main() {
  // With 1 s and 30 s, successive failures sleep 1, 2, 4, 8, 16, 30, 30 s.
  std::chrono::milliseconds wait = settings_.firstWait;
  bool down = false;  // the loss is said once, however many tries it takes
  while (!stopping_) {
    std::string reason;
    PGconn* conn = Connect(settings_, &reason);
    if (conn == nullptr) {
      // Copies of the callback and reason go into the job, and `down` keeps repeated failures from
      // reporting the same outage again.
      if (!down) boost::asio::post(executor_, [lost = lost_, reason] { lost(reason); });
      down = true;
      if (!Sleep(wait)) return;
      wait = std::min(wait * 2, settings_.longestWait);
      continue;
    }
    down = false;
    wait = settings_.firstWait;
    // Posted after every successful LISTEN, so the owner can read from the database what it
    // missed.
    boost::asio::post(executor_, connected_);
    while (!stopping_) {
      pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Waits with no timeout. EINTR goes round again, while any other error leaves with an empty
      // reason.
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (stopping_) break;
      // Woken only by the pipe or with nothing on the socket: the loop checks stopping_ again.
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      // A zero return or a bad status after reading means the connection is gone, and its message
      // becomes the outage reason.
      if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) {
        reason = OneLine(PQerrorMessage(conn));
        break;
      }
      // Drains every queued notification, copying each payload before freeing it and posting them
      // in arrival order.
      while (PGnotify* notice = PQnotifies(conn)) {
        std::string payload = notice->extra ? notice->extra : "";
        PQfreemem(notice);
        boost::asio::post(executor_, [notified = notified_, payload = std::move(payload)] {
          notified(payload);
        });
      }
    }
    PQfinish(conn);
    // A stop is never reported as an outage.
    if (stopping_) return;
    boost::asio::post(executor_, [lost = lost_, reason] { lost(reason); });
    down = true;
    // Waits before reconnecting; the wait was reset to firstWait when the connection came up.
    if (!Sleep(wait)) return;
    wait = std::min(wait * 2, settings_.longestWait);
  }
}

}  // namespace vigilon::server
