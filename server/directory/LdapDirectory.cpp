/*
 * Resolves directory targets over LDAP on a thread of its own and publishes immutable snapshots of
 * the entries it found. Impl keeps the settings, the password and, under one mutex, the snapshot,
 * the status, the tracked targets and the queues. Start checks the settings, reads the password,
 * tries one bind and a read of the base DN, then starts Run. Resolve answers straight from the
 * snapshot when it holds every target, and otherwise queues a Job. Run handles queued jobs before
 * any refresh, RunJobs walks the missing targets, Refresh re-walks every tracked target on a timer
 * or on RefreshNow, and every answer reaches its handler through Deliver.
 */
#include "directory/LdapDirectory.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/SecretFile.h"
#include "directory/LdapSession.h"
#include "directory/TargetWalker.h"

namespace vigilon::server {
namespace {

// The LDAP attribute list that asks for no attributes, so the base read at start only tests that
// the entry exists.
constexpr const char* kNoAttributes = "1.1";

// Milliseconds since the epoch; used only when settings.now is empty.
TimeMs SystemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The settings that make no sense whatever the directory says.
std::string CheckSettings(const DirectorySettings& settings) {
  std::string url = settings.url;
  std::transform(url.begin(), url.end(), url.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.rfind("ldaps://", 0) != 0 && url.rfind("ldap://", 0) != 0) {
    return "the directory URL must start with ldaps:// or ldap://";
  }
  if (settings.bindDn.empty()) return "the directory bind DN is missing";
  if (settings.passwordFile.empty()) return "the directory password file is missing";
  // NormalizeDn gives nullopt for a DN it cannot parse and for one that normalizes to nothing.
  if (settings.baseDn.empty() || !NormalizeDn(settings.baseDn)) {
    return "the directory base DN is missing or is not a DN";
  }
  // maxMembers is unsigned, so only zero can be out of range.
  if (settings.refreshInterval.count() <= 0 || settings.retryAfterFailure.count() <= 0 ||
      settings.networkTimeout.count() <= 0 || settings.searchTimeout.count() <= 0 ||
      settings.pageSize <= 0 || settings.maxPages <= 0 || settings.maxMembers == 0) {
    return "the directory intervals, timeouts and page size must be positive";
  }
  // Empty means the settings pass; Start tests for exactly that.
  return {};
}

// One queued Resolve call. Deliver moves `done` out, so a Job must be delivered at most once.
struct Job {
  std::vector<DirectoryTarget> targets;
  boost::asio::any_io_executor executor;
  DirectoryResolver::AnswerHandler done;
};

// Posting runs the handler on the caller's executor, never inside Resolve or on the directory's
// thread.
void Deliver(Job& job, DirectoryAnswer answer) {
  boost::asio::post(job.executor,
                    [done = std::move(job.done), answer = std::move(answer)]() mutable {
                      done(std::move(answer));
                    });
}

}  // namespace

struct LdapDirectory::Impl {
  DirectorySettings settings;
  LdapConnectOptions connect;
  Secret password;  // read once, never copied, wiped when the resolver ends

  // Guards snapshot, status, tracked, jobs, refreshWaiters and stopping; the settings and password
  // are only read after Start.
  mutable std::mutex mutex;
  // Notified for new jobs, refresh requests and stop; Run waits on it.
  std::condition_variable wake;
  std::shared_ptr<const DirectorySnapshot> snapshot;
  DirectoryStatus status;
  // Targets found at least once: Refresh re-walks them and Retain prunes them.
  std::map<std::string, DirectoryTarget> tracked;  // by Key()
  std::deque<Job> jobs;
  // RefreshNow callers, each given the status after the next refresh, or the last status on
  // shutdown.
  std::vector<std::promise<DirectoryStatus>> refreshWaiters;
  bool stopping = false;
  std::thread thread;

  TimeMs Now() const { return settings.now ? settings.now() : SystemNow(); }

  void Log(bool problem, const std::string& line) const {
    if (settings.log) settings.log(problem, line);
  }

  // Opens and binds a new session on each call; the session unbinds when the pointer is destroyed.
  std::unique_ptr<LdapSession> Connect(LdapFailure* failure) const {
    return LdapSession::Open(connect, settings.bindDn, password.View(), failure);
  }

  // Records one attempt to use the directory, begun at `now`, and says so when it failed or
  // came back.
  void Contacted(bool ok, const std::string& error, TimeMs now) {
    // Only a success after a recorded failure counts as recovered, so a first success at Start
    // logs nothing. Logging happens after the lock is released.
    bool recovered = false;
    std::optional<TimeMs> lastSuccess;
    {
      std::lock_guard lock(mutex);
      recovered = ok && !status.reachable && status.lastAttempt.has_value();
      status.reachable = ok;
      status.lastAttempt = now;
      if (ok) status.lastSuccess = now;
      status.lastError = ok ? std::string() : error;
      lastSuccess = status.lastSuccess;
    }
    if (recovered) Log(false, "the directory answers again at " + settings.url);
    if (!ok) {
      // With now = 120000 and lastSuccess = 60000, the line ends "the cache from 60 s ago stays in
      // use".
      Log(true,
          error + (lastSuccess ? "; the cache from " + std::to_string((now - *lastSuccess) / 1000) +
                                     " s ago stays in use"
                               : "; no cache yet"));
    }
  }

  void Run();
  void RunJobs(std::deque<Job> batch);
  bool Refresh();
};

std::unique_ptr<LdapDirectory> LdapDirectory::Start(DirectorySettings settings,
                                                    std::string* error) {
  if (std::string problem = CheckSettings(settings); !problem.empty()) {
    *error = problem;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->connect.url = settings.url;
  impl->connect.allowPlaintext = settings.allowPlaintext;
  impl->connect.caFile = settings.caFile;
  impl->connect.networkTimeout = settings.networkTimeout;
  impl->connect.searchTimeout = settings.searchTimeout;
  impl->connect.pageSize = settings.pageSize;
  impl->connect.maxPages = settings.maxPages;
  impl->settings = std::move(settings);
  if (std::string why; !impl->password.ReadFile(impl->settings.passwordFile, &why)) {
    *error = "cannot read the directory password file " + impl->settings.passwordFile + ": " + why;
    return nullptr;
  }

  const TimeMs startedAt = impl->Now();
  LdapFailure failure;
  if (auto session = impl->Connect(&failure)) {
    std::optional<LdapEntry> base;
    // A failed base read is treated as an outage: the resolver starts without a snapshot and keeps
    // trying.
    if (!session->Read(impl->settings.baseDn, {kNoAttributes}, &base, &failure)) {
      impl->Contacted(
          false, "cannot read the base DN \"" + impl->settings.baseDn + "\": " + failure.message,
          startedAt);
    } else if (!base) {
      *error = "the directory has no entry with the base DN \"" + impl->settings.baseDn + "\"";
      return nullptr;
    } else {
      // A snapshot exists only once the directory has answered; while it is null, Resolve queues
      // every target.
      impl->snapshot = std::make_shared<const DirectorySnapshot>();
      impl->Contacted(true, {}, startedAt);
    }
  } else if (failure.refusedBind || failure.refusedCertificate) {
    *error = failure.message;
    return nullptr;
  } else {
    impl->Contacted(false, failure.message, startedAt);
  }
  std::unique_ptr<LdapDirectory> directory(new LdapDirectory(std::move(impl)));
  // The raw pointer stays valid because the destructor joins this thread before impl_ is
  // destroyed.
  directory->impl_->thread = std::thread([raw = directory->impl_.get()] { raw->Run(); });
  return directory;
}

LdapDirectory::LdapDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping is set under the lock before the notify, so Run cannot miss the wake. Run then answers
// what is pending before the join returns.
LdapDirectory::~LdapDirectory() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Snapshots are immutable: a caller's copy stays intact after a refresh or Retain replaces the
// member.
std::shared_ptr<const DirectorySnapshot> LdapDirectory::Snapshot() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->snapshot;
}

DirectoryStatus LdapDirectory::Status() const {
  std::lock_guard lock(impl_->mutex);
  DirectoryStatus status = impl_->status;
  status.trackedTargets = impl_->tracked.size();
  return status;
}

// All or nothing: one uncached target sends the whole job to the thread, so a caller gets a single
// answer. An empty target list is answered at once with just the status.
void LdapDirectory::Resolve(std::vector<DirectoryTarget> targets,
                            boost::asio::any_io_executor executor, AnswerHandler done) {
  Job job{std::move(targets), std::move(executor), std::move(done)};
  DirectoryAnswer answer;
  {
    std::lock_guard lock(impl_->mutex);
    // Targets the snapshot holds answer now, even while a slow refresh has the thread.
    for (const DirectoryTarget& target : job.targets) {
      auto entry = impl_->snapshot ? impl_->snapshot->Find(target) : nullptr;
      if (!entry) {
        answer.targets.clear();
        break;
      }
      answer.targets.push_back({target, TargetResolution::Outcome::Found, std::move(entry), {}});
    }
    if (answer.targets.empty() && !job.targets.empty()) {
      impl_->jobs.push_back(std::move(job));
      impl_->wake.notify_one();
      return;
    }
    answer.status = impl_->status;
    answer.status.trackedTargets = impl_->tracked.size();
  }
  Deliver(job, std::move(answer));
}

// Tracked becomes the part of inUse that is already tracked; new targets in inUse are not added
// here. Equal keys collapse into one.
void LdapDirectory::Retain(const std::vector<DirectoryTarget>& inUse) {
  std::lock_guard lock(impl_->mutex);
  std::map<std::string, DirectoryTarget> kept;
  for (const DirectoryTarget& target : inUse) {
    const auto it = impl_->tracked.find(target.Key());
    if (it != impl_->tracked.end()) kept.insert(*it);
  }
  impl_->tracked = std::move(kept);
  // Without a snapshot there is nothing to prune.
  if (!impl_->snapshot) return;
  DirectorySnapshot::Entries entries;
  for (const auto& [key, entry] : impl_->snapshot->AllEntries()) {
    if (impl_->tracked.count(key)) entries.emplace(key, entry);
  }
  impl_->snapshot = std::make_shared<const DirectorySnapshot>(std::move(entries));
}

std::future<DirectoryStatus> LdapDirectory::RefreshNow() {
  std::promise<DirectoryStatus> promise;
  auto future = promise.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->refreshWaiters.push_back(std::move(promise));
  }
  impl_->wake.notify_one();
  return future;
}

void LdapDirectory::Impl::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex);
  // After a start that could not reach the directory, the first try comes after min(retry,
  // refresh): 1 minute with the defaults.
  Clock::time_point next = Clock::now() + (status.reachable ? settings.refreshInterval
                                                            : std::min(settings.retryAfterFailure,
                                                                       settings.refreshInterval));
  for (;;) {
    wake.wait_until(lock, next,
                    [&] { return stopping || !jobs.empty() || !refreshWaiters.empty(); });
    if (stopping) break;
    // Queued jobs go before a due refresh so new targets are answered first; the continue
    // re-checks everything.
    if (!jobs.empty()) {
      std::deque<Job> batch = std::move(jobs);
      jobs.clear();
      lock.unlock();
      RunJobs(std::move(batch));
      lock.lock();
      continue;
    }
    // A wake with no refresh asked and the deadline not reached goes back to waiting.
    if (refreshWaiters.empty() && Clock::now() < next) continue;
    // Waiters are taken before the refresh; one arriving during it triggers another refresh right
    // after.
    std::vector<std::promise<DirectoryStatus>> waiters = std::move(refreshWaiters);
    refreshWaiters.clear();
    lock.unlock();
    const bool ok = Refresh();
    lock.lock();
    // The next timed refresh counts from the end of this one.
    next = Clock::now() + (ok ? settings.refreshInterval
                              : std::min(settings.retryAfterFailure, settings.refreshInterval));
    DirectoryStatus after = status;
    after.trackedTargets = tracked.size();
    for (auto& waiter : waiters) waiter.set_value(after);
  }
  // After stop, pending waiters get the last status and every queued job is answered Unavailable.
  std::deque<Job> batch = std::move(jobs);
  std::vector<std::promise<DirectoryStatus>> waiters = std::move(refreshWaiters);
  DirectoryStatus last = status;
  lock.unlock();
  for (auto& waiter : waiters) waiter.set_value(last);
  for (Job& job : batch) {
    DirectoryAnswer answer;
    answer.status = last;
    for (const DirectoryTarget& target : job.targets) {
      answer.targets.push_back(
          {target, TargetResolution::Outcome::Unavailable, nullptr, "the server is stopping"});
    }
    Deliver(job, std::move(answer));
  }
}

void LdapDirectory::Impl::RunJobs(std::deque<Job> batch) {
  std::shared_ptr<const DirectorySnapshot> before;
  {
    std::lock_guard lock(mutex);
    before = snapshot;
  }
  std::map<std::string, DirectoryTarget> missing;
  for (const Job& job : batch) {
    for (const DirectoryTarget& target : job.targets) {
      // Keyed by Key(), so a target named in several jobs is walked once.
      if (!before || !before->Find(target)) missing.emplace(target.Key(), target);
    }
  }

  // One time for every entry found in this batch.
  const TimeMs now = Now();
  std::map<std::string, WalkResult> results;
  std::string failure;
  bool limited = false;  // the failure is a limit of the directory's, which answered
  if (!missing.empty()) {
    LdapFailure ldapFailure;
    if (auto session = Connect(&ldapFailure)) {
      TargetWalker walker(*session, settings.baseDn, settings.maxMembers);
      for (const auto& [key, target] : missing) {
        WalkResult result = walker.Resolve(target);
        // The first failure ends the walk; the targets not yet walked are answered with its
        // reason.
        if (result.outcome == WalkResult::Outcome::Failed) {
          failure = "resolving " + target.ToString() + ": " + result.reason;
          limited = result.directoryLimit;
          break;
        }
        results.emplace(key, std::move(result));
      }
    } else {
      failure = ldapFailure.message;
    }
  }

  std::map<std::string, std::shared_ptr<const DirectoryEntry>> found;
  for (auto& [key, result] : results) {
    if (result.outcome != WalkResult::Outcome::Found) continue;
    result.entry.resolvedAt = now;
    found.emplace(key, std::make_shared<const DirectoryEntry>(std::move(result.entry)));
  }
  if (!missing.empty()) {
    {
      std::lock_guard lock(mutex);
      // If the walk failed and found nothing, the snapshot is left as it was. Otherwise it is
      // rebuilt, which also creates the first snapshot after an unreachable start.
      if (failure.empty() || !found.empty()) {
        DirectorySnapshot::Entries entries =
            snapshot ? snapshot->AllEntries() : DirectorySnapshot::Entries{};
        for (const auto& [key, entry] : found) {
          entries[key] = entry;
          // Only Found targets become tracked; Unknown ones are walked again on a later request.
          tracked.emplace(key, missing.at(key));
        }
        snapshot = std::make_shared<const DirectorySnapshot>(std::move(entries));
      }
    }
    // A limit means the directory answered: it stays reachable, and the reason is still logged as
    // a problem.
    if (limited) {
      Contacted(true, {}, now);
      Log(true, failure);
    } else {
      Contacted(failure.empty(), failure, now);
    }
  }

  DirectoryStatus statusNow;
  {
    std::lock_guard lock(mutex);
    statusNow = status;
    statusNow.trackedTargets = tracked.size();
  }
  for (Job& job : batch) {
    DirectoryAnswer answer;
    answer.status = statusNow;
    for (const DirectoryTarget& target : job.targets) {
      const std::string key = target.Key();
      TargetResolution resolution{target, TargetResolution::Outcome::Unavailable, nullptr, {}};
      // Precedence: the snapshot taken before the walk, then new entries, then a walk result other
      // than Found (Unknown with its reason), else Unavailable with the batch failure.
      if (auto cached = before ? before->Find(target) : nullptr) {
        resolution.outcome = TargetResolution::Outcome::Found;
        resolution.entry = std::move(cached);
      } else if (const auto it = found.find(key); it != found.end()) {
        resolution.outcome = TargetResolution::Outcome::Found;
        resolution.entry = it->second;
      } else if (const auto result = results.find(key); result != results.end()) {
        resolution.outcome = TargetResolution::Outcome::Unknown;
        resolution.reason = result->second.reason;
      } else {
        resolution.reason = failure;
      }
      answer.targets.push_back(std::move(resolution));
    }
    Deliver(job, std::move(answer));
  }
}

bool LdapDirectory::Impl::Refresh() {
  std::map<std::string, DirectoryTarget> targets;
  {
    std::lock_guard lock(mutex);
    targets = tracked;
  }
  // One time for the whole refresh: the entries' age and the status's last success agree.
  const TimeMs now = Now();
  LdapFailure ldapFailure;
  // Without a session the snapshot stays as it was, and its age tells how old its entries are.
  auto session = Connect(&ldapFailure);
  if (!session) {
    Contacted(false, ldapFailure.message, now);
    return false;
  }
  // All or nothing: a refresh cut short keeps the whole previous snapshot, whose age then says
  // how old every entry is.
  TargetWalker walker(*session, settings.baseDn, settings.maxMembers);
  DirectorySnapshot::Entries entries;
  std::shared_ptr<const DirectorySnapshot> before;
  {
    std::lock_guard lock(mutex);
    before = snapshot;
  }
  for (const auto& [key, target] : targets) {
    WalkResult result = walker.Resolve(target);
    // A limit holds until the directory's administrator changes it: retrying every minute would
    // not help. That target keeps its last members, the others are refreshed.
    if (result.outcome == WalkResult::Outcome::Failed && result.directoryLimit) {
      Log(true, "refreshing " + target.ToString() + ": " + result.reason +
                    "; its last members stay in use");
      // Without a previous entry, a limited target simply drops out of this snapshot.
      if (auto kept = before ? before->Find(target) : nullptr) entries.emplace(key, kept);
      continue;
    }
    if (result.outcome == WalkResult::Outcome::Failed) {
      Contacted(false, "refreshing " + target.ToString() + ": " + result.reason, now);
      // Any other failure abandons the whole refresh; the previous snapshot stays.
      return false;
    }
    // A target gone from the directory leaves the snapshot (it matches no one) but stays
    // tracked, so that it comes back if it is recreated while alerts still name it.
    if (result.outcome != WalkResult::Outcome::Found) continue;
    result.entry.resolvedAt = now;
    entries.emplace(key, std::make_shared<const DirectoryEntry>(std::move(result.entry)));
  }
  {
    std::lock_guard lock(mutex);
    // A Retain during the refresh has the last word.
    for (auto it = entries.begin(); it != entries.end();) {
      // Entries whose keys Retain dropped while the walk ran are removed here.
      it = tracked.count(it->first) ? std::next(it) : entries.erase(it);
    }
    snapshot = std::make_shared<const DirectorySnapshot>(std::move(entries));
  }
  Contacted(true, {}, now);
  return true;
}

}  // namespace vigilon::server
