// A workstation played by a test: a plain blocking socket that speaks frames built with the
// shared header, with every wait bounded so a broken server fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/FrameHeader.h"

namespace vigilon::server::testing {

struct ReceivedFrame {
  int32_t code = 0;
  std::string block1;
  std::string block2;
};

inline std::string BuildFrame(int32_t code, std::string_view block1 = {},
                              std::string_view block2 = {}) {
  TDataEntete header;
  header.Magic = FRAME_MAGIC;
  header.Code = code;
  header.Length1 = static_cast<int32_t>(block1.size());
  header.Length2 = static_cast<int32_t>(block2.size());
  std::string bytes(kHeaderSize, '\0');
  header.Write(reinterpret_cast<uint8_t*>(bytes.data()));
  bytes.append(block1);
  bytes.append(block2);
  return bytes;
}

// Names in code page 1252 bytes, as the client sends them.
inline std::string HelloFrame(std::string_view machine, std::string_view login) {
  std::string block = "NS=";
  block.append(machine);
  block.append("\r\nNU=");
  block.append(login);
  return BuildFrame(MsgHello, block);
}

class ScriptedWorkstation {
 public:
  enum class Read { Frame, Closed, TimedOut };

  ScriptedWorkstation() = default;
  ScriptedWorkstation(const ScriptedWorkstation&) = delete;
  ScriptedWorkstation& operator=(const ScriptedWorkstation&) = delete;
  ScriptedWorkstation(ScriptedWorkstation&& other) noexcept
      : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
  }
  ~ScriptedWorkstation() { Disconnect(); }

  // receiveBuffer > 0 shrinks the socket's receive buffer first, so that frames the test does
  // not read pile up in the server's own queue instead of the kernel's. `source` is the
  // loopback address to connect from (Linux answers on all of 127.0.0.0/8), so that tests can
  // play workstations of several hosts.
  bool Connect(uint16_t port, int receiveBuffer = 0, const char* source = nullptr) {
    Disconnect();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        Disconnect();
        return false;
      }
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Disconnect();
      return false;
    }
    return true;
  }

  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // Closes with a reset instead of a FIN, as a crashed or unplugged machine's link ends.
  void Abort() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Disconnect();
  }

  bool IsConnected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Send(int32_t code, std::string_view block1 = {}) { return SendRaw(BuildFrame(code, block1)); }
  bool Hello(std::string_view machine, std::string_view login) {
    return SendRaw(HelloFrame(machine, login));
  }

  // Takes one whole frame already received, if there is one.
  bool TakeFrame(ReceivedFrame& frame) {
    if (pending_.size() < static_cast<size_t>(kHeaderSize)) return false;
    const TDataEntete header = TDataEntete::Read(reinterpret_cast<const uint8_t*>(pending_.data()));
    const auto size = static_cast<size_t>(header.FrameSize());
    if (!header.IsValid() || pending_.size() < size) return false;
    frame.code = header.Code;
    frame.block1 = pending_.substr(kHeaderSize, static_cast<size_t>(header.Length1));
    frame.block2 = pending_.substr(kHeaderSize + static_cast<size_t>(header.Length1),
                                   static_cast<size_t>(header.Length2));
    pending_.erase(0, size);
    return true;
  }

  // Receives what has arrived without waiting; false once the connection has ended.
  bool Pump() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        pending_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // The next whole frame, the end of the connection, or nothing within `timeout`.
  Read ReadFrame(ReceivedFrame& frame,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (TakeFrame(frame)) return Read::Frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::TimedOut;
      pollfd watch{fd_, POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Read::TimedOut;
      if (!Pump()) return TakeFrame(frame) ? Read::Frame : Read::Closed;
    }
  }

  // The next frame that is not a server probe, answering each probe on the way as the client
  // does (the server follows every alert with one, as a read receipt).
  Read ReadAnswering(ReceivedFrame& frame,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const Read read = ReadFrame(frame, std::max(left, std::chrono::milliseconds(0)));
      if (read != Read::Frame || frame.code != MsgServerPing) return read;
      if (!Send(MsgServerPingAnswer)) return Read::Closed;
    }
  }

  // Reads and drops frames until the server closes the connection; false if it does not.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ReceivedFrame frame;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const Read read = ReadFrame(frame, left);
      if (read == Read::Closed) return true;
      if (read == Read::TimedOut) return false;
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace vigilon::server::testing
