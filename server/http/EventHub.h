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
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/AlertService.h"

namespace vigilon::server {

// Fields of the answer that opens an event stream, which the HTTP server takes off before it goes
// out: whose stream it is, so that it ends with its session and counts against its account.
constexpr const char* kStreamAccountField = "Vigilon-Stream-Account";
constexpr const char* kStreamSessionField = "Vigilon-Stream-Session";

class EventHub {
 public:
  // Takes one event's text; false when the subscriber is gone or cannot keep up, which ends it.
  // A null text tells the subscriber that its stream is ended (its session ended).
  using Sink = std::function<bool(std::shared_ptr<const std::string>)>;
  // The workstation figures (online, known): for a new subscriber's first event, and read once
  // for each event that says they changed.
  using Figures = std::function<std::pair<int64_t, int64_t>()>;

  EventHub(boost::asio::io_context& io, Figures figures,
           std::chrono::milliseconds gather = std::chrono::milliseconds(250),
           std::chrono::milliseconds keepAlive = std::chrono::seconds(25),
           size_t maxStreamsPerAccount = 8);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Who holds a stream: an account, and the login session or API token it came with.
  struct Owner {
    std::string account;
    std::string session;
  };
  // Nullopt, and the sink untouched, when the account holds maxStreamsPerAccount streams
  // already: a reader's streams must not take every connection the server has.
  std::optional<uint64_t> Subscribe(Sink sink, Owner owner = {});
  void Unsubscribe(uint64_t id);
  // Ends the streams of `account` opened with `session`, or all of them when it is empty.
  void EndStreams(const std::string& account, const std::string& session = {});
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
  struct Subscriber {
    Sink sink;
    Owner owner;
  };
  std::map<uint64_t, Subscriber> sinks_;
  size_t maxStreamsPerAccount_;
  uint64_t nextId_ = 1;
  std::set<AlertId> pendingAlerts_;
  bool pendingWorkstations_ = false;
  bool pendingResync_ = false;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace vigilon::server
