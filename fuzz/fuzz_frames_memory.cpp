// Arbitrary bytes as the server's stream, as in fuzz_frames, but held in memory: the frame reader
// takes them off an in-memory connection that ends where the input ends, as a link does when the
// server has sent everything and closed, and hands every frame to the listener's own frame
// handler. Only the listener's answers to server probes cross a socket, to a peer that checks
// them after each input, so an input costs no connection and no thread switch.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ListenerFuzzAccess.h"
#include "VirtualClock.h"
#include "listener/UThreadVigilon.h"
#include "protocol/Frames.h"

namespace vigilon {

namespace {

// The TCP client takes input off the socket in pieces of this size; a flush after a bad header
// drops input only when some of it is waiting, so where the pieces end matters.
constexpr size_t kArrival = 64 * 1024;

// The stream as the TCP client would show it: everything was sent before the first read and the
// server then closed, so a read that wants more than is left fails and closes the link, and a
// discard drops everything to the end.
class StreamConnection final : public Connection {
 public:
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    position_ = 0;
    arrived_ = 0;
    headerAt_ = 0;
    closed_ = false;
  }

  IoResult Write(const uint8_t*, int32_t, int32_t) override {
    Require(false, "the reader writes nothing");
    return IoResult::Failure(0);
  }
  IoResult ReadBytes(std::vector<uint8_t>& buffer, int32_t count, bool append) override {
    Require(count > 0, "a read asks for at least one byte");
    if (closed_) return IoResult::Failure(0);
    if (!append) {
      buffer.clear();
      headerAt_ = position_;
    }
    if (size_ - position_ < static_cast<size_t>(count)) {
      position_ = size_;
      closed_ = true;
      return IoResult::Failure(0);
    }
    buffer.insert(buffer.end(), data_ + position_, data_ + position_ + count);
    position_ += static_cast<size_t>(count);
    while (arrived_ < position_) arrived_ = std::min(size_, arrived_ + kArrival);
    return IoResult::Success();
  }
  int32_t InputBufferSize() const override {
    return closed_ ? 0 : static_cast<int32_t>(arrived_ - position_);
  }
  void DiscardAll() override {
    position_ = size_;
    closed_ = true;
  }
  void CloseBroken() override { closed_ = true; }

  bool Closed() const { return closed_; }
  // Where the frame being read begins in the stream.
  const uint8_t* FrameStart() const { return data_ + headerAt_; }
  size_t LeftFromFrameStart() const { return size_ - headerAt_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  size_t arrived_ = 0;
  size_t headerAt_ = 0;
  bool closed_ = false;
};

// Stands in for the window: each alert block must be block 1 of the frame being handled.
class CheckingWindow final : public NotifyTarget {
 public:
  bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    Require(message == WM_ALERT_TEXT, "the frame handler posts only alert texts");
    Require(expected_ != nullptr, "an alert text only for an alert frame");
    auto* block = reinterpret_cast<void*>(lParam);
    Require((wParam == 0) == (block == nullptr), "a block exactly when the text is not empty");
    Require(wParam == expectedLength_, "the text's length is Length1");
    if (block != nullptr) {
      Require(std::memcmp(block, expected_, wParam) == 0, "the text is block 1");
      FreeHeapBlock(block);
    }
    expected_ = nullptr;
    ++posted_;
    return true;
  }

  void Expect(const uint8_t* block1, size_t length) {
    expected_ = block1;
    expectedLength_ = length;
  }
  int Posted() const { return posted_; }

 private:
  const uint8_t* expected_ = nullptr;
  size_t expectedLength_ = 0;
  int posted_ = 0;
};

std::vector<uint8_t> ProbeAnswer() {
  std::vector<uint8_t> bytes(kHeaderSize);
  TDataEntete{FRAME_MAGIC, MsgServerPingAnswer, 0, 0, 0, 0}.Write(bytes.data());
  return bytes;
}

// One listener for the whole run. Its own thread tries a port where nobody listens, then stops
// for good at its first pause of the virtual clock; from then on the fuzzer alone uses the
// object, whose client is connected once, to a peer that reads the answers to server probes.
struct Fixture {
  Fixture() : nobody(Loopback(0, false)), server(Loopback(0, true)), answer(ProbeAnswer()) {
    clock.PauseAt(clock.TickCount());
    ListenerOptions options;
    options.clock = &clock;
    options.jitter = [] { return 0u; };
    options.freeOnTerminate = false;
    listener = new TThreadVigilon("127.0.0.1", PortOf(nobody), window, options);
    Require(clock.WaitUntilPaused(), "the listener's thread pauses");

    auto owned = std::make_unique<TcpClient>();
    client = owned.get();
    client->SetHost("127.0.0.1");
    client->SetPort(PortOf(server));
    client->SetConnectTimeout(5000);
    Require(client->Connect().ok, "connect");
    peer.reset(accept(server.get(), nullptr, nullptr));
    Require(peer.valid(), "accept");
    timeval limit{5, 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ListenerFuzzAccess::SetClient(*listener, std::move(owned));
    handler = ListenerFuzzAccess::Handler(*listener);
  }

  static int32_t Handle(void* self, const std::vector<uint8_t>& frame, const TDataEntete& header) {
    auto& f = *static_cast<Fixture*>(self);
    Require(header.IsValid(), "only valid headers are passed on");
    Require(!(header.Code == MsgIdle && header.Length1 == 0 && header.Length2 == 0),
            "fillers are consumed");
    Require(frame.size() == static_cast<size_t>(header.FrameSize()), "the frame is whole");
    Require(frame.size() <= f.stream.LeftFromFrameStart() &&
                std::memcmp(frame.data(), f.stream.FrameStart(), frame.size()) == 0,
            "the frame stands in the stream where it was read");
    const TDataEntete own = TDataEntete::Read(frame.data());
    Require(own.Code == header.Code && own.Length1 == header.Length1 &&
                own.Length2 == header.Length2,
            "the header is the frame's own");

    const int posted = f.window.Posted();
    if (header.Code == MsgAlert) f.window.Expect(frame.data() + kHeaderSize, header.Length1);
    const int32_t result = f.handler(frame, header);
    Require(f.window.Posted() == posted + (header.Code == MsgAlert ? 1 : 0),
            "one alert text for each alert frame, none for any other");
    Require(result == (header.Code == MsgClientPingAnswer ? MsgClientPingAnswer : 0),
            "the handler's result");

    if (header.Code == MsgServerPing) ++f.probes;
    return result;
  }

  testing::VirtualClock clock;
  size_t probes = 0;  // server probes in the current input
  UniqueSocket nobody;
  UniqueSocket server;
  UniqueSocket peer;
  const std::vector<uint8_t> answer;
  CheckingWindow window;
  StreamConnection stream;
  TThreadVigilon* listener = nullptr;  // never resumed, never freed
  TcpClient* client = nullptr;         // owned by the listener
  FrameHandler handler;
};

}  // namespace
}  // namespace vigilon

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigilon;
  static Fixture& f = *new Fixture;

  f.stream.Reset(data, size);
  f.probes = 0;
  const FrameHandler handler(&f, &Fixture::Handle);
  int32_t result;
  // Each frame read takes at least a header off the stream, so this ends.
  do {
    result = ReceiveFrame(f.stream, handler);
  } while (result == 0 || result == MsgClientPingAnswer);
  Require(result == kErrorTimeout || result == kErrorInvalidData,
          "the reader fails only as a closed link or a broken stream");
  Require(f.stream.Closed(), "a link that failed is closed");

  // Each probe was answered, in full, and nothing else went out. The answers were written
  // before the next frame was read, since the handler writes them before it returns; reading
  // them all here, not one at a time, saves half the system calls.
  static std::vector<uint8_t> written;
  written.resize(f.probes * kHeaderSize);
  if (!written.empty())
    Require(recv(f.peer.get(), written.data(), written.size(), MSG_WAITALL) ==
                static_cast<ssize_t>(written.size()),
            "one answer for each server probe");
  for (size_t at = 0; at < written.size(); at += kHeaderSize)
    Require(std::memcmp(written.data() + at, f.answer.data(), kHeaderSize) == 0,
            "the answers are exact");
  uint8_t extra;
  Require(recv(f.peer.get(), &extra, 1, MSG_DONTWAIT) < 0, "only probe answers written");
  Require(f.client->Connected(), "the answers' link stands");
  return 0;
}
