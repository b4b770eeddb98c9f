// The listener's clock in the fault scenarios. Time moves only when the listener sleeps or
// polls, and the test may stop it from moving at all, so that no keepalive exchange can fall
// in the middle of a scenario. The test can also hold the listener at its next sleep or poll,
// a point between two turns' reads, to set up a fault while the listener stands still.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Clock.h"

namespace vigilon::testing {

class FaultClock final : public Clock {
 public:
  uint32_t TickCount() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    Pass(ms);
    std::this_thread::yield();
  }
  int32_t WaitSlice(int32_t ms) override {
    Pass(static_cast<uint32_t>(ms));
    return ms < kRealSliceMs ? ms : kRealSliceMs;
  }

  // While stopped, sleeps and polls take no virtual time.
  void SetRunning(bool running) { running_ = running; }

  // Waits (real time, at most timeoutMs) until the listener is held at its next sleep or poll.
  bool Hold(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    holdRequested_ = true;
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdRequested_ = false;
    changed_.notify_all();
  }

 private:
  static constexpr int32_t kRealSliceMs = 2;

  void Pass(uint32_t ms) {
    if (running_) now_ += ms;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdRequested_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdRequested_; });
    held_ = false;
  }

  std::atomic<uint32_t> now_{1000};
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdRequested_ = false;
  bool held_ = false;
};

}  // namespace vigilon::testing
