// When a workstation connection is kept, probed or dropped, decided from its times alone so that
// the rules can be checked on a virtual clock.
//
// The client probes every 60 to 70 s and drops its link when the frame that follows its probe is
// not the answer, so a server probe that lands inside the client's own exchange breaks a healthy
// link. The server therefore probes only a peer that has been silent for longer than two of the
// client's intervals, never one heard from recently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vigilon::server::wire {

// Time since an arbitrary origin (the steady clock's in the server, a counter in tests).
using WireTime = std::chrono::milliseconds;

struct LivenessSettings {
  std::chrono::milliseconds serverPingAfterSilence{150'000};
  std::chrono::milliseconds quietBeforeServerPing{75'000};
  std::chrono::milliseconds serverPingAnswerTimeout{30'000};
  std::chrono::milliseconds frameStall{30'000};
  std::chrono::milliseconds helloTimeout{30'000};
};

struct LinkTimes {
  WireTime opened{0};
  WireTime lastHeard{0};                  // the latest byte received (opened before any)
  std::optional<WireTime> frameStarted;   // a frame is partly received since then
  std::optional<WireTime> serverPingSent; // a server probe waits for its answer since then
  bool helloSeen = false;
};

enum class LinkVerdict { Keep, SendServerPing, Close };

struct LivenessDecision {
  LinkVerdict verdict = LinkVerdict::Keep;
  const char* reason = "";  // for Close: why, as logged
  WireTime nextCheck{0};    // when to decide again, if nothing is heard before
};

LivenessDecision DecideLiveness(const LinkTimes& link, const LivenessSettings& settings,
                                WireTime now);

// A client sends a hello per connection, a probe a minute, an acknowledgement per alert it was
// shown and an answer per server probe: a few frames a minute. A peer that sends far more makes
// the server read and answer without end, so each connection spends from a budget of frames
// that refills with time, and loses the link once it is spent.
struct FrameBudgetSettings {
  int64_t burst = 120;                          // frames at once, from a full budget
  std::chrono::milliseconds refillEvery{1'000};  // one frame back per interval
};

struct FrameBudget {
  int64_t left = 0;
  WireTime refilledAt{0};
};

FrameBudget FullFrameBudget(const FrameBudgetSettings& settings, WireTime now);
// Takes one frame received at `now` from the budget; false when none was left.
bool SpendFrame(FrameBudget& budget, const FrameBudgetSettings& settings, WireTime now);

}  // namespace vigilon::server::wire
