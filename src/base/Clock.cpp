/*
 * Backs SystemClock with one function-local static real clock: GetTickCount and Sleep on Windows,
 * steady_clock and sleep_for elsewhere, and WaitSlice never shortens a wait.
 */
#include "base/Clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

namespace vigilon {
namespace {

class RealClock final : public Clock {
 public:
#ifdef _WIN32
  uint32_t TickCount() override { return GetTickCount(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
#else
  uint32_t TickCount() override {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps only the count's low 32 bits, so the value wraps as GetTickCount does.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
#endif
  int32_t WaitSlice(int32_t ms) override { return ms; }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace vigilon
