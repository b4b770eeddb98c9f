// What the fuzz targets share: their door into the listener (its friend), the invariant check
// and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "listener/UThreadVigilon.h"
#include "base/Handles.h"
#include "protocol/Frames.h"

namespace vigilon {

// Lends the fuzzer what only the listener's own thread uses.
class ListenerFuzzAccess {
 public:
  static void SetClient(TThreadVigilon& listener, std::unique_ptr<TcpClient> client) {
    listener.FClient = std::move(client);
  }
  static FrameHandler Handler(TThreadVigilon& listener) {
    return FrameHandler(&listener, &TThreadVigilon::HandleFrame);
  }
};

inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

inline UniqueSocket Loopback(uint16_t port, bool listening) {
  UniqueSocket s{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  Require(bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  if (listening) Require(listen(s.get(), 4) == 0, "listen");
  return s;
}

inline uint16_t PortOf(const UniqueSocket& s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

}  // namespace vigilon
