// The system's clocks as the server's loop and its cluster part read them. The engine itself
// never reads a clock: its times are passed in, so that tests run it on plain numbers.
#pragma once

#include <chrono>

#include "delivery/Engine.h"

namespace vigilon::server {

inline TimeMs WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The engine's deadlines run on the steady clock, so that a wall clock stepped back does not
// hold them; its records keep the wall time.
inline Instant Now() {
  return Instant{WallNow(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()};
}

}  // namespace vigilon::server
