#include "app/ServerCore.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "delivery/Engine.h"
#include "protocol/FrameHeader.h"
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

const char* kLossyWarning =
    "some characters cannot be shown on the workstations (code page 1252) and were replaced "
    "by \"?\"";

}  // namespace

struct ServerCore::Impl final : AlertService, wire::WireEvents {
  explicit Impl(ServeSettings serveSettings)
      : settings(std::move(serveSettings)),
        io(1),
        engine(EngineSettings{settings.reshow.count(), settings.grace.count()}),
        tick(io) {}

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
  std::unique_ptr<wire::WorkstationListener> listener;
  asio::steady_timer tick;
  // Alert texts being written, shared by every connection's queue.
  std::unordered_map<AlertId, std::shared_ptr<const std::string>> texts;
  int64_t acknowledgements = 0;
  // Who is on each connection, for the log lines.
  std::unordered_map<ConnectionId, std::string> names;
  bool stopped = false;

  // ---- start ----

  bool Start(std::string* error) {
    if (!ApplyTimeZone(settings.timeZone, error)) return false;
    if (settings.raiseFileLimit) {
      const uint64_t limit = wire::RaiseOpenFileLimit();
      LogInfo("open file limit " + std::to_string(limit));
    }
    std::string openError;
    auto sqlite = SqliteStore::Open(settings.dbPath, &openError);
    if (!sqlite) {
      if (error) *error = openError;
      return false;
    }
    store = std::make_unique<StoreThread>(std::move(sqlite), io.get_executor());

    // The loop does not run yet: turn it here until the state is loaded.
    struct Loaded {
      std::vector<Alert> alerts;
      std::vector<Recipient> recipients;
      std::vector<Workstation> workstations;
    };
    std::optional<StoreResult<Loaded>> load;
    const TimeMs now = WallNow();
    store->Submit(
        [now](Store& db) {
          Loaded loaded;
          loaded.workstations = db.LoadWorkstations();
          loaded.alerts = db.LoadLiveAlerts(now);
          std::vector<AlertId> ids;
          for (const Alert& alert : loaded.alerts) ids.push_back(alert.id);
          loaded.recipients = db.LoadRecipients(ids);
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
      if (error) *error = "loading " + settings.dbPath + " failed: " + load->error;
      store.reset();
      return false;
    }
    Loaded& loaded = *load->value;
    const size_t alertCount = loaded.alerts.size();
    const size_t workstationCount = loaded.workstations.size();
    Execute(engine.Restore(std::move(loaded.alerts), std::move(loaded.recipients),
                           std::move(loaded.workstations), WallNow()));

    wire::ListenerSettings wireSettings;
    wireSettings.address = settings.listenAddress;
    wireSettings.port = settings.listenPort;
    wireSettings.liveness.serverPingAfterSilence = settings.serverPingAfterSilence;
    wireSettings.liveness.quietBeforeServerPing = settings.quietBeforeServerPing;
    wireSettings.liveness.serverPingAnswerTimeout = settings.serverPingAnswerTimeout;
    wireSettings.liveness.frameStall = settings.frameStall;
    wireSettings.liveness.helloTimeout = settings.helloTimeout;
    wireSettings.maxConnectionsWithoutHello = settings.maxConnectionsWithoutHello;
    wireSettings.maxWriteQueueBytes = settings.maxWriteQueueBytes;
    listener = std::make_unique<wire::WorkstationListener>(io, wireSettings, *this);
    if (!listener->Start(error)) {
      listener.reset();
      store.reset();
      return false;
    }
    LogInfo("started on " + settings.dbPath + ": " + std::to_string(workstationCount) +
            " known workstations, " + std::to_string(alertCount) + " alerts to follow");
    return true;
  }

  void Stop() {
    if (stopped) return;
    stopped = true;
    if (listener) listener->Stop();
    tick.cancel();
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
    auto text = std::make_shared<const std::string>(WriteAlertText(*alert).bytes);
    texts.emplace(id, text);
    return text;
  }

  // Closes go out at once. Records go to the store; the frames follow in that job's completion,
  // so that no workstation shows an alert whose delivery the store does not hold (an
  // acknowledgement after a restart must find it). The store's queue is FIFO, so frames keep
  // the order in which the engine asked for them.
  void Execute(Actions actions, std::function<void(const std::string& error)> after = nullptr) {
    for (const CloseConnection& close : actions.closes) {
      if (listener) listener->Close(close.connection, close.reason);
    }
    struct Frame {
      ConnectionId connection;
      AlertId alert;
      std::shared_ptr<const std::string> text;
    };
    std::vector<Frame> frames;
    for (const WriteAlert& write : actions.writes) {
      auto text = TextFor(write.alertId);
      if (!text) {
        LogError("alert " + std::to_string(write.alertId) + " to write is unknown");
        continue;
      }
      frames.push_back({write.connection, write.alertId, std::move(text)});
    }
    const bool records =
        !actions.recipients.empty() || !actions.workstations.empty() || !actions.alerts.empty();
    if (records || !frames.empty() || after) {
      Persist(
          [alerts = std::move(actions.alerts), recipients = std::move(actions.recipients),
           workstations = std::move(actions.workstations)](Store& db) {
            for (const Alert& alert : alerts) db.UpdateAlert(alert);
            if (!workstations.empty()) db.SaveWorkstations(workstations);
            if (!recipients.empty()) db.SaveRecipients(recipients);
          },
          [this, frames = std::move(frames), after = std::move(after)](const std::string& error) {
            if (!error.empty()) {
              // Not written: the engine writes the alert again at its next re-show or hello.
              LogError("saving delivery records failed: " + error);
            } else {
              for (const Frame& frame : frames) {
                if (listener && listener->Send(frame.connection, MsgAlert, frame.text)) {
                  LogInfo("alert " + std::to_string(frame.alert) + " written to " +
                          ConnectionName(frame.connection));
                }
              }
            }
            if (after) after(error);
          });
    }
    ArmTick();
  }

  void ArmTick() {
    const auto deadline = engine.NextDeadline();
    if (!deadline) {
      tick.cancel();
      return;
    }
    // Capped, so that a wall clock set forward does not leave the engine waiting.
    const TimeMs wait = std::clamp<TimeMs>(*deadline - WallNow(), 0, 60'000);
    tick.expires_after(std::chrono::milliseconds(wait));
    tick.async_wait([this](const boost::system::error_code& error) {
      if (error || stopped) return;
      Execute(engine.Tick(WallNow()));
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

  // ---- workstation events ----

  void OnHello(ConnectionId connection, const WorkstationKey& key,
               const std::string& address) override {
    names[connection] = Name(key);
    Execute(engine.Hello(connection, key, address, WallNow()));
  }

  void OnAlertSeen(ConnectionId connection) override {
    Actions actions = engine.AlertSeen(connection, WallNow());
    bool counted = false;
    for (const Recipient& recipient : actions.recipients) {
      if (recipient.state == RecipientState::Acknowledged && recipient.acknowledgedAt) {
        counted = true;
        acknowledgements++;
        LogInfo("alert " + std::to_string(recipient.alertId) + " acknowledged by " +
                ConnectionName(connection));
      }
    }
    if (!counted) {
      LogInfo("acknowledgement from " + ConnectionName(connection) +
              " with no alert waiting for it");
    }
    Execute(std::move(actions));
  }

  void OnClosed(ConnectionId connection, const std::string&) override {
    names.erase(connection);
    Execute(engine.ConnectionLost(connection, WallNow()));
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
    if (request.expiresInSeconds) {
      alert->expiresAt = alert->createdAt + *request.expiresInSeconds * 1000;
    }
    alert->urgent = request.urgent;
    const bool lossy = WriteAlertText(*alert).lossy;

    store->Submit(
        [record = *alert](Store& db) {
          Alert inserted = record;
          db.InsertAlert(inserted);
          return inserted.id;
        },
        [this, alert, lossy, done = std::move(done)](StoreResult<AlertId> saved) {
                 if (!saved.ok()) {
                   LogError("saving a new alert failed: " + saved.error);
                   done({std::nullopt, saved.error});
                   return;
                 }
                 alert->id = *saved.value;
                 Actions actions = engine.AlertCreated(*alert, WallNow());
                 CreatedAlert created;
                 created.id = alert->id;
                 // A recipient written at once is listed twice (queued, then delivered).
                 std::set<std::string> reached;
                 for (const Recipient& recipient : actions.recipients) {
                   if (recipient.alertId == alert->id) reached.insert(recipient.workstation.Folded());
                 }
                 created.recipients = static_cast<int64_t>(reached.size());
                 if (lossy) created.warnings.push_back(kLossyWarning);
                 std::string targets;
                 for (const Target& target : alert->targets) {
                   targets += (targets.empty() ? "" : " ") + target.ToString();
                 }
                 LogInfo("alert " + std::to_string(alert->id) + " from " + alert->createdBy +
                         (alert->urgent ? " (urgent)" : "") + " to " + targets + ": " +
                         std::to_string(created.recipients) + " known workstations");
                 // The recipients' job is queued before the answer, so any read the caller
                 // makes next sees them.
                 Execute(std::move(actions));
                 done({std::move(created), {}});
               });
  }

  // Cancel and resend share their shape: the engine knows every alert that is still open; one
  // it does not know is either ended or unknown, which only the store can tell.
  template <class Change>
  void ChangeAlert(AlertId id, const char* what, Change change,
                   std::function<void(ServiceResult<ChangeOutcome>)> done) {
    Actions actions;
    if (change(id, WallNow(), actions)) {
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
        [this](AlertId alert, TimeMs now, Actions& actions) {
          return engine.Cancel(alert, now, actions);
        },
        std::move(done));
  }

  void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    ChangeAlert(
        id, "sent again",
        [this](AlertId alert, TimeMs now, Actions& actions) {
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

  void Persist(std::function<void(Store&)> job,
               std::function<void(const std::string& error)> done) {
    store->Submit(std::move(job), [done = std::move(done)](StoreResult<void> result) {
      done(result.ok() ? std::string() : result.error);
    });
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
          counters.recipientsByState = std::move(*states.value);
          done({std::move(counters), {}});
        });
  }
};

ServerCore::ServerCore(ServeSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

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

}  // namespace vigilon::server
