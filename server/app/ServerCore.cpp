#include "app/ServerCore.h"
#include "app/ServerCoreImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/NewcomerLimit.h"
#include "app/UnsavedRecords.h"
#include "delivery/Engine.h"
#include "directory/Directory.h"
#include "protocol/FrameHeader.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#include "store/StoreThread.h"
#include "text/AlertTextWriter.h"
#include "wire/Log.h"
#include "wire/WorkstationListener.h"

namespace vigilon::server {

std::string HostName() {
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) != 0) return {};
  return own;
}

namespace core {

std::string Name(const WorkstationKey& key) { return key.machine + " / " + key.login; }

}  // namespace core

using namespace core;

namespace {

// The zone must exist, or every date would silently come out in UTC.
bool ApplyTimeZone(const std::string& zone, std::string* error) {
  if (zone.empty()) return true;
  const bool plausible = zone.find("..") == std::string::npos && zone.front() != '/';
  struct stat info {};
  if (!plausible || ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    if (error) *error = "unknown time zone \"" + zone + "\"";
    return false;
  }
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  return true;
}

// The workstation port as the other nodes' operators would reach it: the host's name when it
// listens on every address.
std::string WorkstationAddress(const std::string& address, uint16_t port) {
  std::string host = address;
  if (host == "0.0.0.0" || host == "::" || host == "[::]") {
    const std::string own = HostName();
    if (!own.empty()) host = own;
  }
  return host + ":" + std::to_string(port);
}

// How soon records the store failed to take are written again.
constexpr std::chrono::milliseconds kUnsavedRetry{1'000};
// Records kept for a database that takes no writes, beyond which no new workstation is let in.
constexpr size_t kMaxUnsavedRecords = 200'000;

}  // namespace

ServerCore::Impl::Impl(ServeSettings serveSettings, std::shared_ptr<DirectoryResolver> resolver)
    : settings(std::move(serveSettings)),
      io(1),
      engine(EngineSettings{settings.reshow.count(), settings.grace.count(),
                            settings.forgetAfter.count(), !settings.node.empty()}),
      tick(io),
      unsavedTimer(io),
      newcomers(settings.newcomers),
      directory(std::move(resolver)),
      directoryTimer(io) {}

ServerCore::Impl::~Impl() {
  if (listener) listener->Stop();
  // The store thread finishes what is queued (a record already handed to it is committed)
  // before the loop and the engine go away.
  store.reset();
}

// ---- start ----

bool ServerCore::Impl::Start(std::string* error) {
  if (!ApplyTimeZone(settings.timeZone, error)) return false;
  if (settings.raiseFileLimit) {
    const uint64_t limit = wire::RaiseOpenFileLimit();
    LogInfo("open file limit " + std::to_string(limit));
  }
  std::string openError;
  // A lost database is said once when it goes and once when it is back, not at each retry.
  std::unique_ptr<Store> opened =
      OpenStore(settings.dbPath, settings.dbPassword, &openError,
                [this](bool up, const std::string& why) {
                  databaseDownSince.store(
                      up ? 0 : std::chrono::steady_clock::now().time_since_epoch().count());
                  if (up) {
                    LogInfo("store: the database is back" + (why.empty() ? "" : ": " + why));
                  } else {
                    LogError("store: the database is unreachable: " + why +
                             "; new alerts are refused until it is back");
                  }
                });
  if (!opened) {
    if (error) *error = openError;
    return false;
  }
  // Its fenced writes stand on this node's claims.
  opened->SetNode(settings.node);
  commitCount = [db = opened.get()] { return static_cast<int64_t>(db->CommitCount()); };
  store = std::make_unique<StoreThread>(std::move(opened), io.get_executor());

  // The loop does not run yet: turn it here until the state is loaded.
  struct Loaded {
    std::vector<Alert> alerts;
    std::vector<Recipient> recipients;
    std::vector<Workstation> workstations;
    ConsoleRecords console;
    int64_t highestChange = 0;
    int64_t highestAuthChange = 0;
    int64_t released = 0;
  };
  std::optional<StoreResult<Loaded>> load;
  const TimeMs now = WallNow();
  const bool clustered = !settings.node.empty();
  store->Submit(
      [now, limits = settings.console, clustered, node = settings.node](Store& db) {
        Loaded loaded;
        // Before the load: a change committed meanwhile is read again by the catch-up rather
        // than missed.
        if (clustered) {
          loaded.highestChange = db.AlertChangesSince(std::numeric_limits<int64_t>::max()).highest;
          loaded.highestAuthChange =
              db.AuthChangesSince(std::numeric_limits<int64_t>::max()).highest;
          // An earlier run under this name held them; this one holds no link yet. Held under
          // its name, they would look held by a live node, and no cancellation or expiry would
          // end the rows of those that never come back.
          loaded.released = db.ReleaseClaims(node);
        }
        loaded.workstations = db.LoadWorkstations();
        loaded.alerts = db.LoadLiveAlerts(now);
        std::vector<AlertId> ids;
        for (const Alert& alert : loaded.alerts) ids.push_back(alert.id);
        loaded.recipients = db.LoadRecipients(ids);
        loaded.console.accounts = db.LoadAccounts();
        loaded.console.tokens = db.LoadApiTokens();
        loaded.console.groups = db.LoadSavedGroups();
        loaded.console.sessions =
            db.LoadConsoleSessions(now, limits.sessionIdle, limits.sessionLifetime);
        return loaded;
      },
      [&load](StoreResult<Loaded> result) { load = std::move(result); });
  {
    auto guard = asio::make_work_guard(io);
    while (!load) {
      io.restart();
      io.run_one();
    }
  }
  if (!load->ok()) {
    if (error) *error = "loading " + ShownDb(settings.dbPath) + " failed: " + load->error;
    store.reset();
    return false;
  }
  Loaded& loaded = *load->value;
  console = std::move(loaded.console);
  const size_t alertCount = loaded.alerts.size();
  const size_t workstationCount = loaded.workstations.size();
  std::vector<Alert> watched;
  if (clustered) watched = loaded.alerts;
  Execute(engine.Restore(std::move(loaded.alerts), std::move(loaded.recipients),
                         std::move(loaded.workstations), Now()));

  wire::ListenerSettings wireSettings;
  wireSettings.address = settings.listenAddress;
  wireSettings.port = settings.listenPort;
  wireSettings.liveness.serverPingAfterSilence = settings.serverPingAfterSilence;
  wireSettings.liveness.quietBeforeServerPing = settings.quietBeforeServerPing;
  wireSettings.liveness.serverPingAnswerTimeout = settings.serverPingAnswerTimeout;
  wireSettings.liveness.frameStall = settings.frameStall;
  wireSettings.liveness.helloTimeout = settings.helloTimeout;
  wireSettings.maxConnectionsWithoutHello = settings.maxConnectionsWithoutHello;
  wireSettings.maxConnectionsWithoutHelloPerAddress =
      settings.maxConnectionsWithoutHelloPerAddress;
  wireSettings.balancers = settings.balancers;
  wireSettings.maxWriteQueueBytes = settings.maxWriteQueueBytes;
  wireSettings.codePage = settings.codePage;
  listener = std::make_unique<wire::WorkstationListener>(io, wireSettings, *this);
  if (!listener->Start(error)) {
    listener.reset();
    store.reset();
    return false;
  }
  if (clustered) {
    cluster = std::make_unique<Cluster>(
        ClusterSettings{settings.node, settings.dbPath, settings.dbPassword, settings.catchUp},
        io, *store, engine, [this](Actions actions) { Execute(std::move(actions)); },
        [this] { return static_cast<int64_t>(engine.OnlineCount()); },
        WorkstationAddress(settings.listenAddress, listener->Port()),
        [this](const AuthReload& reload) {
          if (authListener) authListener(reload);
        });
    if (loaded.released > 0) {
      LogInfo("cluster: " + std::to_string(loaded.released) +
              " workstation(s) this node held before it stopped are let go until they say hello "
              "again");
    }
    // Other nodes' acknowledgements and deliveries move the progress this node's console shows.
    cluster->OnProgress([this](std::optional<std::set<AlertId>> alerts) {
      if (!changeListener) return;
      ServiceChanges changes;
      if (alerts) changes.alerts.assign(alerts->begin(), alerts->end());
      changes.everyAlert = !alerts;
      changeListener(changes);
    });
    cluster->Start(loaded.highestChange, loaded.highestAuthChange, watched);
  }
  LogInfo("started on " + ShownDb(settings.dbPath) + ": " + std::to_string(workstationCount) +
          " known workstations, " + std::to_string(alertCount) + " alerts to follow");
  // The directory resolves again the groups and OUs of the alerts still open.
  CheckDirectory();
  return true;
}

void ServerCore::Impl::Stop() {
  if (stopped) return;
  stopped = true;
  if (listener) listener->Stop();
  tick.cancel();
  directoryTimer.cancel();
  unsavedTimer.cancel();
  if (cluster) cluster->Stop();
  // A last try for the records the store could not take so far.
  if (store && !unsaved.Empty()) RetryUnsaved();
  // What is queued is committed before Run() returns; completions are no longer run.
  if (store) store->Stop();
  work.reset();
  io.stop();
  LogInfo("stopped");
}

// ---- carrying out the engine's actions ----

std::shared_ptr<const std::string> ServerCore::Impl::TextFor(AlertId id) {
  const auto found = texts.find(id);
  if (found != texts.end()) return found->second;
  const Alert* alert = engine.FindAlert(id);
  if (!alert) return nullptr;
  auto text =
      std::make_shared<const std::string>(WriteAlertText(*alert, *settings.codePage).bytes);
  texts.emplace(id, text);
  return text;
}

// Closes go out at once. Records go to the store; the frames follow in that job's completion,
// so that no workstation shows an alert whose delivery the store does not hold (an
// acknowledgement after a restart must find it). The store's queue is FIFO, so frames keep
// the order in which the engine asked for them. Records the store failed to take are kept
// and written again until they commit (UnsavedRecords); the frames that follow them wait.
void ServerCore::Impl::Execute(Actions actions, std::function<void(const std::string& error)> after,
                               StoreThread::Pace pace) {
  // Closed last: a close reports the connection's end at once, whose own step queues newer
  // records, and those must not go to the store before these older ones.
  const std::vector<CloseConnection> closes = std::move(actions.closes);
  Submit(std::move(actions), std::move(after), pace);
  for (const CloseConnection& close : closes) {
    if (listener) listener->Close(close.connection, close.reason);
  }
  ArmTick();
}

void ServerCore::Impl::Submit(Actions actions, std::function<void(const std::string& error)> after,
                              StoreThread::Pace pace) {
  std::vector<Frame> frames;
  for (const WriteAlert& write : actions.writes) {
    auto text = TextFor(write.alertId);
    if (!text) {
      LogError("alert " + std::to_string(write.alertId) + " to write is unknown");
      continue;
    }
    frames.push_back({write.connection, write.alertId, std::move(text)});
  }
  const bool records = !actions.recipients.empty() || !actions.workstations.empty() ||
                       !actions.alerts.empty() || !actions.forgotten.empty();
  Waiting waiter;
  for (const Recipient& recipient : actions.recipients) waiter.changed.insert(recipient.alertId);
  for (const Alert& alert : actions.alerts) waiter.changed.insert(alert.id);
  waiter.workstationsChanged = !actions.workstations.empty() || !actions.forgotten.empty();
  waiter.frames = std::move(frames);
  if (records || !waiter.frames.empty() || after) {
    // Shared with the job, which may run twice, and kept for the case it fails.
    RecordBatch records{std::move(actions.alerts), std::move(actions.recipients),
                        std::move(actions.workstations), std::move(actions.forgotten)};
    records.KeepLastStates();
    auto batch = std::make_shared<const RecordBatch>(std::move(records));
    std::vector<std::string> keys = batch->Keys();
    unsaved.Submitted(keys);
    auto refused = std::make_shared<std::vector<WorkstationKey>>();
    Persist([batch, refused](Store& db) { *refused = batch->WriteTo(db); },
            [this, batch, refused, keys = std::move(keys), waiter = std::move(waiter),
             after = std::move(after)](const std::string& error) mutable {
              if (error.empty()) OnRefused(*batch, *refused);
              // The records themselves are copied only when they must be kept: a broadcast's
              // commit would otherwise copy every one of them on the loop.
              std::vector<UnsavedRecords<RecordBatch::Record, Waiting>::Keyed> keyed;
              if (error.empty()) {
                keyed.reserve(keys.size());
                for (std::string& key : keys) keyed.push_back({std::move(key), {}});
              } else {
                keyed = batch->Keyed();
              }
              if (!error.empty() && unsaved.Empty()) {
                LogError("saving delivery records failed: " + error +
                         "; they are kept and written again until the database takes them");
              }
              const std::vector<ConnectionId> connections = waiter.Connections();
              for (const Waiting& ready :
                   unsaved.Completed(keyed, error.empty(), std::move(waiter), connections)) {
                Deliver(ready);
              }
              if (!unsaved.Empty()) RetryUnsavedLater();
              if (after) {
                after(error.empty() ? error
                                    : error + " (the change is kept and will be written as "
                                              "soon as the database takes writes again)");
              }
            },
            pace);
  }
}

// A new alert's frames wait for no commit after the alert's own, which holds its recipients:
// a crash before its deliveries are on disk leaves them queued, and they are shown again after
// the restart. Only to a workstation whose lastWritten the engine now lists as this alert:
// nothing else was on its links, written or waiting, so the lastWritten on disk is empty or
// names an alert it acknowledged, and an acknowledgement owed across a crash is credited to
// nothing it did not show. Elsewhere (an urgent alert over another, an ended alert maybe still
// on screen) the frame waits for its records as every other frame does.
void ServerCore::Impl::WriteNewAlert(AlertId id, Actions actions) {
  std::vector<WriteAlert> waiting;
  Actions written;
  for (const WriteAlert& write : actions.writes) {
    if (write.alertId != id || engine.LastWrittenOn(write.connection) != id) {
      waiting.push_back(write);
      continue;
    }
    auto text = TextFor(id);
    if (text && listener && listener->Send(write.connection, MsgAlert, std::move(text))) {
      LogInfo("alert " + std::to_string(id) + " written to " + ConnectionName(write.connection));
      written.Append(engine.Written(write.connection, id, Now()));
    }
  }
  actions.writes = std::move(waiting);
  // The deliveries go in the next group, or at once when some frame waits for them.
  const StoreThread::Pace pace =
      actions.writes.empty() ? StoreThread::Pace::Gathered : StoreThread::Pace::Prompt;
  actions.Append(std::move(written));
  Execute(std::move(actions), nullptr, pace);
}

void ServerCore::Impl::Persist(std::function<void(Store&)> job,
                               std::function<void(const std::string& error)> done,
                               StoreThread::Pace pace) {
  store->Submit(
      std::move(job),
      [done = std::move(done)](StoreResult<void> result) {
        done(result.ok() ? std::string() : result.error);
      },
      pace);
}

// ---- records the store could not take ----

// A failed job's records are not dropped: the engine has moved on (an acknowledgement taken,
// the next alert in flight) and would not write them again. They wait in `unsaved`, and a
// retry writes them every kUnsavedRetry until the store takes them; the frames that follow
// them wait too.
void ServerCore::Impl::Deliver(const Waiting& waiter) {
  for (const Frame& frame : waiter.frames) {
    if (listener && listener->Send(frame.connection, MsgAlert, frame.text)) {
      LogInfo("alert " + std::to_string(frame.alert) + " written to " +
              ConnectionName(frame.connection));
      // Only now may an acknowledgement on that link be about it.
      Execute(engine.Written(frame.connection, frame.alert, Now()));
    }
  }
  ReportChanges(waiter.changed, waiter.workstationsChanged);
}

// Records written under a claim that another server has taken since: they changed nothing,
// and the workstation's links here must go.
void ServerCore::Impl::OnRefused(const RecordBatch& batch,
                                 const std::vector<WorkstationKey>& refused) {
  if (refused.empty() || !cluster || stopped) return;
  cluster->Refused(batch.EpochsOf(refused));
}

void ServerCore::Impl::RetryUnsavedLater() {
  if (retryingUnsaved || stopped) return;
  retryingUnsaved = true;
  unsavedTimer.expires_after(kUnsavedRetry);
  unsavedTimer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    RetryUnsaved();
  });
}

void ServerCore::Impl::RetryUnsaved() {
  auto retry = std::make_shared<const decltype(unsaved)::Retry>(unsaved.TakeRetry());
  if (retry->Empty()) {
    // Every kept record is in a job still queued, with a newer state.
    retryingUnsaved = false;
    if (!unsaved.Empty()) RetryUnsavedLater();
    return;
  }
  auto batch = std::make_shared<RecordBatch>();
  for (const RecordBatch::Record& record : retry->records) batch->Add(record);
  auto refused = std::make_shared<std::vector<WorkstationKey>>();
  Persist([batch, refused](Store& db) { *refused = batch->WriteTo(db); },
          [this, retry, batch, refused](const std::string& error) {
            retryingUnsaved = false;
            if (error.empty()) OnRefused(*batch, *refused);
            for (const Waiting& ready : unsaved.RetryCompleted(*retry, error.empty())) {
              Deliver(ready);
            }
            if (error.empty() && unsaved.Empty()) {
              LogInfo("the delivery records kept unsaved are written");
            }
            if (!unsaved.Empty()) RetryUnsavedLater();
          });
}

// Tells the console what moved, once it is committed.
void ServerCore::Impl::ReportChanges(const std::set<AlertId>& changed, bool workstations) {
  if (!changeListener || (changed.empty() && !workstations)) return;
  changeListener(ServiceChanges{{changed.begin(), changed.end()}, workstations});
}

void ServerCore::Impl::ArmTick() {
  const auto delay = engine.NextDelay(Now());
  if (!delay) {
    tick.cancel();
    return;
  }
  // Capped, so that a wall clock set forward does not leave an expiry waiting.
  const TimeMs wait = std::clamp<TimeMs>(*delay, 0, 60'000);
  tick.expires_after(std::chrono::milliseconds(wait));
  tick.async_wait([this](const boost::system::error_code& error) {
    if (error || stopped) return;
    Actions actions = engine.Tick(Now());
    for (const WorkstationKey& key : actions.forgotten) {
      LogInfo("workstation " + Name(key) + " forgotten: offline longer than --forget-after");
    }
    Execute(std::move(actions));
    ForgetEndedTexts();
  });
}

void ServerCore::Impl::ForgetEndedTexts() {
  for (auto it = texts.begin(); it != texts.end();) {
    it = engine.FindAlert(it->first) ? std::next(it) : texts.erase(it);
  }
}

std::string ServerCore::Impl::ConnectionName(ConnectionId connection) const {
  const auto found = names.find(connection);
  const std::string id = "connection " + std::to_string(connection);
  return found == names.end() ? id : found->second + " (" + id + ")";
}

// ---- the directory ----

// Hands the engine the directory's latest snapshot when there is a new one: a workstation
// that has joined a group or an OU of an open alert gets it queued.
void ServerCore::Impl::SyncDirectory() {
  if (!directory) return;
  std::shared_ptr<const DirectorySnapshot> latest = directory->Snapshot();
  if (!latest || latest == engineDirectory) return;
  engineDirectory = latest;
  Actions actions = engine.SetDirectory(latest, Now());
  std::set<std::pair<AlertId, std::string>> joined;
  for (const Recipient& recipient : actions.recipients) {
    if (recipient.state == RecipientState::Queued) {
      joined.insert({recipient.alertId, recipient.workstation.Folded()});
    }
  }
  if (!joined.empty()) {
    LogInfo("directory: " + std::to_string(joined.size()) +
            " new recipient(s) of open alerts to groups or OUs");
  }
  Execute(std::move(actions));
}

// What the directory must keep resolving: the targets of open alerts and of sends on the way.
std::map<std::string, DirectoryTarget> ServerCore::Impl::DirectoryTargetsInUse() const {
  std::map<std::string, DirectoryTarget> inUse;
  for (const Target& target : engine.OpenDirectoryTargets()) {
    if (auto parsed = DirectoryTarget::Parse(target.ToString())) {
      inUse.emplace(parsed->Key(), std::move(*parsed));
    }
  }
  for (const auto& [key, held] : sending) inUse.emplace(key, held.first);
  return inUse;
}

void ServerCore::Impl::Hold(const std::vector<DirectoryTarget>& targets) {
  for (const DirectoryTarget& target : targets) {
    auto [it, added] = sending.try_emplace(target.Key(), target, 0);
    ++it->second.second;
  }
}

void ServerCore::Impl::Release(const std::vector<DirectoryTarget>& targets) {
  for (const DirectoryTarget& target : targets) {
    auto it = sending.find(target.Key());
    if (it != sending.end() && --it->second.second == 0) sending.erase(it);
  }
}

// Every directoryCheck: picks up a refreshed snapshot, lets the directory drop what ended
// alerts named, and asks again for the open alerts' targets it does not hold (after a restart,
// or when it could not be reached). The directory's own thread does the LDAP work; the loop
// only posts the question.
void ServerCore::Impl::CheckDirectory() {
  if (!directory || stopped) return;
  SyncDirectory();
  const std::map<std::string, DirectoryTarget> inUse = DirectoryTargetsInUse();
  std::vector<DirectoryTarget> retained;
  std::set<std::string> keys;
  for (const auto& [key, target] : inUse) {
    retained.push_back(target);
    keys.insert(key);
  }
  // Only on a change, or when the directory follows targets no alert needs (those of a send
  // it refused): each Retain publishes a new snapshot, which the engine would then match every
  // known workstation against again.
  if (keys != retainedKeys || directory->Status().trackedTargets > keys.size()) {
    directory->Retain(retained);
    retainedKeys = std::move(keys);
  }
  if (!checkingDirectory) {
    const std::shared_ptr<const DirectorySnapshot> snapshot = directory->Snapshot();
    std::vector<DirectoryTarget> missing;
    for (const DirectoryTarget& target : retained) {
      if (!snapshot || !snapshot->Find(target)) missing.push_back(target);
    }
    if (!missing.empty()) {
      checkingDirectory = true;
      directory->Resolve(std::move(missing), io.get_executor(), [this](DirectoryAnswer answer) {
        checkingDirectory = false;
        if (stopped) return;
        for (const TargetResolution& resolution : answer.targets) {
          const std::string text = resolution.target.ToString();
          if (resolution.outcome == TargetResolution::Outcome::Found) {
            unresolved.erase(text);
          } else if (unresolved.insert(text).second) {
            LogWarning("directory: " + text +
                       ", named by an open alert, is not resolved: " + resolution.reason);
          }
        }
        SyncDirectory();
      });
    }
  }
  directoryTimer.expires_after(settings.directoryCheck);
  directoryTimer.async_wait([this](const boost::system::error_code& error) {
    if (!error) CheckDirectory();
  });
}

// ---- workstation events ----

void ServerCore::Impl::OnHello(ConnectionId connection, const WorkstationKey& key,
                               const std::string& address) {
  const Instant now = Now();
  if (!engine.Knows(key)) {
    // While the database takes no writes, what it owes grows with every new workstation:
    // known ones are bounded by the list, new ones only by this.
    if (unsaved.Size() >= kMaxUnsavedRecords) {
      if (listener) listener->Close(connection, "the database cannot take a new workstation now");
      return;
    }
    // Loopback is this machine: the site's own tools and tests, not a host on the network.
    boost::system::error_code parseError;
    const bool local =
        boost::asio::ip::make_address(HostOf(address), parseError).is_loopback() && !parseError;
    if (!local && !newcomers.Admit(HostOf(address), now.steady)) {
      newcomersRefused++;
      if (newcomers.ShouldLog(HostOf(address), now.steady)) {
        LogWarning("hello from " + Name(key) + " at " + address +
                   " refused: too many new workstations from that address; it may try again");
      }
      if (listener) listener->Close(connection, "too many new workstations from its address");
      return;
    }
  }
  names[connection] = Name(key);
  // Matched against the latest members: "group:X" reaches who joined it since the send.
  SyncDirectory();
  Execute(engine.Hello(connection, key, address, now));
  if (cluster) cluster->Hello(key);
}

void ServerCore::Impl::OnAlertSeen(ConnectionId connection) {
  AckOutcome outcome;
  Actions actions = engine.AlertSeen(connection, Now(), &outcome);
  bool counted = false;
  for (const Recipient& recipient : actions.recipients) {
    if (recipient.state == RecipientState::Acknowledged && recipient.acknowledgedAt) {
      counted = true;
      acknowledgements++;
      LogInfo("alert " + std::to_string(recipient.alertId) + " acknowledged by " +
              ConnectionName(connection));
    }
  }
  if (!outcome.doubtful.empty()) {
    doubtfulAcknowledgements++;
    std::string ids;
    for (AlertId id : outcome.doubtful) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    LogInfo("acknowledgement from " + ConnectionName(connection) +
            " could be for any of the alerts " + ids +
            ": counted for none, the alert in flight is shown again");
  } else if (outcome.deferred) {
    LogInfo("acknowledgement from " + ConnectionName(connection) +
            " is counted once the workstation's claim is granted");
  } else if (!counted && !outcome.credited) {
    LogInfo("acknowledgement from " + ConnectionName(connection) +
            " with no alert waiting for it");
  }
  Execute(std::move(actions));
}

void ServerCore::Impl::OnReceived(ConnectionId connection, int64_t alertFrames) {
  Execute(engine.Received(connection, alertFrames, Now()));
}

void ServerCore::Impl::OnClosed(ConnectionId connection, const std::string&) {
  names.erase(connection);
  Execute(engine.ConnectionLost(connection, Now()));
}
ServerCore::ServerCore(ServeSettings settings, std::shared_ptr<DirectoryResolver> directory)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(directory))) {}

ServerCore::~ServerCore() = default;

bool ServerCore::Start(std::string* error) { return impl_->Start(error); }

void ServerCore::Run() {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->io.restart();
  impl_->io.run();
}

void ServerCore::Stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Stop(); });
}

asio::io_context& ServerCore::IoContext() { return impl_->io; }
AlertService& ServerCore::Service() { return *impl_; }

uint16_t ServerCore::WorkstationPort() const {
  return impl_->listener ? impl_->listener->Port() : 0;
}

const ServeSettings& ServerCore::Settings() const { return impl_->settings; }

ConsoleRecords ServerCore::TakeConsoleRecords() { return std::move(impl_->console); }

std::optional<std::chrono::steady_clock::time_point> ServerCore::DatabaseDownSince() const {
  const auto ticks = impl_->databaseDownSince.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace vigilon::server
