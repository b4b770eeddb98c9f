/*
 * Keeps the open event streams in a map from id to sink and owner. Changed merges what changed
 * into pending sets and arms the gather timer once; when it fires, Flush sends at most one resync,
 * one alerts and one workstations event to every sink. A keep-alive timer runs while at least one
 * stream is open, and any sink whose write fails is unsubscribed after the broadcast.
 */
#include "http/EventHub.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace vigilon::server {

EventHub::EventHub(boost::asio::io_context& io, Figures figures, std::chrono::milliseconds gather,
                   std::chrono::milliseconds keepAlive, size_t maxStreamsPerAccount)
    : gatherTimer_(io),
      keepAliveTimer_(io),
      figures_(std::move(figures)),
      gather_(gather),
      keepAlive_(keepAlive),
      maxStreamsPerAccount_(maxStreamsPerAccount) {}

EventHub::~EventHub() {
  Stop();
}

void EventHub::Stop() {
  stopped_ = true;
  gatherTimer_.cancel();
  keepAliveTimer_.cancel();
  // Sinks are dropped without the null notice that EndStreams sends.
  sinks_.clear();
}

std::string EventHub::Format(const std::string& event, const std::string& data) {
  // The data is one line of JSON (dump() escapes every line break), as the format requires.
  return "event: " + event + "\ndata: " + data + "\n\n";
}

std::optional<uint64_t> EventHub::Subscribe(Sink sink, Owner owner) {
  size_t held = 0;
  // Streams with no owner share the empty account, so they are bounded together.
  for (const auto& entry : sinks_) held += entry.second.owner.account == owner.account ? 1 : 0;
  if (held >= maxStreamsPerAccount_) return std::nullopt;
  const uint64_t id = nextId_++;
  // After Stop an id is still handed out, but nothing is stored.
  if (stopped_) return id;
  auto first = std::make_shared<const std::string>(FiguresEvent());
  // A sink that cannot take the first figures event is not kept, though its id is returned.
  if (!sink(first)) return id;
  sinks_.emplace(id, Subscriber{std::move(sink), std::move(owner)});
  // The first stream starts the keep-alive cycle; later ones join it.
  if (sinks_.size() == 1) ArmKeepAlive();
  return id;
}

void EventHub::Unsubscribe(uint64_t id) {
  sinks_.erase(id);
  if (sinks_.empty()) keepAliveTimer_.cancel();
}

void EventHub::EndStreams(const std::string& account, const std::string& session) {
  std::vector<Sink> ended;
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    const Owner& owner = it->second.owner;
    if (owner.account == account && (session.empty() || owner.session == session)) {
      // Sinks are told only after the loop, so one that calls back into the hub cannot disturb the
      // iteration.
      ended.push_back(std::move(it->second.sink));
      it = sinks_.erase(it);
    } else {
      ++it;
    }
  }
  if (sinks_.empty()) keepAliveTimer_.cancel();
  for (Sink& sink : ended) sink(nullptr);
}

void EventHub::Changed(const ServiceChanges& changes) {
  // With no stream open, changes are dropped, not kept; a later subscriber gets fresh figures on
  // subscribing.
  if (stopped_ || sinks_.empty()) return;
  pendingAlerts_.insert(changes.alerts.begin(), changes.alerts.end());
  pendingWorkstations_ = pendingWorkstations_ || changes.workstations;
  pendingResync_ = pendingResync_ || changes.everyAlert;
  // While the timer is armed, changes only merge: a thousand acknowledgements of one alert in the
  // gather window become one alerts event naming it once.
  if (armed_ || (pendingAlerts_.empty() && !pendingWorkstations_ && !pendingResync_)) return;
  armed_ = true;
  gatherTimer_.expires_after(gather_);
  gatherTimer_.async_wait([this](const boost::system::error_code& ec) {
    // Cleared even on cancellation, so a later change can arm the timer again.
    armed_ = false;
    if (!ec) Flush();
  });
}

std::string EventHub::FiguresEvent() const {
  auto [online, known] = figures_ ? figures_() : std::pair<int64_t, int64_t>{0, 0};
  return Format("workstations", nlohmann::json{{"online", online}, {"known", known}}.dump());
}

void EventHub::Flush() {
  if (pendingResync_) {
    // Every page reads again: naming alerts as well would only fetch them twice.
    pendingResync_ = false;
    pendingAlerts_.clear();
    Broadcast(std::make_shared<const std::string>(Format("resync", "{}")));
  }
  if (!pendingAlerts_.empty()) {
    nlohmann::json ids(std::vector<AlertId>(pendingAlerts_.begin(), pendingAlerts_.end()));
    pendingAlerts_.clear();
    Broadcast(std::make_shared<const std::string>(
        Format("alerts", nlohmann::json{{"ids", std::move(ids)}}.dump())));
  }
  if (pendingWorkstations_) {
    pendingWorkstations_ = false;
    Broadcast(std::make_shared<const std::string>(FiguresEvent()));
  }
}

void EventHub::Broadcast(const std::shared_ptr<const std::string>& text) {
  std::vector<uint64_t> gone;
  for (auto& [id, subscriber] : sinks_) {
    if (!subscriber.sink(text)) gone.push_back(id);
  }
  // Removed after the loop, since erasing inside the range-for would invalidate its iterator.
  for (uint64_t id : gone) Unsubscribe(id);
}

// A comment line now and then: proxies keep the stream open, and a browser that went away
// without a word is found out by the write that fails.
void EventHub::ArmKeepAlive() {
  keepAliveTimer_.expires_after(keepAlive_);
  keepAliveTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopped_ || sinks_.empty()) return;
    Broadcast(std::make_shared<const std::string>(": keep-alive\n\n"));
    // Re-arms only while streams remain; Subscribe restarts it when the first one joins.
    if (!sinks_.empty()) ArmKeepAlive();
  });
}

}  // namespace vigilon::server
