// The delivery rules, as one state machine on an injected clock.
//
// It takes events (a hello, an acknowledgement, a lost connection, an alert created, cancelled
// or re-sent, the passing of time) with the time they happened, and answers with actions (write
// this alert on that connection, close that connection, persist these records). It does no I/O
// and reads no clock, so its tests need neither a socket nor time to pass. One event loop owns
// it: it takes no lock.
//
// Rules:
// - Each workstation has a queue: one alert in flight at a time; the next is written only once
//   the one in flight is acknowledged, expired or cancelled. Queue order: urgent alerts first,
//   then by id. An urgent alert is written at once; the alert it displaces goes back behind it.
// - An alert in flight and not acknowledged for reshowMs (0 = never) is written again.
// - After a hello nothing is written for graceMs, so that an acknowledgement following the
//   hello is counted before the alert in flight would be written again.
// - MsgAlertSeen acknowledges the workstation's lastWritten alert, on whatever connection.
// - Everyone means every known workstation and any that says hello before the alert expires;
//   a target that matches nobody yet waits for a workstation that does.
// - Groups and OUs match through the directory's latest membership, which the server hands in
//   as data (SetDirectory): at the send, at each hello, and whenever the membership changes, so
//   that a known workstation that joins a group while the alert is open gets it too. Leaving a
//   group takes back nothing already queued.
// - Expiry and cancellation end the alert for every recipient that has not acknowledged it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

struct EngineSettings {
  TimeMs reshowMs = 300'000;
  TimeMs graceMs = 2'000;
};

struct WriteAlert {
  ConnectionId connection = 0;
  AlertId alertId = 0;
};

struct CloseConnection {
  ConnectionId connection = 0;
  std::string reason;
};

// What an event asks of the rest of the server. Writes are listed in the order they must go
// out; records to persist carry their whole latest state (upserts, applied in list order).
struct Actions {
  std::vector<WriteAlert> writes;
  std::vector<CloseConnection> closes;
  std::vector<Recipient> recipients;
  std::vector<Workstation> workstations;
  // Alerts whose own record changed (a cancellation). The engine may forget an ended alert at
  // once, so this copy is what the store gets.
  std::vector<Alert> alerts;

  bool Empty() const {
    return writes.empty() && closes.empty() && recipients.empty() && workstations.empty() &&
           alerts.empty();
  }
  void Append(Actions&& other);
};

struct WorkstationView {
  Workstation workstation;
  bool online = false;
  std::optional<ConnectionId> connection;
  std::optional<TimeMs> connectedSince;
};

class DeliveryEngine {
 public:
  explicit DeliveryEngine(EngineSettings settings = {});
  ~DeliveryEngine();
  DeliveryEngine(DeliveryEngine&&) noexcept;
  DeliveryEngine& operator=(DeliveryEngine&&) noexcept;

  // At start, from the store: the alerts still open (and any alert that is some workstation's
  // lastWritten), their recipients, every known workstation. Nothing is online. Recipients
  // missing for an open alert and a matching workstation (a stop between the alert's commit and
  // its recipients' commit) are created and returned for persisting.
  Actions Restore(std::vector<Alert> alerts, std::vector<Recipient> recipients,
                  std::vector<Workstation> workstations, TimeMs now);

  // A connection said hello. An older connection of the same workstation is closed.
  Actions Hello(ConnectionId connection, const WorkstationKey& key, const std::string& address,
                TimeMs now);
  // Acknowledges the workstation's lastWritten alert. An alert that expired or was cancelled
  // while on screen becomes acknowledged all the same (the user did read it); a repeated
  // acknowledgement changes nothing.
  Actions AlertSeen(ConnectionId connection, TimeMs now);
  Actions ConnectionLost(ConnectionId connection, TimeMs now);

  // An alert that the store has committed (its id assigned). Creates a queued recipient for each
  // known matching workstation: RecipientsOf(id).size() right after is the API's "recipients"
  // (the actions may list one recipient twice, queued and then delivered).
  Actions AlertCreated(const Alert& alert, TimeMs now);
  // False when the alert is unknown or already ended (cancelled or expired).
  bool Cancel(AlertId id, TimeMs now, Actions& actions);
  // Writes the alert again to every recipient that has not acknowledged it: at once where it is
  // in flight (after the grace), otherwise in its queue order. False when unknown or ended.
  bool Resend(AlertId id, TimeMs now, Actions& actions);

  // The directory's latest groups and OUs (nullptr: none known). Matching uses it from now on;
  // known workstations that it places in a group or OU of an open alert become recipients.
  Actions SetDirectory(std::shared_ptr<const DirectoryMembership> directory, TimeMs now);
  // The group and OU targets of the alerts still open, once each by their text: what the
  // directory must go on resolving.
  std::vector<Target> OpenDirectoryTargets() const;

  // Grace periods, re-shows and expiries that are due.
  Actions Tick(TimeMs now);
  // When Tick next has something to do; nullopt when nothing is pending.
  std::optional<TimeMs> NextDeadline() const;

  // Queries for the API and the metrics.
  const Alert* FindAlert(AlertId id) const;
  std::vector<Recipient> RecipientsOf(AlertId id) const;
  std::vector<WorkstationView> Workstations() const;
  size_t OnlineCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigilon::server
