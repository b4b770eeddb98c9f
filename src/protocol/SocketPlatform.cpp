/*
 * Implements one set of socket helpers twice, over Winsock and over POSIX calls, with the same
 * contract. The helpers cover startup, the non-blocking switch, waiting with a timeout, raw send
 * and receive, and the error a pending connect ended with.
 */
#include "protocol/SocketPlatform.h"

namespace vigilon::net {

#ifdef _WIN32
bool EnsureStarted() {
  // The static local is initialised once per process, so WSAStartup runs once and its result is
  // cached; a failed start is never retried.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool SetNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

WaitResult WaitSocket(SocketHandle s, bool forWrite, int32_t timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(s, &errors);
  // For example, 2500 ms becomes 2 s and 500000 µs; a negative timeout passes no timeval and waits
  // forever.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // A failed non-blocking connect shows in the exception set on Winsock, not in the write set.
  int n = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors,
                 timeoutMs < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return WaitResult::kError;
  // n counts entries across both sets, so an error flagged in the exception set also gives kReady;
  // the caller then asks PendingError.
  return n == 0 ? WaitResult::kTimeout : WaitResult::kReady;
}

int32_t Receive(SocketHandle s, uint8_t* buffer, int32_t count) {
  return recv(s, reinterpret_cast<char*>(buffer), count, 0);
}

int32_t Send(SocketHandle s, const uint8_t* buffer, int32_t count) {
  return send(s, reinterpret_cast<const char*>(buffer), count, kSendFlags);
}

int32_t PendingError(SocketHandle s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return LastSocketError();
  return err;
}
#else
bool EnsureStarted() { return true; }

bool SetNonBlocking(SocketHandle s) {
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

WaitResult WaitSocket(SocketHandle s, bool forWrite, int32_t timeoutMs) {
  // poll reports errors and hang-ups whatever events are asked, so a failed connect also comes
  // back as kReady.
  pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    // After a signal, the wait restarts with the full timeout rather than the time left.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitResult::kError;
    return n == 0 ? WaitResult::kTimeout : WaitResult::kReady;
  }
}

int32_t Receive(SocketHandle s, uint8_t* buffer, int32_t count) {
  return static_cast<int32_t>(recv(s, buffer, static_cast<size_t>(count), 0));
}

int32_t Send(SocketHandle s, const uint8_t* buffer, int32_t count) {
  return static_cast<int32_t>(send(s, buffer, static_cast<size_t>(count), kSendFlags));
}

int32_t PendingError(SocketHandle s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastSocketError();
  return err;
}
#endif

}  // namespace vigilon::net
