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
// - After a hello nothing is written on that link for graceMs, so that an acknowledgement owed
//   from an earlier link is counted before the alert in flight would be written again.
// - A workstation may hold several links at once (cloned PCs sharing a login): each gets what the
//   workstation has in flight, and an acknowledgement from any of them counts. A hello from the
//   address of an older link replaces that link (a restarted client).
// - MsgAlertSeen names no alert: it is for the last MsgAlert the client had received when the
//   user clicked. It is credited only to an alert that was surely that one, from what the link
//   shows (see AlertSeen); when in doubt it is credited to none and the alert in flight is
//   written again, since showing an alert twice is harmless and recording as read one that was
//   not is not.
// - Everyone means every known workstation and any that says hello before the alert expires;
//   a target that matches nobody yet waits for a workstation that does. A workstation not seen
//   for forgetAfterMs is forgotten: dropped from the list and from later alerts' recipients.
// - Groups and OUs match through the directory's latest membership, which the server hands in
//   as data (SetDirectory): at the send, at each hello, and whenever the membership changes, so
//   that a known workstation that joins a group while the alert is open gets it too. Leaving a
//   group takes back nothing already queued.
// - Expiry and cancellation end the alert for every recipient that has not acknowledged it.
// - Several servers on one database (EngineSettings::claims): a workstation's queue is kept and
//   its records are written only by the server that holds its claim, each record naming the
//   claim's epoch. A hello here makes the link and the workstation online as ever, but nothing is
//   written for it until the claim is granted (ClaimGranted), whose rows then stand for what the
//   other server did; an acknowledgement that comes before waits for the grant. For a workstation
//   held elsewhere, a new alert only lists its recipient row for creation (kCreateOnly), and
//   endings list nothing: the server ends such rows in the database for the whole alert.
//   Only a held workstation is forgotten for not being seen: elsewhere it may well be seen.
//
// Time: every event carries an Instant. Its wall time is what records store and expiries
// compare (an alert's expiry is a date); its steady time runs every other deadline (grace,
// re-show, the reading time of a person), so that a wall clock stepped back does not hold them.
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
  TimeMs forgetAfterMs = 90LL * 24 * 3600 * 1000;  // 0: never
  // This server shares its database with others: workstations are held by claims (see above).
  // Off, every record is written with kUnfenced and every workstation counts as held.
  bool claims = false;
};

// Nobody ticks the box and presses "Fermer" within this of an alert reaching the screen, so an
// acknowledgement that arrives sooner after a write is not about that write. Used only to choose
// between two alerts an acknowledgement could be for: a lone alert is what it is for.
constexpr TimeMs kReadingTimeMs = 1'000;

// When an event happened, on both clocks.
struct Instant {
  TimeMs wall = 0;    // ms since the Unix epoch: stored, shown, compared with expiries
  TimeMs steady = 0;  // ms on a clock that only moves forward: grace, re-show, reading time
  Instant() = default;
  // Both clocks alike: tests whose clocks do not disagree.
  Instant(TimeMs both) : wall(both), steady(both) {}  // NOLINT(google-explicit-constructor)
  Instant(TimeMs wallMs, TimeMs steadyMs) : wall(wallMs), steady(steadyMs) {}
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
  // Workstations forgotten: their records go (their past recipients stay).
  std::vector<WorkstationKey> forgotten;

  bool Empty() const {
    return writes.empty() && closes.empty() && recipients.empty() && workstations.empty() &&
           alerts.empty() && forgotten.empty();
  }
  void Append(Actions&& other);
};

struct LinkView {
  ConnectionId connection = 0;
  std::string address;
  TimeMs connectedSince = 0;
};

struct WorkstationView {
  Workstation workstation;
  bool online = false;
  // The newest link, when online; `links` has every one, oldest first.
  std::optional<ConnectionId> connection;
  std::optional<TimeMs> connectedSince;
  std::vector<LinkView> links;
};

// Where a recipient stands on its workstation: whether a link is up, and the alert the
// workstation shows, or must show, before this one (the one in flight, or the one its queue
// puts first). A queued recipient online with nothing before it is in a link's grace.
struct RecipientStanding {
  bool online = false;
  std::optional<AlertId> behind;
};

// What became of an acknowledgement.
struct AckOutcome {
  std::optional<AlertId> credited;  // the alert it was counted for (maybe already acknowledged)
  std::vector<AlertId> doubtful;    // when it could be for more than one: those, none credited
  bool deferred = false;  // the workstation's claim is not granted yet: it is counted then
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
                  std::vector<Workstation> workstations, Instant now);

  // A connection said hello from `address` ("ip:port"). An older link of the same workstation
  // from the same IP address is closed; links from other addresses stay.
  Actions Hello(ConnectionId connection, const WorkstationKey& key, const std::string& address,
                Instant now);
  // The frame of a write this engine asked for was handed to the connection's socket (in the
  // order asked; a write superseded before it left is simply never reported).
  Actions Written(ConnectionId connection, AlertId alert, Instant now);
  // The client answered a probe that followed the first `alertFrames` alert frames handed to
  // this connection: it had read them all before it answered (it reads in order).
  Actions Received(ConnectionId connection, int64_t alertFrames, Instant now);
  // MsgAlertSeen. It is for the last alert frame the client had received when it was sent, or,
  // if none had come on this link yet, for what the previous link from the same address had
  // shown. The engine knows a range of what that could be: from the frames the client surely had
  // (answered probes, the acknowledgements before) to every frame handed to the socket. If that
  // range holds one alert it is credited. If it holds several, those written less than
  // kReadingTimeMs before are left out (nobody could have read them yet); if one alert remains it
  // is credited, otherwise none is and the alert in flight is written again on this link.
  // An alert that expired or was cancelled while on screen becomes acknowledged all the same
  // (the user did read it); a repeated acknowledgement changes nothing.
  Actions AlertSeen(ConnectionId connection, Instant now, AckOutcome* outcome = nullptr);
  Actions ConnectionLost(ConnectionId connection, Instant now);
  // Drops a workstation from the list and from the recipients of alerts sent from now on; its
  // pending recipients end as expired, its history stays in past alerts; its open links are
  // closed. False when the workstation is unknown.
  bool Forget(const WorkstationKey& key, Instant now, Actions& actions);
  bool Knows(const WorkstationKey& key) const;

  // With claims: the database granted this server the workstation's claim at `grant.epoch`
  // (asked for at its hello). The grant's rows are the truth from then on: what another server
  // acknowledged, expired or cancelled stays so, and what it delivered and was not acknowledged
  // is written again after the grace, as it may never have reached the screen. Rows of alerts not
  // known here yet are kept until AlertCreated names them, so that their state is not written
  // back as new. A grant older than the epoch held changes nothing; a grant for a workstation
  // with no link here any more is held all the same. From then on every record of the
  // workstation carries `grant.epoch`.
  Actions ClaimGranted(const ClaimGrant& grant, Instant now);
  // With claims: another server holds the workstation now (a write refused for its epoch, or a
  // newer claim seen). Its links here are closed and nothing more is written for it; it stays
  // known, for matching. A write refused for an epoch older than Held(key) is no such news.
  Actions ClaimLost(const WorkstationKey& key, Instant now);
  // The epoch this server writes the workstation's records with: kUnfenced for every known one
  // without claims; nullopt when unknown or, with claims, not held here.
  std::optional<Epoch> Held(const WorkstationKey& key) const;

  // An alert that the store has committed (its id assigned). Creates a queued recipient for each
  // known matching workstation: RecipientsOf(id).size() right after is the API's "recipients"
  // (the actions may list one recipient twice, queued and then delivered).
  Actions AlertCreated(const Alert& alert, Instant now);
  // False when the alert is unknown or already ended (cancelled or expired).
  bool Cancel(AlertId id, Instant now, Actions& actions);
  // Writes the alert again to every recipient that has not acknowledged it: at once where it is
  // in flight (after the grace), otherwise in its queue order. False when unknown or ended.
  bool Resend(AlertId id, Instant now, Actions& actions);

  // The directory's latest groups and OUs (nullptr: none known). Matching uses it from now on;
  // known workstations that it places in a group or OU of an open alert become recipients.
  Actions SetDirectory(std::shared_ptr<const DirectoryMembership> directory, Instant now);
  // The group and OU targets of the alerts still open, once each by their text: what the
  // directory must go on resolving.
  std::vector<Target> OpenDirectoryTargets() const;

  // Grace periods, re-shows, expiries and workstations to forget that are due.
  Actions Tick(Instant now);
  // How long after `now` Tick next has something to do; nullopt when nothing is pending.
  std::optional<TimeMs> NextDelay(Instant now) const;

  // The known workstations an alert to `targets` would reach if it were created now: what a new
  // alert's recipients can be stored from before its id is known.
  std::vector<WorkstationKey> Matching(const std::vector<Target>& targets) const;
  // The lastWritten of the workstation on this connection as last listed for the store; nullopt
  // also when the connection is unknown.
  std::optional<AlertId> LastWrittenOn(ConnectionId connection) const;

  // Queries for the API and the metrics.
  const Alert* FindAlert(AlertId id) const;
  std::vector<Recipient> RecipientsOf(AlertId id) const;
  std::vector<WorkstationView> Workstations() const;
  // Workstations with at least one link.
  size_t OnlineCount() const;
  // Where a recipient of `id` stands now, for the console to say why it waits; nullopt when the
  // workstation or the alert is not known to the engine (an alert long ended).
  std::optional<RecipientStanding> StandingOf(AlertId id, const WorkstationKey& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigilon::server
