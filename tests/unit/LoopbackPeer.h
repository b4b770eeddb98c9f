// A scripted peer on 127.0.0.1: listens on a free port, accepts one client at a time and
// sends or receives raw bytes, so the client under test meets a real socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/FrameHeader.h"
#include "protocol/SocketPlatform.h"

namespace vigilon::testing {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(int backlog = 4) {
    net::EnsureStarted();
    listener_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_.get(), backlog);
#ifdef _WIN32
    int len = sizeof a;
#else
    socklen_t len = sizeof a;
#endif
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  uint16_t port() const { return port_; }

  // Waits (at most 10 s) for the next client.
  bool Accept() {
    if (net::WaitSocket(listener_.get(), false, 10000) != net::WaitResult::kReady) return false;
    peer_.reset(accept(listener_.get(), nullptr, nullptr));
    return peer_.valid();
  }

  void Send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int32_t n = net::Send(peer_.get(), bytes.data() + done, static_cast<int32_t>(bytes.size() - done));
      ASSERT_GT(n, 0) << "peer send failed";
      done += static_cast<size_t>(n);
    }
  }

  // Receives exactly count bytes, or fewer if nothing comes for timeoutMs.
  std::vector<uint8_t> Receive(size_t count, int32_t timeoutMs = 10000) {
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    while (out.size() < count) {
      if (net::WaitSocket(peer_.get(), false, timeoutMs) != net::WaitResult::kReady) break;
      size_t want = count - out.size() < sizeof chunk ? count - out.size() : sizeof chunk;
      int32_t n = net::Receive(peer_.get(), chunk, static_cast<int32_t>(want));
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  void Close() { peer_.reset(); }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    peer_.reset();
  }

 private:
  UniqueSocket listener_;
  UniqueSocket peer_;
  uint16_t port_ = 0;
};

inline std::vector<uint8_t> Frame(int32_t code, const std::string& block1 = {},
                                  const std::string& block2 = {}, int32_t magic = FRAME_MAGIC) {
  TDataEntete h{magic, code, 0, 0, static_cast<int32_t>(block1.size()),
                static_cast<int32_t>(block2.size())};
  std::vector<uint8_t> out(kHeaderSize);
  h.Write(out.data());
  out.insert(out.end(), block1.begin(), block1.end());
  out.insert(out.end(), block2.begin(), block2.end());
  return out;
}

inline std::vector<uint8_t> Header(int32_t magic, int32_t code, int32_t length1, int32_t length2) {
  std::vector<uint8_t> out(kHeaderSize);
  TDataEntete{magic, code, 0, 0, length1, length2}.Write(out.data());
  return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vigilon::testing
