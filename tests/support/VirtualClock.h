// A clock that only moves when the code under test sleeps or waits (or the test advances it).
// A test can make it stop at a given tick, or hold the code at its next sleep or wait: the
// thread blocks there until the test resumes it, so what happened up to that moment can be
// checked, or a fault set off, while nothing moves. Stopped, sleeps and waits take no time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/Clock.h"

namespace vigilon::testing {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint32_t start = 1000, int32_t realSliceMs = 2)
      : now_(start), realSliceMs_(realSliceMs) {}

  uint32_t TickCount() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    Pass(ms);
    std::this_thread::yield();
  }
  int32_t WaitSlice(int32_t ms) override {
    Pass(static_cast<uint32_t>(ms));
    return ms < realSliceMs_ ? ms : realSliceMs_;
  }

  void Advance(uint32_t ms) { now_ += ms; }
  // While not running, sleeps and waits pass no virtual time (no keepalive can fall due).
  void SetRunning(bool running) { running_ = running; }
  void Set(uint32_t tick) { now_ = tick; }

  // Called (on the sleeping thread) after each sleep, with the sleep's length.
  void OnSleep(std::function<void(uint32_t)> hook) { onSleep_ = std::move(hook); }

  void PauseAt(uint32_t tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseAt_ = tick;
    pauseSet_ = true;
  }
  // Waits (real time, at most timeoutMs) until a thread is held at the pause tick.
  bool WaitUntilPaused(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return paused_; });
  }
  // Holds the code under test at its next sleep or wait; true once it is held there.
  bool Hold(int timeoutMs = 20000) {
    PauseAt(now_.load());
    return WaitUntilPaused(timeoutMs);
  }
  void Release() { Resume(); }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseSet_ = false;
    LetGo();
  }
  // Lets the held code go on and holds it again once the clock reaches tick, with no moment
  // in between at which it could run past that tick unseen.
  void ResumeUntil(uint32_t tick) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseAt_ = tick;
    pauseSet_ = true;
    LetGo();
  }

 private:
  void Pass(uint32_t ms) {
    if (running_) now_ += ms;
    if (onSleep_) onSleep_(ms);
    std::unique_lock<std::mutex> lock(mutex_);
    while (pauseSet_ && static_cast<int32_t>(now_.load() - pauseAt_) >= 0) {
      paused_ = true;
      changed_.notify_all();
      const uint64_t held = releases_;
      changed_.wait(lock, [&] { return releases_ != held; });
    }
  }
  // With the lock held. Clears the held mark at once, so that a wait for the next hold cannot
  // be answered by the one just ended.
  void LetGo() {
    paused_ = false;
    ++releases_;
    changed_.notify_all();
  }

  std::atomic<uint32_t> now_;
  std::atomic<bool> running_{true};
  int32_t realSliceMs_;
  std::function<void(uint32_t)> onSleep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t pauseAt_ = 0;
  bool pauseSet_ = false;
  bool paused_ = false;
  uint64_t releases_ = 0;
};

}  // namespace vigilon::testing
