// The server core's inside, shared by its two files: ServerCore.cpp wires the event loop (start
// and stop, the workstation listener and its events, the store thread's batches, the timers, the
// directory's refresh) and CoreAlertService.cpp is the AlertService the HTTP API calls on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/NewcomerLimit.h"
#include "app/ServerCore.h"
#include "app/UnsavedRecords.h"
#include "cluster/Cluster.h"
#include "delivery/Engine.h"
#include "delivery/SystemClock.h"
#include "directory/Directory.h"
#include "store/StoreThread.h"
#include "wire/WorkstationListener.h"

namespace vigilon::server {

namespace asio = boost::asio;

namespace core {

std::string Name(const WorkstationKey& key);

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

  // Answers the workstations whose records the store refused for a claim this server no
  // longer holds (never with a single server).
  std::vector<WorkstationKey> WriteTo(Store& db) const {
    std::vector<WorkstationKey> refused;
    for (const Alert& alert : alerts) db.UpdateAlert(alert);
    if (!workstations.empty()) refused = db.SaveWorkstations(workstations);
    if (!recipients.empty()) {
      std::vector<WorkstationKey> more = db.SaveRecipients(recipients);
      refused.insert(refused.end(), more.begin(), more.end());
    }
    // Last: the engine forgets a workstation after any change to it in the same step, and an
    // upsert after the delete would bring it back.
    if (!forgotten.empty()) db.DeleteWorkstations(forgotten);
    return refused;
  }

  // The refused keys with the epoch their records here carried (the highest of them).
  std::vector<std::pair<WorkstationKey, Epoch>> EpochsOf(
      const std::vector<WorkstationKey>& refused) const {
    std::map<std::string, std::pair<WorkstationKey, Epoch>> found;
    for (const WorkstationKey& key : refused) found.emplace(key.Folded(), std::make_pair(key, 0));
    const auto note = [&found](const WorkstationKey& key, Epoch epoch) {
      const auto it = found.find(key.Folded());
      if (it != found.end()) it->second.second = std::max(it->second.second, epoch);
    };
    for (const Workstation& workstation : workstations) note(workstation.key, workstation.epoch);
    for (const Recipient& recipient : recipients) note(recipient.workstation, recipient.epoch);
    std::vector<std::pair<WorkstationKey, Epoch>> epochs;
    for (auto& [folded, entry] : found) epochs.push_back(std::move(entry));
    return epochs;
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

}  // namespace core

struct ServerCore::Impl final : AlertService, wire::WireEvents {
  Impl(ServeSettings serveSettings, std::shared_ptr<DirectoryResolver> resolver);
  ~Impl() override;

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
  // With other servers on the same database (ServeSettings::node); none alone.
  std::unique_ptr<Cluster> cluster;
  std::function<void(const ServiceChanges&)> changeListener;
  std::function<void(const AuthReload&)> authListener;

  // Delivery records whose commit failed, written again until they go in, and the frames and
  // change reports that wait for them.
  UnsavedRecords<core::RecordBatch::Record, core::Waiting> unsaved;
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

  bool Start(std::string* error);
  void Stop();

  // ---- carrying out the engine's actions ----

  std::shared_ptr<const std::string> TextFor(AlertId id);
  void Execute(Actions actions, std::function<void(const std::string& error)> after = nullptr,
               StoreThread::Pace pace = StoreThread::Pace::Gathered);
  void Submit(Actions actions, std::function<void(const std::string& error)> after,
              StoreThread::Pace pace);
  void WriteNewAlert(AlertId id, Actions actions);
  void Persist(std::function<void(Store&)> job, std::function<void(const std::string& error)> done,
               StoreThread::Pace pace = StoreThread::Pace::Gathered);

  // ---- records the store could not take ----

  void Deliver(const core::Waiting& waiter);
  void OnRefused(const core::RecordBatch& batch, const std::vector<WorkstationKey>& refused);
  void RetryUnsavedLater();
  void RetryUnsaved();
  void ReportChanges(const std::set<AlertId>& changed, bool workstations);
  void ArmTick();
  void ForgetEndedTexts();
  std::string ConnectionName(ConnectionId connection) const;

  // ---- the directory ----

  void SyncDirectory();
  std::map<std::string, DirectoryTarget> DirectoryTargetsInUse() const;
  void Hold(const std::vector<DirectoryTarget>& targets);
  void Release(const std::vector<DirectoryTarget>& targets);
  void CheckDirectory();

  // ---- workstation events ----

  void OnHello(ConnectionId connection, const WorkstationKey& key,
               const std::string& address) override;
  void OnAlertSeen(ConnectionId connection) override;
  void OnReceived(ConnectionId connection, int64_t alertFrames) override;
  void OnClosed(ConnectionId connection, const std::string&) override;

  // ---- AlertService ----

  void CreateAlert(NewAlert request,
                   std::function<void(ServiceResult<CreatedAlert>)> done) override;
  std::optional<CodedText> CheckTarget(const Target& target) const override;

  // A planned send's steps in the same job (NewAlert::claim, NewAlert::recorded).
  struct PlanHooks {
    std::function<bool(Store&)> claim;
    std::function<void(Store&, AlertId)> recorded;
  };

  void Commit(std::shared_ptr<Alert> alert, CreatedAlert extras, std::vector<DirectoryTarget> held,
              std::function<void(ServiceResult<CreatedAlert>)> done, PlanHooks hooks = {});
  template <class Change>
  void ChangeAlert(AlertId id, const char* what, Change change,
                   std::function<void(ServiceResult<ChangeOutcome>)> done);
  void CancelAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override;
  void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override;
  template <class T, class Job>
  void Read(Job job, std::function<void(ServiceResult<T>)> done);
  void ListAlerts(std::optional<AlertId> before, int limit,
                  std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) override;
  void GetAlert(AlertId id,
                std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) override;
  std::vector<WorkstationView> Workstations() const override;
  void ForgetWorkstation(const WorkstationKey& key,
                         std::function<void(ServiceResult<bool>)> done) override;
  std::vector<std::optional<RecipientStanding>> Standings(
      AlertId id, const std::vector<Recipient>& recipients) const override;
  std::function<bool(const WorkstationKey&)> TargetMatcher(const Target& target) const override;
  RecipientPreview Preview(const std::vector<Target>& targets) const override;
  void RunStoreJob(std::function<void(Store&)> job,
                   std::function<void(const std::string& error)> done) override;
  void OnChanges(std::function<void(const ServiceChanges&)> listener) override;
  void OnAuthChanges(std::function<void(const AuthReload&)> listener) override;
  std::string NodeName() const override;
  void ListNodes(std::function<void(ServiceResult<std::vector<NodeStatus>>)> done) override;
  void HeldWorkstations(
      std::function<void(ServiceResult<std::vector<HeldWorkstation>>)> done) override;
  void Counters(std::function<void(ServiceResult<ServerCounters>)> done) override;
};

}  // namespace vigilon::server
