// Loopback plumbing shared by the benchmarks: a listening socket on a free port, plain blocking
// sockets for the baselines, a thread that keeps a stream full and one that drains it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Handles.h"
#include "protocol/FrameHeader.h"

namespace vigilon::bench {

class LoopbackListener {
 public:
  LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(socket_.get(), 4) == 0 &&
        getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  UniqueSocket Accept() { return UniqueSocket{accept(socket_.get(), nullptr, nullptr)}; }

 private:
  UniqueSocket socket_;
  uint16_t port_ = 0;
};

inline UniqueSocket ConnectBlocking(uint16_t port) {
  UniqueSocket s{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.reset();
  return s;
}

inline bool ReadExact(int fd, uint8_t* out, size_t count) {
  while (count > 0) {
    ssize_t n = recv(fd, out, count, 0);
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// One MsgAlert frame of frameSize bytes in all: an alert text padded with body lines.
inline std::vector<uint8_t> AlertFrame(int32_t frameSize) {
  std::string text = "[Bench]\r\nD=01/01/2024 08:00\r\nO=Benchmark\r\n";
  while (static_cast<int32_t>(text.size()) < frameSize - kHeaderSize)
    text += "M=The quick brown fox jumps over the lazy dog, again and again.\r\n";
  text.resize(static_cast<size_t>(frameSize - kHeaderSize));
  std::vector<uint8_t> frame(kHeaderSize);
  TDataEntete{FRAME_MAGIC, MsgAlert, 0, 0, static_cast<int32_t>(text.size()), 0}.Write(
      frame.data());
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

// Whole frames back to back, at least minBytes of them, so one write keeps the pipe busy.
inline std::vector<uint8_t> FrameStream(int32_t frameSize, size_t minBytes) {
  const std::vector<uint8_t> frame = AlertFrame(frameSize);
  std::vector<uint8_t> stream;
  while (stream.size() < minBytes) stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// Writes the same bytes over and over until the reader goes away.
class StreamWriter {
 public:
  StreamWriter(UniqueSocket socket, std::vector<uint8_t> bytes)
      : socket_(std::move(socket)), bytes_(std::move(bytes)), thread_([this] {
          while (WriteAll(socket_.get(), bytes_.data(), bytes_.size())) {
          }
        }) {}
  ~StreamWriter() { thread_.join(); }

 private:
  UniqueSocket socket_;
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

// Reads and drops everything until the writer goes away.
class Drain {
 public:
  explicit Drain(UniqueSocket socket)
      : socket_(std::move(socket)), thread_([this] {
          std::vector<uint8_t> chunk(1 << 20);
          while (recv(socket_.get(), chunk.data(), chunk.size(), 0) > 0) {
          }
        }) {}
  ~Drain() { thread_.join(); }

 private:
  UniqueSocket socket_;
  std::thread thread_;
};

}  // namespace vigilon::bench
