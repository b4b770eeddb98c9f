#include "delivery/Engine.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

namespace vigilon::server {
namespace {

// Queue order: urgent alerts first, then by id.
using QueueKey = std::pair<int, AlertId>;

QueueKey KeyOf(const Alert& alert) {
  return {alert.urgent ? 0 : 1, alert.id};
}

bool IsPending(RecipientState state) {
  return state == RecipientState::Queued || state == RecipientState::Delivered;
}

const char kReplacedReason[] =
    "replaced by a newer connection of the same workstation from the same address";
const char kForgottenReason[] = "the workstation was forgotten";
const char kClaimedReason[] = "claimed by another server";

bool NamesDirectory(const std::vector<Target>& targets) {
  for (const Target& target : targets) {
    if (target.IsDirectory()) return true;
  }
  return false;
}

// What the links that ended are remembered by, per workstation: a client that comes back from
// one of these addresses may owe an acknowledgement for what that link showed.
constexpr size_t kCarriedAddresses = 8;
// Ended alerts stay known while a link may still acknowledge them; this often they are checked.
constexpr TimeMs kSweepEveryMs = 10'000;
// The age given to what a restart carried over: older than any reading time.
constexpr TimeMs kLongAgo = std::numeric_limits<TimeMs>::min() / 4;
// Stands for an alert the engine does not know: what a known workstation's client showed on a
// link this engine never saw (before a restart that left no sure answer, from another address).
// It is never credited, and it makes any acknowledgement that could be about it doubtful.
constexpr AlertId kUnknownAlert = 0;

}  // namespace

void Actions::Append(Actions&& other) {
  const auto move_into = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  move_into(writes, other.writes);
  move_into(closes, other.closes);
  move_into(recipients, other.recipients);
  move_into(workstations, other.workstations);
  move_into(alerts, other.alerts);
  move_into(forgotten, other.forgotten);
}

struct DeliveryEngine::Impl {
  struct AlertEntry {
    Alert alert;
    TargetIndex targets;  // of an open alert, with the engine's directory
    std::map<std::string, Recipient> recipients;  // by folded workstation key
    bool open = true;                             // neither expired nor cancelled yet
  };

  // An alert frame handed to a link's socket, and when (steady time).
  struct Sent {
    AlertId id = 0;
    TimeMs at = 0;
  };

  // One connection of a workstation, and what its client may have on screen.
  //
  // Alert frames handed to the socket are numbered 1, 2, ... in the order they left. When the
  // client sends MsgAlertSeen it had received some number k of them (0: none yet on this link,
  // and the acknowledgement is about the link before). `floor` is the least k can be: frames
  // before a probe the client answered were read, and each acknowledgement needs a frame
  // received after the one before it. The most is every frame handed over.
  struct Link {
    ConnectionId id = 0;
    std::string address;
    std::string host;
    TimeMs connectedSince = 0;
    bool inGrace = false;
    TimeMs graceUntil = 0;
    std::deque<AlertId> pending;  // asked for, not yet handed to the socket
    std::deque<Sent> sent;        // sent[i] is frame number base + i + 1
    int64_t base = 0;
    int64_t floor = 0;
    std::vector<Sent> carried;  // what the link before could have shown: k = 0
    int deferredAcks = 0;       // came before the workstation's claim was granted

    int64_t Total() const { return base + static_cast<int64_t>(sent.size()); }
    // The least k an acknowledgement can have now: 0 only if the link before left one owed.
    int64_t Lowest() const { return floor == 0 && carried.empty() ? 1 : floor; }

    // What the next MsgAlertSeen on this link could be for.
    std::vector<Sent> Candidates() const {
      std::vector<Sent> candidates;
      if (floor == 0) candidates = carried;
      for (int64_t k = std::max<int64_t>(floor, 1); k <= Total(); ++k) {
        candidates.push_back(sent[static_cast<size_t>(k - 1 - base)]);
      }
      return candidates;
    }

    void RaiseFloor(int64_t to) {
      floor = std::min(std::max(floor, to), Total() + 1);
      if (floor > 0) carried.clear();
      while (!sent.empty() && base + 1 < floor) {
        sent.pop_front();
        ++base;
      }
    }
  };

  struct Station {
    Workstation record;
    std::string folded;
    std::map<ConnectionId, Link> links;  // oldest first
    // Candidates of links that ended, by the address they came from, newest last.
    std::vector<std::pair<std::string, std::vector<Sent>>> carried;
    // Written and waiting for its acknowledgement.
    std::optional<AlertId> inFlight;
    TimeMs inFlightWrittenAt = 0;  // steady
    std::set<QueueKey> queue;      // pending alerts other than the one in flight
    std::optional<TimeMs> scheduled;
    std::optional<TimeMs> offlineSince;  // its key in `forgetOrder`
    // With claims: the epoch of this server's claim, if it holds the workstation, and the rows a
    // grant gave for alerts not known here yet.
    std::optional<Epoch> held;
    std::map<AlertId, Recipient> aside;
  };

  EngineSettings settings;
  std::map<AlertId, AlertEntry> alerts;
  std::set<AlertId> openAlerts;
  std::set<AlertId> ended;  // ended but maybe still named by a link
  std::optional<TimeMs> sweepAt;
  std::map<std::string, Station> stations;  // by folded key; nodes stay put
  std::unordered_map<ConnectionId, Station*> connections;
  size_t onlineStations = 0;
  std::set<std::pair<TimeMs, AlertId>> expiries;                 // wall
  std::set<std::pair<TimeMs, std::string>> deadlines;            // steady, by station
  std::set<std::pair<TimeMs, std::string>> forgetOrder;          // wall: offline since
  std::shared_ptr<const DirectoryMembership> directory;

  explicit Impl(EngineSettings s) : settings(s) {}

  void Index(AlertEntry& entry) const { entry.targets = TargetIndex(entry.alert.targets, directory); }

  bool Holds(const Station& station) const { return !settings.claims || station.held; }
  Epoch EpochOf(const Station& station) const { return settings.claims ? *station.held : kUnfenced; }

  // A recipient's latest state for the store, written only by the holder of its workstation;
  // elsewhere the holder, or an ending of the whole alert in the database, writes it.
  void List(const Station& station, const Recipient& recipient, Actions& actions) const {
    if (!Holds(station)) return;
    actions.recipients.push_back(recipient);
    actions.recipients.back().epoch = EpochOf(station);
  }
  void ListFor(const std::string& folded, const Recipient& recipient, Actions& actions) const {
    auto station = stations.find(folded);
    if (station != stations.end()) {
      List(station->second, recipient, actions);
    } else if (!settings.claims) {
      actions.recipients.push_back(recipient);  // of a forgotten workstation
    }
  }

  Station& FindOrAddStation(const WorkstationKey& key, TimeMs wall, Actions& actions) {
    std::string folded = key.Folded();
    auto it = stations.find(folded);
    if (it != stations.end()) return it->second;
    Station station;
    station.record.key = key;
    station.record.firstSeen = wall;
    station.record.lastSeen = wall;
    station.folded = folded;
    Station& added = stations.emplace(std::move(folded), std::move(station)).first->second;
    if (Holds(added)) actions.workstations.push_back(added.record);
    SetOffline(added, true);
    return added;
  }

  void SetOffline(Station& station, bool offline) {
    if (station.offlineSince) forgetOrder.erase({*station.offlineSince, station.folded});
    station.offlineSince.reset();
    // Held elsewhere, it may be seen there every day.
    if (offline && Holds(station)) {
      station.offlineSince = station.record.lastSeen;
      forgetOrder.insert({station.record.lastSeen, station.folded});
    }
  }

  static bool AnyOutOfGrace(const Station& station) {
    for (const auto& [id, link] : station.links) {
      if (!link.inGrace) return true;
    }
    return false;
  }

  void Schedule(Station& station) {
    std::optional<TimeMs> due;
    for (const auto& [id, link] : station.links) {
      if (link.inGrace && (!due || link.graceUntil < *due)) due = link.graceUntil;
    }
    if (station.inFlight && settings.reshowMs > 0 && AnyOutOfGrace(station)) {
      const TimeMs reshow = station.inFlightWrittenAt + settings.reshowMs;
      if (!due || reshow < *due) due = reshow;
    }
    if (due == station.scheduled) return;
    if (station.scheduled) deadlines.erase({*station.scheduled, station.folded});
    if (due) deadlines.insert({*due, station.folded});
    station.scheduled = due;
  }

  void ScheduleExpiry(const AlertEntry& entry) {
    if (!entry.open || !entry.alert.expiresAt) return;
    expiries.insert({*entry.alert.expiresAt, entry.alert.id});
  }

  // The one alert every acknowledgement the station could still send would be for, counting
  // frames not yet handed over; empty when there are several, or none.
  static std::optional<AlertId> SurelyFor(const Station& station) {
    std::optional<AlertId> only;
    bool several = false;
    const auto see = [&](AlertId id) {
      if (only && *only != id) several = true;
      only = id;
    };
    for (const auto& [id, link] : station.links) {
      for (const Sent& sent : link.Candidates()) see(sent.id);
      for (AlertId pending : link.pending) see(pending);
    }
    for (const auto& [host, candidates] : station.carried) {
      for (const Sent& sent : candidates) see(sent.id);
    }
    if (several || only == kUnknownAlert) return std::nullopt;
    return only;
  }

  // The record is listed for the store after every change of the station.
  void Record(Station& station, Actions& actions) {
    station.record.lastWritten = SurelyFor(station);
    if (!Holds(station)) return;
    actions.workstations.push_back(station.record);
    actions.workstations.back().epoch = EpochOf(station);
  }

  void WriteOne(Station& station, Link& link, AlertId id, Instant now, Actions& actions) {
    Recipient& recipient = alerts.at(id).recipients.at(station.folded);
    recipient.state = RecipientState::Delivered;
    ++recipient.writes;
    if (!recipient.deliveredAt) recipient.deliveredAt = now.wall;
    recipient.lastWrittenAt = now.wall;
    actions.writes.push_back({link.id, id});
    List(station, recipient, actions);
    link.pending.push_back(id);
    station.inFlightWrittenAt = now.steady;
  }

  // The alert in flight to every link past its grace.
  void WriteAll(Station& station, Instant now, Actions& actions) {
    for (auto& [id, link] : station.links) {
      if (!link.inGrace) WriteOne(station, link, *station.inFlight, now, actions);
    }
    Record(station, actions);
    Schedule(station);
  }

  // The newest urgent alert waiting, if any: urgent alerts are written at once, so the latest
  // one is what the screen must show, and those it displaced come back after it, newest first.
  static std::set<QueueKey>::iterator NewestUrgent(std::set<QueueKey>& queue) {
    auto it = queue.lower_bound({1, 0});
    if (it == queue.begin()) return queue.end();
    return std::prev(it);
  }

  // A queued urgent alert newer than the one in flight takes its place on screen.
  static bool Outranks(const QueueKey& queued, const QueueKey& inFlight) {
    return queued.first == 0 && (inFlight.first != 0 || queued.second > inFlight.second);
  }

  // Puts what the station should show now in flight, and writes it, if some link can take it.
  // True when it wrote.
  bool Advance(Station& station, Instant now, Actions& actions) {
    if (!AnyOutOfGrace(station)) return false;
    const auto urgent = NewestUrgent(station.queue);
    if (station.inFlight) {
      const QueueKey current = KeyOf(alerts.at(*station.inFlight).alert);
      if (urgent == station.queue.end() || !Outranks(*urgent, current)) return false;
      const AlertId next = urgent->second;
      station.queue.erase(urgent);
      station.queue.insert(current);  // back behind the urgent one, keeping its record
      station.inFlight = next;
    } else {
      if (station.queue.empty()) return false;
      const auto pick = urgent != station.queue.end() ? urgent : station.queue.begin();
      station.inFlight = pick->second;
      station.queue.erase(pick);
    }
    WriteAll(station, now, actions);
    return true;
  }

  void AddRecipient(AlertEntry& entry, Station& station, Actions& actions) {
    Recipient recipient;
    recipient.alertId = entry.alert.id;
    recipient.workstation = station.record.key;
    if (Holds(station)) {
      List(station, recipient, actions);
      station.queue.insert(KeyOf(entry.alert));
    } else {
      // So that the row is there for whichever server holds the workstation, or will.
      actions.recipients.push_back(recipient);
      actions.recipients.back().epoch = kCreateOnly;
    }
    entry.recipients.emplace(station.folded, std::move(recipient));
  }

  // Takes a pending alert off a station; true when it was the one in flight.
  bool Unqueue(Station& station, const Alert& alert) {
    if (station.inFlight == alert.id) {
      station.inFlight.reset();
      Schedule(station);
      return true;
    }
    station.queue.erase(KeyOf(alert));
    return false;
  }

  // Expiry or cancellation: every recipient that has not acknowledged ends in `state`, and the
  // stations that had it in flight go on with their queues.
  void End(AlertId id, RecipientState state, Instant now, Actions& actions) {
    AlertEntry& entry = alerts.at(id);
    entry.open = false;
    entry.targets = TargetIndex();  // matches nobody any more, and lets go of the directory
    openAlerts.erase(id);
    ended.insert(id);
    if (!sweepAt) sweepAt = now.steady + kSweepEveryMs;
    if (entry.alert.expiresAt) expiries.erase({*entry.alert.expiresAt, id});
    std::vector<Station*> freed;
    for (auto& [folded, recipient] : entry.recipients) {
      if (!IsPending(recipient.state)) continue;
      recipient.state = state;
      ListFor(folded, recipient, actions);
      auto it = stations.find(folded);
      if (it != stations.end() && Unqueue(it->second, entry.alert)) freed.push_back(&it->second);
    }
    for (Station* station : freed) Advance(*station, now, actions);
  }

  void ExpireDue(Instant now, Actions& actions) {
    while (!expiries.empty() && expiries.begin()->first <= now.wall) {
      End(expiries.begin()->second, RecipientState::Expired, now, actions);
    }
  }

  // Forgets the ended alerts that no link can acknowledge any more.
  void SweepEnded(Instant now) {
    if (!sweepAt || now.steady < *sweepAt) return;
    std::set<AlertId> named;
    for (const auto& [folded, station] : stations) {
      for (const auto& [id, link] : station.links) {
        for (const Sent& sent : link.carried) named.insert(sent.id);
        for (const Sent& sent : link.sent) named.insert(sent.id);
        named.insert(link.pending.begin(), link.pending.end());
      }
      for (const auto& [host, candidates] : station.carried) {
        for (const Sent& sent : candidates) named.insert(sent.id);
      }
    }
    for (auto it = ended.begin(); it != ended.end();) {
      if (named.count(*it)) {
        ++it;
        continue;
      }
      alerts.erase(*it);
      it = ended.erase(it);
    }
    sweepAt.reset();
    if (!ended.empty()) sweepAt = now.steady + kSweepEveryMs;
  }

  // Kept even when empty: a client that comes back from there owes nothing for sure.
  void Carry(Station& station, const std::string& host, std::vector<Sent> candidates) {
    auto& carried = station.carried;
    carried.erase(std::remove_if(carried.begin(), carried.end(),
                                 [&](const auto& entry) { return entry.first == host; }),
                  carried.end());
    carried.emplace_back(host, std::move(candidates));
    if (carried.size() > kCarriedAddresses) carried.erase(carried.begin());
  }

  // What a new link from `host` may owe. A workstation never seen owes nothing; a known one from
  // an address whose last link this engine did not see may owe an acknowledgement for anything.
  std::vector<Sent> TakeCarried(Station& station, const std::string& host, bool known) {
    for (auto it = station.carried.begin(); it != station.carried.end(); ++it) {
      if (it->first != host) continue;
      std::vector<Sent> candidates = std::move(it->second);
      station.carried.erase(it);
      return candidates;
    }
    if (!known) return {};
    return {{kUnknownAlert, kLongAgo}};
  }

  // A link ends: what it could have shown is kept for the client's next connection.
  void Detach(Station& station, ConnectionId connection, TimeMs wall, Actions& actions) {
    auto found = station.links.find(connection);
    if (found == station.links.end()) return;
    Carry(station, found->second.host, found->second.Candidates());
    station.links.erase(found);
    connections.erase(connection);
    station.record.lastSeen = wall;
    if (station.links.empty()) {
      --onlineStations;
      SetOffline(station, true);
    }
    Schedule(station);
    Record(station, actions);
  }

  std::pair<Station*, Link*> LinkOf(ConnectionId connection) {
    auto it = connections.find(connection);
    if (it == connections.end()) return {nullptr, nullptr};
    auto link = it->second->links.find(connection);
    if (link == it->second->links.end()) return {nullptr, nullptr};
    return {it->second, &link->second};
  }

  // A workstation this server did not hold: what its client may owe an acknowledgement for is
  // what the record of its last holder says, as at a start. Its links here were never written to.
  void OweFromRecord(Station& station, const std::optional<Workstation>& record) {
    station.carried.clear();
    std::vector<Sent> owed;
    if (record && record->lastWritten) owed.push_back({*record->lastWritten, kLongAgo});
    const std::string host = record ? HostOf(record->address) : std::string();
    bool taken = false;
    for (auto& [id, link] : station.links) {
      if (!record) {
        link.carried.clear();  // never stored: nothing was ever shown
      } else if (link.host == host && !owed.empty()) {
        link.carried = owed;
        taken = true;
      } else {
        link.carried = {{kUnknownAlert, kLongAgo}};
      }
    }
    if (!owed.empty() && !taken) Carry(station, host, std::move(owed));
  }

  void Forget(Station& station, Actions& actions) {
    for (const auto& [id, link] : station.links) {
      actions.closes.push_back({id, kForgottenReason});
      connections.erase(id);
    }
    if (!station.links.empty()) --onlineStations;
    for (AlertId id : openAlerts) {
      auto& recipients = alerts.at(id).recipients;
      auto recipient = recipients.find(station.folded);
      if (recipient == recipients.end() || !IsPending(recipient->second.state)) continue;
      recipient->second.state = RecipientState::Expired;
      List(station, recipient->second, actions);
    }
    if (station.scheduled) deadlines.erase({*station.scheduled, station.folded});
    SetOffline(station, false);
    actions.forgotten.push_back(station.record.key);
    stations.erase(station.folded);
  }
};

DeliveryEngine::DeliveryEngine(EngineSettings settings) : impl_(std::make_unique<Impl>(settings)) {}
DeliveryEngine::~DeliveryEngine() = default;
DeliveryEngine::DeliveryEngine(DeliveryEngine&&) noexcept = default;
DeliveryEngine& DeliveryEngine::operator=(DeliveryEngine&&) noexcept = default;

Actions DeliveryEngine::Restore(std::vector<Alert> alerts, std::vector<Recipient> recipients,
                                std::vector<Workstation> workstations, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  for (Workstation& workstation : workstations) {
    const std::string folded = workstation.key.Folded();
    Impl::Station& station = s.stations[folded];
    station.folded = folded;
    station.record = std::move(workstation);
    // An acknowledgement owed from before the stop is for what was surely on screen then.
    if (station.record.lastWritten) {
      s.Carry(station, HostOf(station.record.address), {{*station.record.lastWritten, kLongAgo}});
    }
    s.SetOffline(station, true);
  }
  for (Alert& alert : alerts) {
    Impl::AlertEntry& entry = s.alerts[alert.id];
    entry.open = !alert.cancelledAt;
    entry.alert = std::move(alert);
  }
  for (Recipient& recipient : recipients) {
    auto alert = s.alerts.find(recipient.alertId);
    if (alert == s.alerts.end()) continue;
    const std::string folded = recipient.workstation.Folded();
    // A forgotten workstation keeps its ended recipients only as history.
    if (!s.stations.count(folded) && !IsPending(recipient.state)) {
      alert->second.recipients[folded] = std::move(recipient);
      continue;
    }
    Impl::Station& station = s.FindOrAddStation(recipient.workstation, now.wall, actions);
    alert->second.recipients[station.folded] = std::move(recipient);
  }
  for (auto& [id, entry] : s.alerts) {
    if (!entry.open) s.ended.insert(id);
    // A stop between an alert's commit and its recipients' leaves matching workstations out.
    if (entry.open) {
      s.openAlerts.insert(id);
      s.ScheduleExpiry(entry);
      s.Index(entry);
      if (entry.alert.IsOpen(now.wall)) {
        for (auto& [folded, station] : s.stations) {
          if (!entry.recipients.count(folded) && entry.targets.Matches(station.record.key)) {
            s.AddRecipient(entry, station, actions);
          }
        }
      }
    }
    for (auto& [folded, recipient] : entry.recipients) {
      if (!IsPending(recipient.state)) continue;
      Impl::Station& station = s.stations.at(folded);
      if (!s.Holds(station)) continue;
      if (station.record.lastWritten == id && recipient.state == RecipientState::Delivered) {
        station.inFlight = id;
      } else {
        station.queue.insert(KeyOf(entry.alert));
      }
    }
  }
  if (!s.ended.empty()) s.sweepAt = now.steady + kSweepEveryMs;
  // Cancelled alerts whose recipients were not all ended before the stop.
  for (auto& [id, entry] : s.alerts) {
    if (entry.open || !entry.alert.cancelledAt) continue;
    for (auto& [folded, recipient] : entry.recipients) {
      if (!IsPending(recipient.state)) continue;
      recipient.state = RecipientState::Cancelled;
      s.ListFor(folded, recipient, actions);
      auto station = s.stations.find(folded);
      if (station != s.stations.end()) s.Unqueue(station->second, entry.alert);
    }
  }
  s.ExpireDue(now, actions);
  return actions;
}

Actions DeliveryEngine::Hello(ConnectionId connection, const WorkstationKey& key,
                              const std::string& address, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  if (auto [previous, link] = s.LinkOf(connection); previous) {
    s.Detach(*previous, connection, now.wall, actions);
  }
  const bool known = s.stations.count(key.Folded()) != 0;
  Impl::Station& station = s.FindOrAddStation(key, now.wall, actions);
  Impl::Link link;
  link.id = connection;
  link.address = address;
  link.host = HostOf(address);
  link.connectedSince = now.wall;
  link.inGrace = s.settings.graceMs > 0;
  link.graceUntil = now.steady + s.settings.graceMs;
  const bool wasOnline = !station.links.empty();
  // A client that restarted comes back from its address while its old link lingers.
  bool replaced = false;
  for (auto it = station.links.begin(); it != station.links.end();) {
    if (it->second.host != link.host) {
      ++it;
      continue;
    }
    link.carried = it->second.Candidates();
    actions.closes.push_back({it->first, kReplacedReason});
    s.connections.erase(it->first);
    it = station.links.erase(it);
    replaced = true;
  }
  if (!replaced) link.carried = s.TakeCarried(station, link.host, known);
  if (!wasOnline) {
    ++s.onlineStations;
    s.SetOffline(station, false);
  }
  Impl::Link& added = station.links.emplace(connection, std::move(link)).first->second;
  s.connections[connection] = &station;
  station.record.key = key;  // the latest spelling is the one shown
  station.record.lastSeen = now.wall;
  station.record.address = address;
  s.Record(station, actions);
  for (AlertId id : s.openAlerts) {
    Impl::AlertEntry& entry = s.alerts.at(id);
    if (!entry.recipients.count(station.folded) && entry.targets.Matches(key)) {
      s.AddRecipient(entry, station, actions);
    }
  }
  if (!s.Advance(station, now, actions) && station.inFlight && !added.inGrace) {
    s.WriteOne(station, added, *station.inFlight, now, actions);
    s.Record(station, actions);
  }
  s.Schedule(station);
  return actions;
}

Actions DeliveryEngine::Written(ConnectionId connection, AlertId alert, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  auto [station, link] = s.LinkOf(connection);
  if (!station) return actions;
  // Writes asked for before this one and never handed over were superseded by it.
  const auto found = std::find(link->pending.begin(), link->pending.end(), alert);
  if (found != link->pending.end()) link->pending.erase(link->pending.begin(), std::next(found));
  link->sent.push_back({alert, now.steady});
  if (Impl::SurelyFor(*station) != station->record.lastWritten) s.Record(*station, actions);
  return actions;
}

Actions DeliveryEngine::Received(ConnectionId connection, int64_t alertFrames, Instant) {
  Impl& s = *impl_;
  Actions actions;
  auto [station, link] = s.LinkOf(connection);
  if (!station) return actions;
  link->RaiseFloor(std::min(alertFrames, link->Total()));
  if (Impl::SurelyFor(*station) != station->record.lastWritten) s.Record(*station, actions);
  return actions;
}

Actions DeliveryEngine::AlertSeen(ConnectionId connection, Instant now, AckOutcome* outcome) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  auto [station, link] = s.LinkOf(connection);
  if (!station) return actions;
  station->record.lastSeen = now.wall;
  if (!s.Holds(*station)) {
    // What it is for is in the rows the grant brings.
    ++link->deferredAcks;
    if (outcome) outcome->deferred = true;
    return actions;
  }

  std::vector<Impl::Sent> candidates = link->Candidates();
  const auto distinct = [](const std::vector<Impl::Sent>& list) {
    std::set<AlertId> ids;
    for (const Impl::Sent& sent : list) ids.insert(sent.id);
    return ids;
  };
  std::set<AlertId> ids = distinct(candidates);
  std::set<AlertId> doubtful;
  if (ids.size() > 1) {
    doubtful = ids;
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Impl::Sent& sent) {
                                      return now.steady - sent.at < kReadingTimeMs;
                                    }),
                     candidates.end());
    ids = distinct(candidates);
  }
  // The next acknowledgement needs a frame received after this one's.
  link->RaiseFloor(link->Lowest() + 1);

  std::optional<AlertId> credited;
  if (ids.size() == 1 && *ids.begin() != kUnknownAlert) credited = *ids.begin();
  bool advance = false;
  if (credited) {
    doubtful.clear();
    auto entry = s.alerts.find(*credited);
    if (entry != s.alerts.end()) {
      auto recipient = entry->second.recipients.find(station->folded);
      // An alert that expired or was cancelled while on screen was still read: that is recorded.
      if (recipient != entry->second.recipients.end() &&
          recipient->second.state != RecipientState::Acknowledged) {
        const bool pending = IsPending(recipient->second.state);
        recipient->second.state = RecipientState::Acknowledged;
        recipient->second.acknowledgedAt = now.wall;
        s.List(*station, recipient->second, actions);
        if (pending) advance = s.Unqueue(*station, entry->second.alert);
      }
    }
  }
  if (outcome) {
    outcome->credited = credited;
    doubtful.erase(kUnknownAlert);
    outcome->doubtful.assign(doubtful.begin(), doubtful.end());
  }
  if (advance && s.Advance(*station, now, actions)) return actions;
  if (!doubtful.empty() && station->inFlight && !link->inGrace) {
    // Maybe not read: shown again, and its acknowledgement will be told apart from this one.
    s.WriteOne(*station, *link, *station->inFlight, now, actions);
  }
  s.Record(*station, actions);
  s.Schedule(*station);
  return actions;
}

Actions DeliveryEngine::ConnectionLost(ConnectionId connection, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  if (auto [station, link] = s.LinkOf(connection); station) {
    s.Detach(*station, connection, now.wall, actions);
  }
  return actions;
}

bool DeliveryEngine::Forget(const WorkstationKey& key, Instant now, Actions& actions) {
  Impl& s = *impl_;
  s.ExpireDue(now, actions);
  auto it = s.stations.find(key.Folded());
  if (it == s.stations.end()) return false;
  s.Forget(it->second, actions);
  return true;
}

bool DeliveryEngine::Knows(const WorkstationKey& key) const {
  return impl_->stations.count(key.Folded()) != 0;
}

Actions DeliveryEngine::ClaimGranted(const ClaimGrant& grant, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  auto found = s.stations.find(grant.key.Folded());
  // Forgotten since its hello: a new hello claims it again.
  if (!s.settings.claims || found == s.stations.end()) return actions;
  Impl::Station& station = found->second;
  if (station.held && *station.held >= grant.epoch) return actions;
  const bool wasHeld = station.held.has_value();
  const std::optional<AlertId> wasInFlight = station.inFlight;
  station.held = grant.epoch;
  if (grant.record) {
    station.record.firstSeen = grant.record->firstSeen;
    station.record.lastSeen = std::max(station.record.lastSeen, grant.record->lastSeen);
    if (station.links.empty()) {
      station.record.key = grant.record->key;
      station.record.address = grant.record->address;
    }
  }
  // The alert the rows' Delivered one was on screen for: ours if we held it all along.
  std::optional<AlertId> shown = wasInFlight;
  if (!wasHeld) {
    shown = grant.record ? grant.record->lastWritten : std::nullopt;
    s.OweFromRecord(station, grant.record);
  }

  station.aside.clear();
  std::set<AlertId> stored;
  for (const Recipient& row : grant.recipients) {
    stored.insert(row.alertId);
    auto entry = s.alerts.find(row.alertId);
    if (entry == s.alerts.end()) {
      // Not known here yet: kept for AlertCreated, which would otherwise queue it as new and
      // write back over an acknowledgement made elsewhere.
      station.aside[row.alertId] = row;
      continue;
    }
    Recipient& recipient = entry->second.recipients[station.folded] = row;
    if (!entry->second.open && IsPending(recipient.state)) {
      // Ended here before the database ended it for everyone.
      recipient.state = entry->second.alert.cancelledAt ? RecipientState::Cancelled
                                                        : RecipientState::Expired;
      s.List(station, recipient, actions);
    }
  }
  station.queue.clear();
  station.inFlight.reset();
  for (AlertId id : s.openAlerts) {
    Impl::AlertEntry& entry = s.alerts.at(id);
    auto recipient = entry.recipients.find(station.folded);
    if (recipient == entry.recipients.end()) {
      if (entry.targets.Matches(station.record.key)) s.AddRecipient(entry, station, actions);
      continue;
    }
    if (!IsPending(recipient->second.state)) continue;
    // Listed for creation only, and not there yet when the grant was read.
    if (!stored.count(id)) s.List(station, recipient->second, actions);
    if (recipient->second.state == RecipientState::Delivered && shown == id && !station.inFlight) {
      station.inFlight = id;
    } else {
      station.queue.insert(KeyOf(entry.alert));
    }
  }
  s.SetOffline(station, station.links.empty());
  s.Record(station, actions);

  // Acknowledgements that came before the grant, for what the rows now say was shown.
  const size_t written = actions.writes.size();
  std::vector<ConnectionId> owing;
  for (auto& [id, link] : station.links) {
    owing.insert(owing.end(), static_cast<size_t>(link.deferredAcks), id);
    link.deferredAcks = 0;
  }
  for (ConnectionId connection : owing) actions.Append(AlertSeen(connection, now));
  // What another server delivered may never have reached the screen: written again, here at
  // once if the grace is over already.
  if (actions.writes.size() == written && !s.Advance(station, now, actions) && station.inFlight &&
      Impl::AnyOutOfGrace(station) && (!wasHeld || station.inFlight != wasInFlight)) {
    s.WriteAll(station, now, actions);
  }
  s.Schedule(station);
  return actions;
}

Actions DeliveryEngine::ClaimLost(const WorkstationKey& key, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  auto found = s.stations.find(key.Folded());
  if (s.settings.claims && found != s.stations.end()) {
    Impl::Station& station = found->second;
    for (const auto& [id, link] : station.links) {
      actions.closes.push_back({id, kClaimedReason});
      s.connections.erase(id);
    }
    if (!station.links.empty()) --s.onlineStations;
    station.links.clear();
    // Its client owes its acknowledgements to the other server now.
    station.carried.clear();
    station.held.reset();
    station.inFlight.reset();
    station.queue.clear();
    station.aside.clear();
    s.SetOffline(station, true);
    s.Schedule(station);
  }
  s.ExpireDue(now, actions);
  return actions;
}

std::optional<Epoch> DeliveryEngine::Held(const WorkstationKey& key) const {
  const Impl& s = *impl_;
  auto found = s.stations.find(key.Folded());
  if (found == s.stations.end()) return std::nullopt;
  if (!s.settings.claims) return kUnfenced;
  return found->second.held;
}

Actions DeliveryEngine::AlertCreated(const Alert& alert, Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  if (s.alerts.count(alert.id)) return actions;
  Impl::AlertEntry& entry = s.alerts[alert.id];
  entry.alert = alert;
  s.openAlerts.insert(alert.id);
  s.ScheduleExpiry(entry);
  s.Index(entry);
  std::vector<Impl::Station*> reached;
  for (auto& [folded, station] : s.stations) {
    if (auto row = station.aside.find(alert.id); row != station.aside.end()) {
      // Its claim's grant came first: the row says what another server did with it.
      const Recipient& recipient = entry.recipients[folded] = std::move(row->second);
      station.aside.erase(row);
      if (IsPending(recipient.state)) {
        station.queue.insert(KeyOf(alert));
        reached.push_back(&station);
      }
      continue;
    }
    if (entry.targets.Matches(station.record.key)) {
      s.AddRecipient(entry, station, actions);
      reached.push_back(&station);
    }
  }
  if (!alert.IsOpen(now.wall)) {
    s.End(alert.id, alert.cancelledAt ? RecipientState::Cancelled : RecipientState::Expired, now,
          actions);
    return actions;
  }
  for (Impl::Station* station : reached) s.Advance(*station, now, actions);
  return actions;
}

bool DeliveryEngine::Cancel(AlertId id, Instant now, Actions& actions) {
  Impl& s = *impl_;
  s.ExpireDue(now, actions);
  auto it = s.alerts.find(id);
  if (it == s.alerts.end() || !it->second.open) return false;
  it->second.alert.cancelledAt = now.wall;
  actions.alerts.push_back(it->second.alert);
  s.End(id, RecipientState::Cancelled, now, actions);
  return true;
}

bool DeliveryEngine::Resend(AlertId id, Instant now, Actions& actions) {
  Impl& s = *impl_;
  s.ExpireDue(now, actions);
  auto it = s.alerts.find(id);
  if (it == s.alerts.end() || !it->second.open) return false;
  for (auto& [folded, recipient] : it->second.recipients) {
    auto station = s.stations.find(folded);
    // Elsewhere the grace end, the next connection or the queue writes it in its turn.
    if (station != s.stations.end() && station->second.inFlight == id &&
        Impl::AnyOutOfGrace(station->second)) {
      s.WriteAll(station->second, now, actions);
    }
  }
  return true;
}

Actions DeliveryEngine::SetDirectory(std::shared_ptr<const DirectoryMembership> directory,
                                     Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  s.directory = std::move(directory);
  std::set<std::string> reached;
  for (AlertId id : s.openAlerts) {
    Impl::AlertEntry& entry = s.alerts.at(id);
    if (!NamesDirectory(entry.alert.targets)) continue;
    s.Index(entry);
    if (!s.directory) continue;
    for (auto& [folded, station] : s.stations) {
      if (!entry.recipients.count(folded) && entry.targets.Matches(station.record.key)) {
        s.AddRecipient(entry, station, actions);
        reached.insert(folded);
      }
    }
  }
  for (const std::string& folded : reached) s.Advance(s.stations.at(folded), now, actions);
  return actions;
}

std::vector<Target> DeliveryEngine::OpenDirectoryTargets() const {
  std::map<std::string, Target> unique;
  for (AlertId id : impl_->openAlerts) {
    for (const Target& target : impl_->alerts.at(id).alert.targets) {
      if (target.IsDirectory()) unique.emplace(target.ToString(), target);
    }
  }
  std::vector<Target> targets;
  targets.reserve(unique.size());
  for (auto& [text, target] : unique) targets.push_back(std::move(target));
  return targets;
}

Actions DeliveryEngine::Tick(Instant now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  while (!s.deadlines.empty() && s.deadlines.begin()->first <= now.steady) {
    Impl::Station& station = s.stations.at(s.deadlines.begin()->second);
    s.deadlines.erase(s.deadlines.begin());
    station.scheduled.reset();
    std::vector<Impl::Link*> freed;
    for (auto& [id, link] : station.links) {
      if (link.inGrace && link.graceUntil <= now.steady) {
        link.inGrace = false;
        freed.push_back(&link);
      }
    }
    if (!s.Advance(station, now, actions) && station.inFlight) {
      if (s.settings.reshowMs > 0 &&
          station.inFlightWrittenAt + s.settings.reshowMs <= now.steady) {
        s.WriteAll(station, now, actions);
      } else if (!freed.empty()) {
        for (Impl::Link* link : freed) s.WriteOne(station, *link, *station.inFlight, now, actions);
        s.Record(station, actions);
      }
    }
    s.Schedule(station);
  }
  if (s.settings.forgetAfterMs > 0) {
    while (!s.forgetOrder.empty() &&
           s.forgetOrder.begin()->first + s.settings.forgetAfterMs <= now.wall) {
      s.Forget(s.stations.at(s.forgetOrder.begin()->second), actions);
    }
  }
  s.SweepEnded(now);
  return actions;
}

std::optional<TimeMs> DeliveryEngine::NextDelay(Instant now) const {
  const Impl& s = *impl_;
  std::optional<TimeMs> next;
  const auto consider = [&next](TimeMs delay) {
    delay = std::max<TimeMs>(delay, 0);
    if (!next || delay < *next) next = delay;
  };
  if (!s.expiries.empty()) consider(s.expiries.begin()->first - now.wall);
  if (!s.deadlines.empty()) consider(s.deadlines.begin()->first - now.steady);
  if (s.settings.forgetAfterMs > 0 && !s.forgetOrder.empty()) {
    consider(s.forgetOrder.begin()->first + s.settings.forgetAfterMs - now.wall);
  }
  if (s.sweepAt) consider(*s.sweepAt - now.steady);
  return next;
}

const Alert* DeliveryEngine::FindAlert(AlertId id) const {
  auto it = impl_->alerts.find(id);
  return it == impl_->alerts.end() ? nullptr : &it->second.alert;
}

std::vector<Recipient> DeliveryEngine::RecipientsOf(AlertId id) const {
  std::vector<Recipient> result;
  auto it = impl_->alerts.find(id);
  if (it == impl_->alerts.end()) return result;
  result.reserve(it->second.recipients.size());
  for (const auto& [folded, recipient] : it->second.recipients) result.push_back(recipient);
  return result;
}

std::vector<WorkstationView> DeliveryEngine::Workstations() const {
  std::vector<WorkstationView> result;
  result.reserve(impl_->stations.size());
  for (const auto& [folded, station] : impl_->stations) {
    WorkstationView view;
    view.workstation = station.record;
    view.online = !station.links.empty();
    for (const auto& [id, link] : station.links) {
      view.links.push_back({id, link.address, link.connectedSince});
    }
    if (view.online) {
      view.connection = view.links.back().connection;
      view.connectedSince = view.links.back().connectedSince;
    }
    result.push_back(std::move(view));
  }
  return result;
}

std::optional<RecipientStanding> DeliveryEngine::StandingOf(AlertId id,
                                                           const WorkstationKey& key) const {
  auto station = impl_->stations.find(key.Folded());
  auto entry = impl_->alerts.find(id);
  if (station == impl_->stations.end() || entry == impl_->alerts.end()) return std::nullopt;
  const Impl::Station& s = station->second;
  RecipientStanding standing;
  standing.online = !s.links.empty();
  auto recipient = entry->second.recipients.find(s.folded);
  if (recipient == entry->second.recipients.end() || !IsPending(recipient->second.state)) {
    return standing;
  }
  if (s.inFlight) {
    if (*s.inFlight != id) standing.behind = s.inFlight;
    return standing;
  }
  // Nothing in flight (offline, or in a grace): the queue says what comes first, urgent first.
  auto first = s.queue.lower_bound({1, 0});
  first = first == s.queue.begin() ? s.queue.begin() : std::prev(first);
  if (first != s.queue.end() && first->second != id) standing.behind = first->second;
  return standing;
}

std::vector<WorkstationKey> DeliveryEngine::Matching(const std::vector<Target>& targets) const {
  const TargetIndex index(targets, impl_->directory);
  std::vector<WorkstationKey> keys;
  for (const auto& [folded, station] : impl_->stations) {
    if (index.Matches(station.record.key)) keys.push_back(station.record.key);
  }
  return keys;
}

std::optional<AlertId> DeliveryEngine::LastWrittenOn(ConnectionId connection) const {
  const auto found = impl_->connections.find(connection);
  if (found == impl_->connections.end()) return std::nullopt;
  return found->second->record.lastWritten;
}

size_t DeliveryEngine::OnlineCount() const {
  return impl_->onlineStations;
}

}  // namespace vigilon::server
