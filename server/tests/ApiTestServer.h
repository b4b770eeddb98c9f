// The real HTTP server on a loopback port over a stand-in AlertService that records its calls
// and answers as the test scripts it. Shared by the API test and the command-line test.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <future>

#include "auth/AccountBook.h"
#include "auth/Password.h"
#include "http/AlertService.h"
#include "http/ApiHandler.h"
#include "http/ApiToken.h"
#include "http/EventHub.h"
#include "http/HttpServer.h"
#include "store/SqliteStore.h"

namespace vigilon::server::testing {

// 2026-12-15T09:30:00Z, the API's "now" in these tests.
constexpr TimeMs kTestNow = 1797327000000;

// Answers from a map of alerts, always through the event loop as the real core does (after a
// commit), and records every call. `storageError` set makes every call fail as a storage fault.
class FakeAlertService : public AlertService {
 public:
  // The console's records go to a real SQLite file in a fresh folder.
  explicit FakeAlertService(boost::asio::io_context& io) : io_(io) {
    char pattern[] = "/tmp/vigilon-api-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    std::string error;
    db_ = SqliteStore::Open(folder_ + "/test.db", &error);
    if (!db_) throw std::runtime_error(error);
  }
  ~FakeAlertService() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::mutex mutex;
  std::string storageError;
  std::vector<NewAlert> created;
  std::vector<std::pair<std::optional<AlertId>, int>> listCalls;
  std::vector<AlertId> getCalls, cancelCalls, resendCalls;
  std::vector<WorkstationKey> forgetCalls;
  std::map<AlertId, AlertDetail> alerts;
  std::vector<WorkstationView> workstations;
  ServerCounters counters;
  AlertId nextId = 1;
  int64_t recipientsForNew = 2;
  std::vector<std::string> warningsForNew;

  void CreateAlert(NewAlert alert, std::function<void(ServiceResult<CreatedAlert>)> done) override {
    ServiceResult<CreatedAlert> result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      created.push_back(alert);
      // A planned send's claim and record go with the alert, in one transaction of the store.
      bool taken = true;
      if (storageError.empty() && (alert.claim || alert.recorded)) {
        db_->Begin();
        taken = !alert.claim || alert.claim(*db_);
        if (taken && alert.recorded) alert.recorded(*db_, nextId);
        db_->Commit();
      }
      if (!taken) {
        created.pop_back();
        result.error = kPlanTaken;
        result.failure = ServiceFailure::BadRequest;
      } else if (storageError.empty()) {
        AlertDetail detail;
        detail.alert.id = nextId++;
        detail.alert.author = alert.author;
        detail.alert.subject = alert.subject;
        detail.alert.body = alert.body;
        detail.alert.createdAt = kTestNow;
        detail.alert.createdBy = alert.createdBy;
        detail.alert.targets = alert.targets;
        detail.alert.typedTargets = alert.typedTargets;
        if (alert.expiresInSeconds)
          detail.alert.expiresAt = kTestNow + *alert.expiresInSeconds * 1000;
        detail.alert.urgent = alert.urgent;
        result.value = CreatedAlert{detail.alert.id, recipientsForNew, warningsForNew};
        alerts[detail.alert.id] = std::move(detail);
      } else {
        result.error = storageError;
      }
    }
    Finish(std::move(done), std::move(result));
  }

  void CancelAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    Finish(std::move(done), Change(id, true));
  }
  void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    Finish(std::move(done), Change(id, false));
  }

  void ListAlerts(std::optional<AlertId> before, int limit,
                  std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) override {
    ServiceResult<std::vector<AlertSummary>> result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      listCalls.emplace_back(before, limit);
      if (storageError.empty()) {
        result.value.emplace();
        for (auto it = alerts.rbegin(); it != alerts.rend() && int(result.value->size()) < limit;
             ++it) {
          if (before && it->first >= *before) continue;
          AlertSummary summary{it->second.alert, {}};
          for (const Recipient& r : it->second.recipients) ++summary.counts[r.state];
          result.value->push_back(std::move(summary));
        }
      } else {
        result.error = storageError;
      }
    }
    Finish(std::move(done), std::move(result));
  }

  void GetAlert(AlertId id,
                std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) override {
    ServiceResult<std::optional<AlertDetail>> result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      getCalls.push_back(id);
      if (storageError.empty()) {
        auto it = alerts.find(id);
        result.value.emplace();
        if (it != alerts.end()) *result.value = it->second;
      } else {
        result.error = storageError;
      }
    }
    Finish(std::move(done), std::move(result));
  }

  std::vector<WorkstationView> Workstations() const override {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex));
    return workstations;
  }

  // Drops the workstation from `workstations`, as the core's engine does.
  void ForgetWorkstation(const WorkstationKey& key,
                         std::function<void(ServiceResult<bool>)> done) override {
    ServiceResult<bool> result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      forgetCalls.push_back(key);
      if (storageError.empty()) {
        const auto gone = std::remove_if(
            workstations.begin(), workstations.end(),
            [&key](const WorkstationView& view) { return view.workstation.key == key; });
        result.value = gone != workstations.end();
        workstations.erase(gone, workstations.end());
      } else {
        result.error = storageError;
      }
    }
    Finish(std::move(done), std::move(result));
  }

  void Counters(std::function<void(ServiceResult<ServerCounters>)> done) override {
    ServiceResult<ServerCounters> result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (storageError.empty()) {
        result.value = counters;
      } else {
        result.error = storageError;
      }
    }
    Finish(std::move(done), std::move(result));
  }

  RecipientPreview preview;
  std::vector<std::vector<Target>> previewCalls;
  RecipientPreview Preview(const std::vector<Target>& targets) const override {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex));
    const_cast<FakeAlertService*>(this)->previewCalls.push_back(targets);
    return preview;
  }

  // Runs at once on the loop's thread, like the store thread's completion would; or, while
  // held, keeps the jobs in order until ReleaseStoreJobs(), as a busy store thread does.
  void RunStoreJob(std::function<void(Store&)> job,
                   std::function<void(const std::string& error)> done) override {
    std::string error;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (holdStoreJobs_) {
        held_.emplace_back(std::move(job), std::move(done));
        return;
      }
      error = storageError;
      if (error.empty()) {
        try {
          db_->Begin();
          job(*db_);
          db_->Commit();
        } catch (const std::exception& e) {
          db_->Rollback();
          error = e.what();
        }
      }
    }
    boost::asio::post(io_, [done = std::move(done), error] { done(error); });
  }

  std::function<void(const ServiceChanges&)> listener;
  void OnChanges(std::function<void(const ServiceChanges&)> changes) override {
    listener = std::move(changes);
  }

  void HoldStoreJobs() {
    std::lock_guard<std::mutex> lock(mutex);
    holdStoreJobs_ = true;
  }
  size_t HeldStoreJobs() {
    std::lock_guard<std::mutex> lock(mutex);
    return held_.size();
  }
  void ReleaseStoreJobs() {
    std::vector<std::pair<std::function<void(Store&)>, std::function<void(const std::string&)>>>
        jobs;
    {
      std::lock_guard<std::mutex> lock(mutex);
      holdStoreJobs_ = false;
      jobs.swap(held_);
    }
    for (auto& [job, done] : jobs) RunStoreJob(std::move(job), std::move(done));
  }

  // The store as the console's writes left it (call with the loop idle).
  SqliteStore& Db() { return *db_; }

  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return created.size() + listCalls.size() + getCalls.size() + cancelCalls.size() +
           resendCalls.size() + forgetCalls.size();
  }

 private:
  ServiceResult<ChangeOutcome> Change(AlertId id, bool cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    (cancel ? cancelCalls : resendCalls).push_back(id);
    ServiceResult<ChangeOutcome> result;
    if (!storageError.empty()) {
      result.error = storageError;
      return result;
    }
    auto it = alerts.find(id);
    if (it == alerts.end()) {
      result.value = ChangeOutcome::NotFound;
    } else if (!it->second.alert.IsOpen(kTestNow)) {
      result.value = ChangeOutcome::AlreadyEnded;
    } else {
      if (cancel) it->second.alert.cancelledAt = kTestNow;
      result.value = ChangeOutcome::Done;
    }
    return result;
  }

  template <class T>
  void Finish(std::function<void(ServiceResult<T>)> done, ServiceResult<T> result) {
    boost::asio::post(io_, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  boost::asio::io_context& io_;
  bool holdStoreJobs_ = false;
  std::vector<std::pair<std::function<void(Store&)>, std::function<void(const std::string&)>>>
      held_;
  std::string folder_;
  std::unique_ptr<SqliteStore> db_;
};

inline HttpSettings QuietHttpSettings() {
  HttpSettings settings;
  settings.port = 0;
  settings.log = [](LogLevel, const std::string&) {};
  return settings;
}

// The server runs its own event loop thread from construction to destruction. Its accounts
// start empty, with kToken as the server's first-start token (an administrator until the first
// account exists); AddAccount makes more. The clock is the test's: kTestNow plus Advance().
class ApiTestServer {
 public:
  static constexpr const char* kToken = "0123456789abcdef-test-token";

  // `adjust` changes the API's settings before it starts (a trusted proxy, host names...).
  explicit ApiTestServer(HttpSettings settings = QuietHttpSettings(), AuthSettings auth = {},
                         std::function<void(ApiSettings&)> adjust = {})
      : adjust_(std::move(adjust)),
        work_(io_.get_executor()),
        service(io_),
        accounts(auth),
        events_(io_, [] { return std::make_pair(int64_t{3}, int64_t{5}); },
                std::chrono::milliseconds(20)),
        handler_(service, accounts, ApiTestSettings(settings.tlsCertFile.empty() ? false : true),
                 &events_),
        server_(io_, std::move(settings), handler_) {
    accounts.SetBootstrapToken(HashToken(kToken));
    service.OnChanges([this](const ServiceChanges& changes) { events_.Changed(changes); });
    std::string error;
    if (!server_.Start(&error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ApiTestServer() {
    boost::asio::post(io_, [this] {
      server_.Stop();
      events_.Stop();
      io_.stop();
    });
    thread_.join();
  }

  uint16_t Port() const { return server_.Port(); }
  // The API's log lines so far.
  std::string ApiLog() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  HttpStats& Stats() { return handler_.Stats(); }
  void Advance(TimeMs ms) { offset_ += ms; }

  // Runs `work` on the loop and waits for it: the account book belongs to the loop.
  template <class Work>
  auto OnLoop(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // An account with this password (hashed at the cheapest cost), known to the store too.
  void AddAccount(const std::string& name, Role role, const std::string& password) {
    AccountRecord account{name, "Name of " + name, RoleName(role),
                          HashPassword(password, PasswordCost::Minimal()).value(), kTestNow};
    OnLoop([&] {
      service.Db().Begin();
      service.Db().SaveAccount(account);
      service.Db().Commit();
      accounts.PutAccount(account);
      return 0;
    });
  }

  // Tells the console of changes, as the core does after its commits; all in one turn of the
  // loop, so that they fall in one gathering of the events whatever the machine's speed.
  void Announce(const std::vector<ServiceChanges>& changes) {
    OnLoop([&] {
      for (const ServiceChanges& change : changes) service.listener(change);
      return 0;
    });
  }

 private:
  ApiSettings ApiTestSettings(bool secure) {
    ApiSettings settings;
    settings.clock = [this] { return kTestNow + offset_.load(); };
    settings.log = [this](LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    settings.passwordCost = PasswordCost::Minimal();
    settings.secure = secure;
    if (adjust_) adjust_(settings);
    return settings;
  }

  std::function<void(ApiSettings&)> adjust_;
  std::mutex logMutex_;
  std::string log_;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<TimeMs> offset_{0};

 public:
  FakeAlertService service;
  AccountBook accounts;

 private:
  EventHub events_;
  ApiHandler handler_;
  HttpServer server_;
  std::thread thread_;
};

}  // namespace vigilon::server::testing
