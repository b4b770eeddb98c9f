// The time seam: a wrapping millisecond tick count and a sleep. The product runs on the
// system's clock; tests inject a virtual one so that minutes of retry delays, keepalives and
// close permissions pass in milliseconds.
#pragma once

#include <cstdint>

namespace vigilon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds, unsigned 32-bit and wrapping, like GetTickCount.
  virtual uint32_t TickCount() = 0;
  virtual void Sleep(uint32_t ms) = 0;
  // A wait for network input of up to ms: returns how long to really block. The system clock
  // blocks the whole time; a virtual clock counts ms as passed and blocks only briefly.
  virtual int32_t WaitSlice(int32_t ms) = 0;
};

// GetTickCount and Sleep on Windows; a monotonic clock elsewhere.
Clock& SystemClock();

}  // namespace vigilon
