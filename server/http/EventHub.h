// The live events of the console (GET /api/v1/events, server-sent events): what changed, for the
// pages to fetch again. Changes are gathered for a short while and sent as one event, so a
// broadcast acknowledged by a thousand workstations in a second costs a few events, not a
// thousand. Lives on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/AlertService.h"

namespace vigilon::server {

class EventHub {
 public:
  // Takes one event's text; false when the subscriber is gone or cannot keep up, which ends it.
  using Sink = std::function<bool(std::shared_ptr<const std::string>)>;
  // The workstation figures (online, known): for a new subscriber's first event, and read once
  // for each event that says they changed.
  using Figures = std::function<std::pair<int64_t, int64_t>()>;

  EventHub(boost::asio::io_context& io, Figures figures,
           std::chrono::milliseconds gather = std::chrono::milliseconds(250),
           std::chrono::milliseconds keepAlive = std::chrono::seconds(25));
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  uint64_t Subscribe(Sink sink);
  void Unsubscribe(uint64_t id);
  void Changed(const ServiceChanges& changes);
  size_t Subscribers() const { return sinks_.size(); }
  void Stop();

  // One event as it goes on the wire.
  static std::string Format(const std::string& event, const std::string& data);

 private:
  void Flush();
  std::string FiguresEvent() const;
  void Broadcast(const std::shared_ptr<const std::string>& text);
  void ArmKeepAlive();

  boost::asio::steady_timer gatherTimer_;
  boost::asio::steady_timer keepAliveTimer_;
  Figures figures_;
  std::chrono::milliseconds gather_;
  std::chrono::milliseconds keepAlive_;
  std::map<uint64_t, Sink> sinks_;
  uint64_t nextId_ = 1;
  std::set<AlertId> pendingAlerts_;
  bool pendingWorkstations_ = false;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace vigilon::server
