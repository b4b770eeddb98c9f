// A clock that only moves when told to, or when the code under test sleeps or waits.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Clock.h"

namespace vigilon::testing {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint32_t start = 1000, int32_t realSliceMs = 2)
      : now_(start), realSliceMs_(realSliceMs) {}

  uint32_t TickCount() override { return now_.load(); }
  // Sleeping passes virtual time at once; a brief real yield lets other threads run.
  void Sleep(uint32_t ms) override {
    now_ += ms;
    std::this_thread::yield();
  }
  int32_t WaitSlice(int32_t ms) override {
    now_ += static_cast<uint32_t>(ms);
    return ms < realSliceMs_ ? ms : realSliceMs_;
  }

  void Advance(uint32_t ms) { now_ += ms; }
  void Set(uint32_t tick) { now_ = tick; }

 private:
  std::atomic<uint32_t> now_;
  int32_t realSliceMs_;
};

}  // namespace vigilon::testing
