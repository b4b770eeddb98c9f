#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlertServer.h"
#include "LoopbackPeer.h"
#include "RecordingTarget.h"
#include "VirtualClock.h"
#include "listener/UThreadVigilon.h"
#include "system/Names.h"

namespace vigilon {
namespace {

using alertserver::AlertServer;
using alertserver::Event;
using alertserver::MakeFrame;
using alertserver::PingMode;
using testing::RecordingTarget;
using testing::VirtualClock;

constexpr uint32_t kStart = 1000;
constexpr uint32_t kJitter = 5000;
constexpr uint32_t kInterval = kKeepAliveBaseMs + kJitter;

uint16_t ClosedPort() {
  testing::LoopbackPeer gone;
  return gone.port();
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string AlertBody(int i) { return "[Admin]\r\nO=Test\r\nM=alert " + std::to_string(i); }

class ListenerTest : public ::testing::Test {
 protected:
  struct Status {
    TIdStatus status;
    uint32_t tick;
  };

  void SetUp() override {
    AlertPending = false;
    AlertSeen = false;
    // The listener waits for the answer while the server takes the probe in: the clock then
    // reads the tick at which the probe left.
    server.SetOnEvent([this](const Event& e) {
      if (e.kind != Event::kClientPing) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        probeTicks.push_back(clock.TickCount());
      }
      clock.Advance(probeCost);
    });
    port = server.Start();
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    clock.Resume();
    listener.reset();
  }

  void StartListener(uint16_t to) {
    ListenerOptions o;
    o.clock = &clock;
    o.jitter = jitter;
    o.stallTimeoutMs = 300;
    o.freeOnTerminate = false;
    o.statusObserver = [this](TIdStatus s) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back({s, clock.TickCount()});
    };
    o.allocAlertBlock = [this] { return !failNextAlloc.exchange(false); };
    listener = std::make_unique<TThreadVigilon>("127.0.0.1", to, target, o);
  }

  void StartLinked() {
    StartListener(port);
    ASSERT_TRUE(WaitHellos(1));
  }

  bool WaitHellos(size_t n) {
    return server.WaitFor([n](const std::vector<Event>& e) {
      return std::count_if(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kHello; }) >=
             static_cast<long>(n);
    });
  }

  std::vector<Status> Statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
  std::vector<uint32_t> ProbeTicks() {
    std::lock_guard<std::mutex> lock(mutex);
    return probeTicks;
  }
  bool WaitProbes(size_t n, int timeoutMs = 60000) {
    return server.WaitFor([n](const std::vector<Event>& e) {
      return static_cast<size_t>(std::count_if(e.begin(), e.end(), [](const Event& x) {
               return x.kind == Event::kClientPing;
             })) >= n;
    }, timeoutMs);
  }
  std::vector<std::string> AlertTexts() {
    std::vector<std::string> texts;
    for (const auto& n : target.Log())
      if (n.message == WM_ALERT_TEXT) texts.push_back(n.text);
    return texts;
  }
  std::vector<uint32_t> TicksOf(TIdStatus which) {
    std::vector<uint32_t> out;
    for (const Status& s : Statuses())
      if (s.status == which) out.push_back(s.tick);
    return out;
  }
  bool WaitStatusCount(TIdStatus which, size_t n, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (TicksOf(which).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool WaitMessages(uint32_t message, size_t n) {
    return target.WaitFor([&](const std::vector<testing::Notification>& log) {
      return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto& x) {
               return x.message == message;
             })) >= n;
    });
  }
  // Freezes the listener at a virtual tick so that what it did before can be checked.
  void FreezeAt(uint32_t tick) {
    clock.PauseAt(tick);
    ASSERT_TRUE(clock.WaitUntilPaused());
  }

  VirtualClock clock{kStart};
  RecordingTarget target;
  AlertServer server;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<Status> statuses;
  std::vector<uint32_t> probeTicks;
  // Virtual time that each probe exchange takes, passed while the server holds the probe.
  std::atomic<uint32_t> probeCost{0};
  std::function<uint32_t()> jitter = [] { return kJitter; };
  std::atomic<bool> failNextAlloc{false};
  std::unique_ptr<TThreadVigilon> listener;  // last: it goes first
};

TEST_F(ListenerTest, RetriesAtOnceThenAfterGrowingDelays) {
  StartListener(ClosedPort());
  ASSERT_TRUE(WaitStatusCount(hsConnecting, 15));
  FreezeAt(clock.TickCount() + 1);
  std::vector<uint32_t> attempts = TicksOf(hsConnecting);
  EXPECT_EQ(attempts[0], kStart);
  std::vector<uint32_t> waits;
  for (size_t i = 1; i < 15; ++i) waits.push_back(attempts[i] - attempts[i - 1]);
  // Each wait is the delay plus the turn's 1 ms pause.
  std::vector<uint32_t> expected;
  for (uint32_t d : {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 120, 120}) expected.push_back(d * 1000 + 1);
  EXPECT_EQ(waits, expected);
  EXPECT_TRUE(target.Log().empty());
}

TEST_F(ListenerTest, ConnectsAtOnceAndGreetsAfterReportingTheLink) {
  // The greeting may be written only once the link has been reported: a greeting written before
  // the post would reach the server well within this wait, which the post itself makes.
  std::atomic<int> greetedBeforeLinkUp{-1};
  target.OnPost([&](uint32_t message) {
    if (message == WM_LINK_UP && greetedBeforeLinkUp < 0)
      greetedBeforeLinkUp = server.WaitFor([](const std::vector<Event>& e) {
        return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kHello; });
      }, 500);
  });
  StartLinked();
  EXPECT_EQ(greetedBeforeLinkUp, 0);
  EXPECT_EQ(TicksOf(hsConnecting).front(), kStart);
  ASSERT_TRUE(WaitMessages(WM_LINK_UP, 1));
  EXPECT_EQ(target.Messages().front(), WM_LINK_UP);
  std::vector<Event> events = server.Events();
  auto hello = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kHello; });
  ASSERT_NE(hello, events.end());
  EXPECT_EQ(hello->machine, GetMachineName());
  EXPECT_EQ(hello->login, GetLoginName());
  const std::string text = "NS=" + GetMachineName() + "\r\nNU=" + GetLoginName();
  EXPECT_EQ(hello->frame, MakeFrame(MsgHello, text));
}

TEST_F(ListenerTest, KeepAliveOncePerIntervalWhateverTheTraffic) {
  // Alerts and fillers every 5 virtual seconds, sent from inside the listener's own waits so
  // that they land at known times, but never during a probe exchange (where any frame other
  // than the answer rightly drops the link).
  uint32_t nextTraffic = kStart + 5000;
  int sent = 0;
  clock.OnSleep([&](uint32_t) {
    uint32_t now = clock.TickCount();
    uint32_t sinceProbe = (now - kStart) % kInterval;
    if (now < nextTraffic || sinceProbe < 2000 || sinceProbe > kInterval - 2000) return;
    nextTraffic = now + 5000;
    server.SendRaw(testing::Concat({MakeFrame(MsgIdle), MakeFrame(MsgIdle), MakeFrame(MsgAlert, AlertBody(sent++))}));
  });
  StartLinked();
  FreezeAt(kStart + 3 * kInterval + kInterval / 2);
  server.WaitFor([](const std::vector<Event>& e) {
    return std::count_if(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kClientPing; }) >= 3;
  }, 2000);
  EXPECT_EQ(server.Count(Event::kClientPing), 3u);
  EXPECT_EQ(target.Count(WM_LINK_DOWN), 0u);
  EXPECT_EQ(server.Count(Event::kHello), 1u);
  EXPECT_GT(sent, 30);
  // All arrived but perhaps the last, sent during the final wait.
  EXPECT_GE(target.Count(WM_ALERT_TEXT) + 1, static_cast<size_t>(sent));
  EXPECT_LE(target.Count(WM_ALERT_TEXT), static_cast<size_t>(sent));
}

struct ProbeCase {
  const char* what;
  PingMode mode;
  bool alertInstead;
  std::vector<uint32_t> expected;
};

class ProbeTest : public ListenerTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, OnlyTheAnswerKeepsTheLink) {
  const ProbeCase& c = GetParam();
  server.SetPingMode(c.mode);
  std::thread alerter;
  if (c.alertInstead) {
    alerter = std::thread([&] {
      if (server.WaitFor([](const std::vector<Event>& e) {
            return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kClientPing; });
          }))
        server.SendAlert("Admin", "now", "instead", {"of the answer"});
    });
  }
  StartLinked();
  FreezeAt(kStart + kInterval + kInterval / 2);
  if (alerter.joinable()) alerter.join();
  EXPECT_EQ(server.Count(Event::kClientPing), 1u);
  EXPECT_EQ(target.Messages(), c.expected);
  EXPECT_EQ(server.Count(Event::kHello), c.expected.size() > 1 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, ProbeTest,
    ::testing::Values(
        ProbeCase{"answered", PingMode::kAnswer, false, {WM_LINK_UP}},
        ProbeCase{"echoed", PingMode::kEcho, false, {WM_LINK_UP, WM_LINK_DOWN, WM_LINK_UP}},
        ProbeCase{"alertFirst", PingMode::kIgnore, true,
                  {WM_LINK_UP, WM_ALERT_TEXT, WM_LINK_DOWN, WM_LINK_UP}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.what); });

// Each probe leaves on the first turn at which strictly more than the interval has passed
// since the mark; the mark is the thread's start, then the tick read once the previous probe's
// exchange is over. Quiet turns are a poll and a pause apart.
struct ClockCase {
  const char* what;
  uint32_t start;                 // the tick count when the thread starts
  std::vector<uint32_t> draws;    // what the jitter source gives, call after call
  uint32_t probeCost;             // virtual time each probe exchange takes
  bool landOnInterval;            // a turn begins exactly one interval after the mark
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.what; }

class KeepAliveClockTest : public ListenerTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(KeepAliveClockTest, ProbesOneIntervalAfterTheMark) {
  const ClockCase& c = GetParam();
  const uint32_t interval = kKeepAliveBaseMs + c.draws.front();
  clock.Set(c.start);
  probeCost = c.probeCost;
  jitter = [draws = c.draws, n = size_t{0}]() mutable { return draws[n++ % draws.size()]; };
  bool landed = false;
  if (c.landOnInterval)
    clock.OnSleep([&](uint32_t ms) {
      // The first turn ends after the connection; the next one begins at the interval's end.
      if (ms == kTurnPauseMs && !landed) {
        landed = true;
        clock.Set(c.start + interval);
      }
    });
  StartLinked();
  ASSERT_TRUE(WaitProbes(2));
  ASSERT_TRUE(clock.Hold());
  EXPECT_EQ(listener->KeepAliveInterval(), interval);
  const std::vector<uint32_t> probes = ProbeTicks();
  ASSERT_GE(probes.size(), 2u);
  uint32_t mark = c.start;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint32_t elapsed = probes[i] - mark;
    EXPECT_GT(elapsed, interval);
    EXPECT_LE(elapsed, interval + kPollMs + kTurnPauseMs);
    mark = probes[i] + c.probeCost;
  }
  EXPECT_EQ(target.Count(WM_LINK_DOWN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, KeepAliveClockTest,
    ::testing::Values(ClockCase{"jitterDrawnOnce", kStart, {3000, 9999, 0}, 0, false},
                      ClockCase{"equalIsNotEnough", kStart, {kJitter}, 0, true},
                      ClockCase{"tickCountWraps", 0xFFFFFFFFu - 30000, {kJitter}, 0, false},
                      ClockCase{"markTakenAfterTheExchange", kStart, {kJitter}, 20000, false}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.what); });

TEST_F(ListenerTest, ServerPingIsAnswered) {
  StartLinked();
  server.SendRaw(testing::Concat({MakeFrame(MsgServerPing, "x", "y"), MakeFrame(MsgAlert, AlertBody(1))}));
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 1));
  ASSERT_TRUE(server.WaitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kServerPingAnswer; });
  }));
  for (const Event& e : server.Events())
    if (e.kind == Event::kServerPingAnswer) EXPECT_EQ(e.frame, MakeFrame(MsgServerPingAnswer));
}

TEST_F(ListenerTest, AlertsReachTheWindowAndOneAcknowledgementLeaves) {
  StartLinked();
  server.SendFrame(MsgAlert, AlertBody(1), "block two is dropped");
  server.SendFrame(MsgAlert, AlertBody(2));
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 2));
  EXPECT_TRUE(AlertPending);
  EXPECT_FALSE(AlertSeen);
  std::vector<testing::Notification> log = target.Log();
  EXPECT_EQ(log[1].wParam, AlertBody(1).size());
  EXPECT_EQ(log[1].text, AlertBody(1));
  EXPECT_EQ(log[2].text, AlertBody(2));

  AlertSeen = true;  // what the window does when the user acknowledges
  ASSERT_TRUE(server.WaitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kAlertSeen; });
  }));
  FreezeAt(clock.TickCount() + 5000);
  EXPECT_EQ(server.Count(Event::kAlertSeen), 1u);
  EXPECT_FALSE(AlertPending);
  EXPECT_FALSE(AlertSeen);
}

TEST_F(ListenerTest, OddFramesAreHandledWithoutTouchingTheLink) {
  StartLinked();
  server.SendFrame(MsgAlert);                  // empty alert: still handed over, with no block
  server.SendFrame(1234, "unknown");           // ignored
  server.SendFrame(MsgIdle, "", "z");          // a filler with a block reaches the listener: ignored
  server.SendFrame(MsgAlert, AlertBody(9));
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 2));
  std::vector<testing::Notification> log = target.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].wParam, 0u);
  EXPECT_TRUE(log[1].nullBlock);
  EXPECT_EQ(log[2].text, AlertBody(9));
  EXPECT_EQ(server.Count(Event::kHello), 1u);
}

TEST_F(ListenerTest, AcknowledgementGivenWhileDownFollowsTheNextGreeting) {
  StartLinked();
  server.SendAlert("Admin", "now", "s", {"b"});
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 1));
  server.Stop();
  ASSERT_TRUE(WaitMessages(WM_LINK_DOWN, 1));
  AlertSeen = true;
  size_t attempts = TicksOf(hsConnecting).size();
  ASSERT_TRUE(WaitStatusCount(hsConnecting, attempts + 2));
  ASSERT_EQ(server.Start(port), port);
  ASSERT_TRUE(server.WaitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kAlertSeen; });
  }));
  // On the new connection the greeting comes first (a due probe may come between them).
  std::vector<Event> events = server.Events();
  const int client = events.back().client;
  std::vector<Event::Kind> kinds;
  for (const Event& e : events)
    if (e.client == client && e.kind != Event::kClientPing) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::kConnected, Event::kHello, Event::kAlertSeen}));
  EXPECT_EQ(server.Count(Event::kAlertSeen), 1u);
}

// The link breaks just as the user acknowledges: the send fails, and the acknowledgement must
// still reach the server once the link is back.
TEST_F(ListenerTest, FailedAcknowledgementIsSentAfterReconnecting) {
  StartLinked();
  server.SendAlert("Admin", "now", "s", {"b"});
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 1));
  FreezeAt(clock.TickCount() + 300);
  server.ResetClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  AlertSeen = true;
  clock.Resume();
  ASSERT_TRUE(WaitHellos(2));
  EXPECT_TRUE(server.WaitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == Event::kAlertSeen; });
  }, 5000));
  EXPECT_EQ(server.Count(Event::kAlertSeen), 1u);
}

TEST_F(ListenerTest, LostLinksAreSeenAndRebuiltAtOnce) {
  struct Case {
    const char* what;
    void (*breakLink)(AlertServer&);
  } cases[] = {
      {"close", [](AlertServer& s) { s.CloseClient(); }},
      {"reset", [](AlertServer& s) { s.ResetClient(); }},
      {"stall mid-frame", [](AlertServer& s) {
         std::vector<uint8_t> f = MakeFrame(MsgAlert, "[A]\r\nM=cut");
         s.SendRaw(std::vector<uint8_t>(f.begin(), f.begin() + 30));
       }},
      {"cut mid-frame", [](AlertServer& s) {
         std::vector<uint8_t> f = MakeFrame(MsgAlert, "[A]\r\nM=cut");
         s.SendRaw(std::vector<uint8_t>(f.begin(), f.begin() + 10));
         s.CloseClient();
       }},
      {"oversized frame", [](AlertServer& s) {
         s.SendRaw(testing::Header(FRAME_MAGIC, MsgAlert, 1 << 30, 0));
       }},
  };
  StartLinked();
  size_t round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakLink(server);
    ASSERT_TRUE(WaitHellos(++round));
    ASSERT_TRUE(WaitMessages(WM_LINK_UP, round));
    EXPECT_EQ(target.Count(WM_LINK_DOWN), round - 1);
  }
  EXPECT_EQ(target.Count(WM_ALERT_TEXT), 0u);
}

TEST_F(ListenerTest, UnansweredProbeGivesUpAndRebuilds) {
  server.SetPingMode(PingMode::kIgnore);
  StartLinked();
  ASSERT_TRUE(WaitHellos(2));
  FreezeAt(kStart + kInterval + kInterval / 2);
  EXPECT_EQ(target.Messages(), (std::vector<uint32_t>{WM_LINK_UP, WM_LINK_DOWN, WM_LINK_UP}));
  EXPECT_GE(server.Count(Event::kClientPing), 1u);
}

TEST_F(ListenerTest, StrayProbeAnswerCostsOneRefusedAttempt) {
  StartLinked();
  server.SendFrame(MsgClientPingAnswer);
  server.SendAlert("Admin", "now", "after", {"the stray answer"});
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 1));
  EXPECT_EQ(target.Count(WM_LINK_DOWN), 0u);
  server.CloseClient();
  ASSERT_TRUE(WaitHellos(2));
  std::vector<uint32_t> down = TicksOf(hsDisconnected);
  std::vector<uint32_t> attempts = TicksOf(hsConnecting);
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1] - down[0], 10u * 1000 + 1);
}

TEST_F(ListenerTest, BufferedFramesAreReadWithoutWaitingForMoreInput) {
  StartLinked();
  server.SendRaw(testing::Concat({MakeFrame(MsgAlert, AlertBody(1)), MakeFrame(MsgAlert, AlertBody(2))}));
  FreezeAt(kStart + kInterval / 2);
  EXPECT_EQ(target.Count(WM_ALERT_TEXT), 2u);
  EXPECT_EQ(target.Count(WM_LINK_DOWN), 0u);
}

// A flood of alerts is read one a turn, and the keepalive interval runs out in the middle of
// it. The probe waits until every alert already received has been read: first those in the
// listener's own buffer, then those still in the system's. Had it left earlier, its read would
// have taken the next alert for the answer, and the link dropped with all the alerts behind it.
TEST_F(ListenerTest, FloodAcrossAKeepAliveIntervalIsDeliveredWholeAndInOrder) {
  std::vector<uint32_t> alertTicks;  // written on the listener's thread only
  target.OnPost([&](uint32_t message) {
    if (message == WM_ALERT_TEXT) alertTicks.push_back(clock.TickCount());
  });
  StartLinked();
  constexpr int kPerPart = 400;
  std::vector<std::string> sent;
  auto part = [&] {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kPerPart; ++i) {
      sent.push_back(AlertBody(static_cast<int>(sent.size())));
      const std::vector<uint8_t> f = MakeFrame(MsgAlert, sent.back());
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
  };
  // The first part arrives a little before the interval runs out, and is taken into the
  // listener's buffer at once, in one piece.
  FreezeAt(kStart + kInterval - 250);
  const uint32_t frozenAt = clock.TickCount();
  ASSERT_TRUE(server.SendRaw(part()));
  // Once a hundred or so are read, the second part arrives: it waits in the system's buffer
  // until the listener has read the whole of the first.
  clock.ResumeUntil(frozenAt + 200);
  ASSERT_TRUE(clock.WaitUntilPaused());
  ASSERT_LT(target.Count(WM_ALERT_TEXT), static_cast<size_t>(kPerPart));
  ASSERT_TRUE(server.SendRaw(part()));
  clock.ResumeUntil(kStart + kInterval + 5000);
  ASSERT_TRUE(clock.WaitUntilPaused());

  EXPECT_EQ(AlertTexts(), sent);
  EXPECT_EQ(target.Count(WM_LINK_DOWN), 0u);
  EXPECT_EQ(server.Count(Event::kHello), 1u);
  // The interval ran out while the first part was being read, and the probe left on the turn
  // after the last alert, once nothing more was waiting.
  ASSERT_EQ(alertTicks.size(), sent.size());
  EXPECT_LT(alertTicks.front() - kStart, kInterval);
  EXPECT_GT(alertTicks[kPerPart - 1] - kStart, kInterval);
  const std::vector<uint32_t> probes = ProbeTicks();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_GT(probes[0], alertTicks.back());
  EXPECT_LE(probes[0] - alertTicks.back(), kPollMs + kTurnPauseMs);
}

TEST_F(ListenerTest, AlertThatCannotBeHandedOverRebuildsTheLink) {
  StartLinked();
  failNextAlloc = true;
  server.SendAlert("Admin", "now", "lost", {"no memory"});
  ASSERT_TRUE(WaitHellos(2));
  server.SendAlert("Admin", "now", "next", {"fine"});
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, 1));
  EXPECT_EQ(target.Messages(),
            (std::vector<uint32_t>{WM_LINK_UP, WM_LINK_DOWN, WM_LINK_UP, WM_ALERT_TEXT}));
  EXPECT_FALSE(listener->Finished());
}

TEST_F(ListenerTest, StopRequestEndsALongWaitWithinASecond) {
  uint32_t stoppedAt = 0;
  int sleepsInWait = 0;
  clock.OnSleep([&](uint32_t ms) {
    if (ms != 1000) return;
    // Well into a 120-s wait: the twelfth failed attempt has set the delay to 120.
    if (TicksOf(hsConnecting).size() == 13 && ++sleepsInWait == 50) {
      stoppedAt = clock.TickCount();
      listener->Terminate();
    }
  });
  StartListener(ClosedPort());
  for (int i = 0; i < 2000 && !listener->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(listener->Finished());
  std::vector<uint32_t> attempts = TicksOf(hsConnecting);
  ASSERT_EQ(attempts.size(), 14u);  // one attempt is still made
  EXPECT_LE(attempts.back() - stoppedAt, 1000u);
  EXPECT_TRUE(target.Log().empty());
  EXPECT_FALSE(listener->FatalException());
}

// Ten thousand alerts, a third of whose notifications cannot be posted: every block is freed
// (the leak checker fails this program otherwise) and the others arrive whole and in order.
TEST_F(ListenerTest, TenThousandAlertsLeakNothing) {
  target.RefuseEvery(3);
  StartLinked();
  constexpr int kAlerts = 10000;
  std::vector<uint8_t> batch;
  for (int i = 0; i < kAlerts; ++i) {
    std::vector<uint8_t> f = MakeFrame(MsgAlert, AlertBody(i));
    batch.insert(batch.end(), f.begin(), f.end());
    if (i % 500 == 499) {
      server.SendRaw(batch);
      batch.clear();
    }
  }
  // Posts are counted from WM_LINK_UP (post 1): alert i is post i + 2, refused when that is
  // a multiple of three.
  std::vector<std::string> expected;
  for (int i = 0; i < kAlerts; ++i)
    if ((i + 2) % 3 != 0) expected.push_back(AlertBody(i));
  ASSERT_TRUE(WaitMessages(WM_ALERT_TEXT, expected.size()));
  std::vector<std::string> texts;
  for (const auto& n : target.Log())
    if (n.message == WM_ALERT_TEXT) texts.push_back(n.text);
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace vigilon
