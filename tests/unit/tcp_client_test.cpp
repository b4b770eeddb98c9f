#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "LoopbackPeer.h"
#include "protocol/Frames.h"
#include "protocol/TcpClient.h"

namespace {

// While not 0, every allocation of at least this many bytes fails, as when memory runs out.
std::atomic<size_t> failAllocationsFrom{0};

}  // namespace

// The program's allocations go through these, so that a test can make the large ones fail.
// They pair malloc with free by design, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  const size_t limit = failAllocationsFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vigilon {
namespace {

class FailingAllocations {
 public:
  explicit FailingAllocations(size_t from) { failAllocationsFrom = from; }
  ~FailingAllocations() { failAllocationsFrom = 0; }
};

using testing::ConnectedClient;
using testing::LoopbackPeer;

struct Recorder {
  std::vector<TIdStatus> statuses;
  void Attach(TcpClient& c) {
    c.SetOnStatus([this](TcpClient&, TIdStatus s, const std::string&) { statuses.push_back(s); });
  }
};

TEST(TcpClient, ConnectReportsInOrderAndTheLinkStandsWhenConnectedIsReported) {
  struct Case {
    const char* host;
    std::vector<TIdStatus> expected;
  } cases[] = {
      {"127.0.0.1", {hsConnecting, hsConnected}},
      {"localhost", {hsResolving, hsConnecting, hsConnected}},
  };
  for (const Case& c : cases) {
    LoopbackPeer peer;
    TcpClient client;
    client.SetHost(c.host);
    client.SetPort(peer.port());
    client.SetConnectTimeout(5000);
    std::vector<TIdStatus> seen;
    bool wroteInsideReport = false;
    client.SetOnStatus([&](TcpClient& sender, TIdStatus s, const std::string&) {
      seen.push_back(s);
      if (s == hsConnected) {
        const uint8_t hi[] = {'h', 'i'};
        wroteInsideReport = sender.Write(hi, 2, 0).ok;
      }
    });
    ConnectResult r = client.Connect();
    ASSERT_TRUE(r.ok) << c.host << ": " << r.message;
    EXPECT_EQ(seen, c.expected) << c.host;
    EXPECT_TRUE(wroteInsideReport);
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.Receive(2), (std::vector<uint8_t>{'h', 'i'}));
  }
}

TEST(TcpClient, RefusedAndUnknownHostsFailAndLeaveNothingOpen) {
  uint16_t closedPort;
  {
    LoopbackPeer gone;
    closedPort = gone.port();
  }
  for (const char* host : {"127.0.0.1", "no-such-host.invalid"}) {
    TcpClient client;
    Recorder rec;
    rec.Attach(client);
    client.SetHost(host);
    client.SetPort(closedPort);
    client.SetConnectTimeout(5000);
    ConnectResult r = client.Connect();
    EXPECT_FALSE(r.ok) << host;
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(std::find(rec.statuses.begin(), rec.statuses.end(), hsConnected) == rec.statuses.end());
  }
}

TEST(TcpClient, ConnectTimesOutWhenTheServerNeverAccepts) {
  // A listener with a full backlog that never accepts leaves further handshakes unanswered.
  LoopbackPeer peer(0);
  std::vector<std::unique_ptr<TcpClient>> queued;
  ConnectResult r;
  for (int i = 0; i < 16 && r.ok; ++i) {
    queued.push_back(std::make_unique<TcpClient>());
    TcpClient& client = *queued.back();
    client.SetHost("127.0.0.1");
    client.SetPort(peer.port());
    client.SetConnectTimeout(300);
    r = client.Connect();
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, kConnectTimedOut);
  EXPECT_EQ(r.error, net::kErrTimedOut);
  EXPECT_FALSE(queued.back()->Connected());
}

// A name with several addresses, as a site with two servers and no balancer gives it: a dead
// address, refusing or swallowing the handshake, costs at most its connect limit, and the
// live one is reached. Nothing listens on 127.0.0.2 and 127.0.0.3; 127.0.0.4 accepts no more.
TEST(TcpClient, ANameWithSeveralAddressesReachesTheFirstThatAnswers) {
  LoopbackPeer live;
  const auto ip = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return static_cast<uint32_t>(a.s_addr);
  };
  // A listener on the live port of 127.0.0.4 whose backlog is full leaves handshakes unanswered.
  UniqueSocket full{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(live.port());
  at.sin_addr.s_addr = ip("127.0.0.4");
  ASSERT_EQ(bind(full.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(full.get(), 0), 0);
  std::vector<std::unique_ptr<TcpClient>> queued;
  for (ConnectResult r; r.ok && queued.size() < 16;) {
    queued.push_back(std::make_unique<TcpClient>());
    queued.back()->SetHost("127.0.0.4");
    queued.back()->SetPort(live.port());
    queued.back()->SetConnectTimeout(300);
    r = queued.back()->Connect();
  }

  struct Case {
    std::vector<const char*> addresses;
    bool reached;
    std::string failure;
    std::vector<TIdStatus> expected;
  } cases[] = {
      {{"127.0.0.1", "127.0.0.2"}, true, "", {hsResolving, hsConnecting, hsConnected}},
      {{"127.0.0.2", "127.0.0.1"}, true, "", {hsResolving, hsConnecting, hsConnecting, hsConnected}},
      {{"127.0.0.4", "127.0.0.1"}, true, "", {hsResolving, hsConnecting, hsConnecting, hsConnected}},
      {{"127.0.0.2", "127.0.0.3"}, false, "Connection refused.", {hsResolving, hsConnecting, hsConnecting}},
      {{"127.0.0.2", "127.0.0.4"}, false, kConnectTimedOut, {hsResolving, hsConnecting, hsConnecting}},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.addresses[0]) + " then " + c.addresses[1];
    TcpClient client;
    Recorder rec;
    rec.Attach(client);
    std::string looked;
    client.SetAddressLookup([&](const std::string& host, std::vector<uint32_t>& addresses) {
      looked = host;
      for (const char* a : c.addresses) addresses.push_back(ip(a));
      return true;
    });
    client.SetHost("vigilon.site.example");
    client.SetPort(live.port());
    client.SetConnectTimeout(300);
    const ConnectResult r = client.Connect();
    EXPECT_EQ(looked, "vigilon.site.example");
    EXPECT_EQ(r.ok, c.reached) << what << ": " << r.message;
    EXPECT_EQ(client.Connected(), c.reached) << what;
    EXPECT_EQ(rec.statuses, c.expected) << what;
    if (c.reached) {
      EXPECT_TRUE(live.Accept()) << what;
    } else {
      EXPECT_EQ(r.message, c.failure) << what;
    }
  }
}

TEST_F(ConnectedClient, SecondConnectIsRefusedWithoutTouchingTheLink) {
  ConnectResult r = client.Connect();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, kAlreadyConnected);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(client.Connected());
  const uint8_t b[] = {1};
  EXPECT_TRUE(client.Write(b, 1, 0).ok);
  EXPECT_EQ(peer.Receive(1), std::vector<uint8_t>{1});
}

TEST_F(ConnectedClient, DisconnectReportsOnlyWhenOpen) {
  client.Disconnect();
  EXPECT_EQ(statuses, (std::vector<TIdStatus>{hsDisconnecting, hsDisconnected}));
  client.Disconnect();
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(client.Connected());
}

TEST_F(ConnectedClient, PollCountsBufferedBytes) {
  peer.Send({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(client.CheckForDataOnSource(5000));
  std::vector<uint8_t> buf;
  ASSERT_TRUE(client.ReadBytes(buf, 2, false).ok);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2}));
  // Nothing new arrives, yet four bytes wait: the poll must say so.
  EXPECT_EQ(client.InputBufferSize(), 4);
  EXPECT_TRUE(client.CheckForDataOnSource(0));
  ASSERT_TRUE(client.ReadBytes(buf, 3, true).ok);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(client.InputBufferSize(), 1);
  EXPECT_TRUE(client.CheckForDataOnSource(0));
  ASSERT_TRUE(client.ReadBytes(buf, 1, true).ok);
  // All read and nothing new: now the poll has nothing to report.
  EXPECT_EQ(client.InputBufferSize(), 0);
  EXPECT_FALSE(client.CheckForDataOnSource(50));
  EXPECT_TRUE(client.Connected());
}

TEST_F(ConnectedClient, ReadReplaceAndAppend) {
  std::vector<uint8_t> payload(200000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::thread sender([&] { peer.Send(payload); });
  std::vector<uint8_t> buf = {9, 9, 9};
  ASSERT_TRUE(client.ReadBytes(buf, 10, false).ok);
  ASSERT_TRUE(client.ReadBytes(buf, 150000, true).ok);
  ASSERT_TRUE(client.ReadBytes(buf, 49990, true).ok);
  sender.join();
  EXPECT_EQ(buf, payload);
}

TEST_F(ConnectedClient, EveryEndOfTheLinkIsReportedOnce) {
  // Orderly close and reset, each seen by a poll; then input left over from a dead link must
  // not stop the next connection.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    statuses.clear();
    if (reset)
      peer.Reset();
    else
      peer.Close();
    EXPECT_FALSE(client.CheckForDataOnSource(5000));
    EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
    EXPECT_FALSE(client.CheckForDataOnSource(0));
    EXPECT_EQ(statuses.size(), 1u);
    ASSERT_TRUE(client.Connect().ok);
    ASSERT_TRUE(peer.Accept());
  }
}

TEST_F(ConnectedClient, LeftoverInputNeverBlocksReconnecting) {
  peer.Send({1, 2, 3});
  ASSERT_TRUE(client.CheckForDataOnSource(5000));
  peer.Close();
  std::vector<uint8_t> buf;
  // A frame cut off by the close: the read fails, and the link with its input is gone.
  EXPECT_FALSE(client.ReadBytes(buf, 24, false).ok);
  EXPECT_EQ(client.InputBufferSize(), 0);
  statuses.clear();
  ConnectResult r = client.Connect();
  EXPECT_TRUE(r.ok) << r.message;
}

TEST(TcpClient, DestroyClosesWithoutReport) {
  LoopbackPeer peer;
  auto client = std::make_unique<TcpClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(peer.port());
  ASSERT_TRUE(client->Connect().ok);
  ASSERT_TRUE(peer.Accept());
  client->SetOnStatus([](TcpClient&, TIdStatus, const std::string&) { ADD_FAILURE() << "reported"; });
  client.reset();
  EXPECT_TRUE(peer.Receive(1, 5000).empty());  // the peer sees the close, and nothing else
}

// Memory runs out just as a large block is to be read: the rest of the frame stays unread, so
// the stream is lost with it, and the link must be closed like after any other failed read.
TEST_F(ConnectedClient, BlockThatCannotBeAllocatedClosesTheLink) {
  constexpr int32_t kBlock = 1 << 20;
  peer.Send(testing::Concat({testing::Header(FRAME_MAGIC, MsgAlert, kBlock, 0),
                             std::vector<uint8_t>(1000, 'a')}));
  ASSERT_TRUE(client.CheckForDataOnSource(5000));
  int32_t result;
  {
    FailingAllocations failing(kBlock);
    result = ReceiveFrame(client, FrameHandler());
  }
  EXPECT_EQ(result, kErrorNotEnoughMemory);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.InputBufferSize(), 0);
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
  ConnectResult again = client.Connect();
  EXPECT_TRUE(again.ok) << again.message;
}

// A peer that reset the connection, with no poll or read since to notice it: the write itself
// must fail with the system's error and close the link, never end the process (SIGPIPE).
TEST_F(ConnectedClient, WriteToAResetPeerFails) {
  peer.Reset();
  const int32_t result = SendFrame(client, MsgAlertSeen, 0, 0, nullptr, 0, nullptr, 0);
#ifdef _WIN32
  EXPECT_TRUE(result == WSAECONNRESET || result == WSAECONNABORTED) << result;
#else
  EXPECT_TRUE(result == ECONNRESET || result == EPIPE) << result;
#endif
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
}

// A peer that keeps the link open but never reads: once the buffers on both sides are full the
// write waits no longer than the stall bound, then gives up and closes the link.
TEST_F(ConnectedClient, WriteToAPeerThatNeverReadsGivesUp) {
  client.SetStallTimeout(200);
  // Far more than the system buffers on both sides hold.
  const std::vector<uint8_t> block(16 << 20, 'x');
  EXPECT_EQ(SendFrame(client, MsgAlert, 0, 0, block.data(), static_cast<int32_t>(block.size()),
                      nullptr, 0),
            kErrorNotReady);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
}

TEST_F(ConnectedClient, WriteOnAClosedLinkFails) {
  client.Disconnect();
  const uint8_t b[] = {1};
  IoResult r = client.Write(b, 1, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 0);
}

}  // namespace
}  // namespace vigilon
