// Every difference between Winsock and BSD sockets lives here.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/Handles.h"

namespace vigilon::net {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr int kSendFlags = 0;
constexpr int32_t kErrTimedOut = WSAETIMEDOUT;
constexpr int32_t kErrConnRefused = WSAECONNREFUSED;
#else
using SocketHandle = int;
// A peer gone must be a failed write, not a SIGPIPE that ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int32_t kErrTimedOut = ETIMEDOUT;
constexpr int32_t kErrConnRefused = ECONNREFUSED;
#endif

// Read right at the failing call: Winsock's or the C library's last error.
inline int32_t LastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

inline bool IsWouldBlock(int32_t err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  return err == EWOULDBLOCK || err == EAGAIN || err == EINTR;
#endif
}

inline bool IsConnectPending(int32_t err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
#else
  return err == EINPROGRESS || err == EINTR;
#endif
}

// Winsock needs WSAStartup once per process; nothing to do elsewhere.
bool EnsureStarted();

bool SetNonBlocking(SocketHandle s);

enum class WaitResult { kReady, kTimeout, kError };
// Waits until s can be read (or written) or timeoutMs has passed; a negative timeout waits forever.
WaitResult WaitSocket(SocketHandle s, bool forWrite, int32_t timeoutMs);

// recv/send with the byte count the platform's signature wants; the result is the byte count
// or -1 with LastSocketError() set.
int32_t Receive(SocketHandle s, uint8_t* buffer, int32_t count);
int32_t Send(SocketHandle s, const uint8_t* buffer, int32_t count);

// The error a non-blocking connect ended with (0 when it succeeded).
int32_t PendingError(SocketHandle s);

}  // namespace vigilon::net
