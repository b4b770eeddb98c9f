/*
 * Runs every Store call on one worker thread. Enqueue queues jobs under the mutex, Main takes
 * everything queued as one group once the commit spacing has passed, and RunGroup runs that group
 * in one transaction. If the group fails, each of its jobs is run again in its own transaction.
 * Completions are posted to the executor in queue order.
 */
#include "store/StoreThread.h"

#include <exception>
#include <stdexcept>

namespace vigilon::server {
namespace {

std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure in a store job";
  }
}

}  // namespace

StoreThread::StoreThread(std::unique_ptr<Store> store, boost::asio::any_io_executor completions,
                         std::chrono::milliseconds commitSpacing)
    : store_(std::move(store)),
      completions_(std::move(completions)),
      commitSpacing_(commitSpacing) {
  // Started last, so the thread sees every member already set.
  thread_ = std::thread([this] { Main(); });
}

StoreThread::~StoreThread() {
  Stop();
}

void StoreThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The joinable check lets the destructor call Stop again after an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

void StoreThread::Enqueue(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      if (job.prompt) ++promptQueued_;
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Reported outside the lock, through the same posted completion a run job gets.
  Finish(job, "the store is stopped");
}

void StoreThread::Main() {
  for (;;) {
    std::deque<Job> group;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      if (lastGroup_) {
        // With a 50 ms spacing and the last group ending at 100 ms, a job queued at 120 ms waits
        // until 150 ms, gathering others, unless a prompt job or Stop comes first. A job queued
        // after 150 ms runs at once.
        wake_.wait_until(lock, *lastGroup_ + commitSpacing_,
                         [this] { return stopping_ || promptQueued_ > 0; });
      }
      group.swap(queue_);
      promptQueued_ = 0;
    }
    RunGroup(group);
    lastGroup_ = std::chrono::steady_clock::now();
  }
}

void StoreThread::RunGroup(std::deque<Job>& group) {
  std::exception_ptr failure;
  try {
    store_->Begin();
    for (Job& job : group) job.run(*store_);
    store_->Commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    for (Job& job : group) Finish(job, std::nullopt);
    return;
  }
  RollbackQuietly();
  // A lone job needs no second run: the group's error is its own.
  if (group.size() == 1) {
    Finish(group.front(), Describe(failure));
    return;
  }
  for (Job& job : group) Finish(job, RunAlone(job));
}

std::optional<std::string> StoreThread::RunAlone(Job& job) {
  try {
    store_->Begin();
    job.run(*store_);
    store_->Commit();
    return std::nullopt;
  } catch (...) {
    // Described before the rollback, whose own failure is swallowed.
    std::string error = Describe(std::current_exception());
    RollbackQuietly();
    return error;
  }
}

// A failed rollback leaves nothing more to undo here; the next Begin reports the state.
void StoreThread::RollbackQuietly() {
  try {
    store_->Rollback();
  } catch (...) {
  }
}

void StoreThread::Finish(Job& job, std::optional<std::string> error) {
  boost::asio::post(completions_,
                    [finish = std::move(job.finish), error = std::move(error)]() mutable {
                      finish(std::move(error));
                    });
}

}  // namespace vigilon::server
