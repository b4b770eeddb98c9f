// Arbitrary bytes as the server's stream, read by the frame reader and handled by the listener
// as on a real link: they reach the listener's own TCP client through a loopback connection,
// and its answers to server probes come back the same way.
#include <netinet/in.h>
#include <sys/socket.h>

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

// Big enough for the longest input the fuzzer is given, so that one write holds it all.
constexpr int kSendBuffer = 1 << 20;

struct Stream {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Stands in for the window: checks each alert block against the stream and frees it.
class CheckingWindow final : public NotifyTarget {
 public:
  explicit CheckingWindow(const Stream& stream) : stream_(stream) {}
  bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    if (message != WM_ALERT_TEXT) return true;
    auto* block = reinterpret_cast<void*>(lParam);
    Require((wParam == 0) == (block == nullptr), "a block exactly when the text is not empty");
    if (block != nullptr) {
      // Block 1 crossed the link unchanged, so it stands whole somewhere in the stream.
      Require(memmem(stream_.bytes, stream_.size, block, wParam) != nullptr,
              "alert text from the stream");
      FreeHeapBlock(block);
    }
    return true;
  }

 private:
  const Stream& stream_;
};

// One listener for the whole run. Its own thread tries a port where nobody listens, then stops
// for good at its first pause of the virtual clock; from then on the fuzzer alone uses the object.
struct Fixture {
  Fixture()
      : nobody(Loopback(0, false)),
        server(Loopback(0, true)),
        port(PortOf(server)),
        window(stream) {
    clock.PauseAt(clock.TickCount());
    ListenerOptions options;
    options.clock = &clock;
    options.jitter = [] { return 0u; };
    options.freeOnTerminate = false;
    listener = new TThreadVigilon("127.0.0.1", PortOf(nobody), window, options);
    Require(clock.WaitUntilPaused(), "the listener's thread pauses");
  }

  testing::VirtualClock clock;
  UniqueSocket nobody;
  UniqueSocket server;
  uint16_t port;
  Stream stream;
  CheckingWindow window;
  TThreadVigilon* listener;  // never resumed, never freed
};

}  // namespace
}  // namespace vigilon

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigilon;
  static Fixture& f = *new Fixture;

  auto owned = std::make_unique<TcpClient>();
  TcpClient& client = *owned;
  client.SetHost("127.0.0.1");
  client.SetPort(f.port);
  client.SetConnectTimeout(5000);
  Require(client.Connect().ok, "connect");
  UniqueSocket peer{accept(f.server.get(), nullptr, nullptr)};
  Require(peer.valid(), "accept");

  // The whole input goes out before anything is read, then the server closes its side.
  setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(peer.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer.get(), SHUT_WR);
  f.stream = {data, sent};

  ListenerFuzzAccess::SetClient(*f.listener, std::move(owned));
  const FrameHandler handler = ListenerFuzzAccess::Handler(*f.listener);
  int32_t result;
  // Each frame read takes at least a header off the stream, so this ends.
  do {
    result = ReceiveFrame(client, handler);
  } while (result == 0 || result == MsgClientPingAnswer);
  Require(!client.Connected(), "a link that failed is closed");

  // All the listener wrote is whole answers to server probes.
  static const std::vector<uint8_t> answer = [] {
    std::vector<uint8_t> bytes(kHeaderSize);
    TDataEntete{FRAME_MAGIC, MsgServerPingAnswer, 0, 0, 0, 0}.Write(bytes.data());
    return bytes;
  }();
  std::vector<uint8_t> written;
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = recv(peer.get(), chunk, sizeof chunk, 0)) > 0)
    written.insert(written.end(), chunk, chunk + n);
  Require(written.size() % kHeaderSize == 0, "whole frames written");
  for (size_t at = 0; at < written.size(); at += kHeaderSize)
    Require(std::memcmp(written.data() + at, answer.data(), kHeaderSize) == 0,
            "only probe answers written");

  ListenerFuzzAccess::SetClient(*f.listener, nullptr);
  f.stream = {};
  return 0;
}
