// The workstation link: the liveness rules on a virtual clock, then the real server on loopback
// against scripted workstations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "app/ServerCore.h"
#include "ScriptedWorkstation.h"
#include "store/SqliteStore.h"
#include "wire/FrameReader.h"
#include "wire/Liveness.h"
#include "wire/Log.h"
#include "wire/WorkstationListener.h"

namespace vigilon::server {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedFrame;
using testing::ScriptedWorkstation;
using wire::DecideLiveness;
using wire::LinkTimes;
using wire::LinkVerdict;
using wire::LivenessSettings;
using wire::WireTime;
using Read = ScriptedWorkstation::Read;

// ---- liveness on a virtual clock ----

WireTime At(int64_t ms) { return WireTime(ms); }

struct LivenessCase {
  const char* name;
  LinkTimes link;
  int64_t now;
  LinkVerdict verdict;
  int64_t nextCheck;  // for Keep and SendServerPing
};

LinkTimes Link(bool hello, int64_t lastHeard, std::optional<int64_t> frameStarted = {},
               std::optional<int64_t> pingSent = {}) {
  LinkTimes link;
  link.opened = At(0);
  link.lastHeard = At(lastHeard);
  link.helloSeen = hello;
  if (frameStarted) link.frameStarted = At(*frameStarted);
  if (pingSent) link.serverPingSent = At(*pingSent);
  return link;
}

TEST(Liveness, DefaultBoundsDecideAtTheirEdges) {
  const LivenessSettings defaults;
  const LivenessCase cases[] = {
      {"no hello yet, within the bound", Link(false, 0), 29'999, LinkVerdict::Keep, 30'000},
      {"no hello at the bound", Link(false, 0), 30'000, LinkVerdict::Close, 0},
      {"talking before the hello does not stretch the bound", Link(false, 29'000), 30'000,
       LinkVerdict::Close, 0},
      {"silent exactly 150 s is not yet silent enough", Link(true, 0), 150'000,
       LinkVerdict::Keep, 150'001},
      {"silent past 150 s is probed", Link(true, 0), 150'001, LinkVerdict::SendServerPing,
       180'001},
      {"heard recently, not probed", Link(true, 100'000), 150'001, LinkVerdict::Keep, 250'001},
      {"probe answer still within 30 s", Link(true, 0, {}, 150'001), 180'000, LinkVerdict::Keep,
       180'001},
      {"probe unanswered for 30 s", Link(true, 0, {}, 150'001), 180'001, LinkVerdict::Close, 0},
      {"one probe at a time", Link(true, 0, {}, 150'001), 170'000, LinkVerdict::Keep, 180'001},
      {"a frame half received is not probed", Link(true, 0, 0), 25'000, LinkVerdict::Keep,
       30'000},
      {"a frame stalled for 30 s", Link(true, 5'000, 1'000), 31'000, LinkVerdict::Close, 0},
  };
  for (const LivenessCase& c : cases) {
    const auto decision = DecideLiveness(c.link, defaults, At(c.now));
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    if (c.verdict != LinkVerdict::Close) {
      EXPECT_EQ(decision.nextCheck, At(c.nextCheck)) << c.name;
    }
  }
}

TEST(Liveness, TheQuietWindowHoldsWhenTheSilenceBoundIsShortened) {
  LivenessSettings settings;
  settings.serverPingAfterSilence = 1'000ms;  // shortened below the client's exchange guard
  const LinkTimes link = Link(true, 0);
  EXPECT_EQ(DecideLiveness(link, settings, At(74'000)).verdict, LinkVerdict::Keep);
  EXPECT_EQ(DecideLiveness(link, settings, At(75'001)).verdict, LinkVerdict::SendServerPing);
}

// A link walked through time by the decision's own next check: the probe comes once, after the
// silence, and the close follows the unanswered probe.
TEST(Liveness, FollowingNextCheckProbesOnceThenCloses) {
  const LivenessSettings defaults;
  LinkTimes link = Link(true, 0);
  WireTime now = At(0);
  std::vector<std::pair<LinkVerdict, int64_t>> seen;
  for (int step = 0; step < 10; ++step) {
    const auto decision = DecideLiveness(link, defaults, now);
    if (decision.verdict != LinkVerdict::Keep) seen.emplace_back(decision.verdict, now.count());
    if (decision.verdict == LinkVerdict::Close) break;
    if (decision.verdict == LinkVerdict::SendServerPing) link.serverPingSent = now;
    now = decision.nextCheck;
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(LinkVerdict::SendServerPing, int64_t{150'001}));
  EXPECT_EQ(seen[1], std::make_pair(LinkVerdict::Close, int64_t{180'001}));
}

// The budget of frames: a client's own pace never comes near it, a flood spends it at once.
TEST(FrameBudget, AClientsPaceFitsAndAFloodIsStopped) {
  const wire::FrameBudgetSettings defaults;  // 120 frames, one back a second
  struct Step {
    int64_t at;     // ms
    int frames;     // received at that moment
    int accepted;   // of them, taken from the budget
  };
  struct BudgetCase {
    const char* name;
    std::vector<Step> steps;
  };
  // A client a day long: a hello, then a probe a minute and an acknowledgement with an answer
  // to a server probe every few minutes.
  std::vector<Step> day = {{0, 1, 1}};
  for (int64_t minute = 1; minute < 24 * 60; ++minute) {
    const int frames = minute % 5 == 0 ? 3 : 1;
    day.push_back({minute * 60'000 + 7'000, frames, frames});
  }
  const BudgetCase cases[] = {
      {"a client's day", day},
      {"the whole burst at once, then nothing more", {{0, 120, 120}, {0, 1, 0}, {999, 1, 0}}},
      {"one frame back per second", {{0, 200, 120}, {1'000, 2, 1}, {3'500, 5, 2}, {4'000, 1, 1}}},
      {"a long pause refills up to the burst only", {{0, 120, 120}, {3'600'000, 500, 120}}},
      {"a steady frame a second never runs out",
       {{0, 120, 120}, {1'000, 1, 1}, {2'000, 1, 1}, {3'000, 1, 1}, {4'000, 1, 1}}},
      {"a flood of ten thousand", {{0, 10'000, 120}}},
  };
  for (const BudgetCase& c : cases) {
    wire::FrameBudget budget = wire::FullFrameBudget(defaults, At(c.steps.front().at));
    for (const Step& step : c.steps) {
      int accepted = 0;
      for (int i = 0; i < step.frames; ++i) {
        accepted += wire::SpendFrame(budget, defaults, At(step.at));
      }
      EXPECT_EQ(accepted, step.accepted) << c.name << " at " << step.at;
    }
  }
}

// The share of connections without hello is counted per host: an IPv4 address, or the /64 a
// single IPv6 host may hold whole.
TEST(AddressGroup, IPv4AsItIsAndIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 peer on a dual-stack socket
      {"::ffff:192.0.2.8", "192.0.2.8"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& [peer, group] : cases) {
    EXPECT_EQ(wire::AddressGroup(boost::asio::ip::make_address(peer)).to_string(), group) << peer;
  }
}

// ---- the log's lines and the buffer that stands between them and stderr ----

TEST(LogLine, OneLineWithThePriorityAndControlCharactersShown) {
  EXPECT_EQ(FormatLogLine(LogLevel::Warning, "hello from PC\r\nNU=x\t\x7f \xc3\xa9"),
            "<4>hello from PC??NU=x?? \xc3\xa9\n");
  EXPECT_EQ(FormatLogLine(LogLevel::Error, ""), "<3>\n");
}

TEST(LogBuffer, WhenFullLinesAreDroppedWholeAndTheirCountFollowsTheLinesBefore) {
  LogBuffer buffer(20);
  std::string written;
  EXPECT_FALSE(buffer.HasWork());
  EXPECT_TRUE(buffer.Add("<6>one\n"));
  EXPECT_TRUE(buffer.Add("<6>two\n"));
  EXPECT_FALSE(buffer.Add("<6>three\n"));
  // It would fit, but it came after lines that were lost: it goes with them.
  EXPECT_FALSE(buffer.Add("<6>4\n"));
  EXPECT_EQ(buffer.Dropped(), 2u);
  EXPECT_TRUE(buffer.HasWork());
  buffer.TakeInto(&written);
  EXPECT_EQ(written, "<6>one\n<6>two\n<4>2 log lines dropped: the log could not keep up\n");
  EXPECT_FALSE(buffer.HasWork());

  // Taken, it has room again; the count is told once, and the total stays.
  EXPECT_TRUE(buffer.Add("<6>five\n"));
  buffer.TakeInto(&written);
  EXPECT_EQ(written, "<6>five\n");
  EXPECT_EQ(buffer.Dropped(), 2u);

  // A line longer than the whole buffer is lost even when nothing waits; the count alone is
  // left to tell.
  EXPECT_FALSE(buffer.Add("<6>" + std::string(20, 'x') + "\n"));
  EXPECT_TRUE(buffer.HasWork());
  buffer.TakeInto(&written);
  EXPECT_EQ(written, "<4>1 log lines dropped: the log could not keep up\n");
  EXPECT_EQ(buffer.Dropped(), 3u);
}

// ---- the real server on loopback ----

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vigilon-wire-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class WireServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.listenAddress = "127.0.0.1";
    settings.listenPort = 0;
    settings.dbPath = (dir.Path() / "vigilon.db").string();
    settings.reshow = 0ms;
    settings.grace = 0ms;
    settings.raiseFileLimit = false;
  }

  void TearDown() override { StopServer(); }

  void StartServer() {
    core = std::make_unique<ServerCore>(settings);
    std::string error;
    ASSERT_TRUE(core->Start(&error)) << error;
    port = core->WorkstationPort();
    loop = std::thread([this] { core->Run(); });
  }

  void StopServer() {
    if (!core) return;
    core->Stop();
    loop.join();
    core.reset();
  }

  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(core->IoContext(), [&task] { task(); });
    return result.get();
  }

  // Calls an AlertService method on the loop and waits for its answer.
  template <class T, class Call>
  ServiceResult<T> Ask(Call call) {
    std::promise<ServiceResult<T>> answer;
    auto future = answer.get_future();
    boost::asio::post(core->IoContext(), [&] {
      call(core->Service(), [&answer](ServiceResult<T> result) { answer.set_value(result); });
    });
    return future.get();
  }

  CreatedAlert SendAlert(const std::string& subject, const std::vector<std::string>& to,
                         bool urgent = false, const std::string& body = "Body") {
    NewAlert alert;
    alert.author = "IT";
    alert.subject = subject;
    alert.body = body;
    alert.createdBy = "test";
    for (const auto& target : to) alert.targets.push_back(*Target::Parse(target));
    alert.urgent = urgent;
    auto created = Ask<CreatedAlert>(
        [&](AlertService& service, auto done) { service.CreateAlert(alert, done); });
    EXPECT_TRUE(created.ok()) << created.error;
    return created.value.value_or(CreatedAlert{});
  }

  std::optional<AlertDetail> Detail(AlertId id) {
    auto detail = Ask<std::optional<AlertDetail>>(
        [&](AlertService& service, auto done) { service.GetAlert(id, done); });
    EXPECT_TRUE(detail.ok()) << detail.error;
    return detail.value.value_or(std::nullopt);
  }

  // Every frame written before this returns has gone through the store queue: the reads that
  // answer it were queued behind them.
  void Settle() {
    Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); });
  }

  std::vector<WorkstationView> Workstations() {
    return OnLoop([this] { return core->Service().Workstations(); });
  }

  bool Online(const std::string& machine) {
    for (const auto& view : Workstations()) {
      if (view.online && FoldName(view.workstation.key.machine) == FoldName(machine)) return true;
    }
    return false;
  }

  static bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  int64_t Connections() {
    return Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); })
        .value->connections;
  }

  // Connects and says hello; returns once the server has taken the hello in.
  ScriptedWorkstation Join(const std::string& machine, const std::string& login,
                           int receiveBuffer = 0, const char* source = nullptr) {
    ScriptedWorkstation station;
    EXPECT_TRUE(station.Connect(port, receiveBuffer, source));
    EXPECT_TRUE(station.Hello(machine, login));
    EXPECT_TRUE(Eventually([&] { return Online(machine); })) << machine;
    return station;
  }

  // The next frame but the server's probes, each answered at once as Vigilon answers them.
  static Read NextFrame(ScriptedWorkstation& station, ReceivedFrame& frame) {
    for (;;) {
      const Read read = station.ReadFrame(frame);
      if (read != Read::Frame || frame.code != MsgServerPing) return read;
      if (!station.Send(MsgServerPingAnswer)) return Read::Closed;
    }
  }

  bool Acknowledged(AlertId id) {
    return Eventually([&] {
      auto detail = Detail(id);
      return detail && detail->recipients.size() == 1 &&
             detail->recipients[0].state == RecipientState::Acknowledged;
    });
  }

  // The id an alert text carries on its "I=" line; 0 when it has none.
  static AlertId IdOf(const ReceivedFrame& frame) {
    const std::string& text = frame.block1;
    for (size_t at = text.find("I="); at != std::string::npos; at = text.find("I=", at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return std::atoll(text.c_str() + at + 2);
    }
    return 0;
  }

  TempDir dir;
  ServeSettings settings;
  std::unique_ptr<ServerCore> core;
  std::thread loop;
  uint16_t port = 0;
};

TEST_F(WireServer, HelloInCodePage1252IsShownAsUtf8) {
  StartServer();
  ScriptedWorkstation station;
  ASSERT_TRUE(station.Connect(port));
  // A filler ahead of the hello is skipped, not taken for the first frame.
  ASSERT_TRUE(station.Send(MsgIdle));
  ASSERT_TRUE(station.Hello("PC-\xC9T\xC9", "jos\xE9"));
  ASSERT_TRUE(Eventually([&] { return Online("PC-ÉTÉ"); }));
  const auto views = Workstations();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].workstation.key.machine, "PC-ÉTÉ");
  EXPECT_EQ(views[0].workstation.key.login, "josé");
  EXPECT_EQ(views[0].workstation.address.rfind("127.0.0.1:", 0), 0u);
}

// A site with Cyrillic workstations: their hellos are read in code page 1251, the alert text is
// written in it, and the warning about characters it cannot hold names it.
TEST_F(WireServer, WorkstationsInAnotherCodePage) {
  std::string error;
  settings.codePage = CodePage::Open(1251, &error);
  ASSERT_TRUE(settings.codePage) << error;
  StartServer();
  ScriptedWorkstation station;
  ASSERT_TRUE(station.Connect(port));
  ASSERT_TRUE(station.Hello("\xCF\xCA-01", "\xE8\xE2\xE0\xED"));  // ПК-01, иван
  ASSERT_TRUE(Eventually([&] { return Online("ПК-01"); }));
  const auto views = Workstations();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].workstation.key.machine, "ПК-01");
  EXPECT_EQ(views[0].workstation.key.login, "иван");

  const CreatedAlert created = SendAlert("Пожар", {"login:иван"}, false, "Выходите");
  EXPECT_TRUE(created.warnings.empty());
  ReceivedFrame frame;
  // Probes on the way are answered, as the client does.
  do {
    ASSERT_EQ(station.ReadFrame(frame), Read::Frame);
    if (frame.code == MsgServerPing) {
      ASSERT_TRUE(station.Send(MsgServerPingAnswer));
    }
  } while (frame.code == MsgServerPing || frame.code == MsgIdle);
  ASSERT_EQ(frame.code, MsgAlert);
  EXPECT_NE(frame.block1.find("O=\xCF\xEE\xE6\xE0\xF0\r\nM=\xC2\xFB\xF5\xEE\xE4\xE8\xF2\xE5\r\n"),
            std::string::npos);
  EXPECT_EQ(IdOf(frame), created.id);

  const CreatedAlert lossy = SendAlert("Caf\xC3\xA9", {"login:иван"});
  ASSERT_EQ(lossy.warnings.size(), 1u);
  EXPECT_NE(lossy.warnings[0].find("(code page 1251)"), std::string::npos) << lossy.warnings[0];
}

// The client takes the frame after its probe as the answer and drops the link on anything
// else. The workstation reads nothing while a 2 MB alert is written ten times: the kernel's
// buffers (a few MB on loopback) fill and the rest waits in the server's own queue. The probe's
// answer must overtake every write not yet started, so it comes well before the last one.
TEST_F(WireServer, ClientProbeIsAnsweredAheadOfQueuedAlerts) {
  settings.maxWriteQueueBytes = 64 * 1024 * 1024;
  StartServer();
  ScriptedWorkstation station = Join("PC-1", "jean", 4096);
  constexpr int kWrites = 10;
  const AlertId id =
      SendAlert("Large", {"machine:PC-1"}, false, std::string(2 * 1024 * 1024, 'x')).id;
  for (int i = 1; i < kWrites; ++i) {
    auto resent = Ask<ChangeOutcome>(
        [&](AlertService& service, auto done) { service.ResendAlert(id, done); });
    ASSERT_EQ(resent.value, ChangeOutcome::Done);
  }
  Settle();  // every write is queued now
  ASSERT_TRUE(station.Send(MsgClientPing));

  std::vector<int32_t> codes;
  ReceivedFrame frame;
  while (codes.size() < kWrites + 1 && station.ReadAnswering(frame) == Read::Frame) {
    codes.push_back(frame.code);
    if (frame.code == MsgAlert) {
      EXPECT_EQ(IdOf(frame), id);
    }
  }
  ASSERT_EQ(codes.size(), kWrites + 1u);
  const auto answer = std::find(codes.begin(), codes.end(), MsgClientPingAnswer);
  ASSERT_NE(answer, codes.end());
  // Only what the kernel had taken, and the write in progress, may come first.
  EXPECT_LE(answer - codes.begin(), kWrites / 2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), MsgAlert), kWrites);
}

TEST_F(WireServer, ServerProbesOnlyAfterSilenceAndDropsADeadLink) {
  settings.serverPingAfterSilence = 1'500ms;
  settings.quietBeforeServerPing = 1'000ms;
  settings.serverPingAnswerTimeout = 1'000ms;
  StartServer();
  ScriptedWorkstation talker = Join("PC-TALK", "a");
  ScriptedWorkstation silent = Join("PC-DEAD", "b");

  // A workstation that keeps probing is never probed: every frame back is an answer.
  ReceivedFrame frame;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(talker.Send(MsgClientPing));
    ASSERT_EQ(talker.ReadFrame(frame), Read::Frame);
    EXPECT_EQ(frame.code, MsgClientPingAnswer);
    std::this_thread::sleep_for(100ms);
  }

  // The silent one is probed, does not answer, and is closed after the probe.
  ASSERT_EQ(silent.ReadFrame(frame), Read::Frame);
  EXPECT_EQ(frame.code, MsgServerPing);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return !Online("PC-DEAD"); }));

  // Once quiet, the talker is probed too; answering keeps it: it is probed again later.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(talker.ReadFrame(frame), Read::Frame);
    ASSERT_EQ(frame.code, MsgServerPing);
    ASSERT_TRUE(talker.Send(MsgServerPingAnswer));
  }
  EXPECT_TRUE(Online("PC-TALK"));
}

struct BadPeerCase {
  enum class Pace {
    AtOnce,
    Flood,  // the server may close before it has taken every byte
    Drip,   // one byte every 50 ms, for as long as the server listens
  };
  const char* name;
  std::function<std::string()> bytes;
  Pace pace = Pace::AtOnce;
};

TEST_F(WireServer, BadPeersAreClosedWhileAnotherGoesOnReceiving) {
  settings.frameStall = 500ms;
  settings.helloTimeout = 800ms;
  StartServer();
  ScriptedWorkstation good = Join("PC-GOOD", "ok");

  auto header = [](int32_t magic, int32_t length1, int32_t length2) {
    TDataEntete h;
    h.Magic = magic;
    h.Code = MsgHello;
    h.Length1 = length1;
    h.Length2 = length2;
    std::string bytes(kHeaderSize, '\0');
    h.Write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  };
  const BadPeerCase cases[] = {
      {"wrong magic", [&] { return header(654321, 0, 0); }},
      {"negative length", [&] { return header(FRAME_MAGIC, -1, 0); }},
      {"over the frame limit",
       [&] { return header(FRAME_MAGIC, static_cast<int32_t>(kMaxFrameSize), 1); }},
      {"hello that does not parse", [] { return testing::BuildFrame(MsgHello, "garbage"); }},
      {"first frame not a hello", [] { return testing::BuildFrame(MsgAlertSeen); }},
      {"frame stalled half way", [] { return testing::HelloFrame("PC-X", "x").substr(0, 30); }},
      {"no hello at all", [] { return std::string(); }},
      // Bytes keep coming, but the frame is not whole within the stall bound.
      {"a frame dripped past the stall bound",
       [] { return testing::HelloFrame(std::string(100, 'D'), "drip"); }, BadPeerCase::Pace::Drip},
      // A client probes once a minute; this one sends thousands of probes at once.
      {"a flood of probes",
       [] {
         std::string flood = testing::HelloFrame("PC-FLOOD", "flood");
         for (int i = 0; i < 2'000; ++i) flood += testing::BuildFrame(MsgClientPing);
         return flood;
       },
       BadPeerCase::Pace::Flood},
  };
  int sent = 0;
  for (const BadPeerCase& c : cases) {
    ScriptedWorkstation bad;
    ASSERT_TRUE(bad.Connect(port)) << c.name;
    const std::string bytes = c.bytes();
    switch (c.pace) {
      case BadPeerCase::Pace::AtOnce:
        ASSERT_TRUE(bad.SendRaw(bytes)) << c.name;
        EXPECT_TRUE(bad.WaitClosed()) << c.name;
        break;
      case BadPeerCase::Pace::Flood: {
        bad.SendRaw(bytes);
        int answers = 0;
        ReceivedFrame frame;
        Read read;
        while ((read = bad.ReadFrame(frame)) == Read::Frame) {
          answers += frame.code == MsgClientPingAnswer;
        }
        EXPECT_EQ(read, Read::Closed) << c.name;
        EXPECT_LE(answers, 120) << c.name;  // the budget, not the flood, set the work done
        break;
      }
      case BadPeerCase::Pace::Drip: {
        size_t dripped = 0;
        bool closed = false;
        ReceivedFrame frame;
        while (dripped < bytes.size() && !closed) {
          if (!bad.SendRaw(bytes.substr(dripped, 1))) break;
          ++dripped;
          closed = bad.ReadFrame(frame, 50ms) == Read::Closed;
        }
        EXPECT_TRUE(closed || bad.WaitClosed()) << c.name;
        EXPECT_LT(dripped, bytes.size()) << c.name << ": closed only once it was whole";
        break;
      }
    }

    const AlertId id = SendAlert(std::string("After ") + c.name, {"machine:PC-GOOD"}).id;
    ReceivedFrame frame;
    ASSERT_EQ(good.ReadAnswering(frame), Read::Frame) << c.name;
    EXPECT_EQ(frame.code, MsgAlert) << c.name;
    EXPECT_EQ(IdOf(frame), id) << c.name;
    ASSERT_TRUE(good.Send(MsgAlertSeen));
    ++sent;
  }
  EXPECT_EQ(sent, 9);
  EXPECT_TRUE(Online("PC-GOOD"));
  const auto counters =
      Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); });
  ASSERT_TRUE(counters.ok());
  EXPECT_EQ(counters.value->connections, 1);
  EXPECT_EQ(counters.value->badPeers, 6);  // two stalls and a missing hello are time-outs
}

// A header that announces more than a workstation ever sends closes the link at once, before
// the server holds any of the frame; a frame within the bound is served. The stall and hello
// bounds are out of reach here, so that only the size can close a link.
TEST_F(WireServer, FramesOverTheWorkstationBoundAreRefusedOnTheirHeader) {
  settings.frameStall = 10min;
  settings.helloTimeout = 10min;
  StartServer();
  // The largest hello Vigilon sends: a 15-character computer name and a 256-character login.
  ScriptedWorkstation largest = Join(std::string(15, 'M'), std::string(256, 'u'));

  // A header announcing `frameSize` bytes, followed by `sent` bytes of its block.
  auto announcing = [](int32_t code, int64_t frameSize, int64_t sent) {
    TDataEntete h;
    h.Magic = FRAME_MAGIC;
    h.Code = code;
    h.Length1 = static_cast<int32_t>(frameSize - kHeaderSize);
    std::string bytes(kHeaderSize, '\0');
    h.Write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes + std::string(static_cast<size_t>(sent), 'x');
  };
  const int64_t bound = wire::kMaxWorkstationFrameSize;
  struct SizeCase {
    const char* name;
    int64_t frameSize;
    bool served;
  };
  const SizeCase cases[] = {
      {"one byte under the bound", bound - 1, true},
      {"at the bound", bound, true},
      {"one byte over the bound", bound + 1, false},
      {"1 MiB", 1 << 20, false},
      {"16 MiB, the most Vigilon itself reads", kMaxFrameSize, false},
  };
  int refused = 0;
  for (const SizeCase& c : cases) {
    // After a hello, with a code the server ignores: only the size decides.
    ScriptedWorkstation station = Join(std::string("PC-SIZE-") + std::to_string(&c - cases), "s");
    // Some of a large block, as a peer that means to trickle the rest sends it.
    const int64_t sent = std::min<int64_t>(c.frameSize - kHeaderSize, 64 * 1024);
    const bool written = station.SendRaw(announcing(1234, c.frameSize, sent));
    if (c.served) {
      ASSERT_TRUE(written) << c.name;
      ASSERT_TRUE(station.Send(MsgClientPing)) << c.name;
      ReceivedFrame frame;
      ASSERT_EQ(NextFrame(station, frame), Read::Frame) << c.name;
      EXPECT_EQ(frame.code, MsgClientPingAnswer) << c.name;
    } else {
      EXPECT_TRUE(station.WaitClosed()) << c.name;
      ++refused;
    }
  }

  // Many peers without a hello, each announcing a 16 MiB hello and sending some of it: every
  // one is closed on its header.
  std::vector<ScriptedWorkstation> swarm(64);
  for (ScriptedWorkstation& peer : swarm) {
    ASSERT_TRUE(peer.Connect(port));
    peer.SendRaw(announcing(MsgHello, kMaxFrameSize, 64 * 1024));  // may meet the close
  }
  for (ScriptedWorkstation& peer : swarm) ASSERT_TRUE(peer.WaitClosed());
  refused += static_cast<int>(swarm.size());

  const AlertId id = SendAlert("Still here", {"machine:" + std::string(15, 'M')}).id;
  ReceivedFrame frame;
  ASSERT_EQ(NextFrame(largest, frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), id);
  ASSERT_TRUE(largest.Send(MsgAlertSeen));
  EXPECT_TRUE(Acknowledged(id));
  EXPECT_TRUE(Eventually([&] { return Connections() == 1; }));
  const auto counters =
      Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); });
  EXPECT_EQ(counters.value->badPeers, refused);
}

// Peers that hold resources without using them are bounded: connections that never say hello,
// and a workstation that stops reading while frames pile up for it.
TEST_F(WireServer, ConnectionsWithoutHelloAndUnreadFramesAreBounded) {
  settings.maxConnectionsWithoutHello = 3;
  settings.maxWriteQueueBytes = 256 * 1024;
  StartServer();
  ScriptedWorkstation mute[3];
  for (auto& peer : mute) ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(Eventually([&] {
    return Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); })
               .value->connections == 3;
  }));
  ScriptedWorkstation turnedAway;
  ASSERT_TRUE(turnedAway.Connect(port));
  EXPECT_TRUE(turnedAway.WaitClosed());
  // Once one of them says hello, there is room again.
  ASSERT_TRUE(mute[0].Hello("PC-1", "jean"));
  ASSERT_TRUE(Eventually([&] { return Online("PC-1"); }));
  ScriptedWorkstation reader = Join("PC-2", "paul");

  // PC-1 reads nothing; its alert, written again and again, overflows its queue and only its
  // connection is closed.
  const AlertId id =
      SendAlert("Large", {"machine:PC-1"}, false, std::string(1024 * 1024, 'x')).id;
  for (int i = 0; i < 12 && Online("PC-1"); ++i) {
    Ask<ChangeOutcome>([&](AlertService& service, auto done) { service.ResendAlert(id, done); });
    Settle();
  }
  EXPECT_TRUE(Eventually([&] { return !Online("PC-1"); }));
  const AlertId other = SendAlert("For PC-2", {"machine:PC-2"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(reader.ReadAnswering(frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), other);
  const auto counters =
      Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); });
  EXPECT_EQ(counters.value->badPeers, 1);
}

// One host's connections without hello fill its own share only: a workstation from another
// address still connects, says hello and is served. The share comes back as the host's
// connections say hello or end.
TEST_F(WireServer, ConnectionsWithoutHelloAreBoundedPerAddress) {
  settings.maxConnectionsWithoutHello = 10;
  settings.maxConnectionsWithoutHelloPerAddress = 3;
  StartServer();
  const char* crowded = "127.0.0.2";
  ScriptedWorkstation mute[3];
  for (auto& peer : mute) ASSERT_TRUE(peer.Connect(port, 0, crowded));
  ASSERT_TRUE(Eventually([&] { return Connections() == 3; }));
  ScriptedWorkstation turnedAway;
  ASSERT_TRUE(turnedAway.Connect(port, 0, crowded));
  EXPECT_TRUE(turnedAway.WaitClosed());

  ScriptedWorkstation other = Join("PC-OTHER", "paul");  // from 127.0.0.1
  const AlertId id = SendAlert("For PC-OTHER", {"machine:PC-OTHER"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(NextFrame(other, frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), id);
  ASSERT_TRUE(other.Send(MsgAlertSeen));
  EXPECT_TRUE(Acknowledged(id));

  // A hello frees a place: one more connection without hello fits, and fills the share again.
  ASSERT_TRUE(mute[0].Hello("PC-1", "jean"));
  ASSERT_TRUE(Eventually([&] { return Online("PC-1"); }));
  ScriptedWorkstation oneMore;
  ASSERT_TRUE(oneMore.Connect(port, 0, crowded));
  ASSERT_TRUE(Eventually([&] { return Connections() == 5; }));
  ASSERT_TRUE(turnedAway.Connect(port, 0, crowded));
  EXPECT_TRUE(turnedAway.WaitClosed());

  // So does a connection that ends before its hello.
  mute[1].Disconnect();
  ASSERT_TRUE(Eventually([&] { return Connections() == 4; }));
  ScriptedWorkstation joined = Join("PC-2", "marc", 0, crowded);
  EXPECT_TRUE(Online("PC-OTHER"));
}

// Thousands of connections that never say hello, against the default bounds: those beyond the
// total are turned away at once, those within it are closed when their hello is overdue, and the
// workstation already connected is served and heard all along. They come from eight addresses,
// each within its own share, so that the total is what turns them away.
TEST_F(WireServer, ThousandsOfConnectionsWithoutHello) {
  constexpr size_t kMute = 2'000;
  constexpr size_t kAddresses = 8;
  const size_t bound = settings.maxConnectionsWithoutHello;
  ASSERT_LE(kMute / kAddresses, settings.maxConnectionsWithoutHelloPerAddress);
  ASSERT_GE(wire::RaiseOpenFileLimit(), kMute + bound + 100) << "too few descriptors";
  settings.helloTimeout = 15s;  // far longer than the connecting takes
  StartServer();
  ScriptedWorkstation good = Join("PC-GOOD", "ok");

  std::vector<ScriptedWorkstation> mute(kMute);
  for (size_t i = 0; i < kMute; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % kAddresses);
    ASSERT_TRUE(mute[i].Connect(port, 0, source.c_str()));
  }
  size_t closed = 0;
  auto reap = [&] {
    for (ScriptedWorkstation& peer : mute) {
      if (peer.IsConnected() && !peer.Pump()) {
        peer.Disconnect();
        ++closed;
      }
    }
    return closed;
  };
  auto connections = [&] {
    return Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); })
        .value->connections;
  };
  ASSERT_TRUE(Eventually([&] { return reap() >= kMute - bound; }));
  EXPECT_EQ(reap(), kMute - bound);
  EXPECT_EQ(connections(), static_cast<int64_t>(bound + 1));
  ScriptedWorkstation late;
  ASSERT_TRUE(late.Connect(port));
  EXPECT_TRUE(late.WaitClosed(5s));

  const AlertId id = SendAlert("Meanwhile", {"machine:PC-GOOD"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(good.ReadAnswering(frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), id);
  ASSERT_TRUE(good.Send(MsgAlertSeen));
  EXPECT_TRUE(Eventually([&] {
    auto detail = Detail(id);
    return detail && detail->recipients[0].state == RecipientState::Acknowledged;
  }));

  // The mute ones time out; then workstations join again.
  ASSERT_TRUE(Eventually([&] { return reap() == kMute; }));
  EXPECT_TRUE(Eventually([&] { return connections() == 1; }));
  ScriptedWorkstation next = Join("PC-NEXT", "later");
  const AlertId after = SendAlert("After", {"machine:PC-NEXT"}).id;
  ASSERT_EQ(next.ReadAnswering(frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), after);
  EXPECT_TRUE(Online("PC-GOOD"));
}

// Cloned PCs, or one login on two PCs, say hello with the same names from two addresses: both
// keep their link and get every alert, and either one's acknowledgement counts. A new hello from
// the address of an older link is that client restarted: it replaces the older link.
TEST_F(WireServer, TheSameNamesFromTwoAddressesKeepBothLinks) {
  StartServer();
  ScriptedWorkstation one = Join("PC-1", "jean", 0, "127.0.0.1");
  ScriptedWorkstation two;
  ASSERT_TRUE(two.Connect(port, 0, "127.0.0.2"));
  ASSERT_TRUE(two.Hello("pc-1", "JEAN"));  // the same workstation, as Windows compares names
  ASSERT_TRUE(Eventually([&] {
    const auto views = Workstations();
    return views.size() == 1 && views[0].links.size() == 2;
  }));

  const AlertId a = SendAlert("For PC-1", {"machine:PC-1"}).id;
  const AlertId b = SendAlert("Then", {"machine:PC-1"}).id;
  ReceivedFrame frame;
  for (ScriptedWorkstation* station : {&one, &two}) {
    ASSERT_EQ(station->ReadAnswering(frame), Read::Frame);
    EXPECT_EQ(IdOf(frame), a);
    // The probe that follows is answered long before a person can close the alert.
    EXPECT_EQ(station->ReadAnswering(frame, 500ms), Read::TimedOut);
  }
  ASSERT_TRUE(two.Send(MsgAlertSeen));
  for (ScriptedWorkstation* station : {&one, &two}) {
    ASSERT_EQ(station->ReadAnswering(frame), Read::Frame) << "both go on to the next";
    EXPECT_EQ(IdOf(frame), b);
  }
  EXPECT_EQ(Detail(a)->recipients[0].state, RecipientState::Acknowledged);
  EXPECT_TRUE(one.IsConnected() && two.IsConnected());

  ScriptedWorkstation restarted;
  ASSERT_TRUE(restarted.Connect(port, 0, "127.0.0.1"));
  ASSERT_TRUE(restarted.Hello("PC-1", "jean"));
  EXPECT_TRUE(one.WaitClosed());
  ASSERT_TRUE(Eventually([&] { return Workstations()[0].links.size() == 2; }));
}

// The PROXY protocol v2 header a balancer sends first: TCP over IPv4 (0x11) or IPv6 (0x21)
// from `source`, or LOCAL (the balancer's own connection) when there is none.
std::string ProxyHeaderBytes(const std::optional<boost::asio::ip::tcp::endpoint>& source) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  if (!source) return header + std::string("\x20\x00\x00\x00", 4);
  const auto port = [](uint16_t p) {
    return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)};
  };
  const bool v4 = source->address().is_v4();
  std::string addresses;
  if (v4) {
    const auto bytes = source->address().to_v4().to_bytes();
    addresses.assign(bytes.begin(), bytes.end());
    addresses += std::string("\x0A\x00\x00\x01", 4);  // the address the balancer was reached at
  } else {
    const auto bytes = source->address().to_v6().to_bytes();
    addresses.assign(bytes.begin(), bytes.end());
    addresses += std::string(15, '\0') + '\x01';
  }
  addresses += port(source->port()) + port(5088);
  header += '\x21';  // version 2, PROXY
  header += v4 ? '\x11' : '\x21';
  return header + port(static_cast<uint16_t>(addresses.size())) + addresses;
}

boost::asio::ip::tcp::endpoint Endpoint(const char* address, uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

// Behind a balancer every connection comes from it: its header names the workstation, whose
// address then shows on the console and counts for the bound per address. Only the balancer
// may name an address, and what it sends must be a header.
TEST_F(WireServer, ABalancersHeaderNamesTheWorkstationsAddress) {
  settings.balancers = {boost::asio::ip::make_address("127.0.0.1")};
  settings.maxConnectionsWithoutHelloPerAddress = 1;
  StartServer();
  const auto addressOf = [&](const std::string& machine) -> std::string {
    for (const auto& view : Workstations()) {
      if (view.workstation.key.machine == machine && !view.links.empty())
        return view.links.back().address;
    }
    return {};
  };

  struct Named {
    const char* machine;
    std::optional<boost::asio::ip::tcp::endpoint> source;
    std::string shown;  // what the console shows; a prefix for the balancer's own address
  } named[] = {
      {"PC-V4", Endpoint("10.1.2.3", 4567), "10.1.2.3:4567"},
      {"PC-V6", Endpoint("2001:db8::7", 4568), "[2001:db8::7]:4568"},
      {"PC-LOCAL", std::nullopt, "127.0.0.1:"},
  };
  std::vector<ScriptedWorkstation> stations(std::size(named));
  for (size_t i = 0; i < std::size(named); ++i) {
    ASSERT_TRUE(stations[i].Connect(port));
    ASSERT_TRUE(stations[i].SendRaw(ProxyHeaderBytes(named[i].source)));
    ASSERT_TRUE(stations[i].Hello(named[i].machine, "jean"));
    ASSERT_TRUE(Eventually([&] { return !addressOf(named[i].machine).empty(); }));
    EXPECT_EQ(addressOf(named[i].machine).rfind(named[i].shown, 0), 0u)
        << named[i].machine << " shown as " << addressOf(named[i].machine);
  }
  const AlertId id = SendAlert("Behind the balancer", {"machine:PC-V4"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(NextFrame(stations[0], frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), id);

  // The bound per address counts the workstation's address, not the balancer's.
  ScriptedWorkstation mute;
  ASSERT_TRUE(mute.Connect(port));
  ASSERT_TRUE(mute.SendRaw(ProxyHeaderBytes(Endpoint("10.9.9.9", 1000))));
  ASSERT_TRUE(Eventually([&] { return Connections() == 4; }));
  ScriptedWorkstation sameAddress;
  ASSERT_TRUE(sameAddress.Connect(port));
  ASSERT_TRUE(sameAddress.SendRaw(ProxyHeaderBytes(Endpoint("10.9.9.9", 1001))));
  EXPECT_TRUE(sameAddress.WaitClosed());
  ScriptedWorkstation otherAddress;
  ASSERT_TRUE(otherAddress.Connect(port));
  ASSERT_TRUE(otherAddress.SendRaw(ProxyHeaderBytes(Endpoint("10.9.9.10", 1002))));
  ASSERT_TRUE(otherAddress.Hello("PC-OTHER", "marc"));
  ASSERT_TRUE(Eventually([&] { return addressOf("PC-OTHER") == "10.9.9.10:1002"; }));

  // What is not a header ends the connection as a bad peer; so does a header from anyone else.
  std::string tooLong = ProxyHeaderBytes(Endpoint("10.1.1.1", 1));
  tooLong[14] = '\x08';  // announces 2,048 bytes
  std::string tooShort = ProxyHeaderBytes(Endpoint("10.1.1.1", 1));
  tooShort[15] = '\x04';
  tooShort.resize(20);
  struct Bad {
    const char* what;
    std::string bytes;
    const char* from;
  } bad[] = {
      {"a hello without header", "", "127.0.0.1"},
      {"version 1, in text", "PROXY TCP4 10.1.1.1 10.0.0.1 1 5088\r\n", "127.0.0.1"},
      {"a header announcing 2 KiB", tooLong, "127.0.0.1"},
      {"IPv4 addresses cut short", tooShort, "127.0.0.1"},
      {"a header from a workstation", ProxyHeaderBytes(Endpoint("10.1.1.1", 1)), "127.0.0.2"},
  };
  int64_t badPeers = 0;
  for (const Bad& b : bad) {
    ScriptedWorkstation peer;
    ASSERT_TRUE(peer.Connect(port, 0, b.from)) << b.what;
    if (b.bytes.empty()) {
      ASSERT_TRUE(peer.Hello("PC-BAD", "eve")) << b.what;
    } else {
      ASSERT_TRUE(peer.SendRaw(b.bytes)) << b.what;
    }
    EXPECT_TRUE(peer.WaitClosed()) << b.what;
    ++badPeers;
    EXPECT_TRUE(Eventually([&] {
      return Ask<ServerCounters>([](AlertService& service, auto done) { service.Counters(done); })
                 .value->badPeers == badPeers;
    })) << b.what;
  }
  EXPECT_TRUE(addressOf("PC-BAD").empty());
}

// A slow link may hand a frame over a byte at a time: within the stall bound it is served.
bool SendByteByByte(ScriptedWorkstation& station, const std::string& bytes) {
  for (char byte : bytes) {
    if (!station.SendRaw(std::string(1, byte))) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(WireServer, AlertIsDeliveredAcknowledgedAndCommitted) {
  StartServer();
  ScriptedWorkstation station;
  ASSERT_TRUE(station.Connect(port));
  ASSERT_TRUE(SendByteByByte(station, testing::HelloFrame("PC-COMPTA-2", "marie")));
  ASSERT_TRUE(Eventually([&] { return Online("PC-COMPTA-2"); }));
  const CreatedAlert created = SendAlert("Coupure r\xC3\xA9seau", {"machine:pc-compta-*"});
  EXPECT_EQ(created.recipients, 1);

  ReceivedFrame frame;
  ASSERT_EQ(station.ReadAnswering(frame), Read::Frame);
  ASSERT_EQ(frame.code, MsgAlert);
  EXPECT_EQ(frame.block1.rfind("[IT]\r\nD=", 0), 0u);
  EXPECT_NE(frame.block1.find("O=Coupure r\xE9seau\r\n"), std::string::npos);  // cp1252
  EXPECT_EQ(IdOf(frame), created.id);
  // Frames the server has no use for change nothing: an unknown code, a filler with a block.
  ASSERT_TRUE(station.SendRaw(testing::BuildFrame(1234, "abc", "de") +
                              testing::BuildFrame(MsgIdle, "", "x") +
                              testing::BuildFrame(MsgIdle)));
  ASSERT_TRUE(SendByteByByte(station, testing::BuildFrame(MsgAlertSeen)));

  ASSERT_TRUE(Eventually([&] {
    auto detail = Detail(created.id);
    return detail && detail->recipients.size() == 1 &&
           detail->recipients[0].state == RecipientState::Acknowledged;
  }));
  // On disk, as another reader of the file sees it.
  std::string error;
  auto reader = SqliteStore::Open(settings.dbPath, &error);
  ASSERT_TRUE(reader) << error;
  const auto recipients = reader->GetRecipients(created.id);
  ASSERT_EQ(recipients.size(), 1u);
  EXPECT_EQ(recipients[0].state, RecipientState::Acknowledged);
  EXPECT_EQ(recipients[0].workstation.machine, "PC-COMPTA-2");
  EXPECT_EQ(recipients[0].writes, 1);
  EXPECT_TRUE(recipients[0].acknowledgedAt.has_value());
}

// The user acknowledges while the link is down: the client sends MsgAlertSeen right after its
// next hello, on a new connection. Within the grace it counts, and the alert is not written
// again; a link that comes back without one gets the alert again once the grace is over.
TEST_F(WireServer, AcknowledgementOnALaterConnection) {
  settings.grace = 1'500ms;
  StartServer();
  ScriptedWorkstation station = Join("PC-1", "jean");
  const AlertId first = SendAlert("First", {"login:jean"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(station.ReadAnswering(frame), Read::Frame);  // after the grace
  ASSERT_EQ(IdOf(frame), first);
  station.Abort();
  ASSERT_TRUE(Eventually([&] { return !Online("PC-1"); }));

  // Back without acknowledging: the alert comes again after the grace.
  ASSERT_TRUE(station.Connect(port));
  ASSERT_TRUE(station.Hello("PC-1", "jean"));
  ASSERT_EQ(station.ReadAnswering(frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), first);
  station.Abort();
  ASSERT_TRUE(Eventually([&] { return !Online("PC-1"); }));

  // Back with the acknowledgement right behind the hello, in one write.
  ASSERT_TRUE(station.Connect(port));
  ASSERT_TRUE(station.SendRaw(testing::HelloFrame("PC-1", "jean") +
                              testing::BuildFrame(MsgAlertSeen)));
  ASSERT_TRUE(Eventually([&] {
    auto detail = Detail(first);
    return detail && detail->recipients[0].state == RecipientState::Acknowledged;
  }));
  EXPECT_EQ(Detail(first)->recipients[0].writes, 2);
  // The next frame is the next alert, not the acknowledged one again.
  const AlertId second = SendAlert("Second", {"login:jean"}).id;
  ASSERT_EQ(station.ReadAnswering(frame), Read::Frame);
  EXPECT_EQ(IdOf(frame), second);
}

// A new alert's frame waits for no commit after the alert's own, which holds its recipient: the
// store is held by a job queued right after the answer, and a workstation with nothing else on
// screen gets the alert while the file still says queued. One that may still be showing another
// alert (an urgent one over an unacknowledged one) gets it only once its delivery is committed,
// so that an acknowledgement owed across a crash is never credited to the wrong one.
TEST_F(WireServer, ANewAlertGoesOutBeforeItsDeliveryIsCommittedWhereNothingElseIsShown) {
  struct Case {
    const char* name;
    bool showingAnother;  // an alert written and not acknowledged, the new one urgent
    bool atOnce;
  };
  const Case cases[] = {{"idle workstation", false, true},
                        {"urgent over an unacknowledged alert", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.dbPath = (dir.Path() / (std::string(c.name) + ".db")).string();
    StartServer();
    ScriptedWorkstation station = Join("PC-1", "jean");
    // Opened before the hold: opening takes the write lock.
    std::string error;
    auto reader = SqliteStore::Open(settings.dbPath, &error);
    ASSERT_TRUE(reader) << error;
    ReceivedFrame frame;
    if (c.showingAnother) {
      const AlertId shown = SendAlert("Shown", {"login:jean"}).id;
      ASSERT_EQ(NextFrame(station, frame), Read::Frame);
      ASSERT_EQ(IdOf(frame), shown);
    }

    // A promise that goes away unkept also ends the hold, should an assertion end the test.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    NewAlert alert;
    alert.subject = "New";
    alert.createdBy = "test";
    alert.targets.push_back(*Target::Parse("*"));
    alert.urgent = c.showingAnother;
    const auto created = Ask<CreatedAlert>([&](AlertService& service, auto done) {
      service.CreateAlert(alert, [&service, released, done](ServiceResult<CreatedAlert> result) {
        service.RunStoreJob([released](Store&) { released.wait(); }, [](const std::string&) {});
        done(std::move(result));
      });
    });
    ASSERT_TRUE(created.ok()) << created.error;
    const AlertId id = created.value->id;
    EXPECT_EQ(created.value->recipients, 1);
    // Readable at the answer: the alert's own commit holds its recipient.
    auto recipients = reader->GetRecipients(id);
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0].state, RecipientState::Queued);

    if (c.atOnce) {
      ASSERT_EQ(NextFrame(station, frame), Read::Frame);
      EXPECT_EQ(IdOf(frame), id);
      EXPECT_EQ(reader->GetRecipients(id).at(0).state, RecipientState::Queued);
      release.set_value();
    } else {
      // Nothing but the probe that follows the alert on screen, while the store is held.
      for (Read read; (read = station.ReadFrame(frame, 300ms)) != Read::TimedOut;) {
        ASSERT_EQ(read, Read::Frame);
        ASSERT_EQ(frame.code, MsgServerPing) << "written before its delivery was committed";
        ASSERT_TRUE(station.Send(MsgServerPingAnswer));
      }
      release.set_value();
      ASSERT_EQ(NextFrame(station, frame), Read::Frame);
      EXPECT_EQ(IdOf(frame), id);
      EXPECT_EQ(reader->GetRecipients(id).at(0).state, RecipientState::Delivered);
    }
    // The delivery follows in the next group.
    EXPECT_TRUE(Eventually([&] {
      return reader->GetRecipients(id).at(0).state == RecipientState::Delivered;
    }));
    reader.reset();
    StopServer();
  }
}

// A restart on the same file: the alert delivered before it is still the one a late
// acknowledgement names.
TEST_F(WireServer, AcknowledgementAfterARestartFindsItsAlert) {
  StartServer();
  ScriptedWorkstation station = Join("PC-1", "jean");
  const AlertId id = SendAlert("Before restart", {"*"}).id;
  ReceivedFrame frame;
  ASSERT_EQ(station.ReadAnswering(frame), Read::Frame);
  StopServer();
  EXPECT_TRUE(station.WaitClosed());

  StartServer();
  ASSERT_TRUE(station.Connect(port));
  ASSERT_TRUE(station.SendRaw(testing::HelloFrame("PC-1", "jean") +
                              testing::BuildFrame(MsgAlertSeen)));
  EXPECT_TRUE(Eventually([&] {
    auto detail = Detail(id);
    return detail && detail->recipients[0].state == RecipientState::Acknowledged;
  }));
}

}  // namespace
}  // namespace vigilon::server
