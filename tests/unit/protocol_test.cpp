/*
 * Checks the frame header's wire layout and validity rule, then SendFrame and ReceiveFrame.
 * SendFrame is driven against an in-memory connection that records every write, so slicing, byte
 * order and failure handling can be checked exactly. ReceiveFrame runs against a loopback peer
 * through the ConnectedClient fixture, whose recorded statuses show when the link was closed. A
 * frame is a 24-byte header followed by block 1 and then block 2.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "LoopbackPeer.h"
#include "protocol/Frames.h"

namespace vigilon {
namespace {

using testing::Concat;
using testing::Frame;
using testing::Header;

TEST(FrameHeader, WireLayoutIsLittleEndianSigned) {
  std::vector<uint8_t> bytes = Header(FRAME_MAGIC, MsgClientPingAnswer, 5, -1);
  const std::vector<uint8_t> expected = {0x40, 0xE2, 0x01, 0x00, 0xFD, 0xEF, 0xFF, 0xFF,
                                         0,    0,    0,    0,    0,    0,    0,    0,
                                         5,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes, expected);
  // Reading the bytes back must give the same code and the signed -1, so writing and reading agree
  // on field order and sign.
  TDataEntete h = TDataEntete::Read(bytes.data());
  EXPECT_EQ(h.Code, MsgClientPingAnswer);
  EXPECT_EQ(h.Length2, -1);
  // The probe as it stands on the wire: a server that echoes it has not answered it.
  const std::vector<uint8_t> probe = {0x40, 0xE2, 0x01, 0x00, 0x03, 0x10, 0x00, 0x00,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(Frame(MsgClientPing), probe);
  EXPECT_EQ(TDataEntete::Read(probe.data()).Code, MsgClientPing);
}

TEST(FrameHeader, Validity) {
  struct Case {
    int32_t magic, length1, length2;
    bool valid;
  } cases[] = {
      {FRAME_MAGIC, 0, 0, true},  {FRAME_MAGIC, 0, 3, true},       {FRAME_MAGIC, INT32_MAX, 0, true},
      {FRAME_MAGIC, -1, 0, false}, {FRAME_MAGIC, 0, -1, false},    {123457, 0, 0, false},
      {0, 0, 0, false},
  };
  // The three middle fields stay at 1, 7 and 9 in every case, so only the magic and the two
  // lengths decide validity: any negative length or any other magic fails.
  for (const Case& c : cases) {
    TDataEntete h{c.magic, 1, 7, 9, c.length1, c.length2};
    EXPECT_EQ(h.IsValid(), c.valid) << c.magic << " " << c.length1 << " " << c.length2;
  }
}

// Records each write as (offset, count) and the bytes that went out; write number failAt (from
// 1) fails with failError.
class RecordingConnection : public Connection {
 public:
  // The write is logged before the failure check, so a failing call shows up in writes while none
  // of its bytes reach bytes. With failAt at 0 no call fails, because the count is at least 1
  // after the push.
  IoResult Write(const uint8_t* buffer, int32_t count, int32_t offset) override {
    writes.push_back({offset, count});
    if (writes.size() == failAt) return IoResult::Failure(failError);
    bytes.insert(bytes.end(), buffer + offset, buffer + offset + count);
    return IoResult::Success();
  }
  // Reads always fail: this connection only serves the sending side.
  IoResult ReadBytes(std::vector<uint8_t>&, int32_t, bool) override { return IoResult::Failure(0); }
  int32_t InputBufferSize() const override { return 0; }
  void DiscardAll() override {}
  void CloseBroken() override {}

  std::vector<std::pair<int32_t, int32_t>> writes;
  std::vector<uint8_t> bytes;
  size_t failAt = 0;
  int32_t failError = 0;
};

TEST(SendFrame, SlicesOf65536) {
  struct Case {
    int32_t length1;
    std::vector<std::pair<int32_t, int32_t>> writes;
  } cases[] = {
      {0, {{0, 24}}},
      {65512, {{0, 65536}}},
      {65513, {{0, 65536}, {65536, 1}}},
      {65536, {{0, 65536}, {65536, 24}}},
      {3 * 65536, {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 24}}},
  };
  // Header and block go out as one stream cut every 65536 bytes, with offsets counted from the
  // header's start. For example, 65513 block bytes plus 24 header bytes make 65537, which is one
  // full slice and one of a single byte. A block of 65512 bytes plus the header fills exactly one
  // write.
  for (const Case& c : cases) {
    std::vector<uint8_t> block(static_cast<size_t>(c.length1), 0x5A);
    RecordingConnection conn;
    EXPECT_EQ(SendFrame(conn, MsgAlert, 0, 0, c.length1 ? block.data() : nullptr, c.length1,
                        nullptr, 0),
              0);
    EXPECT_EQ(conn.writes, c.writes) << c.length1;
    ASSERT_EQ(conn.bytes.size(), 24u + c.length1);
    // The block must follow the 24-byte header directly, with nothing in between.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), conn.bytes.begin() + 24));
  }
}

TEST(SendFrame, HelloBlockIsByteExact) {
  const std::string hello = "NS=PC01\r\nNU=marie";
  RecordingConnection conn;
  // 17 is the length of hello, so the whole frame is 24 + 17 = 41 bytes.
  ASSERT_EQ(SendFrame(conn, MsgHello, 0, 0, hello.data(), 17, nullptr, 0), 0);
  EXPECT_EQ(conn.bytes, Frame(MsgHello, hello));
  ASSERT_EQ(conn.bytes.size(), 41u);
}

TEST(SendFrame, BothBlocksAndSparesLandWhereTheHeaderSays) {
  RecordingConnection conn;
  // Block 2 ("xy") must follow block 1 ("abc") directly, and both spares must keep their sign.
  ASSERT_EQ(SendFrame(conn, 77, -5, 6, "abc", 3, "xy", 2), 0);
  TDataEntete h = TDataEntete::Read(conn.bytes.data());
  EXPECT_EQ(h.Spare1, -5);
  EXPECT_EQ(h.Spare2, 6);
  EXPECT_EQ(std::string(conn.bytes.begin() + 24, conn.bytes.end()), "abcxy");
}

// A slice that cannot be written ends the frame there: no later slice is tried, and the result
// is the failure's own error, or 21 when it had none.
TEST(SendFrame, FailedSliceStopsAtOnceWithItsError) {
  for (int32_t error : {10054, 0}) {
    RecordingConnection conn;
    // The second write fails, so only the first 65536-byte slice reaches bytes. The failing slice
    // still appears in writes, and nothing after it does.
    conn.failAt = 2;
    conn.failError = error;
    std::vector<uint8_t> block(3 * 65536, 0x33);
    EXPECT_EQ(SendFrame(conn, MsgAlert, 0, 0, block.data(), static_cast<int32_t>(block.size()),
                        nullptr, 0),
              error != 0 ? error : kErrorNotReady);
    EXPECT_EQ(conn.writes, (std::vector<std::pair<int32_t, int32_t>>{{0, 65536}, {65536, 65536}}));
    EXPECT_EQ(conn.bytes.size(), 65536u);
  }
}

TEST(SendFrame, ImpossibleSizeIsRefusedWithoutWriting) {
  // Each pair either has a negative length or cannot fit an int32 together with the 24-byte
  // header. For example, INT32_MAX - 23 + 24 is INT32_MAX + 1, and 2^30 + 2^30 is 2^31. The
  // refusal must come before any write.
  for (auto [l1, l2] : {std::pair{INT32_MAX, 0}, {INT32_MAX - 23, 0}, {1 << 30, 1 << 30}, {-1, 0},
                        {0, -24}}) {
    RecordingConnection conn;
    EXPECT_EQ(SendFrame(conn, MsgAlert, 0, 0, nullptr, l1, nullptr, l2), kErrorNotEnoughMemory);
    EXPECT_TRUE(conn.writes.empty());
  }
}

// ReceiveFrame against a real peer: each case is the byte stream the peer sends.
class ReceiveFrameTest : public testing::ConnectedClient {
 protected:
  // The fixture arrives as the opaque self pointer. Each call keeps a copy of the frame, checks
  // that the header it was handed matches the one in the frame's own bytes, and returns
  // handlerResult. A result of 77 from ReceiveFrame therefore shows that the handler's value was
  // passed through.
  static int32_t Record(void* self, const std::vector<uint8_t>& frame, const TDataEntete& header) {
    auto* t = static_cast<ReceiveFrameTest*>(self);
    t->frames.push_back(frame);
    EXPECT_EQ(TDataEntete::Read(frame.data()).Code, header.Code);
    return t->handlerResult;
  }
  FrameHandler Handler() { return FrameHandler(this, &Record); }

  std::vector<std::vector<uint8_t>> frames;
  int32_t handlerResult = 77;
};

// Idle frames without a block never reach the handler, and ReceiveFrame keeps reading until a real
// frame arrives.
TEST_F(ReceiveFrameTest, FillersAreSkippedAndTheHandlersResultReturned) {
  std::vector<uint8_t> alert = Frame(MsgAlert, "[Paul]\r\nM=x");
  peer.Send(Concat({Frame(MsgIdle), Frame(MsgIdle), Frame(MsgIdle), alert}));
  EXPECT_EQ(ReceiveFrame(client, Handler()), 77);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], alert);
}

TEST_F(ReceiveFrameTest, FramesWithBlocksArePassedOnWhole) {
  const std::vector<uint8_t> cases[] = {
      Frame(MsgIdle, "", "x"),            // a filler code with a block is a frame like any other
      Frame(MsgAlert, "", "hello"),       // block 2 right after the header
      Frame(1234, "abc", "de"),
  };
  // All frames are sent first, so each ReceiveFrame call must take exactly one frame off the
  // stream and leave the next one whole.
  for (const auto& f : cases) peer.Send(f);
  for (const auto& f : cases) {
    frames.clear();
    EXPECT_EQ(ReceiveFrame(client, Handler()), 77);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], f);
  }
}

TEST_F(ReceiveFrameTest, WithoutHandlerTheFrameIsConsumed) {
  peer.Send(Concat({Frame(MsgAlert, "first"), Frame(MsgAlert, "second")}));
  // With an empty handler the first frame is still read to its end and 0 is returned, so the next
  // call starts cleanly at the second frame.
  EXPECT_EQ(ReceiveFrame(client, FrameHandler()), 0);
  EXPECT_EQ(ReceiveFrame(client, Handler()), 77);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Frame(MsgAlert, "second"));
}

TEST_F(ReceiveFrameTest, BadHeaderAloneCostsOnlyItsOwnBytes) {
  // The three bad headers are a wrong magic, a negative block 1 length and a negative block 2
  // length. Each one is dropped as just its own 24 bytes. The good frame is sent from another
  // thread after 50 ms, once ReceiveFrame is already waiting.
  for (auto bad : {Header(1, MsgAlert, 0, 0), Header(FRAME_MAGIC, MsgAlert, -1, 0),
                   Header(FRAME_MAGIC, MsgAlert, 0, -1)}) {
    peer.Send(bad);
    // Let the bad header arrive alone before the good frame follows.
    ASSERT_TRUE(client.CheckForDataOnSource(5000));
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peer.Send(Frame(MsgAlert, "ok"));
    });
    frames.clear();
    EXPECT_EQ(ReceiveFrame(client, Handler()), 77);
    later.join();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Frame(MsgAlert, "ok"));
  }
}

TEST_F(ReceiveFrameTest, BadHeaderWithMoreInputDropsEverythingUntilClose) {
  // With more input already queued behind the bad header, the reader discards all of it, the valid
  // frame included. When the peer closes, the result is kErrorTimeout and the disconnect is
  // reported once.
  peer.Send(Concat({Header(1, 0, 0, 0), Frame(MsgAlert, "lost")}));
  ASSERT_TRUE(client.CheckForDataOnSource(5000));
  peer.Close();
  EXPECT_EQ(ReceiveFrame(client, Handler()), kErrorTimeout);
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
}

TEST_F(ReceiveFrameTest, PeerClosingMidFrameFails) {
  const std::vector<uint8_t> alert = Frame(MsgAlert, std::string(100, 'a'));
  // A cut at 10 bytes ends inside the header, and a cut at 74 ends inside the 100-byte block. A
  // previous iteration may have closed the link, hence the reconnect.
  for (size_t cut : {size_t{10}, size_t{24 + 50}}) {
    SCOPED_TRACE(cut);
    if (!client.Connected()) {
      ASSERT_TRUE(client.Connect().ok);
      ASSERT_TRUE(peer.Accept());
    }
    statuses.clear();
    peer.Send(std::vector<uint8_t>(alert.begin(), alert.begin() + static_cast<long>(cut)));
    peer.Close();
    int32_t r = ReceiveFrame(client, Handler());
    EXPECT_NE(r, 0);
    EXPECT_NE(r, 77);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
  }
}

TEST_F(ReceiveFrameTest, PeerResetFailsWithTheSystemError) {
  // The header promises 100 block bytes that never arrive, so the read is waiting on the block
  // when the reset comes.
  peer.Send(Header(FRAME_MAGIC, MsgAlert, 100, 0));
  ASSERT_TRUE(client.CheckForDataOnSource(5000));
  peer.Reset();
  int32_t r = ReceiveFrame(client, Handler());
#ifdef _WIN32
  // Windows reports the reset; Wine may surface it as an end of stream, which gives the fallback.
  EXPECT_TRUE(r == WSAECONNRESET || r == kErrorTimeout) << r;
#else
  EXPECT_EQ(r, ECONNRESET);
#endif
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
}

TEST_F(ReceiveFrameTest, OversizedFrameClosesTheLinkWithoutAllocating) {
  // 24 + 16 MiB is one byte over the limit; the limit itself passes.
  peer.Send(Header(FRAME_MAGIC, MsgAlert, static_cast<int32_t>(kMaxFrameSize) - 24, 1));
  EXPECT_EQ(ReceiveFrame(client, Handler()), kErrorInvalidData);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
  EXPECT_TRUE(frames.empty());
  // With both lengths at INT32_MAX their sum overflows, and a length 2 of INT32_MAX alone is far
  // past the limit. Both must still be refused before any allocation. Each case needs a fresh
  // connection because the refusal closes the link.
  for (auto [l1, l2] : {std::pair{INT32_MAX, INT32_MAX}, {0, INT32_MAX}}) {
    ASSERT_TRUE(client.Connect().ok);
    ASSERT_TRUE(peer.Accept());
    peer.Send(Header(FRAME_MAGIC, MsgAlert, l1, l2));
    EXPECT_EQ(ReceiveFrame(client, Handler()), kErrorInvalidData);
    EXPECT_FALSE(client.Connected());
  }
}

TEST_F(ReceiveFrameTest, FrameAtTheLimitIsRead) {
  const std::string big(static_cast<size_t>(kMaxFrameSize) - 24, 'z');
  // The frame is far larger than the socket buffers, so Send runs on its own thread and can only
  // finish as ReceiveFrame drains the data.
  std::thread sender([&] { peer.Send(Frame(MsgAlert, big)); });
  EXPECT_EQ(ReceiveFrame(client, Handler()), 77);
  sender.join();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), static_cast<size_t>(kMaxFrameSize));
}

// A peer that stops in the middle of a frame, or keeps the connection open after a bad header
// and more input, must not hold the reader: the stall bound gives up and closes the link.
TEST_F(ReceiveFrameTest, StalledPeerIsGivenUp) {
  // The small stall bound keeps each case short. The first stream is the 24-byte header plus 3 of
  // the 6 block bytes.
  client.SetStallTimeout(200);
  const std::vector<uint8_t> alert = Frame(MsgAlert, "abcdef");
  const std::vector<uint8_t> streams[] = {
      {alert.begin(), alert.begin() + 27},  // mid-block
      {alert.begin(), alert.begin() + 10},  // mid-header
      Concat({Header(1, 0, 0, 0), Frame(MsgAlert, "x")}),
  };
  for (const auto& stream : streams) {
    if (!client.Connected()) {
      ASSERT_TRUE(client.Connect().ok);
      ASSERT_TRUE(peer.Accept());
    }
    statuses.clear();
    peer.Send(stream);
    ASSERT_TRUE(client.CheckForDataOnSource(5000));
    EXPECT_EQ(ReceiveFrame(client, Handler()), kErrorTimeout);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(statuses, std::vector<TIdStatus>{hsDisconnected});
  }
  EXPECT_TRUE(frames.empty());
}

TEST_F(ReceiveFrameTest, SendAfterThePeerClosedFailsAndWritesNothing) {
  peer.Close();
  // The poll sees the close and finds no data, leaving no open link, so the send that follows
  // returns kErrorNotReady.
  EXPECT_FALSE(client.CheckForDataOnSource(5000));
  EXPECT_EQ(SendFrame(client, MsgAlertSeen, 0, 0, nullptr, 0, nullptr, 0), kErrorNotReady);
}

}  // namespace
}  // namespace vigilon
