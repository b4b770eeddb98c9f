/*
 * Exercises an AlertServer over real loopback sockets from two sides: Workstation talks through
 * the product's TcpClient with SendFrame and ReceiveFrame, while RawClient uses a bare socket to
 * send exact bytes and to tell an orderly close from a reset. Each test gets a server started on a
 * free port by the fixture, acts on it, then waits on server.WaitFor until enough events of a kind
 * are recorded before reading them back in order with EventsOf. Event counts build up over a whole
 * test, so loops that open one connection per case wait for i + 1 events, not one.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AlertServer.h"
#include "LoopbackPeer.h"
#include "protocol/Frames.h"
#include "protocol/SocketPlatform.h"
#include "protocol/TcpClient.h"

namespace vigilon::alertserver {
namespace {

using testing::Concat;
using testing::Frame;
using testing::Header;
using Bytes = std::vector<uint8_t>;

// One bound for every wait, in server.WaitFor, socket waits and the client's stall timeout, so a
// missing frame or event fails the test instead of blocking it.
constexpr int32_t kWaitMs = 10000;

Bytes ToBytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A workstation's side of the link made of the product's own client and frame routines.
class Workstation {
 public:
  // A failed connect does not throw; the result is kept so each test can assert connected()
  // itself.
  explicit Workstation(uint16_t port) {
    client_.SetHost("127.0.0.1");
    client_.SetPort(port);
    client_.SetConnectTimeout(5000);
    client_.SetStallTimeout(kWaitMs);
    connected_ = client_.Connect().ok;
  }
  bool connected() const { return connected_; }

  // The result is SendFrame's, which the tests expect to be 0 on success; spare1 lets a test mark
  // the header's Spare1 field to see whether it comes back unchanged.
  int32_t Send(int32_t code, const std::string& block1 = {}, const std::string& block2 = {},
               int32_t spare1 = 0) {
    return SendFrame(client_, code, spare1, 0, block1.data(), static_cast<int32_t>(block1.size()),
                     block2.data(), static_cast<int32_t>(block2.size()));
  }

  // The next frame that is not a filler, whole; empty when the read failed.
  Bytes Receive() {
    Bytes got;
    // The handler gets &got as its context and copies the whole frame into it, header and both
    // blocks.
    FrameHandler keep(&got, [](void* into, const Bytes& frame, const TDataEntete&) -> int32_t {
      *static_cast<Bytes*>(into) = frame;
      return 0;
    });
    // A nonzero ReceiveFrame result empties got, so a failed read shows as an empty vector, which
    // the test of closing the newest client checks for.
    if (ReceiveFrame(client_, keep) != 0) got.clear();
    return got;
  }

 private:
  TcpClient client_;
  bool connected_ = false;
};

// Anything shorter than a header, such as the empty result of a failed Receive, gives 0 rather
// than a read past the bytes.
int32_t CodeOf(const Bytes& frame) {
  return frame.size() >= static_cast<size_t>(kHeaderSize) ? TDataEntete::Read(frame.data()).Code
                                                          : 0;
}

// A bare socket, for exact bytes and for telling an orderly close from a reset.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    socket_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int on = 1;
    // Without TCP_NODELAY, one-byte sends made back to back could be merged by the sender, and the
    // test that cuts frames byte by byte would no longer cut them.
    setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  bool connected() const { return connected_; }

  // True only if a single send call took every byte; there is no retry loop, which the small
  // frames sent here do not need.
  bool Send(const Bytes& bytes) {
    return net::Send(socket_.get(), bytes.data(), static_cast<int32_t>(bytes.size())) ==
           static_cast<int32_t>(bytes.size());
  }

  // Exactly count bytes, or fewer when the connection ends or nothing comes for a while.
  Bytes Receive(size_t count) {
    Bytes out;
    uint8_t chunk[4096];
    while (out.size() < count) {
      if (net::WaitSocket(socket_.get(), false, kWaitMs) != net::WaitResult::kReady) break;
      const size_t want = std::min(count - out.size(), sizeof chunk);
      int32_t n = net::Receive(socket_.get(), chunk, static_cast<int32_t>(want));
      // Timeout, close or error stops the loop early, so the caller's comparison fails on a short
      // vector instead of hanging.
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  // kOther covers a timeout, a data byte arriving, or any error other than a reset.
  enum class End { kOrderly, kReset, kOther };
  // How the connection ends, once nothing more is to be read.
  End WaitForEnd() {
    if (net::WaitSocket(socket_.get(), false, kWaitMs) != net::WaitResult::kReady)
      return End::kOther;
    uint8_t byte;
    // Reads one byte, so this must be called only after every expected byte was taken; a leftover
    // data byte makes n 1 and the result kOther.
    int32_t n = net::Receive(socket_.get(), &byte, 1);
    if (n == 0) return End::kOrderly;
    if (n < 0 && net::LastSocketError() == ECONNRESET) return End::kReset;
    return End::kOther;
  }

  void Close() { socket_.reset(); }

 private:
  UniqueSocket socket_;
  bool connected_ = false;
};

class AlertServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start with no argument picks a free port; 0 means it could not listen.
    port = server.Start();
    ASSERT_NE(port, 0);
  }

  // True once at least n events of the kind exist in the server's list, false after kWaitMs.
  bool WaitCount(Event::Kind kind, size_t n) {
    return server.WaitFor(
        [&](const std::vector<Event>& events) {
          return static_cast<size_t>(
                     std::count_if(events.begin(), events.end(),
                                   [&](const Event& e) { return e.kind == kind; })) >= n;
        },
        kWaitMs);
  }

  // A snapshot of the server's events of one kind, in the order they were recorded.
  std::vector<Event> EventsOf(Event::Kind kind) {
    std::vector<Event> out;
    for (const Event& e : server.Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  AlertServer server;
  uint16_t port = 0;
};

TEST(AlertServerText, AlertTextAndFramesHaveTheWireLayout) {
  // One "M=" line per message line, empty and blank lines included; with all inputs empty the
  // three header lines still appear.
  EXPECT_EQ(MakeAlertText("Admin", "12/03/2024 10:00", "Panne", {"Ligne 1", "", " "}),
            ToBytes("[Admin]\r\nD=12/03/2024 10:00\r\nO=Panne\r\nM=Ligne 1\r\nM=\r\nM= \r\n"));
  EXPECT_EQ(MakeAlertText("", "", "", {}), ToBytes("[]\r\nD=\r\nO=\r\n"));
  const Bytes expected = {0x40, 0xE2, 0x01, 0x00, 0xFD, 0xEF, 0xFF, 0xFF, 0, 0, 0,   0,   0,  0,
                          0,    0,    2,    0,    0,    0,    1,    0,    0, 0, 'a', 'b', 'c'};
  // The frame is a header followed by block1 and then block2 with nothing between them, so "ab"
  // and "c" arrive as abc.
  EXPECT_EQ(MakeFrame(MsgClientPingAnswer, "ab", "c"), expected);
}

TEST_F(AlertServerTest, HelloIsDecodedAndClientsAreNumberedInOrder) {
  struct Case {
    std::string block;
    std::string machine, login;
  } cases[] = {
      {"NS=PC01\r\nNU=marie", "PC01", "marie"},
      {"NS=\r\nNU=", "", ""},
      {"NS=POSTE-7\r\nNU=Marie Dupont \xE9", "POSTE-7", "Marie Dupont \xE9"},
  };
  // Stations stay open, so numbering runs 1, 2, 3 across connections; the last case shows a
  // non-ASCII byte in the login is kept as sent.
  std::vector<std::unique_ptr<Workstation>> stations;
  for (size_t i = 0; i < std::size(cases); ++i) {
    stations.push_back(std::make_unique<Workstation>(port));
    ASSERT_TRUE(stations.back()->connected());
    ASSERT_EQ(stations.back()->Send(MsgHello, cases[i].block), 0);
    ASSERT_TRUE(WaitCount(Event::kHello, i + 1)) << cases[i].block;
    // Index i is valid because each station sends only after the previous hello was recorded, so
    // hellos are recorded in station order.
    const Event hello = EventsOf(Event::kHello)[i];
    EXPECT_EQ(hello.client, static_cast<int>(i + 1));
    EXPECT_EQ(hello.code, MsgHello);
    EXPECT_EQ(hello.machine, cases[i].machine);
    EXPECT_EQ(hello.login, cases[i].login);
    EXPECT_EQ(hello.frame, Frame(MsgHello, cases[i].block));
  }
  const std::vector<Event> connected = EventsOf(Event::kConnected);
  ASSERT_EQ(connected.size(), std::size(cases));
  for (size_t i = 0; i < connected.size(); ++i) {
    EXPECT_EQ(connected[i].client, static_cast<int>(i + 1));
    EXPECT_EQ(connected[i].address.rfind("127.0.0.1:", 0), 0u) << connected[i].address;
  }
}

TEST_F(AlertServerTest, ClientPingIsMetAsTheModeSays) {
  struct Case {
    PingMode mode;
    // kIgnore sends nothing back, so the first frame read is the server's own ping sent
    // afterwards.
    int32_t firstCode;  // the first frame the workstation reads after its ping
  } cases[] = {
      {PingMode::kAnswer, MsgClientPingAnswer},
      {PingMode::kEcho, MsgClientPing},
      {PingMode::kIgnore, MsgServerPing},
  };
  // Any nonzero value would do; it only has to differ from the 0 the server would write into a
  // fresh frame.
  constexpr int32_t kMarkedSpare = 7;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    server.SetPingMode(c.mode);
    Workstation station(port);
    ASSERT_TRUE(station.connected());
    ASSERT_EQ(station.Send(MsgClientPing, {}, {}, kMarkedSpare), 0);
    ASSERT_TRUE(WaitCount(Event::kClientPing, i + 1));
    // The server's own ping shows what came before it: the answer, or nothing.
    ASSERT_TRUE(server.SendServerPing());
    const Bytes first = station.Receive();
    EXPECT_EQ(CodeOf(first), c.firstCode) << static_cast<int>(c.mode);
    if (c.mode == PingMode::kAnswer) {
      EXPECT_EQ(first, Frame(MsgClientPingAnswer));
    }
    if (c.mode == PingMode::kEcho) {
      EXPECT_EQ(first, EventsOf(Event::kClientPing)[i].frame);
      EXPECT_EQ(TDataEntete::Read(first.data()).Spare1, kMarkedSpare);
    }
    if (c.mode != PingMode::kIgnore) {
      EXPECT_EQ(CodeOf(station.Receive()), MsgServerPing);
    }
    // Closes this case's connection before the next case opens a new one.
    server.CloseClient();
  }
}

TEST_F(AlertServerTest, SendsReachTheClientByteForByte) {
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(WaitCount(Event::kConnected, 1));

  const Bytes alert = {0x40, 0xE2, 0x01, 0x00, 0x01, 0x10, 0x00, 0x00, 0, 0, 0, 0,
                       0,    0,    0,    0,    49,   0,    0,    0,    0, 0, 0, 0};
  const std::string text = "[Admin]\r\nD=01/02/2024\r\nO=Test\r\nM=Bonjour\r\nM=\xE9t\xE9\r\n";
  ASSERT_TRUE(server.SendAlert("Admin", "01/02/2024", "Test", {"Bonjour", "\xE9t\xE9"}));
  // The count is 24 header bytes plus text.size(), 49 here (9 + 14 + 8 + 11 + 7 bytes for the five
  // lines), so any extra or missing byte fails the comparison.
  EXPECT_EQ(client.Receive(24 + text.size()), Concat({alert, ToBytes(text)}));

  ASSERT_TRUE(server.SendServerPing());
  EXPECT_EQ(client.Receive(24), Header(FRAME_MAGIC, MsgServerPing, 0, 0));
  ASSERT_TRUE(server.SendIdle(3));
  const Bytes idle = Header(FRAME_MAGIC, MsgIdle, 0, 0);
  // Three empty idle headers, 3 × 24 = 72 bytes.
  EXPECT_EQ(client.Receive(72), Concat({idle, idle, idle}));
  ASSERT_TRUE(server.SendFrame(1234, "ab", "xyz"));
  // 24 header bytes plus the 2 + 3 block bytes make 29.
  EXPECT_EQ(client.Receive(29), Concat({Header(FRAME_MAGIC, 1234, 2, 3), ToBytes("abxyz")}));
  // SendRaw passes bytes through as given, even five that form no whole header.
  const Bytes raw = {0x40, 0xE2, 0x01, 0x00, 0x09};
  ASSERT_TRUE(server.SendRaw(raw));
  EXPECT_EQ(client.Receive(5), raw);
}

TEST_F(AlertServerTest, ClientFramesAreRecordedByKindHoweverTheyAreCut) {
  const Bytes stream = Concat({Frame(MsgAlertSeen), Frame(MsgServerPingAnswer),
                               Frame(1234, "abc", "de"), Frame(MsgIdle), Frame(-5, "", "z")});
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  // The first frames one byte at a time, the rest in one piece.
  constexpr size_t kBytewise = 40;
  for (size_t i = 0; i < kBytewise; ++i) ASSERT_TRUE(client.Send({stream[i]}));
  ASSERT_TRUE(client.Send(Bytes(stream.begin() + kBytewise, stream.end())));
  ASSERT_TRUE(WaitCount(Event::kFrame, 3));

  // Known codes get their own kinds; 1234, MsgIdle and the negative code all land in kFrame with
  // their whole bytes.
  const std::vector<Event> seen = EventsOf(Event::kAlertSeen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, MsgAlertSeen);
  EXPECT_EQ(seen[0].frame, Frame(MsgAlertSeen));
  EXPECT_EQ(EventsOf(Event::kServerPingAnswer).size(), 1u);
  const std::vector<Event> frames = EventsOf(Event::kFrame);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].code, 1234);
  EXPECT_EQ(frames[0].frame, Frame(1234, "abc", "de"));
  EXPECT_EQ(frames[1].code, MsgIdle);
  EXPECT_EQ(frames[2].code, -5);
  EXPECT_EQ(frames[2].frame, Frame(-5, "", "z"));
  std::vector<Event::Kind> order;
  for (const Event& e : server.Events()) order.push_back(e.kind);
  EXPECT_EQ(order, (std::vector<Event::Kind>{Event::kConnected, Event::kAlertSeen,
                                             Event::kServerPingAnswer, Event::kFrame, Event::kFrame,
                                             Event::kFrame}));
}

TEST_F(AlertServerTest, ABrokenHeaderIsReportedAndEndsTheClient) {
  // A magic off by one, then a negative first length, then a negative second length.
  const Bytes cases[] = {
      Header(FRAME_MAGIC + 1, MsgAlertSeen, 0, 0),
      Header(FRAME_MAGIC, MsgHello, -1, 0),
      Header(FRAME_MAGIC, MsgHello, 0, -1),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(cases[i]));
    // Each broken header is recorded as a kFrame event holding just those bytes, and the client is
    // then closed in an orderly way, not reset.
    EXPECT_EQ(client.WaitForEnd(), RawClient::End::kOrderly) << i;
    ASSERT_TRUE(WaitCount(Event::kDisconnected, i + 1));
    const std::vector<Event> frames = EventsOf(Event::kFrame);
    ASSERT_EQ(frames.size(), i + 1);
    EXPECT_EQ(frames[i].frame, cases[i]);
    EXPECT_EQ(EventsOf(Event::kHello).size(), 0u);
  }
}

TEST_F(AlertServerTest, AFrameCutOffByTheClientIsReportedAsItCame) {
  const Bytes hello = Frame(MsgHello, "NS=PC01\r\nNU=marie");
  // Ten bytes stop inside the header, thirty reach six bytes into the first block; the code is
  // expected even from ten bytes, so it lies within them.
  const Bytes cases[] = {Bytes(hello.begin(), hello.begin() + 10),
                         Bytes(hello.begin(), hello.begin() + 30)};
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(cases[i]));
    client.Close();
    ASSERT_TRUE(WaitCount(Event::kDisconnected, i + 1));
    const std::vector<Event> frames = EventsOf(Event::kFrame);
    ASSERT_EQ(frames.size(), i + 1);
    EXPECT_EQ(frames[i].frame, cases[i]);
    EXPECT_EQ(frames[i].code, MsgHello);
  }
  EXPECT_EQ(EventsOf(Event::kHello).size(), 0u);
}

TEST_F(AlertServerTest, CloseIsOrderlyResetIsAbortiveAndBothComeAfterWhatWasSent) {
  struct Case {
    bool abortive;
    RawClient::End end;
  } cases[] = {{false, RawClient::End::kOrderly}, {true, RawClient::End::kReset}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(WaitCount(Event::kConnected, i + 1));
    ASSERT_TRUE(server.SendServerPing());
    // Reading the ping first shows that data already sent still arrives before the close or reset.
    EXPECT_EQ(client.Receive(24), Frame(MsgServerPing));
    if (cases[i].abortive) {
      server.ResetClient();
    } else {
      server.CloseClient();
    }
    EXPECT_EQ(client.WaitForEnd(), cases[i].end) << cases[i].abortive;
    ASSERT_TRUE(WaitCount(Event::kDisconnected, i + 1));
    // Once the connection is gone there is no current client, so sending and closing both fail.
    EXPECT_FALSE(server.SendServerPing());
    EXPECT_FALSE(server.CloseCurrentClient(false));
  }
}

TEST_F(AlertServerTest, SendsGoToTheMostRecentClientStillOpen) {
  Workstation first(port);
  ASSERT_TRUE(WaitCount(Event::kConnected, 1));
  Workstation second(port);
  ASSERT_TRUE(WaitCount(Event::kConnected, 2));

  // Sends go to the client that connected last, here second; after it closes they fall back to
  // first.
  ASSERT_TRUE(server.SendFrame(1111));
  EXPECT_EQ(CodeOf(second.Receive()), 1111);
  server.CloseClient();
  EXPECT_TRUE(second.Receive().empty());
  ASSERT_TRUE(server.SendFrame(2222));
  EXPECT_EQ(CodeOf(first.Receive()), 2222);
  server.CloseClient();
  EXPECT_FALSE(server.SendFrame(3333));
  const std::vector<Event> gone = EventsOf(Event::kDisconnected);
  ASSERT_EQ(gone.size(), 2u);
  // Disconnects are recorded newest first, matching the order the clients were closed.
  EXPECT_EQ(gone[0].client, 2);
  EXPECT_EQ(gone[1].client, 1);
}

TEST_F(AlertServerTest, RefusingClosesEachNewConnectionAtOnce) {
  server.SetRefuse(true);
  RawClient refused(port);
  ASSERT_TRUE(refused.connected());
  // A refused connection is still accepted, then closed in an orderly way and counted as a
  // disconnect.
  EXPECT_EQ(refused.WaitForEnd(), RawClient::End::kOrderly);
  ASSERT_TRUE(WaitCount(Event::kDisconnected, 1));
  EXPECT_FALSE(server.SendServerPing());

  server.SetRefuse(false);
  Workstation kept(port);
  ASSERT_TRUE(kept.connected());
  ASSERT_EQ(kept.Send(MsgHello, "NS=A\r\nNU=b"), 0);
  ASSERT_TRUE(WaitCount(Event::kHello, 1));
  // The refused connection used number 1, so the next client is 2.
  EXPECT_EQ(EventsOf(Event::kHello)[0].client, 2);
  ASSERT_TRUE(server.SendServerPing());
  EXPECT_EQ(CodeOf(kept.Receive()), MsgServerPing);
  EXPECT_EQ(EventsOf(Event::kDisconnected).size(), 1u);
}

TEST_F(AlertServerTest, LargeFramesPassWholeBothWays) {
  Workstation station(port);
  ASSERT_TRUE(station.connected());
  std::string big(300000, '\0');
  // Byte values from i * 7 cycle through all 256 values, so a dropped or moved byte changes the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(station.Send(4242, big, "end"), 0);
  ASSERT_TRUE(WaitCount(Event::kFrame, 1));
  EXPECT_EQ(EventsOf(Event::kFrame)[0].frame, Frame(4242, big, "end"));

  // More than the socket buffers hold: the send completes only as the workstation reads.
  std::string huge(8 * 1024 * 1024, 'x');
  huge.front() = 'A';
  huge.back() = 'Z';
  // On another thread because SendFrame cannot finish until the station reads; the marked first
  // and last bytes show the ends came through.
  auto sent = std::async(std::launch::async, [&] { return server.SendFrame(MsgAlert, huge); });
  const Bytes got = station.Receive();
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(got.size(), kHeaderSize + huge.size());
  EXPECT_EQ(std::string(got.begin() + kHeaderSize, got.end()), huge);
}

TEST_F(AlertServerTest, SendsFromManyThreadsKeepTheirFramesWhole) {
  Workstation station(port);
  ASSERT_TRUE(station.connected());
  ASSERT_TRUE(WaitCount(Event::kConnected, 1));
  constexpr int kThreads = 4;
  constexpr int kFramesEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kFramesEach; ++i)
        server.SendFrame(1000 + t, std::string(static_cast<size_t>(100 + t * 1000), 'a' + t));
    });
  }
  int perThread[kThreads] = {};
  for (int n = 0; n < kThreads * kFramesEach; ++n) {
    const Bytes frame = station.Receive();
    // The code minus 1000 names the sending thread; a frame spliced from two sends would give a
    // stray code or wrong bytes.
    const int t = CodeOf(frame) - 1000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << "frame " << n;
    EXPECT_EQ(frame, Frame(1000 + t, std::string(static_cast<size_t>(100 + t * 1000), 'a' + t)));
    ++perThread[t];
  }
  // Joined only after all 200 frames are read, since the senders may block until the station
  // reads.
  for (std::thread& s : senders) s.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kFramesEach);
}

TEST_F(AlertServerTest, StopEndsEveryClientAndTheServerCanStartAgain) {
  AlertServer rival;
  // The test's server already listens on port, so a second Start on it returns 0.
  EXPECT_EQ(rival.Start(port), 0) << "the port is taken";

  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(WaitCount(Event::kConnected, 1));
  // Only the connect event exists yet: a 50 ms wait for a second event is expected to time out.
  EXPECT_FALSE(server.WaitFor([](const std::vector<Event>& e) { return e.size() > 1; }, 50));
  server.Stop();
  EXPECT_EQ(client.WaitForEnd(), RawClient::End::kOrderly);
  EXPECT_EQ(EventsOf(Event::kDisconnected).size(), 1u);
  EXPECT_FALSE(server.SendServerPing());
  // After Stop the server reports port 0 and has no client to send to.
  EXPECT_EQ(server.Port(), 0);

  // A fresh free port is chosen; the old one is not reused on purpose.
  const uint16_t again = server.Start();
  ASSERT_NE(again, 0);
  EXPECT_EQ(server.Port(), again);
  Workstation station(again);
  ASSERT_TRUE(station.connected());
  ASSERT_TRUE(WaitCount(Event::kConnected, 2));
  ASSERT_TRUE(server.SendServerPing());
  EXPECT_EQ(CodeOf(station.Receive()), MsgServerPing);
}

}  // namespace
}  // namespace vigilon::alertserver
