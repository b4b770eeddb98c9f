// The HTTP/1.1 listener for the console and the API, over TLS when it has a certificate: one
// session per connection on the io_context it is given, with keep-alive, bounded headers and
// bodies, time limits for idle and slow clients, a bound on concurrent connections (beyond it,
// new connections wait in the kernel's backlog) with a share kept for the machine's own clients
// and a bound per address, and the live event streams of the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "http/ApiHandler.h"

namespace vigilon::server {

struct HttpSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 8088;  // 0 picks a free one, see Port()
  size_t maxConnections = 512;
  // Of them, slots that only loopback peers take: the command line on the server's machine gets
  // in while other machines hold every other one.
  size_t loopbackReserve = 32;
  // Connections from one address (an IPv6 /64) at once; more are closed at once. Loopback peers
  // are not bounded this way (only by the total).
  size_t maxConnectionsPerAddress = 32;
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 64 * 1024;  // larger bodies are answered 413
  // A new connection must finish its TLS handshake, and then bring its first request's header,
  // within headerTimeout each; a kept-alive one must start its next request within idleTimeout
  // and bring the rest of its header within headerTimeout. Then the body and the answer take
  // ioTimeout each. A client that dribbles its header holds a slot for seconds, not minutes.
  std::chrono::milliseconds headerTimeout{5'000};
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds ioTimeout{30'000};
  // After the answer that ends a connection, unread input is drained this long before the
  // close, so that the kernel does not reset the connection before the client reads the answer.
  std::chrono::milliseconds lingerTimeout{2'000};
  // PEM files; both set: HTTPS only.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Connections from any address but the machine's own are closed at once: the passwords and
  // session cookies of plain HTTP must not cross a network.
  bool loopbackOnly = false;
  // An event stream whose client lets this much pile up unread is closed.
  size_t maxEventBacklog = 1024 * 1024;
  LogFunction log = Log;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback: the only peers of a listener without TLS.
bool IsLoopbackAddress(const std::string& address);

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpSettings settings, ApiHandler& handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. On failure returns false with a one-line reason in *error.
  bool Start(std::string* error);
  // The bound port (after Start()).
  uint16_t Port() const;
  // Stops accepting and closes every connection. Call it on the event loop's thread.
  void Stop();

 private:
  class Listener;
  std::shared_ptr<Listener> listener_;
};

}  // namespace vigilon::server
