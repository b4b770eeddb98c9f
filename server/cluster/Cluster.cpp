#include "cluster/Cluster.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "delivery/SystemClock.h"
#include "wire/Log.h"

namespace vigilon::server {

namespace {

std::string Name(const WorkstationKey& key) { return key.machine + " / " + key.login; }

// The claims are read again from a little before the last read: the claiming nodes' clocks, by
// which they are dated, need not agree with this one's.
constexpr TimeMs kClockMargin = 60'000;
// A reconnection storm makes a claim notice on every loop turn of every node: the claims are
// read at most this often.
constexpr std::chrono::milliseconds kClaimCheckSpacing{1'000};
constexpr std::chrono::milliseconds kClaimRetry{1'000};
// A node is live while heard within this many heartbeats.
constexpr int kBeatsMissedBeforeGone = 3;
// The store's notice of recipients' rows written: "progress:<node>:<ids by comma>".
constexpr std::string_view kProgressPrefix = "progress:";

}  // namespace

Cluster::Cluster(ClusterSettings settings, boost::asio::io_context& io, StoreThread& store,
                 DeliveryEngine& engine, std::function<void(Actions)> carry,
                 std::function<int64_t()> links, std::string address,
                 std::function<void(const AuthReload&)> authChanged)
    : settings_(std::move(settings)),
      io_(io),
      store_(store),
      engine_(engine),
      carry_(std::move(carry)),
      links_(std::move(links)),
      address_(std::move(address)),
      authChanged_(std::move(authChanged)),
      claimRetry_(io),
      claimCheckTimer_(io),
      catchUpTimer_(io),
      beatTimer_(io) {}

Cluster::~Cluster() { Stop(); }

TimeMs Cluster::LiveSince(TimeMs now) const {
  return now - kBeatsMissedBeforeGone * settings_.heartbeat.count();
}

void Cluster::Start(int64_t highest, int64_t highestAuth, const std::vector<Alert>& alerts) {
  startedAt_ = WallNow();
  lastSeen_ = highest;
  lastAuthSeen_ = highestAuth;
  claimsCheckedFrom_ = startedAt_;
  for (const Alert& alert : alerts) Watch(alert);
  ChangeListenerSettings listen;
  listen.db = settings_.db;
  listen.password = settings_.dbPassword;
  listen.applicationName = "vigilon-server listen " + settings_.node;
  listener_ = std::make_unique<ChangeListener>(
      std::move(listen), io_.get_executor(),
      [this](const std::string& payload) {
        if (stopped_) return;
        if (payload == "claimed") {
          CheckClaims();
        } else if (payload.rfind(kProgressPrefix, 0) == 0) {
          Progress(payload.substr(kProgressPrefix.size()));
        } else if (payload == "accounts") {
          CatchUpAuth();
        } else {
          CatchUp();
        }
      },
      [this] {
        if (stopped_) return;
        LogInfo(std::string("cluster: listening for the other nodes' changes") +
                (listening_ ? " again; catching up" : ""));
        // Back after an outage: the other nodes' progress meanwhile went unheard.
        if (listening_ && progressed_) progressed_(std::nullopt);
        listening_ = true;
        heard_ = true;
        CatchUp();
        CatchUpAuth();
        CheckClaims();
      },
      [this](const std::string& reason) {
        if (stopped_) return;
        heard_ = false;
        LogWarning("cluster: the listening connection is lost (" + reason +
                   "); changes are read every " + std::to_string(settings_.catchUp.count()) +
                   " ms until it is back");
      });
  listener_->Start();
  LogInfo("cluster: node " + settings_.node + ", sharing its database with any other node");
  Beat();
  ArmCatchUp();
}

void Cluster::Stop() {
  if (stopped_) return;
  stopped_ = true;
  claimRetry_.cancel();
  claimCheckTimer_.cancel();
  catchUpTimer_.cancel();
  beatTimer_.cancel();
  if (listener_) listener_->Stop();
}

// ---- claims ----

void Cluster::Hello(const WorkstationKey& key) {
  if (stopped_ || engine_.Held(key)) return;
  const std::string folded = key.Folded();
  if (claiming_.count(folded) != 0) return;
  toClaim_.emplace(folded, key);
  if (claimPosted_) return;
  claimPosted_ = true;
  // After the other events of this turn: their hellos go in the same job.
  boost::asio::post(io_, [this] {
    claimPosted_ = false;
    FlushClaims();
  });
}

void Cluster::FlushClaims() {
  if (stopped_ || toClaim_.empty() || claimFailing_) return;
  auto keys = std::make_shared<std::vector<WorkstationKey>>();
  for (auto& [folded, key] : toClaim_) {
    claiming_.insert(folded);
    keys->push_back(std::move(key));
  }
  toClaim_.clear();
  store_.Submit(
      [keys, node = settings_.node, now = WallNow()](Store& db) {
        return db.ClaimWorkstations(*keys, node, now);
      },
      [this, keys](StoreResult<std::vector<ClaimGrant>> result) {
        for (const WorkstationKey& key : *keys) claiming_.erase(key.Folded());
        if (stopped_) return;
        if (!result.ok()) {
          // Asked again until the database answers: meanwhile nothing is written for them.
          if (!claimErrorSaid_) {
            LogError("cluster: claiming " + std::to_string(keys->size()) +
                     " workstation(s) failed: " + result.error + "; asked again");
          }
          claimErrorSaid_ = true;
          claimFailing_ = true;
          for (const WorkstationKey& key : *keys) toClaim_.emplace(key.Folded(), key);
          claimRetry_.expires_after(kClaimRetry);
          claimRetry_.async_wait([this](const boost::system::error_code& error) {
            if (error || stopped_) return;
            claimFailing_ = false;
            FlushClaims();
          });
          return;
        }
        if (claimErrorSaid_) LogInfo("cluster: claims are granted again");
        claimErrorSaid_ = false;
        const Instant now = Now();
        Actions actions;
        for (const ClaimGrant& grant : *result.value) {
          actions.Append(engine_.ClaimGranted(grant, now));
        }
        carry_(std::move(actions));
      },
      StoreThread::Pace::Prompt);
}

void Cluster::Refused(const std::vector<std::pair<WorkstationKey, Epoch>>& refused) {
  for (const auto& [key, epoch] : refused) {
    // Refused for an older epoch: the workstation was claimed here again since.
    if (engine_.Held(key) == epoch) Lose(key, "a write for it was refused");
  }
}

void Cluster::Lose(const WorkstationKey& key, const std::string& why) {
  LogInfo("cluster: workstation " + Name(key) + " is held by another node now (" + why +
          "): its links here are closed");
  carry_(engine_.ClaimLost(key, Now()));
}

void Cluster::CheckClaims() {
  if (stopped_) return;
  const auto sinceLast = std::chrono::steady_clock::now() - lastClaimCheck_;
  if (!claimCheck_.Running() && sinceLast < kClaimCheckSpacing) {
    if (claimCheckArmed_) return;
    claimCheckArmed_ = true;
    claimCheckTimer_.expires_after(kClaimCheckSpacing - sinceLast);
    claimCheckTimer_.async_wait([this](const boost::system::error_code& error) {
      claimCheckArmed_ = false;
      if (!error) CheckClaims();
    });
    return;
  }
  if (!claimCheck_.Begin()) return;
  lastClaimCheck_ = std::chrono::steady_clock::now();
  const TimeMs asked = WallNow();
  store_.Submit(
      [node = settings_.node, since = claimsCheckedFrom_ - kClockMargin](Store& db) {
        return db.ClaimsTakenSince(node, since);
      },
      [this, asked](StoreResult<std::vector<std::pair<WorkstationKey, Epoch>>> result) {
        const bool again = claimCheck_.End();
        if (stopped_) return;
        if (result.ok()) {
          claimsCheckedFrom_ = asked;
          for (const auto& [key, epoch] : *result.value) {
            const std::optional<Epoch> held = engine_.Held(key);
            if (held && *held < epoch) Lose(key, "another node claimed it");
          }
        }
        if (again) CheckClaims();
      });
}

// ---- changes ----

// The node's own writes were reported to its console as they committed. Nodes with no console
// open pay a parse per notice: the event hub drops a change nobody reads.
void Cluster::Progress(const std::string& notice) {
  const size_t cut = notice.rfind(':');
  if (cut == std::string::npos || !progressed_ || notice.compare(0, cut, settings_.node) == 0) {
    return;
  }
  std::set<AlertId> ids;
  size_t at = cut + 1;
  while (at < notice.size()) {
    size_t comma = notice.find(',', at);
    if (comma == std::string::npos) comma = notice.size();
    const std::string id = notice.substr(at, comma - at);
    at = comma + 1;
    if (!id.empty() && id.size() < 19 && id.find_first_not_of("0123456789") == std::string::npos) {
      ids.insert(std::stoll(id));
    }
  }
  progressed_(ids.empty() ? std::nullopt : std::optional<std::set<AlertId>>(std::move(ids)));
}

void Cluster::CatchUp() {
  if (stopped_ || !catchUp_.Begin()) return;
  std::set<AlertId> ownResends = std::move(resentHere_);
  resentHere_.clear();
  store_.Submit([since = lastSeen_](Store& db) { return db.AlertChangesSince(since); },
                [this, ownResends](StoreResult<AlertChanges> result) {
                  const bool again = catchUp_.End();
                  if (stopped_) return;
                  if (result.ok()) {
                    Apply(*result.value, ownResends);
                  } else {
                    resentHere_.insert(ownResends.begin(), ownResends.end());
                  }
                  if (again) CatchUp();
                });
}

// The changes are read in the order they committed. This node's own are among them: its new
// alerts are known to the engine already (their commit's completion came first), and its own
// resends were noted when it made them.
void Cluster::Apply(const AlertChanges& changes, const std::set<AlertId>& ownResends) {
  const Instant now = Now();
  for (const AlertChange& change : changes.changes) {
    if (change.seq <= lastSeen_) continue;
    const Alert& alert = change.alert;
    Watch(alert);
    const bool known = engine_.FindAlert(alert.id) != nullptr;
    if (!known) {
      // Sent elsewhere (a resend of it says nothing more to a node that had not heard of it).
      if (alert.IsOpen(now.wall)) {
        LogInfo("cluster: alert " + std::to_string(alert.id) + " from " + alert.createdBy +
                " came from another node");
        carry_(engine_.AlertCreated(alert, now));
      }
      continue;
    }
    Actions actions;
    if (change.kind == "cancelled") {
      if (engine_.Cancel(alert.id, now, actions)) {
        LogInfo("cluster: alert " + std::to_string(alert.id) + " was cancelled on another node");
      }
      // The alert's record is the cancelling node's: writing it again would change its date and
      // tell every node once more.
      actions.alerts.clear();
    } else if (change.kind == "resent" && ownResends.count(alert.id) == 0) {
      if (engine_.Resend(alert.id, now, actions)) {
        LogInfo("cluster: alert " + std::to_string(alert.id) + " was sent again on another node");
      }
    }
    carry_(std::move(actions));
  }
  lastSeen_ = std::max(lastSeen_, changes.highest);
}

// Read in one job: the changes first, then what they changed, so that what is read is at least
// as new as the changes, and a change committed in between is read again next time.
void Cluster::CatchUpAuth() {
  if (stopped_ || !catchUpAuth_.Begin()) return;
  store_.Submit(
      [since = lastAuthSeen_](Store& db) {
        AuthReload reload;
        reload.changes = db.AuthChangesSince(since);
        const bool all = reload.changes.incomplete;
        if (all || reload.changes.accounts) {
          reload.accounts = db.LoadAccounts();
          reload.tokens = db.LoadApiTokens();
        }
        if (all || reload.changes.groups) reload.groups = db.LoadSavedGroups();
        return reload;
      },
      [this](StoreResult<AuthReload> result) {
        const bool again = catchUpAuth_.End();
        if (stopped_) return;
        if (result.ok() && result.value->changes.highest != lastAuthSeen_) {
          lastAuthSeen_ = result.value->changes.highest;
          authChanged_(*result.value);
        }
        if (again) CatchUpAuth();
      });
}

void Cluster::Cancelled(AlertId id) {
  if (stopped_) return;
  store_.Submit(
      [id, since = LiveSince(WallNow())](Store& db) { return db.CancelRecipients(id, since); },
      [id](StoreResult<int64_t> result) {
        if (!result.ok()) {
          LogError("cluster: cancelling the recipients of alert " + std::to_string(id) +
                   " that no live node holds failed: " + result.error);
        } else if (*result.value > 0) {
          LogInfo("cluster: alert " + std::to_string(id) + " cancelled for " +
                  std::to_string(*result.value) + " workstation(s) no live node holds");
        }
      });
}

void Cluster::Resent(AlertId id) {
  if (stopped_) return;
  resentHere_.insert(id);
  store_.Submit([id](Store& db) { db.ResendAlert(id); },
                [id](StoreResult<void> result) {
                  if (!result.ok()) {
                    LogError("cluster: telling the other nodes that alert " +
                             std::to_string(id) + " goes again failed: " + result.error);
                  }
                });
}

// ---- expiries ----

void Cluster::Watch(const Alert& alert) {
  if (!alert.expiresAt || alert.cancelledAt || !watched_.insert(alert.id).second) return;
  expiries_.emplace(*alert.expiresAt, alert.id);
}

void Cluster::EndExpired() {
  const TimeMs now = WallNow();
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    const AlertId id = expiries_.begin()->second;
    expiries_.erase(expiries_.begin());
    watched_.erase(id);
    store_.Submit(
        [id, since = LiveSince(now)](Store& db) { return db.ExpireRecipients(id, since); },
        [this, id](StoreResult<int64_t> result) {
          if (!result.ok()) {
            // Tried again at the next catch-up.
            if (!stopped_ && watched_.insert(id).second) expiries_.emplace(0, id);
          } else if (*result.value > 0) {
            LogInfo("cluster: alert " + std::to_string(id) + " expired for " +
                    std::to_string(*result.value) + " workstation(s) no live node holds");
          }
        });
  }
}

// ---- timers ----

void Cluster::ArmCatchUp() {
  catchUpTimer_.expires_after(settings_.catchUp);
  catchUpTimer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopped_) return;
    // Without the listening connection, the other nodes' progress is only seen by reading.
    if (!heard_ && progressed_) progressed_(std::nullopt);
    CatchUp();
    CatchUpAuth();
    CheckClaims();
    EndExpired();
    ArmCatchUp();
  });
}

void Cluster::Beat() {
  NodeRecord record{settings_.node, startedAt_, WallNow(), links_(), address_};
  store_.Submit([record](Store& db) { db.BeatNode(record); }, [](StoreResult<void>) {});
  ArmBeat();
}

void Cluster::ArmBeat() {
  beatTimer_.expires_after(settings_.heartbeat);
  beatTimer_.async_wait([this](const boost::system::error_code& error) {
    if (error || stopped_) return;
    Beat();
  });
}

}  // namespace vigilon::server
