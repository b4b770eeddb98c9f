// The listener with a fault-injecting proxy between it and the alert server. For each fault:
// the link is rebuilt (link notifications alternate, starting with up), every alert that arrived
// whole reaches the window in order, the acknowledgement the user gave reaches the server, and
// nothing leaks (the leak checker fails the program otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AlertServer.h"
#include "FaultProxy.h"
#include "RecordingTarget.h"
#include "VirtualClock.h"
#include "listener/UThreadVigilon.h"

#if defined(__SANITIZE_ADDRESS__)
#define VIGILON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIGILON_ASAN 1
#endif
#endif

#ifdef VIGILON_ASAN
// What a header announces must never become one allocation: the frame limit is far below this,
// and any block above it stops the program with a report.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=64";
}
#endif

namespace vigilon {
namespace {

using alertserver::AlertServer;
using alertserver::Event;
using alertserver::MakeFrame;
using testing::FaultProxy;
using testing::RecordingTarget;
using testing::VirtualClock;

constexpr uint32_t kJitter = 5000;
// Long enough that a busy machine never starves a drip into a stall.
constexpr int32_t kStallMs = 1000;
constexpr int kFloodAlerts = 10000;
constexpr int kFloodBatch = 500;

std::string AlertText(const std::string& tag) {
  return "[Admin]\r\nO=" + tag + "\r\nM=body of " + tag;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AlertPending = false;
    AlertSeen = false;
    const uint16_t serverPort = server.Start();
    ASSERT_NE(serverPort, 0);
    proxy = std::make_unique<FaultProxy>(serverPort);
    ASSERT_NE(proxy->Port(), 0);
  }

  void TearDown() override {
    clock.Release();
    // A stalled connection must not hold the listener on its way out.
    proxy->Stop();
    listener.reset();
  }

  // Time stands still until a scenario lets it run, so no keepalive falls where it would not.
  void StartLinked() {
    clock.SetRunning(false);
    ListenerOptions o;
    o.clock = &clock;
    o.jitter = [] { return kJitter; };
    o.stallTimeoutMs = kStallMs;
    o.freeOnTerminate = false;
    o.statusObserver = [this](TIdStatus s) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back({s, clock.TickCount()});
    };
    listener = std::make_unique<TThreadVigilon>("127.0.0.1", proxy->Port(), target, o);
    ASSERT_TRUE(WaitEvents(Event::kHello, 1));
  }

  void SendFirstAlert() {
    server.SendFrame(MsgAlert, AlertText("before"));
    ASSERT_TRUE(WaitAlerts(1));
  }

  // The user acknowledges while the listener stands between two reads and the fault is set off
  // (its bytes are with the listener before it moves on): the next read meets the fault.
  void AcknowledgeDuring(const std::function<void()>& fault) {
    ASSERT_TRUE(clock.Hold());
    AlertSeen = true;
    const size_t done = proxy->GetStats().faultsDone;
    fault();
    ASSERT_TRUE(proxy->WaitFor([&](const FaultProxy::Stats& s) { return s.faultsDone > done; }));
    clock.SetRunning(true);
    clock.Release();
  }

  // The link is back, the acknowledgement reached the server once, and an alert sent now
  // arrives whole after the one sent before the fault.
  void ExpectRecovered() {
    ASSERT_TRUE(WaitEvents(Event::kHello, 2));
    ASSERT_TRUE(WaitEvents(Event::kAlertSeen, 1));
    clock.SetRunning(false);
    server.SendFrame(MsgAlert, AlertText("after"));
    ASSERT_TRUE(WaitAlerts(2));
    EXPECT_EQ(AlertTexts(), (std::vector<std::string>{AlertText("before"), AlertText("after")}));
    EXPECT_EQ(LinkMessages(), (std::vector<uint32_t>{WM_LINK_UP, WM_LINK_DOWN, WM_LINK_UP}));
    EXPECT_EQ(server.Count(Event::kAlertSeen), 1u);
    // The first attempt after the loss comes without a retry delay.
    const std::vector<Status> s = Statuses();
    auto down = std::find_if(s.begin(), s.end(),
                             [](const Status& x) { return x.status == hsDisconnected; });
    ASSERT_NE(down, s.end());
    auto attempt =
        std::find_if(down, s.end(), [](const Status& x) { return x.status == hsConnecting; });
    ASSERT_NE(attempt, s.end());
    EXPECT_LT(attempt->tick - down->tick, kRetryStepSeconds * 1000);
  }

  // On the newest connection the acknowledgement follows the greeting.
  void ExpectAcknowledgedAfterGreeting() {
    const std::vector<Event> events = server.Events();
    const int client = events.back().client;
    std::vector<Event::Kind> kinds;
    for (const Event& e : events)
      if (e.client == client && e.kind != Event::kClientPing) kinds.push_back(e.kind);
    EXPECT_EQ(kinds,
              (std::vector<Event::Kind>{Event::kConnected, Event::kHello, Event::kAlertSeen}));
  }

  bool WaitEvents(Event::Kind kind, size_t n, int timeoutMs = 10000) {
    return server.WaitFor(
        [&](const std::vector<Event>& e) {
          return static_cast<size_t>(std::count_if(
                     e.begin(), e.end(), [&](const Event& x) { return x.kind == kind; })) >= n;
        },
        timeoutMs);
  }
  bool WaitAlerts(size_t n, int timeoutMs = 20000) {
    return target.WaitFor(
        [&](const std::vector<testing::Notification>& log) {
          return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const auto& x) {
                   return x.message == WM_ALERT_TEXT;
                 })) >= n;
        },
        timeoutMs);
  }
  std::vector<std::string> AlertTexts() {
    std::vector<std::string> out;
    for (const auto& n : target.Log())
      if (n.message == WM_ALERT_TEXT) out.push_back(n.text);
    return out;
  }
  std::vector<uint32_t> LinkMessages() {
    std::vector<uint32_t> out;
    for (uint32_t m : target.Messages())
      if (m == WM_LINK_UP || m == WM_LINK_DOWN) out.push_back(m);
    return out;
  }

  struct Status {
    TIdStatus status;
    uint32_t tick;
  };
  std::vector<Status> Statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
  size_t Attempts() {
    const std::vector<Status> s = Statuses();
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](const Status& x) { return x.status == hsConnecting; }));
  }

  VirtualClock clock;
  RecordingTarget target;
  AlertServer server;
  std::unique_ptr<FaultProxy> proxy;
  std::mutex mutex;
  std::vector<Status> statuses;
  std::unique_ptr<TThreadVigilon> listener;  // last: it goes first
};

struct BrokenStream {
  const char* what;
  void (*fault)(FaultProxy&, AlertServer&);
};
void PrintTo(const BrokenStream& b, std::ostream* os) {
  *os << b.what;
}

class BrokenStreamTest : public FaultTest, public ::testing::WithParamInterface<BrokenStream> {};

// The stream breaks in the middle of a frame or turns to nonsense: the listener drops the link
// and builds it again at once; the user's acknowledgement follows the new greeting.
TEST_P(BrokenStreamTest, LinkIsRebuiltAndNothingIsLost) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_NO_FATAL_FAILURE(SendFirstAlert());
  ASSERT_NO_FATAL_FAILURE(AcknowledgeDuring([&] { GetParam().fault(*proxy, server); }));
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered());
  ExpectAcknowledgedAfterGreeting();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenStreamTest,
    ::testing::Values(
        BrokenStream{"resetMidFrame",
                     [](FaultProxy& p, AlertServer& s) {
                       p.CutNextFrame(kHeaderSize + 5, FaultProxy::Cut::kReset);
                       s.SendFrame(MsgAlert, AlertText("cut"));
                     }},
        BrokenStream{"stallMidFrame",
                     [](FaultProxy& p, AlertServer& s) {
                       p.CutNextFrame(kHeaderSize + 5, FaultProxy::Cut::kStall);
                       s.SendFrame(MsgAlert, AlertText("stalled"));
                     }},
        // Four headers' worth of noise and a whole alert behind it, all at once: the first
        // header is bad and more input is already there, so nothing after it can be trusted.
        BrokenStream{"garbage",
                     [](FaultProxy& p, AlertServer&) {
                       std::mt19937 random(99);
                       std::vector<uint8_t> junk(4 * kHeaderSize);
                       for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
                       junk[0] = 0;  // whatever the draw, no magic
                       p.Inject(Concat({junk, MakeFrame(MsgAlert, AlertText("behind the noise"))}));
                     }},
        BrokenStream{"oversizedFrame",
                     [](FaultProxy& p, AlertServer&) {
                       std::vector<uint8_t> header(kHeaderSize);
                       TDataEntete{FRAME_MAGIC, MsgAlert, 0, 0, 1 << 30, 0}.Write(header.data());
                       header.insert(header.end(), 100, 'x');
                       p.Inject(header);
                     }}),
    [](const ::testing::TestParamInfo<BrokenStream>& info) {
      return std::string(info.param.what);
    });

TEST_F(FaultTest, RefusedConnectionsAreRetriedUntilTheServerTakesThem) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_NO_FATAL_FAILURE(SendFirstAlert());
  ASSERT_NO_FATAL_FAILURE(AcknowledgeDuring([&] {
    proxy->SetRefuse(true);
    proxy->ResetClient();
  }));
  const size_t before = Attempts();
  for (int i = 0; i < 2000 && Attempts() < before + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(Attempts(), before + 3);
  EXPECT_EQ(LinkMessages(),
            (std::vector<uint32_t>{WM_LINK_UP, WM_LINK_DOWN}));  // refusals post nothing
  proxy->SetRefuse(false);
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered());
  ExpectAcknowledgedAfterGreeting();
}

// A probe answered with a server probe: answered all the same, but the link is rebuilt.
TEST_F(FaultTest, ProbeAnsweredWithTheWrongFrame) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_NO_FATAL_FAILURE(SendFirstAlert());
  ASSERT_TRUE(clock.Hold());
  AlertSeen = true;
  proxy->RewriteNextProbeAnswer(MsgServerPing);
  clock.SetRunning(true);
  clock.Release();
  ASSERT_TRUE(proxy->WaitFor([](const FaultProxy::Stats& s) { return s.faultsDone == 1; }, 20000));
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered());
  EXPECT_EQ(server.Count(Event::kServerPingAnswer), 1u);
}

// Frames that trickle in one byte at a time are put together whole, fillers and a server
// probe among them, without touching the link.
TEST_F(FaultTest, DripOneByteAtATime) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_NO_FATAL_FAILURE(SendFirstAlert());
  proxy->SetPace(FaultProxy::Pace::kDrip);
  server.SendRaw(Concat({MakeFrame(MsgIdle), MakeFrame(MsgServerPing, "x"),
                         MakeFrame(MsgAlert, AlertText("drip 1")), MakeFrame(MsgIdle),
                         MakeFrame(MsgAlert, AlertText("drip 2"), "dropped")}));
  ASSERT_TRUE(WaitAlerts(3));
  AlertSeen = true;
  ASSERT_TRUE(WaitEvents(Event::kAlertSeen, 1));
  EXPECT_EQ(AlertTexts(), (std::vector<std::string>{AlertText("before"), AlertText("drip 1"),
                                                    AlertText("drip 2")}));
  EXPECT_EQ(LinkMessages(), std::vector<uint32_t>{WM_LINK_UP});
  EXPECT_EQ(server.Count(Event::kServerPingAnswer), 1u);
  EXPECT_EQ(server.Count(Event::kHello), 1u);
}

// Ten thousand alerts split at random places, frames cut across pieces: all of them, in order.
TEST_F(FaultTest, FloodOfTenThousandAlerts) {
  ASSERT_NO_FATAL_FAILURE(StartLinked());
  ASSERT_NO_FATAL_FAILURE(SendFirstAlert());
  proxy->SetPace(FaultProxy::Pace::kRandomChunks);
  std::vector<std::string> expected{AlertText("before")};
  std::vector<uint8_t> batch;
  for (int i = 0; i < kFloodAlerts; ++i) {
    expected.push_back(AlertText("flood " + std::to_string(i)));
    std::vector<uint8_t> f = MakeFrame(MsgAlert, expected.back());
    batch.insert(batch.end(), f.begin(), f.end());
    if (i % kFloodBatch == kFloodBatch - 1) {
      ASSERT_TRUE(server.SendRaw(batch));
      batch.clear();
    }
  }
  ASSERT_TRUE(WaitAlerts(expected.size(), 60000));
  EXPECT_EQ(AlertTexts(), expected);
  AlertSeen = true;
  ASSERT_TRUE(WaitEvents(Event::kAlertSeen, 1));
  EXPECT_EQ(LinkMessages(), std::vector<uint32_t>{WM_LINK_UP});
  EXPECT_EQ(server.Count(Event::kAlertSeen), 1u);
}

}  // namespace
}  // namespace vigilon
