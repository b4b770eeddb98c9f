// The PROXY protocol header (version 2, binary) that a TCP balancer such as HAProxy sends
// before a workstation's first byte, naming the workstation's own address: behind a balancer
// every connection comes from the balancer, and the bounds per address, the log and the
// console need the workstation's. Read only from the balancers the server is told to trust:
// anyone else could name any address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vigilon::server::wire {

// The fixed part: signature, version and command, family, length of the rest.
constexpr size_t kProxyFixedSize = 16;
// What follows the fixed part: the addresses (at most 216 bytes, for Unix sockets) and the
// balancer's TLVs. HAProxy's own limit for the whole header is 536 bytes; more is not a balancer.
constexpr size_t kProxyMaxRestSize = 536 - kProxyFixedSize;

struct ProxyHeader {
  enum class Step { More, Invalid, Done };
  Step step = Step::More;
  // More: the header's whole size, once the fixed part is in.
  size_t size = kProxyFixedSize;
  // Done: the workstation's address; none for a LOCAL header (the balancer's own connection, a
  // health check) or an address family other than TCP over IPv4 or IPv6: the connection's own
  // address stands then.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  std::string fault;  // Invalid: why
};

// Reads the header from the first `size` bytes of the connection (kProxyFixedSize at least
// before anything can be said, then the size it announces).
ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size);

}  // namespace vigilon::server::wire
