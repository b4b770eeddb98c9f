// The node's health for a TCP balancer in front of the workstation port (HAProxy's httpchk,
// keepalived's HTTP_GET): plain HTTP on a port of its own, because the console's port stays on
// loopback or behind TLS and a check must not need a password. It answers GET /health with 200
// "serving" or 503 and one line saying why, and nothing else: it reveals no alert, name or
// figure. Its answer comes from the event loop, so a loop that is stuck does not answer and the
// balancer's check times out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vigilon::server {

struct Health {
  bool serving = true;
  std::string why;  // when not serving
};

// A node whose database has been unreachable for longer than `grace` cannot take alerts or
// record what its workstations read: the balancer should send them elsewhere. Within the grace
// it still says it serves, so that a database failover (a few seconds) does not empty every node
// at once.
Health DecideHealth(std::optional<std::chrono::steady_clock::time_point> databaseDownSince,
                    std::chrono::steady_clock::time_point now, std::chrono::milliseconds grace);

struct HealthSettings {
  std::string address;
  uint16_t port = 0;  // 0 picks a free one, see Port()
  // A check is one short request: more at once than a few balancers make is not a balancer.
  size_t maxConnections = 16;
  std::chrono::milliseconds timeout{2'000};  // for the whole request and its answer
};

class HealthListener {
 public:
  HealthListener(boost::asio::io_context& io, HealthSettings settings,
                 std::function<Health()> health);
  ~HealthListener();
  HealthListener(const HealthListener&) = delete;
  HealthListener& operator=(const HealthListener&) = delete;

  bool Start(std::string* error);
  uint16_t Port() const;
  void Stop();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vigilon::server
