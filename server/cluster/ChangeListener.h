// The connection on which a server hears the others' changes: LISTEN vigilon, on a libpq
// connection of its own (the store's is busy with transactions, and a notification reaches a
// connection only between them), watched by a thread of its own.
//
// A lost connection is made again after a wait that doubles from `firstWait` to `longestWait`;
// notifications sent meanwhile are lost, which is why every (re)connection is reported: the
// server then reads what it missed from the database.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

namespace vigilon::server {

struct ChangeListenerSettings {
  std::string db;        // a PostgreSQL connection string, as --db
  std::string password;  // empty: libpq's own
  // Names the connection in pg_stat_activity.
  std::string applicationName = "vigilon-server listen";
  std::chrono::milliseconds firstWait{1'000};
  std::chrono::milliseconds longestWait{30'000};
};

class ChangeListener {
 public:
  // `notified(payload)` for each notification, `connected()` after each LISTEN took, and
  // `lost(reason)` once per outage: all posted to `executor`.
  ChangeListener(ChangeListenerSettings settings, boost::asio::any_io_executor executor,
                 std::function<void(const std::string& payload)> notified,
                 std::function<void()> connected,
                 std::function<void(const std::string& reason)> lost);
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  void Start();
  // Ends the thread; nothing is posted after it returns.
  void Stop();

 private:
  void Main();
  // Waits until `wait` passed or Stop(); false on Stop().
  bool Sleep(std::chrono::milliseconds wait);

  ChangeListenerSettings settings_;
  boost::asio::any_io_executor executor_;
  std::function<void(const std::string&)> notified_;
  std::function<void()> connected_;
  std::function<void(const std::string&)> lost_;
  int wake_[2] = {-1, -1};  // a pipe: Stop() writes to it to end a wait
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vigilon::server
