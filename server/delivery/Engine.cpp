#include "delivery/Engine.h"

#include <iterator>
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

const char kReplacedReason[] = "replaced by a newer connection of the same workstation";

bool NamesDirectory(const std::vector<Target>& targets) {
  for (const Target& target : targets) {
    if (target.IsDirectory()) return true;
  }
  return false;
}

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
}

struct DeliveryEngine::Impl {
  struct AlertEntry {
    Alert alert;
    std::map<std::string, Recipient> recipients;  // by folded workstation key
    bool open = true;                             // neither expired nor cancelled yet
    int lastWrittenBy = 0;                        // workstations whose lastWritten it is
  };

  struct Station {
    Workstation record;
    std::string folded;
    std::optional<ConnectionId> connection;
    TimeMs connectedSince = 0;
    bool inGrace = false;
    TimeMs graceUntil = 0;
    // Written and waiting for its acknowledgement; always the record's lastWritten.
    std::optional<AlertId> inFlight;
    TimeMs inFlightWrittenAt = 0;
    std::set<QueueKey> queue;  // pending alerts other than the one in flight
    std::optional<TimeMs> scheduled;
  };

  EngineSettings settings;
  std::map<AlertId, AlertEntry> alerts;
  std::set<AlertId> openAlerts;
  std::map<std::string, Station> stations;  // by folded key; nodes stay put
  std::unordered_map<ConnectionId, Station*> connections;
  std::set<std::pair<TimeMs, AlertId>> expiries;
  std::set<std::pair<TimeMs, std::string>> deadlines;  // grace ends and re-shows, by station
  std::shared_ptr<const DirectoryMembership> directory;

  explicit Impl(EngineSettings s) : settings(s) {}

  bool Matches(const Alert& alert, const WorkstationKey& key) const {
    return MatchesAny(alert.targets, key, directory.get());
  }

  Station& FindOrAddStation(const WorkstationKey& key, TimeMs now, Actions& actions) {
    std::string folded = key.Folded();
    auto it = stations.find(folded);
    if (it != stations.end()) return it->second;
    Station station;
    station.record.key = key;
    station.record.firstSeen = now;
    station.record.lastSeen = now;
    station.folded = folded;
    Station& added = stations.emplace(std::move(folded), std::move(station)).first->second;
    actions.workstations.push_back(added.record);
    return added;
  }

  void Schedule(Station& station) {
    std::optional<TimeMs> due;
    if (station.connection) {
      if (station.inGrace) {
        due = station.graceUntil;
      } else if (station.inFlight && settings.reshowMs > 0) {
        due = station.inFlightWrittenAt + settings.reshowMs;
      }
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

  // Forgets an alert that can no longer change: ended, and no acknowledgement can name it.
  void PruneIfDone(AlertId id) {
    auto it = alerts.find(id);
    if (it != alerts.end() && !it->second.open && it->second.lastWrittenBy == 0) alerts.erase(it);
  }

  void SetLastWritten(Station& station, AlertId id) {
    const std::optional<AlertId> previous = station.record.lastWritten;
    if (previous == id) return;
    station.record.lastWritten = id;
    ++alerts.at(id).lastWrittenBy;
    if (previous) {
      auto it = alerts.find(*previous);
      if (it != alerts.end()) {
        --it->second.lastWrittenBy;
        PruneIfDone(*previous);
      }
    }
  }

  void Write(Station& station, AlertId id, TimeMs now, Actions& actions) {
    Recipient& recipient = alerts.at(id).recipients.at(station.folded);
    recipient.state = RecipientState::Delivered;
    ++recipient.writes;
    if (!recipient.deliveredAt) recipient.deliveredAt = now;
    recipient.lastWrittenAt = now;
    actions.writes.push_back({*station.connection, id});
    actions.recipients.push_back(recipient);
    SetLastWritten(station, id);
    station.inFlight = id;
    station.inFlightWrittenAt = now;
    actions.workstations.push_back(station.record);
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

  // Writes what the station should show now, if it can be written to. With rewriteInFlight, the
  // alert in flight is written again (a grace end after a new connection, a re-show).
  void Advance(Station& station, TimeMs now, Actions& actions, bool rewriteInFlight) {
    if (!station.connection || station.inGrace) return;
    const auto urgent = NewestUrgent(station.queue);
    if (station.inFlight) {
      const QueueKey current = KeyOf(alerts.at(*station.inFlight).alert);
      if (urgent != station.queue.end() && Outranks(*urgent, current)) {
        const AlertId next = urgent->second;
        station.queue.erase(urgent);
        station.queue.insert(current);  // back behind the urgent one, keeping its record
        station.inFlight.reset();
        Write(station, next, now, actions);
      } else if (rewriteInFlight) {
        Write(station, *station.inFlight, now, actions);
      }
      return;
    }
    if (station.queue.empty()) return;
    const auto pick = urgent != station.queue.end() ? urgent : station.queue.begin();
    const AlertId next = pick->second;
    station.queue.erase(pick);
    Write(station, next, now, actions);
  }

  void AddRecipient(AlertEntry& entry, Station& station, Actions& actions) {
    Recipient recipient;
    recipient.alertId = entry.alert.id;
    recipient.workstation = station.record.key;
    actions.recipients.push_back(recipient);
    entry.recipients.emplace(station.folded, std::move(recipient));
    station.queue.insert(KeyOf(entry.alert));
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
  void End(AlertId id, RecipientState state, TimeMs now, Actions& actions) {
    AlertEntry& entry = alerts.at(id);
    entry.open = false;
    openAlerts.erase(id);
    if (entry.alert.expiresAt) expiries.erase({*entry.alert.expiresAt, id});
    std::vector<Station*> freed;
    for (auto& [folded, recipient] : entry.recipients) {
      if (!IsPending(recipient.state)) continue;
      recipient.state = state;
      actions.recipients.push_back(recipient);
      auto it = stations.find(folded);
      if (it != stations.end() && Unqueue(it->second, entry.alert)) freed.push_back(&it->second);
    }
    // From here on the entry may be pruned by the writes below.
    for (Station* station : freed) Advance(*station, now, actions, false);
    PruneIfDone(id);
  }

  void ExpireDue(TimeMs now, Actions& actions) {
    while (!expiries.empty() && expiries.begin()->first <= now) {
      End(expiries.begin()->second, RecipientState::Expired, now, actions);
    }
  }

  void Detach(Station& station, TimeMs now, Actions& actions) {
    connections.erase(*station.connection);
    station.connection.reset();
    station.inGrace = false;
    station.record.lastSeen = now;
    Schedule(station);
    actions.workstations.push_back(station.record);
  }

  Station* StationOf(ConnectionId connection) {
    auto it = connections.find(connection);
    return it == connections.end() ? nullptr : it->second;
  }
};

DeliveryEngine::DeliveryEngine(EngineSettings settings) : impl_(std::make_unique<Impl>(settings)) {}
DeliveryEngine::~DeliveryEngine() = default;
DeliveryEngine::DeliveryEngine(DeliveryEngine&&) noexcept = default;
DeliveryEngine& DeliveryEngine::operator=(DeliveryEngine&&) noexcept = default;

Actions DeliveryEngine::Restore(std::vector<Alert> alerts, std::vector<Recipient> recipients,
                                std::vector<Workstation> workstations, TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  for (Workstation& workstation : workstations) {
    const std::string folded = workstation.key.Folded();
    Impl::Station& station = s.stations[folded];
    station.folded = folded;
    station.record = std::move(workstation);
  }
  for (Alert& alert : alerts) {
    Impl::AlertEntry& entry = s.alerts[alert.id];
    entry.open = !alert.cancelledAt;
    entry.alert = std::move(alert);
  }
  for (Recipient& recipient : recipients) {
    auto alert = s.alerts.find(recipient.alertId);
    if (alert == s.alerts.end()) continue;
    Impl::Station& station = s.FindOrAddStation(recipient.workstation, now, actions);
    alert->second.recipients[station.folded] = std::move(recipient);
  }
  for (auto& [folded, station] : s.stations) {
    if (!station.record.lastWritten) continue;
    auto it = s.alerts.find(*station.record.lastWritten);
    if (it != s.alerts.end()) ++it->second.lastWrittenBy;
  }
  for (auto& [id, entry] : s.alerts) {
    // A stop between an alert's commit and its recipients' leaves matching workstations out.
    if (entry.open) {
      s.openAlerts.insert(id);
      s.ScheduleExpiry(entry);
      if (entry.alert.IsOpen(now)) {
        for (auto& [folded, station] : s.stations) {
          if (!entry.recipients.count(folded) && s.Matches(entry.alert, station.record.key)) {
            s.AddRecipient(entry, station, actions);
          }
        }
      }
    }
    for (auto& [folded, recipient] : entry.recipients) {
      if (!IsPending(recipient.state)) continue;
      Impl::Station& station = s.stations.at(folded);
      if (station.record.lastWritten == id && recipient.state == RecipientState::Delivered) {
        station.inFlight = id;
        station.inFlightWrittenAt = recipient.lastWrittenAt.value_or(now);
      } else {
        station.queue.insert(KeyOf(entry.alert));
      }
    }
  }
  // Cancelled alerts whose recipients were not all ended before the stop.
  std::vector<AlertId> cancelled;
  for (auto& [id, entry] : s.alerts) {
    if (entry.alert.cancelledAt) cancelled.push_back(id);
  }
  for (AlertId id : cancelled) {
    if (s.alerts.count(id)) s.End(id, RecipientState::Cancelled, now, actions);
  }
  s.ExpireDue(now, actions);
  return actions;
}

Actions DeliveryEngine::Hello(ConnectionId connection, const WorkstationKey& key,
                              const std::string& address, TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  const std::string folded = key.Folded();
  if (Impl::Station* previous = s.StationOf(connection); previous && previous->folded != folded) {
    s.Detach(*previous, now, actions);
  }
  Impl::Station& station = s.FindOrAddStation(key, now, actions);
  if (station.connection && *station.connection != connection) {
    actions.closes.push_back({*station.connection, kReplacedReason});
    s.connections.erase(*station.connection);
  }
  station.connection = connection;
  s.connections[connection] = &station;
  station.record.key = key;  // the latest spelling is the one shown
  station.record.lastSeen = now;
  station.record.address = address;
  station.connectedSince = now;
  station.inGrace = s.settings.graceMs > 0;
  station.graceUntil = now + s.settings.graceMs;
  actions.workstations.push_back(station.record);
  for (AlertId id : s.openAlerts) {
    Impl::AlertEntry& entry = s.alerts.at(id);
    if (!entry.recipients.count(folded) && s.Matches(entry.alert, key)) {
      s.AddRecipient(entry, station, actions);
    }
  }
  s.Advance(station, now, actions, true);
  s.Schedule(station);
  return actions;
}

Actions DeliveryEngine::AlertSeen(ConnectionId connection, TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  Impl::Station* station = s.StationOf(connection);
  if (!station) return actions;
  station->record.lastSeen = now;
  if (station->record.lastWritten) {
    auto entry = s.alerts.find(*station->record.lastWritten);
    if (entry != s.alerts.end()) {
      auto recipient = entry->second.recipients.find(station->folded);
      // An alert that expired or was cancelled while on screen was still read: that is recorded.
      if (recipient != entry->second.recipients.end() &&
          recipient->second.state != RecipientState::Acknowledged) {
        const bool pending = IsPending(recipient->second.state);
        recipient->second.state = RecipientState::Acknowledged;
        recipient->second.acknowledgedAt = now;
        actions.recipients.push_back(recipient->second);
        if (pending) s.Unqueue(*station, entry->second.alert);
      }
    }
  }
  actions.workstations.push_back(station->record);
  s.Advance(*station, now, actions, false);
  return actions;
}

Actions DeliveryEngine::ConnectionLost(ConnectionId connection, TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  if (Impl::Station* station = s.StationOf(connection)) s.Detach(*station, now, actions);
  return actions;
}

Actions DeliveryEngine::AlertCreated(const Alert& alert, TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  if (s.alerts.count(alert.id)) return actions;
  Impl::AlertEntry& entry = s.alerts[alert.id];
  entry.alert = alert;
  s.openAlerts.insert(alert.id);
  s.ScheduleExpiry(entry);
  std::vector<Impl::Station*> reached;
  for (auto& [folded, station] : s.stations) {
    if (s.Matches(alert, station.record.key)) {
      s.AddRecipient(entry, station, actions);
      reached.push_back(&station);
    }
  }
  if (!alert.IsOpen(now)) {
    s.End(alert.id, alert.cancelledAt ? RecipientState::Cancelled : RecipientState::Expired, now,
          actions);
    return actions;
  }
  for (Impl::Station* station : reached) s.Advance(*station, now, actions, false);
  return actions;
}

bool DeliveryEngine::Cancel(AlertId id, TimeMs now, Actions& actions) {
  Impl& s = *impl_;
  s.ExpireDue(now, actions);
  auto it = s.alerts.find(id);
  if (it == s.alerts.end() || !it->second.open) return false;
  it->second.alert.cancelledAt = now;
  actions.alerts.push_back(it->second.alert);
  s.End(id, RecipientState::Cancelled, now, actions);
  return true;
}

bool DeliveryEngine::Resend(AlertId id, TimeMs now, Actions& actions) {
  Impl& s = *impl_;
  s.ExpireDue(now, actions);
  auto it = s.alerts.find(id);
  if (it == s.alerts.end() || !it->second.open) return false;
  for (auto& [folded, recipient] : it->second.recipients) {
    Impl::Station& station = s.stations.at(folded);
    // Elsewhere the grace end, the next connection or the queue writes it in its turn.
    if (station.inFlight == id && station.connection && !station.inGrace) {
      s.Write(station, id, now, actions);
    }
  }
  return true;
}

Actions DeliveryEngine::SetDirectory(std::shared_ptr<const DirectoryMembership> directory,
                                     TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  s.directory = std::move(directory);
  if (!s.directory) return actions;
  std::set<std::string> reached;
  for (AlertId id : s.openAlerts) {
    Impl::AlertEntry& entry = s.alerts.at(id);
    if (!NamesDirectory(entry.alert.targets)) continue;
    for (auto& [folded, station] : s.stations) {
      if (!entry.recipients.count(folded) && s.Matches(entry.alert, station.record.key)) {
        s.AddRecipient(entry, station, actions);
        reached.insert(folded);
      }
    }
  }
  for (const std::string& folded : reached) s.Advance(s.stations.at(folded), now, actions, false);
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

Actions DeliveryEngine::Tick(TimeMs now) {
  Impl& s = *impl_;
  Actions actions;
  s.ExpireDue(now, actions);
  while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
    Impl::Station& station = s.stations.at(s.deadlines.begin()->second);
    s.deadlines.erase(s.deadlines.begin());
    station.scheduled.reset();
    station.inGrace = false;  // a grace end, or a re-show once the grace is long over
    s.Advance(station, now, actions, true);
    s.Schedule(station);
  }
  return actions;
}

std::optional<TimeMs> DeliveryEngine::NextDeadline() const {
  std::optional<TimeMs> next;
  if (!impl_->expiries.empty()) next = impl_->expiries.begin()->first;
  if (!impl_->deadlines.empty() && (!next || impl_->deadlines.begin()->first < *next)) {
    next = impl_->deadlines.begin()->first;
  }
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
    view.online = station.connection.has_value();
    view.connection = station.connection;
    if (view.online) view.connectedSince = station.connectedSince;
    result.push_back(std::move(view));
  }
  return result;
}

size_t DeliveryEngine::OnlineCount() const {
  return impl_->connections.size();
}

}  // namespace vigilon::server
