// The one thread that touches the Store, fed by a FIFO queue.
//
// Whatever is queued when the thread comes round is run as one group in one transaction, so a
// burst of acknowledgements costs one commit (one sync of the log). A group follows the last
// commit by at least the commit spacing: a job that comes alone is committed at once, while a
// burst (a broadcast's deliveries, ten thousand acknowledgements) gathers into a few groups
// instead of trickling into a commit each as fast as the disk syncs. A prompt job, one that a
// frame waits for, ends the wait for its whole group, so that no workstation waits out the
// spacing for its alert. A new alert's deliveries are one only while some of its frames wait for
// them (an urgent alert over another, say): the frames written at once wait for no commit, and
// their records may gather with the rest. Each job's completion is posted to the event loop's
// executor after its group has committed, in the order the jobs were submitted: a completion
// means the job's writes are on disk. Reads go through the same queue, so they see every write
// submitted before them.
//
// A job that throws (a statement failed) rolls back its whole group; each job of that group is
// then run again alone, each in its own transaction, so one bad job cannot fail the others. A job
// may therefore run twice: it must act only on the Store it is given and return its result.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "store/Store.h"

namespace vigilon::server {

// Either a job's result or the reason it failed (nothing of the job was committed then).
template <class R>
struct StoreResult {
  std::optional<R> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

template <>
struct StoreResult<void> {
  bool done = false;
  std::string error;
  bool ok() const { return done; }
};

class StoreThread {
 public:
  static constexpr std::chrono::milliseconds kCommitSpacing{50};

  // Starts the thread, which owns `store` from now on. Completions run on `completions`.
  StoreThread(std::unique_ptr<Store> store, boost::asio::any_io_executor completions,
              std::chrono::milliseconds commitSpacing = kCommitSpacing);
  // Stops as Stop() does.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // Queues `work` (R work(Store&)); `done(StoreResult<R>)` is posted to the executor once the
  // job's group has committed, or with an error. Any thread may submit; after Stop() the job is
  // not run and `done` gets an error.
  enum class Pace { Gathered, Prompt };

  template <class Work, class Done>
  void Submit(Work work, Done done, Pace pace = Pace::Gathered) {
    using R = std::invoke_result_t<Work&, Store&>;
    auto result = std::make_shared<StoreResult<R>>();
    Job job;
    job.prompt = pace == Pace::Prompt;
    job.run = [work = std::move(work), result](Store& store) mutable {
      if constexpr (std::is_void_v<R>) {
        work(store);
      } else {
        result->value.emplace(work(store));
      }
    };
    job.finish = [done = std::move(done), result](std::optional<std::string> error) mutable {
      if (error) {
        if constexpr (!std::is_void_v<R>) result->value.reset();
        result->error = std::move(*error);
      } else if constexpr (std::is_void_v<R>) {
        result->done = true;
      }
      done(std::move(*result));
    };
    Enqueue(std::move(job));
  }

  // Runs every job already queued at once, then ends the thread and returns. Not from inside a
  // job.
  void Stop();

 private:
  struct Job {
    bool prompt = false;
    std::function<void(Store&)> run;
    std::function<void(std::optional<std::string>)> finish;  // error, or nullopt when committed
  };

  void Enqueue(Job job);
  void Main();
  void RunGroup(std::deque<Job>& group);
  std::optional<std::string> RunAlone(Job& job);
  void RollbackQuietly();
  void Finish(Job& job, std::optional<std::string> error);

  std::unique_ptr<Store> store_;
  boost::asio::any_io_executor completions_;
  const std::chrono::milliseconds commitSpacing_;
  std::optional<std::chrono::steady_clock::time_point> lastGroup_;  // when the last one ended
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  size_t promptQueued_ = 0;
  std::thread thread_;
};

}  // namespace vigilon::server
