#include "app/ServerCore.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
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

namespace asio = boost::asio;

namespace {

TimeMs WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The engine's deadlines run on the steady clock, so that a wall clock stepped back does not
// hold them; its records keep the wall time.
Instant Now() {
  return Instant{WallNow(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()};
}

std::string Name(const WorkstationKey& key) { return key.machine + " / " + key.login; }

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

std::string LossyWarning(const CodePage& page) {
  return "some characters cannot be shown on the workstations (code page " +
         std::to_string(page.Number()) + ") and were replaced by \"?\"";
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

// How soon records the store failed to take are written again.
constexpr std::chrono::milliseconds kUnsavedRetry{1'000};
// Records kept for a database that takes no writes, beyond which no new workstation is let in.
constexpr size_t kMaxUnsavedRecords = 200'000;

struct Frame {
  ConnectionId connection;
  AlertId alert;
  std::shared_ptr<const std::string> text;
};

// What follows one job's commit: the alert frames it allows and the console's change report.
struct Waiting {
  std::vector<Frame> frames;
  std::set<AlertId> changed;
  bool workstationsChanged = false;

  std::vector<ConnectionId> Connections() const {
    std::vector<ConnectionId> connections;
    for (const Frame& frame : frames) connections.push_back(frame.connection);
    return connections;
  }

  // A newer frame for these connections is held: this one would only show an older alert.
  void DropFramesFor(const std::set<ConnectionId>& connections) {
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [&](const Frame& frame) {
                                  return connections.count(frame.connection) != 0;
                                }),
                 frames.end());
  }
};

// Delivery records to upsert in one job, each in its whole latest state: alerts, then
// workstations, then recipients, as the engine listed them (a later state of the same record
// after an earlier one); then the workstations forgotten, deleted last.
struct RecordBatch {
  using Record = std::variant<Alert, Recipient, Workstation, WorkstationKey>;
  std::vector<Alert> alerts;
  std::vector<Recipient> recipients;
  std::vector<Workstation> workstations;
  std::vector<WorkstationKey> forgotten;

  // One name per record across kinds, for telling an older state from a newer one.
  static std::string KeyOf(const Alert& alert) { return "a" + std::to_string(alert.id); }
  static std::string KeyOf(const Recipient& recipient) {
    return "r" + std::to_string(recipient.alertId) + "\n" + recipient.workstation.Folded();
  }
  static std::string KeyOf(const Workstation& workstation) {
    return "w" + workstation.key.Folded();
  }
  // A forgetting is the newest state of the workstation's record: the same key.
  static std::string KeyOf(const WorkstationKey& key) { return "w" + key.Folded(); }

  // Each record with its key, in the order the job writes them; `f` gets the record itself, so
  // that only a caller that keeps it pays for a copy.
  template <class F>
  void ForEach(F f) const {
    for (const Alert& alert : alerts) f(KeyOf(alert), alert);
    for (const Workstation& workstation : workstations) f(KeyOf(workstation), workstation);
    for (const Recipient& recipient : recipients) f(KeyOf(recipient), recipient);
    for (const WorkstationKey& key : forgotten) f(KeyOf(key), key);
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(alerts.size() + recipients.size() + workstations.size() + forgotten.size());
    ForEach([&keys](std::string key, const auto&) { keys.push_back(std::move(key)); });
    return keys;
  }

  std::vector<UnsavedRecords<Record, Waiting>::Keyed> Keyed() const {
    std::vector<UnsavedRecords<Record, Waiting>::Keyed> keyed;
    ForEach([&keyed](std::string key, const auto& record) {
      keyed.push_back({std::move(key), Record(record)});
    });
    return keyed;
  }

  void Add(const Record& record) {
    if (const auto* alert = std::get_if<Alert>(&record)) alerts.push_back(*alert);
    if (const auto* recipient = std::get_if<Recipient>(&record)) recipients.push_back(*recipient);
    if (const auto* workstation = std::get_if<Workstation>(&record)) {
      workstations.push_back(*workstation);
    }
    if (const auto* key = std::get_if<WorkstationKey>(&record)) forgotten.push_back(*key);
  }

  // The engine lists a record again when one step changes it twice (a recipient queued, then
  // written at once): only its last state goes to the store, which halves a broadcast's rows.
  void KeepLastStates() {
    KeepLastOfEach(alerts);
    KeepLastOfEach(recipients);
    KeepLastOfEach(workstations);
  }

  void WriteTo(Store& db) const {
    for (const Alert& alert : alerts) db.UpdateAlert(alert);
    if (!workstations.empty()) db.SaveWorkstations(workstations);
    if (!recipients.empty()) db.SaveRecipients(recipients);
    // Last: the engine forgets a workstation after any change to it in the same step, and an
    // upsert after the delete would bring it back.
    if (!forgotten.empty()) db.DeleteWorkstations(forgotten);
  }

 private:
  template <class T>
  static void KeepLastOfEach(std::vector<T>& records) {
    if (records.size() < 2) return;
    std::unordered_set<std::string> seen;
    std::vector<T> kept;
    kept.reserve(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (seen.insert(KeyOf(*it)).second) kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    records = std::move(kept);
  }
};

template <class T>
ServiceResult<T> Refused(ServiceFailure failure, std::string error) {
  return {std::nullopt, std::move(error), failure};
}

template <class T>
ServiceResult<T> Refused(ServiceFailure failure, CodedText text) {
  return {std::nullopt, std::move(text.message), failure, std::move(text.code),
          std::move(text.params)};
}

}  // namespace

struct ServerCore::Impl final : AlertService, wire::WireEvents {
  Impl(ServeSettings serveSettings, std::shared_ptr<DirectoryResolver> resolver)
      : settings(std::move(serveSettings)),
        io(1),
        engine(EngineSettings{settings.reshow.count(), settings.grace.count(),
                              settings.forgetAfter.count()}),
        tick(io),
        unsavedTimer(io),
        newcomers(settings.newcomers),
        directory(std::move(resolver)),
        directoryTimer(io) {}

  ~Impl() override {
    if (listener) listener->Stop();
    // The store thread finishes what is queued (a record already handed to it is committed)
    // before the loop and the engine go away.
    store.reset();
  }

  ServeSettings settings;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  DeliveryEngine engine;
  std::unique_ptr<StoreThread> store;
  // The store's own count, readable from the loop while the store thread owns the store.
  std::function<int64_t()> commitCount = [] { return int64_t{0}; };
  std::unique_ptr<wire::WorkstationListener> listener;
  asio::steady_timer tick;
  asio::steady_timer unsavedTimer;
  // Alert texts being written, shared by every connection's queue.
  std::unordered_map<AlertId, std::shared_ptr<const std::string>> texts;
  int64_t acknowledgements = 0;
  int64_t doubtfulAcknowledgements = 0;  // could be for several alerts: credited to none
  NewcomerLimit newcomers;
  int64_t newcomersRefused = 0;
  // Who is on each connection, for the log lines.
  std::unordered_map<ConnectionId, std::string> names;
  bool stopped = false;
  ConsoleRecords console;  // as loaded, until the command line takes them
  std::function<void(const ServiceChanges&)> changeListener;

  // Delivery records whose commit failed, written again until they go in, and the frames and
  // change reports that wait for them.
  UnsavedRecords<RecordBatch::Record, Waiting> unsaved;
  bool retryingUnsaved = false;

  // Groups and OUs; none without a directory. Declared after the loop so that it goes first:
  // answers it still posts then land in a loop that no longer runs them.
  std::shared_ptr<DirectoryResolver> directory;
  // What the engine matches against: the directory's snapshot when the loop last looked.
  std::shared_ptr<const DirectorySnapshot> engineDirectory;
  asio::steady_timer directoryTimer;
  // Targets of sends between their resolution and their commit: not yet an open alert's, and
  // still to be kept by the directory (by Key(), with a count of the sends).
  std::map<std::string, std::pair<DirectoryTarget, int>> sending;
  bool checkingDirectory = false;
  std::set<std::string> retainedKeys;  // what the last Retain kept
  // Open alerts' targets the directory could not resolve, said once each in the log.
  std::set<std::string> unresolved;
  // steady_clock ticks since the database became unreachable, 0 while it answers: written by the
  // store thread, read by the health check.
  std::atomic<std::chrono::steady_clock::rep> databaseDownSince{0};

  // ---- start ----

  bool Start(std::string* error) {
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
    commitCount = [db = opened.get()] { return static_cast<int64_t>(db->CommitCount()); };
    store = std::make_unique<StoreThread>(std::move(opened), io.get_executor());

    // The loop does not run yet: turn it here until the state is loaded.
    struct Loaded {
      std::vector<Alert> alerts;
      std::vector<Recipient> recipients;
      std::vector<Workstation> workstations;
      ConsoleRecords console;
    };
    std::optional<StoreResult<Loaded>> load;
    const TimeMs now = WallNow();
    store->Submit(
        [now, limits = settings.console](Store& db) {
          Loaded loaded;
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
    LogInfo("started on " + ShownDb(settings.dbPath) + ": " + std::to_string(workstationCount) +
            " known workstations, " + std::to_string(alertCount) + " alerts to follow");
    // The directory resolves again the groups and OUs of the alerts still open.
    CheckDirectory();
    return true;
  }

  void Stop() {
    if (stopped) return;
    stopped = true;
    if (listener) listener->Stop();
    tick.cancel();
    directoryTimer.cancel();
    unsavedTimer.cancel();
    // A last try for the records the store could not take so far.
    if (store && !unsaved.Empty()) RetryUnsaved();
    // What is queued is committed before Run() returns; completions are no longer run.
    if (store) store->Stop();
    work.reset();
    io.stop();
    LogInfo("stopped");
  }

  // ---- carrying out the engine's actions ----

  std::shared_ptr<const std::string> TextFor(AlertId id) {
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
  void Execute(Actions actions, std::function<void(const std::string& error)> after = nullptr,
               StoreThread::Pace pace = StoreThread::Pace::Gathered) {
    // Closed last: a close reports the connection's end at once, whose own step queues newer
    // records, and those must not go to the store before these older ones.
    const std::vector<CloseConnection> closes = std::move(actions.closes);
    Submit(std::move(actions), std::move(after), pace);
    for (const CloseConnection& close : closes) {
      if (listener) listener->Close(close.connection, close.reason);
    }
    ArmTick();
  }

  void Submit(Actions actions, std::function<void(const std::string& error)> after,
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
      Persist([batch](Store& db) { batch->WriteTo(db); },
              [this, batch, keys = std::move(keys), waiter = std::move(waiter),
               after = std::move(after)](const std::string& error) mutable {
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

  // ---- records the store could not take ----

  // A failed job's records are not dropped: the engine has moved on (an acknowledgement taken,
  // the next alert in flight) and would not write them again. They wait in `unsaved`, and a
  // retry writes them every kUnsavedRetry until the store takes them; the frames that follow
  // them wait too.
  void Deliver(const Waiting& waiter) {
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

  void RetryUnsavedLater() {
    if (retryingUnsaved || stopped) return;
    retryingUnsaved = true;
    unsavedTimer.expires_after(kUnsavedRetry);
    unsavedTimer.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      RetryUnsaved();
    });
  }

  void RetryUnsaved() {
    auto retry = std::make_shared<const decltype(unsaved)::Retry>(unsaved.TakeRetry());
    if (retry->Empty()) {
      // Every kept record is in a job still queued, with a newer state.
      retryingUnsaved = false;
      if (!unsaved.Empty()) RetryUnsavedLater();
      return;
    }
    RecordBatch batch;
    for (const RecordBatch::Record& record : retry->records) batch.Add(record);
    Persist([batch = std::move(batch)](Store& db) { batch.WriteTo(db); },
            [this, retry](const std::string& error) {
              retryingUnsaved = false;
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
  void ReportChanges(const std::set<AlertId>& changed, bool workstations) {
    if (!changeListener || (changed.empty() && !workstations)) return;
    changeListener(ServiceChanges{{changed.begin(), changed.end()}, workstations});
  }

  void ArmTick() {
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

  void ForgetEndedTexts() {
    for (auto it = texts.begin(); it != texts.end();) {
      it = engine.FindAlert(it->first) ? std::next(it) : texts.erase(it);
    }
  }

  std::string ConnectionName(ConnectionId connection) const {
    const auto found = names.find(connection);
    const std::string id = "connection " + std::to_string(connection);
    return found == names.end() ? id : found->second + " (" + id + ")";
  }

  // ---- the directory ----

  // Hands the engine the directory's latest snapshot when there is a new one: a workstation
  // that has joined a group or an OU of an open alert gets it queued.
  void SyncDirectory() {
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
  std::map<std::string, DirectoryTarget> DirectoryTargetsInUse() const {
    std::map<std::string, DirectoryTarget> inUse;
    for (const Target& target : engine.OpenDirectoryTargets()) {
      if (auto parsed = DirectoryTarget::Parse(target.ToString())) {
        inUse.emplace(parsed->Key(), std::move(*parsed));
      }
    }
    for (const auto& [key, held] : sending) inUse.emplace(key, held.first);
    return inUse;
  }

  void Hold(const std::vector<DirectoryTarget>& targets) {
    for (const DirectoryTarget& target : targets) {
      auto [it, added] = sending.try_emplace(target.Key(), target, 0);
      ++it->second.second;
    }
  }

  void Release(const std::vector<DirectoryTarget>& targets) {
    for (const DirectoryTarget& target : targets) {
      auto it = sending.find(target.Key());
      if (it != sending.end() && --it->second.second == 0) sending.erase(it);
    }
  }

  // Every directoryCheck: picks up a refreshed snapshot, lets the directory drop what ended
  // alerts named, and asks again for the open alerts' targets it does not hold (after a restart,
  // or when it could not be reached). The directory's own thread does the LDAP work; the loop
  // only posts the question.
  void CheckDirectory() {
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

  void OnHello(ConnectionId connection, const WorkstationKey& key,
               const std::string& address) override {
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
  }

  void OnAlertSeen(ConnectionId connection) override {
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
    } else if (!counted && !outcome.credited) {
      LogInfo("acknowledgement from " + ConnectionName(connection) +
              " with no alert waiting for it");
    }
    Execute(std::move(actions));
  }

  void OnReceived(ConnectionId connection, int64_t alertFrames) override {
    Execute(engine.Received(connection, alertFrames, Now()));
  }

  void OnClosed(ConnectionId connection, const std::string&) override {
    names.erase(connection);
    Execute(engine.ConnectionLost(connection, Now()));
  }

  // ---- AlertService ----

  void CreateAlert(NewAlert request,
                   std::function<void(ServiceResult<CreatedAlert>)> done) override {
    auto alert = std::make_shared<Alert>();
    alert->author = std::move(request.author);
    alert->subject = std::move(request.subject);
    alert->body = std::move(request.body);
    alert->createdAt = WallNow();
    alert->createdBy = std::move(request.createdBy);
    alert->targets = std::move(request.targets);
    alert->typedTargets = std::move(request.typedTargets);
    if (request.expiresInSeconds) {
      alert->expiresAt = alert->createdAt + *request.expiresInSeconds * 1000;
    }
    alert->urgent = request.urgent;
    PlanHooks hooks{std::move(request.claim), std::move(request.recorded)};

    std::vector<DirectoryTarget> wanted;
    for (const Target& target : alert->targets) {
      if (!target.IsDirectory()) continue;
      if (std::optional<CodedText> refusal = CheckTarget(target)) {
        return done(Refused<CreatedAlert>(ServiceFailure::BadRequest, std::move(*refusal)));
      }
      wanted.push_back(*DirectoryTarget::Parse(target.ToString()));
    }
    if (wanted.empty()) return Commit(std::move(alert), {}, {}, std::move(done), std::move(hooks));

    // Resolved before anything is stored: an unknown group is refused, not kept as an alert
    // that reaches nobody. Held meanwhile, so that no Retain drops them before the commit.
    Hold(wanted);
    directory->Resolve(
        wanted, io.get_executor(),
        [this, alert, wanted, done = std::move(done),
         hooks = std::move(hooks)](DirectoryAnswer answer) mutable {
          if (stopped) {
            Release(wanted);
            return done(
                Refused<CreatedAlert>(ServiceFailure::Unavailable, "the server is stopping"));
          }
          CreatedAlert extras;
          std::vector<std::string> unknown, unknownNames, unavailable;
          std::string unavailableReason;
          std::optional<TimeMs> oldest;
          for (const TargetResolution& resolution : answer.targets) {
            const std::string text = resolution.target.ToString();
            switch (resolution.outcome) {
              case TargetResolution::Outcome::Found:
                extras.directory.push_back(
                    {text, static_cast<int64_t>(resolution.entry->logins.size()),
                     static_cast<int64_t>(resolution.entry->machines.size())});
                oldest = std::min(oldest.value_or(resolution.entry->resolvedAt),
                                  resolution.entry->resolvedAt);
                break;
              case TargetResolution::Outcome::Unknown:
                unknown.push_back(text + " (" + resolution.reason + ")");
                unknownNames.push_back(text);
                break;
              case TargetResolution::Outcome::Unavailable:
                unavailable.push_back(text);
                unavailableReason = resolution.reason;
                break;
            }
          }
          if (!unknown.empty()) {
            Release(wanted);
            return done(Refused<CreatedAlert>(
                ServiceFailure::BadRequest,
                CodedText{"directory.unknown", "unknown group or OU: " + Join(unknown, "; "),
                          {{"targets", Join(unknownNames, ", ")}}}));
          }
          if (!unavailable.empty()) {
            Release(wanted);
            return done(Refused<CreatedAlert>(
                ServiceFailure::Unavailable,
                CodedText{"directory.unavailable",
                          "the directory holds no members of " + Join(unavailable, ", ") + " yet" +
                              (unavailableReason.empty() ? "" : ": " + unavailableReason),
                          {{"targets", Join(unavailable, ", ")}}}));
          }
          if (!answer.status.reachable && oldest) {
            const int64_t age = std::max<TimeMs>(0, WallNow() - *oldest) / 1000;
            extras.directoryCacheAgeSeconds = age;
            extras.warnings.push_back("the directory cannot be used (" +
                                      answer.status.lastError +
                                      "): the members of groups and OUs come from its cache, " +
                                      std::to_string(age) + " s old");
            extras.warningCodes.push_back(
                {"directory.cached",
                 extras.warnings.back(),
                 {{"age", std::to_string(age)}, {"error", answer.status.lastError}}});
          }
          Commit(alert, std::move(extras), std::move(wanted), std::move(done), std::move(hooks));
        });
  }

  std::optional<CodedText> CheckTarget(const Target& target) const override {
    if (!target.IsDirectory()) return std::nullopt;
    const std::string text = target.ToString();
    if (!directory) {
      return CodedText{"target.needsDirectory",
                       "group and OU targets need a directory, and this server has none "
                       "(serve --ldap-url): " + text,
                       {{"target", text}}};
    }
    if (!DirectoryTarget::Parse(text)) {
      return CodedText{"target.notDirectory",
                       "not a group or OU the directory can look up: " + text +
                           " (an OU is named by its DN, like ou:OU=Lyon,DC=example,DC=com)",
                       {{"target", text}}};
    }
    return std::nullopt;
  }

  // Stores the alert with a queued recipient for each known workstation it reaches, in one
  // job, then hands it to the engine. `held` are the directory targets to release once the
  // engine has the alert.
  // A planned send's steps in the same job (NewAlert::claim, NewAlert::recorded).
  struct PlanHooks {
    std::function<bool(Store&)> claim;
    std::function<void(Store&, AlertId)> recorded;
  };

  void Commit(std::shared_ptr<Alert> alert, CreatedAlert extras, std::vector<DirectoryTarget> held,
              std::function<void(ServiceResult<CreatedAlert>)> done, PlanHooks hooks = {}) {
    const bool lossy = WriteAlertText(*alert, *settings.codePage).lossy;
    // The id comes from the store, so the recipients are matched here and the job names them.
    // Whoever the engine reaches in the end (a hello or a forget in between) is written in the
    // delivery records that follow.
    SyncDirectory();
    auto reach =
        std::make_shared<const std::vector<WorkstationKey>>(engine.Matching(alert->targets));
    store->Submit(
        [record = *alert, reach, hooks](Store& db) {
          if (hooks.claim && !hooks.claim(db)) return AlertId{0};
          Alert inserted = record;
          db.InsertAlert(inserted);
          std::vector<Recipient> queued(reach->size());
          for (size_t i = 0; i < reach->size(); ++i) {
            queued[i].alertId = inserted.id;
            queued[i].workstation = (*reach)[i];
          }
          if (!queued.empty()) db.SaveRecipients(queued);
          if (hooks.recorded) hooks.recorded(db, inserted.id);
          return inserted.id;
        },
        [this, alert, lossy, created = std::move(extras), held = std::move(held),
         done = std::move(done), reach](StoreResult<AlertId> saved) mutable {
          if (!saved.ok()) {
            Release(held);
            LogError("saving a new alert failed: " + saved.error);
            done({std::nullopt, saved.error});
            return;
          }
          if (*saved.value == 0) {  // the plan was not to be sent by this server
            Release(held);
            return done(Refused<CreatedAlert>(ServiceFailure::BadRequest, kPlanTaken));
          }
          alert->id = *saved.value;
          // The members the send was answered with, or newer ones.
          SyncDirectory();
          Actions actions = engine.AlertCreated(*alert, Now());
          Release(held);
          created.id = alert->id;
          // A recipient written at once is listed twice (queued, then delivered).
          std::set<std::string> reached;
          for (const Recipient& recipient : actions.recipients) {
            if (recipient.alertId == alert->id) reached.insert(recipient.workstation.Folded());
          }
          created.recipients = static_cast<int64_t>(reached.size());
          // Stored as queued but forgotten meanwhile: not left queued for ever.
          for (const WorkstationKey& key : *reach) {
            if (reached.count(key.Folded())) continue;
            Recipient dropped;
            dropped.alertId = alert->id;
            dropped.workstation = key;
            dropped.state = RecipientState::Expired;
            actions.recipients.push_back(std::move(dropped));
          }
          if (lossy) {
            created.warnings.push_back(LossyWarning(*settings.codePage));
            created.warningCodes.push_back(
                {"alert.lossy", created.warnings.back(),
                 {{"code_page", std::to_string(settings.codePage->Number())}}});
          }
          std::string targets;
          for (const Target& target : alert->targets) {
            targets += (targets.empty() ? "" : " ") + target.ToString();
          }
          for (const DirectoryTargetCount& count : created.directory) {
            targets += " [" + count.target + ": " + std::to_string(count.logins) + " logins, " +
                       std::to_string(count.machines) + " machines]";
          }
          LogInfo("alert " + std::to_string(alert->id) + " from " + alert->createdBy +
                  (alert->urgent ? " (urgent)" : "") + " to " + targets + ": " +
                  std::to_string(created.recipients) + " known workstations");
          done({std::move(created), {}});
          WriteNewAlert(alert->id, std::move(actions));
        });
  }

  // A new alert's frames wait for no commit after the alert's own, which holds its recipients:
  // a crash before its deliveries are on disk leaves them queued, and they are shown again after
  // the restart. Only to a workstation whose lastWritten the engine now lists as this alert:
  // nothing else was on its links, written or waiting, so the lastWritten on disk is empty or
  // names an alert it acknowledged, and an acknowledgement owed across a crash is credited to
  // nothing it did not show. Elsewhere (an urgent alert over another, an ended alert maybe still
  // on screen) the frame waits for its records as every other frame does.
  void WriteNewAlert(AlertId id, Actions actions) {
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

  // Cancel and resend share their shape: the engine knows every alert that is still open; one
  // it does not know is either ended or unknown, which only the store can tell.
  template <class Change>
  void ChangeAlert(AlertId id, const char* what, Change change,
                   std::function<void(ServiceResult<ChangeOutcome>)> done) {
    Actions actions;
    if (change(id, Now(), actions)) {
      LogInfo("alert " + std::to_string(id) + " " + what);
      Execute(std::move(actions), [done = std::move(done)](const std::string& error) {
        if (!error.empty()) {
          done({std::nullopt, error});
        } else {
          done({ChangeOutcome::Done, {}});
        }
      });
      ForgetEndedTexts();
      return;
    }
    Execute(std::move(actions));
    Read<bool>([id](Store& db) { return db.GetAlert(id).has_value(); },
               [done = std::move(done)](ServiceResult<bool> exists) {
                 if (!exists.ok()) {
                   done({std::nullopt, exists.error});
                 } else {
                   done({*exists.value ? ChangeOutcome::AlreadyEnded : ChangeOutcome::NotFound,
                         {}});
                 }
               });
  }

  void CancelAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    ChangeAlert(
        id, "cancelled",
        [this](AlertId alert, Instant now, Actions& actions) {
          return engine.Cancel(alert, now, actions);
        },
        std::move(done));
  }

  void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    ChangeAlert(
        id, "sent again",
        [this](AlertId alert, Instant now, Actions& actions) {
          return engine.Resend(alert, now, actions);
        },
        std::move(done));
  }

  // Store jobs may run twice (a failed group is retried job by job): they only return values.
  template <class T, class Job>
  void Read(Job job, std::function<void(ServiceResult<T>)> done) {
    store->Submit(std::move(job), [done = std::move(done)](StoreResult<T> result) {
      done({std::move(result.value), std::move(result.error)});
    });
  }

  void Persist(std::function<void(Store&)> job, std::function<void(const std::string& error)> done,
               StoreThread::Pace pace = StoreThread::Pace::Gathered) {
    store->Submit(
        std::move(job),
        [done = std::move(done)](StoreResult<void> result) {
          done(result.ok() ? std::string() : result.error);
        },
        pace);
  }

  void ListAlerts(std::optional<AlertId> before, int limit,
                  std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) override {
    Read<std::vector<AlertSummary>>(
        [before, limit](Store& db) { return db.ListAlerts(before, limit); }, std::move(done));
  }

  void GetAlert(AlertId id,
                std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) override {
    Read<std::optional<AlertDetail>>(
        [id](Store& db) -> std::optional<AlertDetail> {
          auto alert = db.GetAlert(id);
          if (!alert) return std::nullopt;
          return AlertDetail{std::move(*alert), db.GetRecipients(id)};
        },
        std::move(done));
  }

  std::vector<WorkstationView> Workstations() const override { return engine.Workstations(); }

  // Answered once the deletion is committed, like a cancellation.
  void ForgetWorkstation(const WorkstationKey& key,
                         std::function<void(ServiceResult<bool>)> done) override {
    Actions actions;
    if (!engine.Forget(key, Now(), actions)) {
      Execute(std::move(actions));
      return done({false, {}});
    }
    LogInfo("workstation " + Name(key) + " forgotten");
    Execute(std::move(actions), [done = std::move(done)](const std::string& error) {
      if (!error.empty()) {
        done({std::nullopt, error});
      } else {
        done({true, {}});
      }
    });
    ForgetEndedTexts();
  }

  std::vector<std::optional<RecipientStanding>> Standings(
      AlertId id, const std::vector<Recipient>& recipients) const override {
    std::vector<std::optional<RecipientStanding>> standings;
    standings.reserve(recipients.size());
    for (const Recipient& recipient : recipients) {
      standings.push_back(engine.StandingOf(id, recipient.workstation));
    }
    return standings;
  }

  std::function<bool(const WorkstationKey&)> TargetMatcher(const Target& target) const override {
    return [index = std::make_shared<TargetIndex>(std::vector<Target>{target}, engineDirectory)](
               const WorkstationKey& key) { return index->Matches(key); };
  }

  RecipientPreview Preview(const std::vector<Target>& targets) const override {
    RecipientPreview preview;
    const TargetIndex index(targets, engineDirectory);
    for (const WorkstationView& view : engine.Workstations()) {
      if (!index.Matches(view.workstation.key)) continue;
      ++(view.online ? preview.online : preview.offline);
    }
    return preview;
  }

  void RunStoreJob(std::function<void(Store&)> job,
                   std::function<void(const std::string& error)> done) override {
    Persist(std::move(job), std::move(done));
  }

  void OnChanges(std::function<void(const ServiceChanges&)> listener) override {
    changeListener = std::move(listener);
  }

  void Counters(std::function<void(ServiceResult<ServerCounters>)> done) override {
    Read<std::map<RecipientState, int64_t>>(
        [](Store& db) { return db.CountRecipientsByState(); },
        [this, done = std::move(done)](ServiceResult<std::map<RecipientState, int64_t>> states) {
          if (!states.ok()) {
            done({std::nullopt, states.error});
            return;
          }
          const wire::WireCounters wire =
              listener ? listener->Counters() : wire::WireCounters{};
          ServerCounters counters;
          counters.connections = wire.open;
          counters.online = static_cast<int64_t>(engine.OnlineCount());
          counters.framesIn = wire.framesIn;
          counters.framesOut = wire.framesOut;
          counters.acknowledgements = acknowledgements;
          counters.badPeers = wire.badPeers;
          counters.storeCommits = commitCount();
          counters.doubtfulAcknowledgements = doubtfulAcknowledgements;
          counters.newWorkstationsRefused = newcomersRefused;
          counters.unsavedRecords = static_cast<int64_t>(unsaved.Size());
          counters.heldConnections = static_cast<int64_t>(unsaved.HeldConnections());
          counters.recipientsByState = std::move(*states.value);
          done({std::move(counters), {}});
        });
  }
};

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
