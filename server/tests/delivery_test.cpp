// The delivery rules as scenarios on a virtual clock: no socket, no time passes for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/NewcomerLimit.h"
#include "app/UnsavedRecords.h"
#include "delivery/Engine.h"
#include "directory/Directory.h"

namespace vigilon::server {
namespace {

constexpr TimeMs kSecond = 1000;
constexpr TimeMs kMinute = 60 * kSecond;
constexpr TimeMs kHour = 60 * kMinute;
constexpr TimeMs kGrace = 2 * kSecond;
constexpr TimeMs kReshow = 5 * kMinute;

using Ids = std::vector<AlertId>;
using State = RecipientState;

struct SendOptions {
  bool urgent = false;
  std::optional<TimeMs> expiresIn;
};

// A site around one engine: it plays the part of the connections, of the clients and of the
// store. Every action is applied as the server would (records upserted into a copy of the
// store, checked against what the engine holds), and every write reaches a scripted client as on
// the wire: handed to the socket (Written), then in transit, then read in order by the client,
// whose answer to the probe that follows it comes back (Received). By default all of that
// happens at once; a test may hold writes back (a store that cannot commit) or leave them in
// transit (a link that died silently).
//
// A client is a machine at an address: it outlives its connections, holds on screen the last
// alert it received, and its acknowledgement is for that alert. Every acknowledgement is checked
// against the rule the engine must keep: the alert credited, if any, is the one the client had
// last received when it sent it.
class Site {
 public:
  explicit Site(EngineSettings settings = {kReshow, kGrace})
      : settings_(settings), engine_(std::make_unique<DeliveryEngine>(settings)) {}

  TimeMs now = 1'800'000'000'000;  // the steady clock; the wall clock is now + wallOffset
  TimeMs wallOffset = 0;
  bool checkStore = true;
  bool holdWrites = false;   // frames wait for Flush(): their records are not committed yet
  std::map<ConnectionId, Ids> written;  // handed to the socket
  std::vector<CloseConnection> closes;
  std::map<AlertId, Alert> storedAlerts;
  std::map<std::pair<AlertId, std::string>, Recipient> storedRecipients;
  std::map<std::string, Workstation> storedWorkstations;
  AckOutcome lastOutcome;
  Actions listed;  // every record listed for the store, in order; a test may clear it

  struct Client {
    std::optional<AlertId> lastReceived;
    bool alertPending = false;  // the client's own flags
    bool alertSeen = false;
    std::optional<ConnectionId> link;
    bool deaf = false;  // its link died silently: nothing written reaches it any more
    Ids shown;
  };

  DeliveryEngine& engine() { return *engine_; }
  Instant At() const { return Instant{now + wallOffset, now}; }

  // The last top-level step's actions are what last() shows; the wire's own reports to the
  // engine (Written, Received) apply within it.
  const Actions& Apply(Actions actions) {
    const bool top = depth_++ == 0;
    for (const CloseConnection& close : actions.closes) {
      open_.erase(close.connection);
      closes.push_back(close);
    }
    for (const Alert& alert : actions.alerts) storedAlerts[alert.id] = alert;
    for (const Recipient& r : actions.recipients) {
      if (!settings_.claims) {
        EXPECT_EQ(r.epoch, kUnfenced);
      }
      const std::pair<AlertId, std::string> key{r.alertId, r.workstation.Folded()};
      if (r.epoch == kCreateOnly && storedRecipients.count(key)) continue;
      storedRecipients[key] = r;
    }
    for (const Workstation& w : actions.workstations) {
      if (!settings_.claims) {
        EXPECT_EQ(w.epoch, kUnfenced);
      }
      storedWorkstations[w.key.Folded()] = w;
    }
    listed.recipients.insert(listed.recipients.end(), actions.recipients.begin(),
                             actions.recipients.end());
    listed.workstations.insert(listed.workstations.end(), actions.workstations.begin(),
                               actions.workstations.end());
    for (const WorkstationKey& key : actions.forgotten) storedWorkstations.erase(key.Folded());
    if (checkStore) CheckStore();
    if (top) last_ = actions;
    for (const WriteAlert& write : actions.writes) {
      EXPECT_TRUE(open_.count(write.connection)) << "write to a closed connection";
      EXPECT_TRUE(storedAlerts.at(write.alertId).IsOpen(now + wallOffset))
          << "wrote ended alert " << write.alertId;
      if (holdWrites) {
        held_.push_back(write);
      } else {
        Hand(write);
      }
    }
    --depth_;
    return last_;
  }

  // The store commits again: the held frames go out, only the newest for each connection, as
  // the server keeps them.
  void Flush() {
    holdWrites = false;
    std::vector<WriteAlert> held = std::move(held_);
    held_.clear();
    std::map<ConnectionId, size_t> newest;
    for (size_t i = 0; i < held.size(); ++i) newest[held[i].connection] = i;
    for (size_t i = 0; i < held.size(); ++i) {
      if (newest[held[i].connection] == i && open_.count(held[i].connection)) Hand(held[i]);
    }
  }

  // A client at `address` connects and says hello; an acknowledgement it owes follows.
  ConnectionId Hello(const std::string& machine, const std::string& login,
                     const std::string& host = "10.1.2.3") {
    const ConnectionId connection = nextConnection_++;
    open_.insert(connection);
    Client& client = clients_[ClientKey(machine, login, host)];
    client.link = connection;
    client.deaf = false;
    clientOf_[connection] = &client;
    Apply(engine().Hello(connection, {machine, login}, host + ":" + std::to_string(40000 + connection),
                         At()));
    if (client.alertPending && client.alertSeen) SendAck(connection);
    return connection;
  }
  // A connection whose grace is over.
  ConnectionId Online(const std::string& machine, const std::string& login = "user",
                      const std::string& host = "10.1.2.3") {
    const ConnectionId connection = Hello(machine, login, host);
    Pass(kGrace);
    return connection;
  }
  // The user closes the alert on screen; the acknowledgement leaves now if the link is up.
  const Actions& Ack(ConnectionId connection) {
    Client* client = clientOf_.at(connection);
    client->alertSeen = true;
    client->alertPending = true;  // a test may acknowledge again: a peer the server must bear
    if (client->link == connection && open_.count(connection) && !client->deaf) {
      return SendAck(connection);
    }
    last_ = {};
    return last_;
  }
  // The link ends and the server learns it.
  void Lose(ConnectionId connection) {
    open_.erase(connection);
    if (Client* client = clientOf_.at(connection); client->link == connection) client->link.reset();
    Apply(engine().ConnectionLost(connection, At()));
  }
  // The link dies and the server does not know yet: what it writes goes nowhere.
  void Unplug(ConnectionId connection) { clientOf_.at(connection)->deaf = true; }
  // What the client of a connection shows, in the order it received it.
  Ids Shown(ConnectionId connection) { return clientOf_.at(connection)->shown; }

  AlertId Send(const std::vector<std::string>& to, SendOptions options = {}) {
    Alert alert;
    alert.id = nextAlert_++;
    alert.subject = "alert " + std::to_string(alert.id);
    alert.createdAt = now + wallOffset;
    for (const std::string& text : to) alert.targets.push_back(*Target::Parse(text));
    alert.urgent = options.urgent;
    if (options.expiresIn) alert.expiresAt = now + wallOffset + *options.expiresIn;
    storedAlerts[alert.id] = alert;
    Apply(engine().AlertCreated(alert, At()));
    return alert.id;
  }
  bool Cancel(AlertId id) {
    Actions actions;
    const bool done = engine().Cancel(id, At(), actions);
    Apply(std::move(actions));
    return done;
  }
  bool Resend(AlertId id) {
    Actions actions;
    const bool done = engine().Resend(id, At(), actions);
    Apply(std::move(actions));
    return done;
  }

  // Lets time pass on both clocks, ticking at every deadline on the way as the server's timer
  // does.
  void Pass(TimeMs duration) {
    const TimeMs end = now + duration;
    for (int ticks = 0;; ++ticks) {
      const std::optional<TimeMs> next = engine().NextDelay(At());
      if (!next || now + *next > end) break;
      ASSERT_LT(ticks, 100000) << "a deadline that never passes";
      now += *next;
      Apply(engine().Tick(At()));
    }
    now = end;
  }

  // A stop and a start: a new engine restored from the store copy as the store loads it. The
  // clients keep what they show.
  void Restart() {
    open_.clear();
    held_.clear();
    holdWrites = false;
    for (auto& [key, client] : clients_) client.link.reset();
    std::vector<Alert> alerts;
    std::vector<Recipient> recipients;
    std::vector<Workstation> workstations;
    std::set<AlertId> named;
    for (const auto& [folded, w] : storedWorkstations) {
      workstations.push_back(w);
      if (w.lastWritten) named.insert(*w.lastWritten);
    }
    for (const auto& [id, alert] : storedAlerts) {
      if (alert.IsOpen(now + wallOffset) || named.count(id)) alerts.push_back(alert);
    }
    for (const auto& [key, r] : storedRecipients) {
      if (std::any_of(alerts.begin(), alerts.end(), [&](const Alert& a) { return a.id == key.first; })) {
        recipients.push_back(r);
      }
    }
    engine_ = std::make_unique<DeliveryEngine>(settings_);
    Apply(engine().Restore(alerts, recipients, workstations, At()));
  }

  // The database grants this server a workstation's claim, with what the store copy holds of it
  // (as another server left it).
  void Grant(const std::string& machine, Epoch epoch, const std::string& login = "user") {
    ClaimGrant grant;
    grant.key = {machine, login};
    grant.epoch = epoch;
    const std::string folded = grant.key.Folded();
    if (auto w = storedWorkstations.find(folded); w != storedWorkstations.end()) grant.record = w->second;
    for (const auto& [key, r] : storedRecipients) {
      if (key.second == folded && storedAlerts.at(key.first).IsOpen(now + wallOffset)) {
        grant.recipients.push_back(r);
      }
    }
    Apply(engine().ClaimGranted(grant, At()));
  }
  void LoseClaim(const std::string& machine, const std::string& login = "user") {
    Apply(engine().ClaimLost({machine, login}, At()));
  }

  const Actions& last() const { return last_; }
  Ids Screen(ConnectionId connection) { return written[connection]; }
  const Recipient& Stored(AlertId id, const std::string& machine, const std::string& login = "user") {
    return storedRecipients.at({id, WorkstationKey{machine, login}.Folded()});
  }
  State StateOf(AlertId id, const std::string& machine, const std::string& login = "user") {
    return Stored(id, machine, login).state;
  }

  // The store copy holds every record as the engine holds it.
  void CheckStore() {
    for (const auto& [id, alert] : storedAlerts) {
      if (!engine().FindAlert(id)) continue;
      for (const Recipient& r : engine().RecipientsOf(id)) {
        auto stored = storedRecipients.find({id, r.workstation.Folded()});
        ASSERT_NE(stored, storedRecipients.end()) << "recipient never persisted";
        const Recipient& s = stored->second;
        EXPECT_TRUE(s.state == r.state && s.writes == r.writes && s.deliveredAt == r.deliveredAt &&
                    s.lastWrittenAt == r.lastWrittenAt && s.acknowledgedAt == r.acknowledgedAt)
            << "alert " << id << " at " << r.workstation.machine << ": a change not persisted";
      }
    }
    for (const WorkstationView& view : engine().Workstations()) {
      auto stored = storedWorkstations.find(view.workstation.key.Folded());
      ASSERT_NE(stored, storedWorkstations.end()) << "workstation never persisted";
      const Workstation& s = stored->second;
      const Workstation& w = view.workstation;
      EXPECT_TRUE(s.lastWritten == w.lastWritten && s.lastSeen == w.lastSeen &&
                  s.firstSeen == w.firstSeen && s.address == w.address)
          << w.key.machine << ": a change not persisted";
    }
  }

  // Frames of a connection still on their way: a deaf client never reads them.
  size_t InTransit(ConnectionId connection) { return transit_[connection].size(); }
  // The client reads what reached it, answering each probe; with `answer` false the answers are
  // lost on the way back.
  void Read(ConnectionId connection, bool answer = true) {
    Client* client = clientOf_.at(connection);
    if (client->deaf) return;
    auto& frames = transit_[connection];
    while (!frames.empty()) {
      const InFlight frame = frames.front();
      frames.pop_front();
      if (frame.alert) {
        client->lastReceived = frame.alert;
        client->alertPending = true;
        client->alertSeen = false;
        client->shown.push_back(*frame.alert);
      } else if (answer && open_.count(connection)) {
        Apply(engine().Received(connection, frame.probeAfter, At()));
      }
    }
  }
  bool deliverAtOnce = true;  // clients read each frame as soon as it is handed over

 private:
  struct InFlight {
    std::optional<AlertId> alert;  // an alert frame, or the probe that follows it
    int64_t probeAfter = 0;
  };

  static std::string ClientKey(const std::string& machine, const std::string& login,
                               const std::string& host) {
    return WorkstationKey{machine, login}.Folded() + "@" + host;
  }

  void Hand(const WriteAlert& write) {
    written[write.connection].push_back(write.alertId);
    const int64_t count = ++handed_[write.connection];
    transit_[write.connection].push_back({write.alertId, 0});
    transit_[write.connection].push_back({std::nullopt, count});
    Apply(engine().Written(write.connection, write.alertId, At()));
    if (deliverAtOnce) Read(write.connection);
  }

  const Actions& SendAck(ConnectionId connection) {
    Client* client = clientOf_.at(connection);
    const std::optional<AlertId> meant = client->lastReceived;
    client->alertPending = false;
    client->alertSeen = false;
    lastOutcome = {};
    Actions actions = engine().AlertSeen(connection, At(), &lastOutcome);
    if (lastOutcome.credited) {
      EXPECT_EQ(lastOutcome.credited, meant)
          << "an acknowledgement credited to an alert the client had not last received";
    }
    for (const Recipient& r : actions.recipients) {
      if (r.state == State::Acknowledged && r.acknowledgedAt == now + wallOffset) {
        EXPECT_EQ(std::optional<AlertId>(r.alertId), meant)
            << "alert " << r.alertId << " acknowledged, the client had last received "
            << (meant ? std::to_string(*meant) : "nothing");
      }
    }
    return Apply(std::move(actions));
  }

  EngineSettings settings_;
  std::unique_ptr<DeliveryEngine> engine_;
  std::set<ConnectionId> open_;
  std::map<std::string, Client> clients_;
  std::map<ConnectionId, Client*> clientOf_;
  std::map<ConnectionId, int64_t> handed_;
  std::map<ConnectionId, std::deque<InFlight>> transit_;
  std::vector<WriteAlert> held_;
  ConnectionId nextConnection_ = 1;
  AlertId nextAlert_ = 1;
  Actions last_;
  int depth_ = 0;
};

TEST(Delivery, OneAtATimeInOrderUntilAcknowledged) {
  Site site;
  const ConnectionId pc = site.Online("PC-1", "marie");
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"machine:PC-1"});
  const AlertId c = site.Send({"login:marie"});
  EXPECT_EQ(site.Screen(pc), Ids{a});
  site.Pass(4 * kMinute);
  EXPECT_EQ(site.Screen(pc), Ids{a}) << "held until acknowledged";
  EXPECT_EQ(site.StateOf(b, "PC-1", "marie"), State::Queued);

  site.Ack(pc);
  EXPECT_EQ(site.Screen(pc), (Ids{a, b}));
  EXPECT_EQ(site.StateOf(a, "PC-1", "marie"), State::Acknowledged);
  EXPECT_EQ(site.Stored(a, "PC-1", "marie").acknowledgedAt, site.now);
  EXPECT_EQ(site.StateOf(b, "PC-1", "marie"), State::Delivered);
  EXPECT_EQ(site.Stored(b, "PC-1", "marie").deliveredAt, site.now);

  site.Ack(pc);
  const TimeMs lastAckAt = site.now;
  site.Ack(pc);
  EXPECT_EQ(site.Screen(pc), (Ids{a, b, c}));
  EXPECT_EQ(site.StateOf(c, "PC-1", "marie"), State::Acknowledged);
  site.Pass(kMinute);
  site.Ack(pc);
  EXPECT_TRUE(site.last().recipients.empty() && site.last().writes.empty())
      << "a repeated acknowledgement changes nothing";
  EXPECT_EQ(site.Stored(c, "PC-1", "marie").acknowledgedAt, lastAckAt);
}

TEST(Delivery, ReshowsWhatIsNotAcknowledged) {
  struct Case {
    const char* what;
    TimeMs reshow;
    std::optional<TimeMs> ackAfter;
    int writes;
  } cases[] = {
      {"every five minutes", 5 * kMinute, std::nullopt, 4},
      {"never with 0", 0, std::nullopt, 1},
      {"until acknowledged", kMinute, 150 * kSecond, 3},
  };
  for (const Case& c : cases) {
    Site site({c.reshow, kGrace});
    const ConnectionId pc = site.Online("PC-1");
    const TimeMs sentAt = site.now;
    const AlertId a = site.Send({"*"});
    if (c.ackAfter) {
      site.Pass(*c.ackAfter);
      site.Ack(pc);
    }
    site.Pass(16 * kMinute);
    EXPECT_EQ(site.Screen(pc), Ids(c.writes, a)) << c.what;
    const Recipient& r = site.Stored(a, "PC-1");
    EXPECT_EQ(r.writes, c.writes) << c.what;
    EXPECT_EQ(r.deliveredAt, sentAt) << c.what;
    EXPECT_EQ(r.lastWrittenAt, sentAt + (c.writes - 1) * c.reshow) << c.what;
  }
}

TEST(Delivery, NothingIsWrittenDuringTheGraceAfterHello) {
  Site site;
  const ConnectionId first = site.Online("PC-1");
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"*"});
  site.Lose(first);
  site.Pass(20 * kMinute);  // no re-show to nobody

  // The acknowledgement given while the link was down follows the hello.
  const ConnectionId second = site.Hello("PC-1", "user");
  EXPECT_TRUE(site.last().writes.empty());
  site.Pass(100);
  site.Ack(second);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
  EXPECT_TRUE(site.last().writes.empty()) << "still in the grace";
  site.Pass(kGrace - 101);
  EXPECT_TRUE(site.Screen(second).empty());
  site.Pass(1);
  EXPECT_EQ(site.Screen(second), Ids{b}) << "the acknowledged alert is not written again";
  EXPECT_EQ(site.Stored(a, "PC-1").writes, 1);

  // Without an acknowledgement the alert in flight comes back once the grace is over.
  site.Lose(second);
  const ConnectionId third = site.Hello("PC-1", "user");
  site.Pass(kGrace);
  EXPECT_EQ(site.Screen(third), Ids{b});
  EXPECT_EQ(site.Stored(b, "PC-1").writes, 2);
}

TEST(Delivery, NoGraceWritesAtHello) {
  Site site({kReshow, 0});
  site.Send({"*"});
  const ConnectionId pc = site.Hello("PC-1", "user");
  EXPECT_EQ(site.Screen(pc), Ids{1});
}

TEST(Delivery, AcknowledgementAfterARestart) {
  Site site;
  const ConnectionId pc1 = site.Online("PC-1");
  site.Online("PC-2");
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"*"});
  site.Pass(kMinute);
  site.Restart();
  EXPECT_EQ(site.engine().OnlineCount(), 0u);
  EXPECT_EQ(site.written[pc1], Ids{a});

  const ConnectionId again1 = site.Hello("PC-1", "user");
  site.Pass(300);
  site.Ack(again1);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
  const ConnectionId again2 = site.Hello("PC-2", "user");
  site.Pass(kGrace);
  EXPECT_EQ(site.Screen(again1), Ids{b});
  EXPECT_EQ(site.Screen(again2), Ids{a}) << "not acknowledged before the stop: shown again";
  EXPECT_EQ(site.Stored(a, "PC-2").writes, 2);
}

// The server writes a new alert before its delivery records are committed only where the engine
// then lists it as the workstation's lastWritten. Killed in that window, the store holds the
// alert with its recipient queued and the workstation's record as it was: the acknowledgement
// the user owes for the new alert is credited to no other, and the alert is shown again.
TEST(Delivery, ANewAlertGoesOutBeforeItsRecordsOnlyWhereNothingElseCouldBeOnScreen) {
  struct Case {
    const char* name;
    int before;  // 0 nothing, 1 an alert acknowledged, 2 an alert on screen, 3 it was cancelled
    bool urgent;
    bool atOnce;
  };
  const Case cases[] = {{"nothing shown yet", 0, false, true},
                        {"the last alert acknowledged", 1, false, true},
                        {"urgent over an alert on screen", 2, true, false},
                        {"the alert on screen cancelled", 3, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const ConnectionId pc1 = site.Online("PC-1");
    if (c.before != 0) {
      const AlertId shown = site.Send({"*"});
      if (c.before == 1) site.Ack(pc1);
      if (c.before == 3) site.Cancel(shown);
      site.Pass(kMinute);
    }
    // What the alert's own commit leaves on disk, its queued recipient aside.
    const auto workstations = site.storedWorkstations;
    const auto recipients = site.storedRecipients;
    // As the server asks, right after the alert is created and before its frame is handed over.
    site.holdWrites = true;
    const AlertId id = site.Send({"*"}, {c.urgent});
    EXPECT_EQ(site.engine().LastWrittenOn(pc1) == id, c.atOnce);
    site.Flush();
    EXPECT_EQ(site.Shown(pc1).back(), id);
    if (!c.atOnce) continue;

    site.storedWorkstations = workstations;
    site.storedRecipients = recipients;
    Recipient queued;
    queued.alertId = id;
    queued.workstation = {"PC-1", "user"};
    site.storedRecipients[{id, queued.workstation.Folded()}] = queued;
    site.Restart();
    const ConnectionId again = site.Hello("PC-1", "user");
    site.Ack(again);  // checked by the site: credited to the new alert or to none
    site.Pass(kGrace);
    EXPECT_EQ(site.Screen(again), Ids{id}) << "not on disk as delivered: shown again";
  }
}

TEST(Delivery, ExpiryEndsAlertsInFlightAndQueued) {
  Site site({0, kGrace});
  const ConnectionId pc = site.Online("PC-1");
  site.Online("PC-2");
  const AlertId a = site.Send({"machine:PC-1"}, {false, 10 * kMinute});
  const AlertId b = site.Send({"*"}, {false, 5 * kMinute});
  const AlertId c = site.Send({"machine:PC-1"});
  EXPECT_EQ(site.engine().RecipientsOf(b).size(), 2u);

  site.Pass(5 * kMinute);
  EXPECT_EQ(site.StateOf(b, "PC-1"), State::Expired) << "queued";
  EXPECT_EQ(site.StateOf(b, "PC-2"), State::Expired) << "in flight";
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Delivered);
  site.Pass(5 * kMinute - 1);
  EXPECT_EQ(site.Screen(pc), Ids{a});
  site.Pass(1);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Expired);
  EXPECT_EQ(site.Screen(pc), (Ids{a, c})) << "the next one is written when the one in flight expires";

  // A workstation that first says hello after the expiry is not a recipient.
  const ConnectionId pc3 = site.Online("PC-3");
  EXPECT_EQ(site.engine().RecipientsOf(b).size(), 2u);
  EXPECT_EQ(site.storedRecipients.count({b, WorkstationKey{"PC-3", "user"}.Folded()}), 0u);
  EXPECT_TRUE(site.Screen(pc3).empty());
}

TEST(Delivery, ExpiryWhileOffline) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const AlertId a = site.Send({"*"}, {false, kMinute});
  site.Lose(pc);
  site.Pass(kMinute);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Expired);
  const ConnectionId back = site.Online("PC-1");
  EXPECT_TRUE(site.Screen(back).empty());
  EXPECT_NE(site.engine().FindAlert(a), nullptr) << "kept while it is PC-1's last written";
  // The user had acknowledged it while the link was down: that is recorded, expired or not.
  site.Ack(back);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
}

TEST(Delivery, UrgentGoesFirstAndTheDisplacedComesBack) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"*"});
  const AlertId u1 = site.Send({"*"}, {true, {}});
  EXPECT_EQ(site.Screen(pc), (Ids{a, u1})) << "written at once";
  const AlertId u2 = site.Send({"*"}, {true, {}});
  EXPECT_EQ(site.Screen(pc), (Ids{a, u1, u2}));
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Delivered) << "written once, waiting behind";
  site.Ack(pc);
  site.Ack(pc);
  site.Ack(pc);
  site.Ack(pc);
  EXPECT_EQ(site.Screen(pc), (Ids{a, u1, u2, u1, a, b}));
  for (AlertId id : {a, b, u1, u2}) EXPECT_EQ(site.StateOf(id, "PC-1"), State::Acknowledged) << id;
  EXPECT_EQ(site.Stored(a, "PC-1").writes, 2);
}

TEST(Delivery, EveryUrgentIsWrittenAtOnceAndTheDisplacedComeBackNewestFirst) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const AlertId a = site.Send({"*"});
  Ids urgent;
  for (int i = 0; i < 5; ++i) urgent.push_back(site.Send({"*"}, {true, {}}));
  Ids expected{a};
  expected.insert(expected.end(), urgent.begin(), urgent.end());
  EXPECT_EQ(site.Screen(pc), expected) << "each urgent alert on screen as soon as it is sent";

  for (int i = 0; i < 5; ++i) site.Ack(pc);
  // Each acknowledgement brings back the alert displaced last, the normal one after them all.
  expected.insert(expected.end(), {urgent[3], urgent[2], urgent[1], urgent[0], a});
  EXPECT_EQ(site.Screen(pc), expected);
  site.Ack(pc);
  for (AlertId id : urgent) EXPECT_EQ(site.StateOf(id, "PC-1"), State::Acknowledged) << id;
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
}

TEST(Delivery, TheNewestUrgentComesFirstAfterAnAbsence) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  site.Lose(pc);
  const AlertId u1 = site.Send({"*"}, {true, {}});
  const AlertId u2 = site.Send({"*"}, {true, {}});
  const ConnectionId back = site.Online("PC-1");
  EXPECT_EQ(site.Screen(back), Ids{u2}) << "nothing written only to be replaced at once";
  site.Ack(back);
  EXPECT_EQ(site.Screen(back), (Ids{u2, u1}));
}

TEST(Delivery, UrgentSentWhileOfflineComesFirstAfterTheGrace) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const AlertId a = site.Send({"*"});
  site.Lose(pc);
  const AlertId u = site.Send({"*"}, {true, {}});
  const ConnectionId back = site.Online("PC-1");
  EXPECT_EQ(site.Screen(back), Ids{u});
  site.Ack(back);
  EXPECT_EQ(site.Screen(back), (Ids{u, a}));
}

// What the console says of a waiting recipient: the alert its workstation shows or must show
// first, and whether it is online.
TEST(Delivery, StandingSaysWhatARecipientWaitsBehind) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const ConnectionId off = site.Online("PC-2");
  site.Lose(off);
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"*"});
  auto standing = [&](AlertId id, const std::string& machine) {
    std::optional<RecipientStanding> s = site.engine().StandingOf(id, {machine, "user"});
    EXPECT_TRUE(s.has_value()) << id << " " << machine;
    return s.value_or(RecipientStanding{});
  };
  struct Case {
    AlertId alert;
    std::string machine;
    bool online;
    std::optional<AlertId> behind;
  };
  auto check = [&](const std::vector<Case>& cases, const char* when) {
    for (const Case& c : cases) {
      const RecipientStanding s = standing(c.alert, c.machine);
      EXPECT_EQ(s.online, c.online) << when << ": " << c.alert << " on " << c.machine;
      EXPECT_EQ(s.behind, c.behind) << when << ": " << c.alert << " on " << c.machine;
    }
  };
  check({{a, "PC-1", true, std::nullopt},   // on screen
         {b, "PC-1", true, a},              // behind what is on screen
         {a, "PC-2", false, std::nullopt},  // first in the queue of a workstation switched off
         {b, "PC-2", false, a}},
        "two alerts");

  const AlertId u = site.Send({"*"}, {true, {}});
  check({{a, "PC-1", true, u}, {b, "PC-1", true, u}, {u, "PC-1", true, std::nullopt},
         {a, "PC-2", false, u}, {b, "PC-2", false, u}},
        "an urgent alert displaced the one on screen");

  site.Lose(pc);
  check({{a, "PC-1", false, u}, {u, "PC-1", false, std::nullopt}}, "PC-1 switched off");

  const ConnectionId back = site.Online("PC-1");
  site.Ack(back);
  check({{u, "PC-1", true, std::nullopt}, {a, "PC-1", true, std::nullopt}, {b, "PC-1", true, a}},
        "the urgent one acknowledged");
  EXPECT_FALSE(site.engine().StandingOf(a + 100, {"PC-1", "user"})) << "an unknown alert";
  EXPECT_FALSE(site.engine().StandingOf(a, {"PC-9", "user"})) << "an unknown workstation";
}

TEST(Delivery, CancelEndsWhatIsNotAcknowledged) {
  Site site;
  const ConnectionId pc1 = site.Online("PC-1");
  const ConnectionId pc2 = site.Online("PC-2");
  const ConnectionId pc3 = site.Online("PC-3");
  const ConnectionId pc4 = site.Online("PC-4");
  const AlertId x = site.Send({"machine:PC-2"});
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"machine:PC-1"});
  site.Ack(pc3);
  site.Lose(pc4);

  EXPECT_TRUE(site.Cancel(a));
  ASSERT_EQ(site.last().alerts.size(), 1u);
  EXPECT_EQ(site.last().alerts[0].cancelledAt, site.now);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Cancelled) << "in flight";
  EXPECT_EQ(site.StateOf(a, "PC-2"), State::Cancelled) << "queued";
  EXPECT_EQ(site.StateOf(a, "PC-3"), State::Acknowledged);
  EXPECT_EQ(site.StateOf(a, "PC-4"), State::Cancelled) << "in flight, offline";
  EXPECT_EQ(site.Screen(pc1), (Ids{a, b})) << "the next one follows at once";
  site.Ack(pc2);
  EXPECT_EQ(site.Screen(pc2), Ids{x});
  site.Pass(kHour);

  EXPECT_FALSE(site.Cancel(a)) << "already ended";
  EXPECT_FALSE(site.Resend(a));
  EXPECT_FALSE(site.Cancel(999));

  // It could not be taken off PC-4's screen, and PC-4's user read it.
  const ConnectionId back = site.Hello("PC-4", "user");
  site.Ack(back);
  EXPECT_EQ(site.StateOf(a, "PC-4"), State::Acknowledged);
  site.Pass(kGrace);
  EXPECT_TRUE(site.Screen(back).empty());
}

TEST(Delivery, ResendWritesAgainWhereNotAcknowledged) {
  Site site;
  const ConnectionId pc1 = site.Online("PC-1");
  const ConnectionId pc2 = site.Online("PC-2");
  const ConnectionId pc3 = site.Online("PC-3");
  const ConnectionId pc4 = site.Online("PC-4");
  const AlertId x = site.Send({"machine:PC-3"});
  const AlertId a = site.Send({"*"});
  site.Ack(pc2);
  site.Lose(pc4);
  site.Pass(kMinute);

  EXPECT_TRUE(site.Resend(a));
  ASSERT_EQ(site.last().writes.size(), 1u) << "only where it is in flight and online";
  EXPECT_EQ(site.last().writes[0].connection, pc1);
  EXPECT_EQ(site.Stored(a, "PC-1").writes, 2);
  EXPECT_EQ(site.Stored(a, "PC-1").lastWrittenAt, site.now);
  EXPECT_EQ(site.Screen(pc2), Ids{a});
  EXPECT_EQ(site.Screen(pc3), Ids{x});
  site.Ack(pc3);
  EXPECT_EQ(site.Screen(pc3), (Ids{x, a})) << "in its queue order";
  const ConnectionId back = site.Online("PC-4");
  EXPECT_EQ(site.Screen(back), Ids{a});
  EXPECT_FALSE(site.Resend(77));
}

TEST(Delivery, EveryoneIncludesLateArrivals) {
  Site site;
  const ConnectionId pc1 = site.Online("PC-1");
  site.Lose(site.Online("PC-2"));
  const AlertId all = site.Send({"*"}, {false, kHour});
  const AlertId waiting = site.Send({"machine:PC-NEW-*"});
  EXPECT_EQ(site.engine().RecipientsOf(all).size(), 2u) << "offline but known";
  EXPECT_EQ(site.engine().RecipientsOf(waiting).size(), 0u) << "waits for a match";
  EXPECT_EQ(site.Screen(pc1), Ids{all});

  site.Pass(30 * kMinute);
  const ConnectionId late = site.Hello("pc-new-7", "paul");
  EXPECT_EQ(site.engine().RecipientsOf(all).size(), 3u);
  EXPECT_EQ(site.engine().RecipientsOf(waiting).size(), 1u);
  site.Pass(kGrace);
  site.Ack(late);
  EXPECT_EQ(site.Screen(late), (Ids{all, waiting}));

  site.Pass(kHour);
  const ConnectionId later = site.Online("PC-NEW-8");
  EXPECT_EQ(site.Screen(later), Ids{waiting}) << "the expired one is not for newcomers";
}

TEST(Delivery, SecondConnectionReplacesTheFirst) {
  Site site;
  const ConnectionId first = site.Online("PC-1", "marie");
  const AlertId a = site.Send({"*"});
  const ConnectionId second = site.Hello("pc-1", "MARIE");
  ASSERT_EQ(site.closes.size(), 1u);
  EXPECT_EQ(site.closes[0].connection, first);
  EXPECT_EQ(site.engine().OnlineCount(), 1u);

  site.Lose(first);  // the closed connection reports its end afterwards
  site.Ack(first);
  ASSERT_EQ(site.engine().Workstations().size(), 1u);
  const WorkstationView view = site.engine().Workstations()[0];
  EXPECT_TRUE(view.online);
  EXPECT_EQ(view.connection, second);
  EXPECT_EQ(view.workstation.key.machine, "pc-1") << "the latest spelling";
  EXPECT_EQ(site.StateOf(a, "PC-1", "marie"), State::Delivered);

  site.Pass(kGrace);
  EXPECT_EQ(site.Screen(second), Ids{a});
  site.Ack(second);
  EXPECT_EQ(site.StateOf(a, "PC-1", "marie"), State::Acknowledged);
}

TEST(Delivery, NextDelay) {
  Site site;
  const auto next = [&site] { return site.engine().NextDelay(site.At()); };
  EXPECT_EQ(next(), std::nullopt);
  site.Hello("PC-1", "user");
  EXPECT_EQ(next(), kGrace);
  site.Pass(kGrace);
  EXPECT_EQ(next(), std::nullopt) << "nothing to show";
  site.Send({"*"});
  EXPECT_EQ(next(), kReshow);
  site.Send({"*"}, {false, kMinute});
  EXPECT_EQ(next(), kMinute) << "a queued alert's expiry";
  site.Pass(kMinute);
  EXPECT_LT(next(), kReshow - kMinute) << "the ended alert is forgotten first";
  site.Pass(kMinute);
  EXPECT_EQ(next(), kReshow - 2 * kMinute);

  Site quiet({0, kGrace});
  quiet.Online("PC-1");
  quiet.Send({"*"});
  EXPECT_EQ(quiet.engine().NextDelay(quiet.At()), std::nullopt) << "no re-show, no expiry";
  quiet.Lose(1);
  EXPECT_EQ(quiet.engine().NextDelay(quiet.At()), EngineSettings{}.forgetAfterMs)
      << "offline: forgotten in time";
}

TEST(Delivery, RestoreReconcilesWhatTheStopLeftHalfDone) {
  Site site;
  site.Online("PC-1");
  site.Lose(site.Online("PC-2"));
  const AlertId a = site.Send({"*"});
  const AlertId e = site.Send({"machine:PC-1"}, {true, 2 * kMinute});
  site.Pass(kMinute);
  // A stop after the alert's commit and before its recipients'.
  site.storedRecipients.erase({a, WorkstationKey{"PC-2", "user"}.Folded()});
  site.now += 2 * kMinute;  // stopped: nothing ticks

  site.Restart();
  EXPECT_EQ(site.StateOf(a, "PC-2"), State::Queued) << "created again";
  EXPECT_EQ(site.StateOf(e, "PC-1"), State::Expired) << "expired while stopped";
  const ConnectionId pc2 = site.Online("PC-2");
  EXPECT_EQ(site.Screen(pc2), Ids{a});
  const ConnectionId pc1 = site.Online("PC-1");
  EXPECT_EQ(site.Screen(pc1), Ids{a}) << "the displaced alert is back in flight";

  // A cancellation whose recipients were not all ended.
  Site other;
  Alert cancelled;
  cancelled.id = 5;
  cancelled.targets = {*Target::Parse("*")};
  cancelled.cancelledAt = other.now - kMinute;
  other.storedAlerts[5] = cancelled;
  Recipient pending;
  pending.alertId = 5;
  pending.workstation = {"PC-9", "zoe"};
  Workstation pc9;
  pc9.key = {"PC-9", "zoe"};
  pc9.lastWritten = 5;
  other.storedWorkstations[pc9.key.Folded()] = pc9;
  other.Apply(other.engine().Restore({cancelled}, {pending}, {pc9}, other.now));
  EXPECT_EQ(other.StateOf(5, "PC-9", "zoe"), State::Cancelled);
  EXPECT_EQ(other.engine().Workstations().size(), 1u);
}

TEST(Delivery, EndedAlertsAreForgottenOnceNobodyCanAcknowledgeThem) {
  Site site;
  const ConnectionId pc = site.Online("PC-1");
  const AlertId a = site.Send({"*"}, {false, kMinute});
  site.Pass(2 * kMinute);
  EXPECT_NE(site.engine().FindAlert(a), nullptr) << "expired on screen: its user may close it";
  site.Ack(pc);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
  site.Pass(kMinute);
  EXPECT_EQ(site.engine().FindAlert(a), nullptr);
  const AlertId b = site.Send({"*"});
  EXPECT_EQ(site.Screen(pc), (Ids{a, b}));
  site.Pass(kMinute);
  EXPECT_NE(site.engine().FindAlert(b), nullptr) << "open";
}

TEST(Delivery, ManyWorkstationsEachSeeEveryAlertInOrder) {
  Site site;
  site.checkStore = false;  // checked once at the end instead of after every event
  std::vector<ConnectionId> connections;
  for (int i = 0; i < 2000; ++i) connections.push_back(site.Hello("PC-" + std::to_string(i), "u"));
  site.Pass(kGrace);
  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"machine:PC-1*"});
  const AlertId u = site.Send({"*"}, {true, {}});
  for (int round = 0; round < 4; ++round) {
    for (ConnectionId connection : connections) site.Ack(connection);
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::string machine = "PC-" + std::to_string(i);
    const bool matchesB = machine.rfind("PC-1", 0) == 0;
    EXPECT_EQ(site.Screen(connections[i]), (matchesB ? Ids{a, u, a, b} : Ids{a, u, a})) << machine;
    EXPECT_EQ(site.StateOf(a, machine, "u"), State::Acknowledged);
    EXPECT_EQ(site.StateOf(u, machine, "u"), State::Acknowledged);
  }
  EXPECT_EQ(site.engine().NextDelay(site.At()), std::nullopt);
  site.CheckStore();
}

// An acknowledgement names no alert. Each case is a way the alert the user closed and the one
// the server last wrote part; the site checks on every acknowledgement that nothing is credited
// but the alert the client had last received, and each case then checks that nothing is lost:
// what was not credited is shown again and acknowledged in the end.
TEST(DeliveryAcknowledgement, CountsOnlyForTheAlertOnScreen) {
  {
    SCOPED_TRACE("an urgent alert written into a link that died silently");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    const AlertId a = site.Send({"*"});
    site.Unplug(pc);
    site.Pass(10 * kSecond);
    const AlertId u = site.Send({"*"}, {true, {}});
    EXPECT_EQ(site.Screen(pc), (Ids{a, u})) << "handed to a socket nobody reads";
    site.Ack(pc);  // the user closes a: the link is down, the acknowledgement waits
    site.Pass(kMinute);
    site.Lose(pc);
    const ConnectionId back = site.Hello("PC-1", "user");
    EXPECT_EQ(site.lastOutcome.doubtful, (Ids{a, u}));
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Delivered);
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Delivered);
    site.Pass(kGrace);
    site.Pass(3 * kSecond);
    site.Ack(back);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Acknowledged);
    site.Pass(3 * kSecond);
    site.Ack(back);
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
    EXPECT_EQ(site.Shown(back), (Ids{a, u, a}));
  }
  {
    SCOPED_TRACE("the next alert written into a dead link after a cancellation");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    const AlertId a = site.Send({"*"});
    const AlertId b = site.Send({"*"});
    site.Unplug(pc);
    site.Cancel(a);
    EXPECT_EQ(site.Screen(pc), (Ids{a, b}));
    site.Ack(pc);
    site.Lose(pc);
    const ConnectionId back = site.Hello("PC-1", "user");
    EXPECT_EQ(site.lastOutcome.doubtful, (Ids{a, b}));
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Cancelled) << "maybe read, maybe not: not recorded";
    site.Pass(kGrace + 3 * kSecond);
    site.Ack(back);
    EXPECT_EQ(site.StateOf(b, "PC-1"), State::Acknowledged);
  }
  {
    SCOPED_TRACE("a storage fault holds the next alert's frame after a cancellation");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    const AlertId a = site.Send({"*"});
    const AlertId b = site.Send({"*"});
    const AlertId c = site.Send({"*"});
    site.holdWrites = true;
    site.Cancel(a);
    site.Pass(3 * kSecond);
    site.Ack(pc);
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged) << "read before it could be taken off";
    EXPECT_EQ(site.StateOf(b, "PC-1"), State::Delivered);
    EXPECT_TRUE(site.last().writes.empty()) << "b is in flight already: c waits behind it";
    site.Flush();
    EXPECT_EQ(site.Shown(pc), (Ids{a, b})) << "b alone, not hidden by c";
    site.Pass(3 * kSecond);
    site.Ack(pc);
    EXPECT_EQ(site.StateOf(b, "PC-1"), State::Acknowledged);
    EXPECT_EQ(site.Shown(pc), (Ids{a, b, c}));
  }
  {
    SCOPED_TRACE("an urgent alert crosses the acknowledgement of the one before on the wire");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    const AlertId a = site.Send({"*"});
    site.Pass(10 * kSecond);
    site.deliverAtOnce = false;
    const AlertId u = site.Send({"*"}, {true, {}});
    site.Pass(50);
    site.Ack(pc);  // clicked on a before u arrived
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Delivered);
    site.Read(pc);
    site.Pass(3 * kSecond);
    site.Ack(pc);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Acknowledged);
  }
  {
    SCOPED_TRACE("the same crossing, the acknowledgement slow enough for u to have been read");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    site.Send({"*"});
    site.Pass(10 * kSecond);
    site.deliverAtOnce = false;
    const AlertId u = site.Send({"*"}, {true, {}});
    site.Pass(kReadingTimeMs);
    site.Ack(pc);
    EXPECT_EQ(site.lastOutcome.doubtful.size(), 2u);
    EXPECT_EQ(site.last().writes.size(), 1u) << "u shown again at once";
    site.Read(pc);
    site.Pass(3 * kSecond);
    site.Ack(pc);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Acknowledged);
  }
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "no grace: the alert on screen was cancelled while offline"
                           : "no grace: the alert on screen is written again at the hello");
    Site site({kReshow, 0});
    const ConnectionId pc = site.Hello("PC-1", "user");
    const AlertId a = site.Send({"*"});
    const AlertId b = site.Send({"*"});
    site.Lose(pc);
    if (cancelled) site.Cancel(a);
    site.Ack(pc);
    site.Pass(kMinute);
    site.deliverAtOnce = false;
    const ConnectionId back = site.Hello("PC-1", "user");
    // Written with the hello; once the owed acknowledgement is counted, the next follows.
    EXPECT_EQ(site.Screen(back), cancelled ? Ids{b} : (Ids{a, b}));
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged) << "the owed acknowledgement";
    site.Read(back);
    site.Pass(3 * kSecond);
    site.Ack(back);
    EXPECT_EQ(site.StateOf(b, "PC-1"), State::Acknowledged);
  }
  {
    SCOPED_TRACE("a stop between the commit of a write and the write itself");
    Site site;
    const ConnectionId pc = site.Online("PC-1");
    const AlertId a = site.Send({"*"});
    site.holdWrites = true;
    const AlertId u = site.Send({"*"}, {true, {}});
    EXPECT_EQ(site.storedWorkstations.begin()->second.lastWritten, std::nullopt)
        << "a or u: after a restart, nothing can be credited for sure";
    site.Restart();  // u's frame never left
    site.Ack(pc);    // the user closes a meanwhile
    const ConnectionId back = site.Hello("PC-1", "user");
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Delivered);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Delivered);
    site.Pass(kGrace + 3 * kSecond);
    site.Ack(back);
    site.Pass(3 * kSecond);
    site.Ack(back);
    EXPECT_EQ(site.StateOf(a, "PC-1"), State::Acknowledged);
    EXPECT_EQ(site.StateOf(u, "PC-1"), State::Acknowledged);
    EXPECT_EQ(site.Shown(back), (Ids{a, u, a}));
  }
}

TEST(Delivery, TwoWorkstationsWithTheSameNamesBothGetTheirAlerts) {
  Site site;
  const ConnectionId one = site.Online("PC-CLONE", "accueil", "10.0.0.1");
  const ConnectionId two = site.Online("PC-CLONE", "accueil", "10.0.0.2");
  EXPECT_TRUE(site.closes.empty()) << "neither turns the other away";
  EXPECT_EQ(site.engine().OnlineCount(), 1u);
  ASSERT_EQ(site.engine().Workstations().size(), 1u);
  EXPECT_EQ(site.engine().Workstations()[0].links.size(), 2u);

  const AlertId a = site.Send({"*"});
  const AlertId b = site.Send({"*"});
  EXPECT_EQ(site.Shown(one), Ids{a});
  EXPECT_EQ(site.Shown(two), Ids{a});
  site.Pass(3 * kSecond);
  site.Ack(two);
  EXPECT_EQ(site.StateOf(a, "PC-CLONE", "accueil"), State::Acknowledged);
  EXPECT_EQ(site.Shown(one), (Ids{a, b}));
  EXPECT_EQ(site.Shown(two), (Ids{a, b}));
  site.Pass(3 * kSecond);
  site.Ack(one);
  EXPECT_EQ(site.StateOf(b, "PC-CLONE", "accueil"), State::Acknowledged);

  // A client restarted on the first PC replaces only its own old link.
  const ConnectionId again = site.Online("PC-CLONE", "accueil", "10.0.0.1");
  ASSERT_EQ(site.closes.size(), 1u);
  EXPECT_EQ(site.closes[0].connection, one);
  EXPECT_EQ(site.engine().Workstations()[0].links.size(), 2u);
  site.Lose(two);
  EXPECT_EQ(site.engine().OnlineCount(), 1u);
  const AlertId c = site.Send({"*"});
  EXPECT_EQ(site.Screen(again), Ids{c});
}

TEST(Delivery, AWallClockSteppedBackHoldsNoDeadline) {
  Site site;
  const ConnectionId back = site.Hello("PC-1", "user");
  const AlertId a = site.Send({"*"}, {false, 2 * kHour});
  site.wallOffset = -kHour;  // set back an hour during the grace
  site.Pass(kGrace);
  EXPECT_EQ(site.Screen(back), Ids{a}) << "the grace ends on time";
  site.Pass(kReshow);
  EXPECT_EQ(site.Screen(back), (Ids{a, a})) << "re-shown on time";
  // An expiry is a date: it comes when the wall clock reaches it.
  site.Pass(2 * kHour - kReshow - kGrace);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Delivered);
  site.Pass(kHour);
  EXPECT_EQ(site.StateOf(a, "PC-1"), State::Expired);
}

TEST(Delivery, WorkstationsNotSeenForLongAreForgotten) {
  constexpr TimeMs kKeep = 30 * 24 * kHour;
  Site site({kReshow, kGrace, kKeep});
  const ConnectionId gone = site.Online("PC-OLD");
  const ConnectionId here = site.Online("PC-HERE");
  const AlertId early = site.Send({"machine:PC-OLD"});
  site.Lose(gone);
  site.Pass(kKeep - 1);
  EXPECT_TRUE(site.engine().Knows({"PC-OLD", "user"}));
  site.Pass(1);
  EXPECT_FALSE(site.engine().Knows({"PC-OLD", "user"}));
  EXPECT_EQ(site.storedWorkstations.count(WorkstationKey{"PC-OLD", "user"}.Folded()), 0u);
  EXPECT_EQ(site.StateOf(early, "PC-OLD"), State::Expired) << "it waits for nobody";
  EXPECT_TRUE(site.engine().Knows({"PC-HERE", "user"})) << "online, however long";

  const AlertId all = site.Send({"*"});
  EXPECT_EQ(site.engine().RecipientsOf(all).size(), 1u);
  site.Restart();
  EXPECT_EQ(site.engine().Workstations().size(), 1u) << "its past recipients do not bring it back";

  // An administrator forgets one by name; it is gone until it says hello again.
  Actions actions;
  EXPECT_TRUE(site.engine().Forget({"pc-here", "USER"}, site.At(), actions));
  site.Apply(std::move(actions));
  EXPECT_TRUE(site.engine().Workstations().empty());
  EXPECT_EQ(site.StateOf(all, "PC-HERE"), State::Expired);
  Actions none;
  EXPECT_FALSE(site.engine().Forget({"PC-NONE", "user"}, site.At(), none));

  const ConnectionId back = site.Online("PC-OLD");
  EXPECT_EQ(site.Screen(back), Ids{all}) << "open to everyone: a newcomer gets it";
  (void)here;
}

// New workstations from one address come from a budget: a burst, then one per interval; other
// addresses have their own.
TEST(NewcomerLimit, ABurstThenOnePerIntervalPerAddress) {
  NewcomerLimit limit({3, 10 * kSecond});
  const TimeMs t0 = 1'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Admit("10.0.0.1", t0)) << i;
  EXPECT_FALSE(limit.Admit("10.0.0.1", t0));
  EXPECT_TRUE(limit.Admit("10.0.0.2", t0)) << "another address";
  EXPECT_FALSE(limit.Admit("10.0.0.1", t0 + 10 * kSecond - 1));
  EXPECT_TRUE(limit.Admit("10.0.0.1", t0 + 10 * kSecond));
  EXPECT_FALSE(limit.Admit("10.0.0.1", t0 + 10 * kSecond));
  // A long quiet spell refills the budget to its burst, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Admit("10.0.0.1", t0 + kHour)) << i;
  EXPECT_FALSE(limit.Admit("10.0.0.1", t0 + kHour));
  EXPECT_TRUE(limit.ShouldLog("10.0.0.1", t0 + kHour));
  EXPECT_FALSE(limit.ShouldLog("10.0.0.1", t0 + kHour + kSecond)) << "once a minute";
  EXPECT_TRUE(limit.ShouldLog("10.0.0.1", t0 + kHour + kMinute));
}

// ---- groups and OUs, from a directory built in memory ----

struct Members {
  std::string target;  // "group:..." or "ou:..."
  std::vector<std::string> logins;
  std::vector<std::string> machines;
};

// What a refresh of the directory would publish.
std::shared_ptr<const DirectorySnapshot> Directory(const std::vector<Members>& groups) {
  DirectorySnapshot::Entries entries;
  for (const Members& group : groups) {
    const std::optional<DirectoryTarget> target = DirectoryTarget::Parse(group.target);
    if (!target) throw std::runtime_error("not a directory target: " + group.target);
    auto entry = std::make_shared<DirectoryEntry>();
    entry->dn = target->name;
    for (const std::string& login : group.logins) entry->logins.insert(FoldName(login));
    for (const std::string& machine : group.machines) entry->machines.insert(FoldName(machine));
    entries[target->Key()] = std::move(entry);
  }
  return std::make_shared<const DirectorySnapshot>(std::move(entries));
}

const std::string kLyon = "ou:OU=Lyon,DC=vigilon,DC=test";

// The index answers as the targets do one by one, with names and patterns mixed, groups looked
// up in place and many groups merged, and a group the directory does not hold.
TEST(DeliveryDirectory, AnIndexOfTargetsMatchesAsEachTargetDoes) {
  std::vector<Members> groups;
  for (int i = 0; i < 7; ++i) {
    groups.push_back({"group:G" + std::to_string(i), {"user" + std::to_string(i)},
                      {"PC-G" + std::to_string(i)}});
  }
  const auto directory = Directory(groups);
  const std::vector<std::vector<std::string>> targetSets = {
      {"machine:PC-1", "machine:pc-\xC3\xA9t\xC3\xA9", "login:*admin", "machine:SRV-?"},
      {"group:g1", "login:jdupont"},
      {"group:G0", "group:G1", "group:G2", "group:G3", "group:G4", "group:G5", "group:Inconnu",
       "machine:PC-1"},
      {"group:G6", "*"},
      {"group:Inconnu"},
  };
  const std::vector<WorkstationKey> workstations = {
      {"PC-1", "x"},      {"pc-1", "y"},     {"PC-\xC3\x89T\xC3\x89", "x"}, {"PC-2", "ADMIN"},
      {"PC-2", "sysadmin"}, {"SRV-1", "x"},  {"SRV-10", "x"},    {"PC-G1", "x"},
      {"X", "USER1"},     {"X", "user5"},    {"pc-g6", "x"},     {"X", "jdupont"},
      {"X", "other"},
  };
  for (const auto& texts : targetSets) {
    std::vector<Target> targets;
    for (const std::string& text : texts) targets.push_back(*Target::Parse(text));
    const TargetIndex index(targets, directory);
    for (const WorkstationKey& workstation : workstations) {
      EXPECT_EQ(index.Matches(workstation), MatchesAny(targets, workstation, directory.get()))
          << texts.front() << "... / " << workstation.machine << " / " << workstation.login;
    }
  }
  // Spot checks, so that the comparison is not two equal wrongs.
  const TargetIndex merged({*Target::Parse("group:G0"), *Target::Parse("group:G1"),
                            *Target::Parse("group:G2"), *Target::Parse("group:G3"),
                            *Target::Parse("group:G4"), *Target::Parse("group:G5")},
                           directory);
  EXPECT_TRUE(merged.Matches({"X", "USER5"}));
  EXPECT_TRUE(merged.Matches({"pc-g0", "x"}));
  EXPECT_FALSE(merged.Matches({"PC-G6", "user6"}));
}

TEST(DeliveryDirectory, GroupsAndOusReachTheirMembersAtSendAndAtHello) {
  Site site;
  const ConnectionId alice = site.Online("PC-COMPTA-01", "amartin");
  const ConnectionId bruno = site.Online("PC-ACCUEIL", "BPetit");    // a member by login
  const ConnectionId denis = site.Online("PC-DIR-01", "dmoreau");     // in neither
  site.Lose(site.Online("PC-LYON-02", "stagiaire"));                 // in Lyon by machine
  site.Apply(site.engine().SetDirectory(
      Directory({{"group:Comptabilit\xC3\xA9", {"amartin", "bpetit"}, {"pc-compta-01"}},
                 {kLyon, {"\xC3\xA9lodie"}, {"PC-LYON-02", "PC-COMPTA-01"}}}),
      site.now));

  const AlertId compta = site.Send({"group:COMPTABILIT\xC3\x89"});  // another spelling of the name
  EXPECT_EQ(site.engine().RecipientsOf(compta).size(), 2u);
  EXPECT_EQ(site.Screen(alice), Ids{compta});
  EXPECT_EQ(site.Screen(bruno), Ids{compta});
  EXPECT_EQ(site.Screen(denis), Ids{});

  const AlertId lyon = site.Send({"ou:ou=lyon, dc=VIGILON,dc=test", "machine:PC-DIR-*"});
  EXPECT_EQ(site.engine().RecipientsOf(lyon).size(), 3u) << "PC-COMPTA-01, PC-LYON-02, PC-DIR-01";
  EXPECT_EQ(site.StateOf(lyon, "PC-LYON-02", "stagiaire"), State::Queued) << "offline, known";
  EXPECT_EQ(site.Screen(denis), Ids{lyon});

  // Members who say hello later, by login and by machine, before the alert expires.
  const ConnectionId elodie = site.Online("PC-NEUF", "\xC3\x89LODIE");
  EXPECT_EQ(site.Screen(elodie), Ids{lyon});
  const ConnectionId lyon02 = site.Online("pc-lyon-02", "stagiaire");
  EXPECT_EQ(site.Screen(lyon02), Ids{lyon});

  const AlertId unknown = site.Send({"group:Inconnu"});
  EXPECT_EQ(site.engine().RecipientsOf(unknown).size(), 0u);
  EXPECT_EQ(site.Screen(denis), Ids{lyon}) << "a group the directory does not hold reaches nobody";
}

TEST(DeliveryDirectory, ANewMembershipQueuesOpenAlertsForKnownWorkstations) {
  Site site;
  const ConnectionId alice = site.Online("PC-1", "amartin");
  const ConnectionId denis = site.Online("PC-2", "dmoreau");
  site.Lose(site.Online("PC-3", "eleroy"));

  // Sent before the directory has answered: it waits, as a name that matches nobody yet does.
  const AlertId compta = site.Send({"group:Compta"});
  const AlertId brief = site.Send({"group:Compta"}, {false, kHour});
  EXPECT_EQ(site.engine().RecipientsOf(compta).size(), 0u);
  site.Apply(site.engine().SetDirectory(Directory({{"group:Compta", {"amartin"}, {"PC-3"}}}),
                                        site.now));
  EXPECT_EQ(site.Screen(alice), Ids{compta}) << "written at once, then the next in turn";
  EXPECT_EQ(site.StateOf(brief, "PC-1", "amartin"), State::Queued);
  EXPECT_EQ(site.StateOf(compta, "PC-3", "eleroy"), State::Queued) << "offline, by machine";
  EXPECT_EQ(site.Screen(denis), Ids{});

  // A refresh: Alice left, Denis joined. Hers stays as it was; his is queued and written.
  site.Pass(2 * kHour);
  site.Apply(site.engine().SetDirectory(Directory({{"group:Compta", {"dmoreau"}, {"PC-3"}}}),
                                        site.now));
  EXPECT_EQ(site.StateOf(compta, "PC-1", "amartin"), State::Delivered);
  EXPECT_EQ(site.Screen(denis), Ids{compta});
  EXPECT_FALSE(site.storedRecipients.count({brief, WorkstationKey{"PC-2", "dmoreau"}.Folded()}))
      << "an expired alert takes no new recipient";

  // What the directory must go on resolving: the targets of open alerts, once each.
  const AlertId other = site.Send({"ou:OU=Paris,DC=vigilon,DC=test", "group:Compta", "*"});
  std::vector<std::string> texts;
  for (const Target& target : site.engine().OpenDirectoryTargets()) {
    texts.push_back(target.ToString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"group:Compta", "ou:OU=Paris,DC=vigilon,DC=test"}));
  site.Cancel(compta);
  site.Cancel(other);
  EXPECT_TRUE(site.engine().OpenDirectoryTargets().empty());
}

TEST(DeliveryDirectory, ARestartMatchesAgainOnceTheDirectoryAnswers) {
  Site site;
  site.Lose(site.Online("PC-1", "amartin"));
  site.Lose(site.Online("PC-2", "bpetit"));
  site.Apply(site.engine().SetDirectory(Directory({{"group:Compta", {"amartin"}, {}}}), site.now));
  const AlertId compta = site.Send({"group:Compta"});
  EXPECT_EQ(site.StateOf(compta, "PC-1", "amartin"), State::Queued);

  // The new engine starts without the directory: what was stored stays, nobody new matches.
  site.Restart();
  EXPECT_EQ(site.engine().RecipientsOf(compta).size(), 1u);
  const ConnectionId bruno = site.Online("PC-2", "bpetit");
  EXPECT_EQ(site.Screen(bruno), Ids{});
  // Bruno joined while the server was stopped.
  site.Apply(site.engine().SetDirectory(
      Directory({{"group:Compta", {"amartin", "bpetit"}, {}}}), site.now));
  EXPECT_EQ(site.Screen(bruno), Ids{compta});
  const ConnectionId alice = site.Online("PC-1", "amartin");
  EXPECT_EQ(site.Screen(alice), Ids{compta});
}

TEST(DeliveryTypes, TargetForms) {
  struct Case {
    std::string text;
    std::optional<Target::Kind> kind;
    std::string pattern;
  } cases[] = {
      {"*", Target::Kind::Everyone, ""},
      {"machine:PC-1", Target::Kind::Machine, "PC-1"},
      {"machine:PC-COMPTA-*", Target::Kind::Machine, "PC-COMPTA-*"},
      {"login:jdupont", Target::Kind::Login, "jdupont"},
      {"login:*", Target::Kind::Login, "*"},
      {"group:Comptabilit\xC3\xA9", Target::Kind::Group, "Comptabilit\xC3\xA9"},
      {"group:CN=Tous,OU=Groups,DC=vigilon,DC=test", Target::Kind::Group,
       "CN=Tous,OU=Groups,DC=vigilon,DC=test"},
      {"ou:OU=Lyon,DC=vigilon,DC=test", Target::Kind::Ou, "OU=Lyon,DC=vigilon,DC=test"},
      {"group:", std::nullopt, ""},
      {"ou:", std::nullopt, ""},
      {"Group:Tous", std::nullopt, ""},
      {"machine:", std::nullopt, ""},
      {"login:", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"**", std::nullopt, ""},
      {"PC-1", std::nullopt, ""},
      {"user:jdupont", std::nullopt, ""},
      {"Machine:PC-1", std::nullopt, ""},
      {" machine:PC-1", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Target> target = Target::Parse(c.text);
    ASSERT_EQ(target.has_value(), c.kind.has_value()) << c.text;
    if (!target) continue;
    EXPECT_EQ(target->kind, *c.kind) << c.text;
    EXPECT_EQ(target->pattern, c.pattern) << c.text;
    EXPECT_EQ(target->ToString(), c.text);
  }
}

TEST(DeliveryTypes, PatternsAreCaseInsensitive) {
  struct Case {
    std::string target, machine, login;
    bool matches;
  } cases[] = {
      {"*", "", "", true},
      {"machine:PC-COMPTA-*", "PC-COMPTA-01", "x", true},
      {"machine:PC-COMPTA-*", "pc-compta-", "x", true},
      {"machine:PC-COMPTA-*", "PC-COMPTA", "x", false},
      {"machine:PC-COMPTA-*", "PC-COMPTAB-1", "x", false},
      {"machine:PC-?", "PC-1", "x", true},
      {"machine:PC-?", "PC-12", "x", false},
      {"machine:PC-?", "PC-", "x", false},
      {"machine:PC-?", "PC-\xC3\x89", "x", true},  // one character of two bytes
      {"machine:*A*B", "xAyAzB", "x", true},
      {"machine:*A*B", "xAyAzBc", "x", false},
      {"machine:*", "", "x", true},
      {"machine:PC-1", "pc-1", "x", true},
      {"machine:PC-1", "PC-10", "x", false},
      {"machine:marie", "PC-1", "marie", false},
      {"login:JDUPONT", "PC-1", "jdupont", true},
      {"login:jd*t", "PC-1", "JDupont", true},
      {"login:jd*t", "PC-1", "jdupontx", false},
      {"login:\xC3\x89ric", "PC-1", "\xC3\xA9RIC", true},                 // Éric, éRIC
      {"machine:POSTE-\xC3\x89T\xC3\x89", "poste-\xC3\xA9t\xC3\xA9", "x", true},  // ÉTÉ
      {"login:\xC5\x92uvre", "PC", "\xC5\x93UVRE", true},                 // Œuvre, œUVRE
      {"login:\xC5\xB8ves", "PC", "\xC3\xBFVES", true},                   // Ÿves, ÿVES
      {"login:\xC3\x89ric", "PC-1", "eric", false},                      // no accent folding
      {"login:stra\xC3\x9F" "e", "PC", "STRASSE", false},
      // Without a directory a group or an OU matches nobody, and its name is no pattern.
      {"group:*", "PC", "x", false},
      {"ou:OU=Lyon,DC=vigilon,DC=test", "PC", "x", false},
  };
  for (const Case& c : cases) {
    const Target target = *Target::Parse(c.target);
    EXPECT_EQ(target.Matches({c.machine, c.login}), c.matches)
        << c.target << " / " << c.machine << " / " << c.login;
    EXPECT_EQ(TargetIndex({target}, nullptr).Matches({c.machine, c.login}), c.matches)
        << "indexed: " << c.target << " / " << c.machine << " / " << c.login;
  }
  EXPECT_TRUE(MatchesAny({*Target::Parse("machine:A"), *Target::Parse("login:b")}, {"x", "B"}));
  EXPECT_FALSE(MatchesAny({}, {"x", "B"}));
}

TEST(DeliveryTypes, WorkstationKeys) {
  EXPECT_EQ((WorkstationKey{"PC-\xC3\x89T\xC3\x89", "Marie"}), (WorkstationKey{"pc-\xC3\xA9t\xC3\xA9", "MARIE"}));
  EXPECT_FALSE((WorkstationKey{"PC-1", "a"}) == (WorkstationKey{"PC-1", "b"}));
  EXPECT_FALSE((WorkstationKey{"ab", "c"}) == (WorkstationKey{"a", "bc"}));
  EXPECT_EQ(FoldName("\xC3\x97\xC3\x9F\xC2\xB5"), "\xC3\x97\xC3\x9F\xC2\xB5") << "no case: x sign, sharp s, micro";
  EXPECT_EQ(FoldName("A\xFF" "B"), "a\xFF" "b") << "a byte that is not UTF-8 stays";
  for (State state : {State::Queued, State::Delivered, State::Acknowledged, State::Expired,
                      State::Cancelled}) {
    EXPECT_EQ(ParseRecipientState(ToString(state)), state);
  }
  EXPECT_EQ(ParseRecipientState("seen"), std::nullopt);
}

// ---- records a failed commit left unsaved ----

// Records are "state" strings under a key, waiters are labels with the connections their frames
// go to: what matters is which waiter may go when, with which frames, and which state a retry
// writes.
struct Label {
  Label(const char* text, std::set<ConnectionId> to = {}) : name(text), frames(std::move(to)) {}
  std::string name;
  std::set<ConnectionId> frames;
  void DropFramesFor(const std::set<ConnectionId>& connections) {
    for (ConnectionId connection : connections) frames.erase(connection);
  }
  bool operator==(const Label& other) const { return name == other.name; }
};
std::ostream& operator<<(std::ostream& out, const Label& label) { return out << label.name; }
using Unsaved = UnsavedRecords<std::string, Label>;
using Waiters = std::vector<Label>;
using Records = std::vector<std::string>;

TEST(UnsavedRecords, KeptUntilCommittedWithTheirFramesInOrder) {
  {
    SCOPED_TRACE("a failed job holds its frames and the later ones for the same connection");
    Unsaved unsaved;
    unsaved.Submitted({"ack"});
    unsaved.Submitted({"next"});
    unsaved.Submitted({"other"});
    EXPECT_EQ(unsaved.Completed({{"ack", "acknowledged"}}, false, "ack", {1}), Waiters{});
    EXPECT_EQ(unsaved.Completed({{"next", "delivered"}}, true, "next", {1}), Waiters{});
    EXPECT_EQ(unsaved.Completed({{"other", "delivered"}}, true, "other", {2}), Waiters{"other"});
    auto retry = unsaved.TakeRetry();
    EXPECT_EQ(retry.records, Records{"acknowledged"});
    EXPECT_EQ(unsaved.RetryCompleted(retry, false), Waiters{});
    EXPECT_EQ(unsaved.Size(), 1u);
    retry = unsaved.TakeRetry();
    EXPECT_EQ(retry.records, Records{"acknowledged"});
    EXPECT_EQ(unsaved.RetryCompleted(retry, true), (Waiters{"ack", "next"}));
    EXPECT_TRUE(unsaved.Empty());
    EXPECT_EQ(unsaved.Waiting(), 0u);
  }
  {
    SCOPED_TRACE("of two failed states of a record, the newer is written");
    Unsaved unsaved;
    unsaved.Submitted({"station"});
    unsaved.Submitted({"station"});
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 1"}}, false, "1", {}), Waiters{});
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 2"}}, false, "2", {}), Waiters{});
    const auto retry = unsaved.TakeRetry();
    EXPECT_EQ(retry.records, Records{"seen at 2"});
    EXPECT_EQ(unsaved.RetryCompleted(retry, true), (Waiters{"1", "2"}));
  }
  {
    SCOPED_TRACE("a newer state committed later makes the kept one moot");
    Unsaved unsaved;
    unsaved.Submitted({"station"});
    unsaved.Submitted({"station"});
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 1"}}, false, "1", {7}), Waiters{});
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 2"}}, true, "2", {7}), (Waiters{"1", "2"}));
    EXPECT_TRUE(unsaved.Empty());
    EXPECT_TRUE(unsaved.TakeRetry().Empty());
  }
  {
    SCOPED_TRACE("a kept state is not written behind a newer one still queued");
    Unsaved unsaved;
    unsaved.Submitted({"station", "recipient"});
    unsaved.Submitted({"station"});
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 1"}, {"recipient", "acknowledged"}}, false,
                                "1", {}),
              Waiters{});
    const auto retry = unsaved.TakeRetry();
    EXPECT_EQ(retry.records, Records{"acknowledged"});
    EXPECT_EQ(unsaved.RetryCompleted(retry, true), Waiters{});  // the station's state is queued
    EXPECT_EQ(unsaved.Completed({{"station", "seen at 2"}}, true, "2", {}), (Waiters{"1", "2"}));
    EXPECT_TRUE(unsaved.Empty());
  }
  {
    SCOPED_TRACE("a connection held keeps only its newest frame, however many re-shows");
    Unsaved unsaved;
    for (const char* key : {"ack", "show 1", "show 2", "show 3"}) unsaved.Submitted({key});
    EXPECT_EQ(unsaved.Completed({{"ack", "acknowledged"}}, false, {"ack"}, {}), Waiters{});
    for (const char* show : {"show 1", "show 2", "show 3"}) {
      EXPECT_EQ(unsaved.Completed({{show, "delivered"}}, false, {show, {4, 5}}, {4, 5}), Waiters{});
    }
    EXPECT_EQ(unsaved.HeldConnections(), 2u);
    const auto ready = unsaved.RetryCompleted(unsaved.TakeRetry(), true);
    ASSERT_EQ(ready, (Waiters{"ack", "show 1", "show 2", "show 3"}));
    EXPECT_TRUE(ready[1].frames.empty() && ready[2].frames.empty());
    EXPECT_EQ(ready[3].frames, (std::set<ConnectionId>{4, 5}));
    EXPECT_EQ(unsaved.HeldConnections(), 0u);
  }
}

// ---- several servers on one database: claims ----

EngineSettings Claims() {
  EngineSettings settings{kReshow, kGrace};
  settings.claims = true;
  return settings;
}

// The epochs the records of each machine were listed with.
using EpochsByMachine = std::map<std::string, std::set<Epoch>>;
EpochsByMachine EpochsOf(const Actions& actions) {
  EpochsByMachine epochs;
  for (const Recipient& r : actions.recipients) epochs[r.workstation.machine].insert(r.epoch);
  for (const Workstation& w : actions.workstations) epochs[w.key.machine].insert(w.epoch);
  return epochs;
}

TEST(DeliveryClaims, NothingIsWrittenForAWorkstationUntilItsClaimIsGranted) {
  for (const TimeMs claimAfter : {kGrace / 2, 3 * kGrace}) {
    SCOPED_TRACE(claimAfter < kGrace ? "granted within the grace" : "granted after the grace");
    Site site(Claims());
    site.checkStore = false;  // what is not held here is not listed here
    const AlertId a = site.Send({"*"});
    const ConnectionId pc = site.Hello("PC1", "user");
    site.Pass(claimAfter);
    EXPECT_TRUE(site.Screen(pc).empty());
    EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {kCreateOnly}}}));  // a's row
    EXPECT_FALSE(site.engine().Held({"PC1", "user"}));

    site.listed = {};
    site.Grant("PC1", 7);
    EXPECT_EQ(site.Screen(pc), claimAfter < kGrace ? Ids{} : Ids{a});
    site.Pass(kGrace);
    EXPECT_EQ(site.Screen(pc), Ids{a});
    EXPECT_EQ(site.StateOf(a, "PC1"), State::Delivered);
    EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {7}}}));
    EXPECT_EQ(site.engine().Held({"PC1", "user"}), std::optional<Epoch>(7));
  }
}

// A server goes with an alert on a workstation's screen; the client comes back through another
// server (a new engine on the same store), whose claim's rows say what the first one did.
TEST(DeliveryClaims, AGrantTakesOverWhatTheWorkstationsLastServerDid) {
  struct Case {
    const char* name;
    bool ackOnFirst;      // the user closed it while the first server had the link
    bool ackOwed;         // ... or while no server had it: sent at the next hello
    bool writtenAgain;
  };
  for (const Case& c : {Case{"acknowledged on the first server", true, false, false},
                        Case{"acknowledgement owed to the next server", false, true, false},
                        Case{"delivered and never acknowledged", false, false, true}}) {
    SCOPED_TRACE(c.name);
    Site site(Claims());
    site.checkStore = false;
    const ConnectionId first = site.Hello("PC1", "user");
    site.Grant("PC1", 1);
    site.Pass(kGrace);
    const AlertId a = site.Send({"*"});
    ASSERT_EQ(site.Screen(first), Ids{a});
    if (c.ackOnFirst) site.Ack(first);
    site.Restart();
    if (c.ackOwed) site.Ack(first);

    site.listed = {};
    const ConnectionId second = site.Hello("PC1", "user");
    EXPECT_EQ(site.lastOutcome.deferred, c.ackOwed);
    site.Pass(kGrace);  // the database is slow to answer: writes start at the grant
    site.Grant("PC1", 2);
    EXPECT_EQ(site.Screen(second), c.writtenAgain ? Ids{a} : Ids{});
    EXPECT_EQ(site.StateOf(a, "PC1"), c.writtenAgain ? State::Delivered : State::Acknowledged);
    EXPECT_EQ(site.Stored(a, "PC1").writes, c.writtenAgain ? 2 : 1);
    EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {2}}}));
  }
}

// The grant may bring the row of an alert whose news has not reached this server yet: when the
// news comes, the row stands, and is not queued as new.
TEST(DeliveryClaims, ARowOfAnAlertNotKnownYetWaitsForIt) {
  for (const State state : {State::Acknowledged, State::Delivered}) {
    SCOPED_TRACE(ToString(state));
    Site site(Claims());
    site.checkStore = false;
    const ConnectionId pc = site.Hello("PC1", "user");
    ClaimGrant grant;
    grant.key = {"PC1", "user"};
    grant.epoch = 4;
    Recipient row;
    row.alertId = 1;
    row.workstation = grant.key;
    row.state = state;
    row.writes = 1;
    grant.recipients.push_back(row);
    site.Apply(site.engine().ClaimGranted(grant, site.At()));
    site.Pass(kGrace);

    site.listed = {};
    const AlertId a = site.Send({"*"});
    ASSERT_EQ(a, row.alertId);
    const bool pending = state == State::Delivered;
    EXPECT_EQ(site.Screen(pc), pending ? Ids{a} : Ids{});
    ASSERT_EQ(site.engine().RecipientsOf(a).size(), 1u);
    EXPECT_EQ(site.engine().RecipientsOf(a)[0].state, state);
    EXPECT_EQ(site.engine().RecipientsOf(a)[0].writes, pending ? 2 : 1);
    if (!pending) {
      EXPECT_TRUE(site.listed.recipients.empty());
    }
  }
}

TEST(DeliveryClaims, ALostClaimClosesTheLinksUntilTheNextHelloIsGranted) {
  Site site(Claims());
  site.checkStore = false;
  const ConnectionId pc = site.Hello("PC1", "user");
  site.Grant("PC1", 1);
  site.Pass(kGrace);
  const AlertId a = site.Send({"*"});
  ASSERT_EQ(site.Screen(pc), Ids{a});

  site.LoseClaim("PC1");
  ASSERT_EQ(site.last().closes.size(), 1u);
  EXPECT_EQ(site.last().closes[0].connection, pc);
  EXPECT_EQ(site.last().closes[0].reason, "claimed by another server");
  EXPECT_FALSE(site.engine().Held({"PC1", "user"}));
  EXPECT_EQ(site.engine().OnlineCount(), 0u);
  site.listed = {};
  const AlertId b = site.Send({"*"});  // still known here: its row is made
  site.Pass(kReshow);
  EXPECT_EQ(site.Screen(pc), Ids{a});
  EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {kCreateOnly}}}));
  EXPECT_EQ(site.StateOf(b, "PC1"), State::Queued);
  // Meanwhile the other server had `a` acknowledged; this one still thinks it delivered.
  Recipient& elsewhere = site.storedRecipients.at({a, WorkstationKey{"PC1", "user"}.Folded()});
  elsewhere.state = State::Acknowledged;
  elsewhere.acknowledgedAt = site.now;
  site.storedWorkstations.at(WorkstationKey{"PC1", "user"}.Folded()).lastWritten.reset();

  site.listed = {};
  const ConnectionId again = site.Hello("PC1", "user");
  site.Grant("PC1", 3);
  site.Pass(kGrace);
  EXPECT_EQ(site.Screen(again), Ids{b});
  EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {3}}}));
}

// A new alert reaches a workstation held here and one held by another server: the second only
// gets its row made; its ending is the database's to write for the whole alert.
TEST(DeliveryClaims, AWorkstationHeldElsewhereOnlyGetsItsRowMade) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "expired");
    Site site(Claims());
    site.checkStore = false;
    const ConnectionId held = site.Hello("PC1", "user");
    site.Grant("PC1", 5);
    site.Hello("PC2", "user");
    site.Grant("PC2", 1);
    site.LoseClaim("PC2");
    site.Pass(kGrace);

    site.listed = {};
    const AlertId a = site.Send({"*"}, {false, kHour});
    EXPECT_EQ(site.engine().RecipientsOf(a).size(), 2u);
    EXPECT_EQ(site.Screen(held), Ids{a});
    EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {5}}, {"PC2", {kCreateOnly}}}));

    site.listed = {};
    if (cancel) {
      site.Cancel(a);
    } else {
      site.Pass(kHour);
    }
    EXPECT_EQ(EpochsOf(site.listed), (EpochsByMachine{{"PC1", {5}}}));  // and re-shows before
    ASSERT_FALSE(site.listed.recipients.empty());
    EXPECT_EQ(site.listed.recipients.back().state, cancel ? State::Cancelled : State::Expired);
  }
}

}  // namespace
}  // namespace vigilon::server
