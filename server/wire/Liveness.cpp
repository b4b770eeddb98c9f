#include "wire/Liveness.h"

#include <algorithm>

namespace vigilon::server::wire {

LivenessDecision DecideLiveness(const LinkTimes& link, const LivenessSettings& settings,
                                WireTime now) {
  LivenessDecision decision;
  auto close = [&](const char* reason) {
    decision.verdict = LinkVerdict::Close;
    decision.reason = reason;
    decision.nextCheck = now;
    return decision;
  };

  if (!link.helloSeen && now - link.opened >= settings.helloTimeout) return close("no hello");
  if (link.frameStarted && now - *link.frameStarted >= settings.frameStall)
    return close("frame stalled");
  if (link.serverPingSent && now - *link.serverPingSent >= settings.serverPingAnswerTimeout)
    return close("no answer to the server probe");

  // Silence must exceed both bounds: the second guards the client's own probe exchange even
  // when tests shorten the first.
  const auto silenceNeeded = std::max(settings.serverPingAfterSilence,
                                      settings.quietBeforeServerPing);
  const WireTime probeAt = link.lastHeard + silenceNeeded + std::chrono::milliseconds(1);
  // Mid-frame the peer is talking (and the stall bound watches it); before its hello it is
  // closed by the hello bound instead.
  const bool mayProbe = link.helloSeen && !link.serverPingSent && !link.frameStarted;
  if (mayProbe && now >= probeAt) {
    decision.verdict = LinkVerdict::SendServerPing;
    // The answer's deadline is the next thing to watch.
    decision.nextCheck = now + settings.serverPingAnswerTimeout;
    return decision;
  }

  WireTime next = WireTime::max();
  if (!link.helloSeen) next = std::min(next, link.opened + settings.helloTimeout);
  if (link.frameStarted) next = std::min(next, *link.frameStarted + settings.frameStall);
  if (link.serverPingSent)
    next = std::min(next, *link.serverPingSent + settings.serverPingAnswerTimeout);
  if (mayProbe) next = std::min(next, probeAt);
  decision.nextCheck = std::max(next, now);
  return decision;
}

FrameBudget FullFrameBudget(const FrameBudgetSettings& settings, WireTime now) {
  return FrameBudget{settings.burst, now};
}

bool SpendFrame(FrameBudget& budget, const FrameBudgetSettings& settings, WireTime now) {
  if (budget.left >= settings.burst) {
    // A full budget earns nothing more: the time spent full does not count.
    budget.left = settings.burst;
    budget.refilledAt = now;
  } else if (settings.refillEvery.count() > 0 && now > budget.refilledAt) {
    const int64_t earned = (now - budget.refilledAt) / settings.refillEvery;
    if (earned > 0) {
      budget.left = std::min(settings.burst, budget.left + earned);
      budget.refilledAt += earned * settings.refillEvery;
    }
  }
  if (budget.left <= 0) return false;
  --budget.left;
  return true;
}

}  // namespace vigilon::server::wire
