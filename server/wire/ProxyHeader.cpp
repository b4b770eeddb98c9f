/*
 * ParseProxyHeader is called on a growing prefix of the connection. Below the fixed size it
 * answers More and says nothing. Once the fixed part is in, it checks the signature, the version
 * and the command, and learns the header's total size. Once that many bytes are in, it answers
 * Done, with the source address only for a PROXY command over TCP on IPv4 or IPv6. Each rejection
 * comes back through Invalid with a readable reason.
 */
#include "wire/ProxyHeader.h"

#include <algorithm>
#include <array>

namespace vigilon::server::wire {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t kVersion2 = 0x20;
constexpr uint8_t kCommandLocal = 0x00;
constexpr uint8_t kCommandProxy = 0x01;
constexpr uint8_t kTcpOverIpv4 = 0x11;
constexpr uint8_t kTcpOverIpv6 = 0x21;

ProxyHeader Invalid(std::string fault) {
  ProxyHeader header;
  header.step = ProxyHeader::Step::Invalid;
  header.fault = std::move(fault);
  return header;
}

// Two bytes, big-endian: 0x1F then 0x90 give 8080.
uint16_t Port(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size) {
  ProxyHeader header;
  // Step More with size kProxyFixedSize: the caller reads the fixed part first.
  if (size < kProxyFixedSize) return header;
  if (!std::equal(kSignature.begin(), kSignature.end(), data))
    return Invalid("no PROXY protocol version 2 header from the balancer");
  // The version is the high nibble of byte 12 and the command its low nibble.
  if ((data[12] & 0xF0) != kVersion2)
    return Invalid("PROXY protocol version " + std::to_string(data[12] >> 4) + " is not 2");
  const uint8_t command = data[12] & 0x0F;
  if (command != kCommandLocal && command != kCommandProxy)
    return Invalid("unknown PROXY command " + std::to_string(command));
  // Bytes 14 and 15 hold the length of the rest, big-endian like a port.
  const size_t rest = Port(data + 14);
  // Bounded before the caller allocates room for it.
  if (rest > kProxyMaxRestSize)
    return Invalid("PROXY header of " + std::to_string(kProxyFixedSize + rest) + " bytes");
  header.size = kProxyFixedSize + rest;
  // Still More, now with the whole size, so the caller reads exactly the rest.
  if (size < header.size) return header;

  header.step = ProxyHeader::Step::Done;
  // LOCAL is Done with no source: the connection's own address stands.
  if (command == kCommandLocal) return header;
  const uint8_t* addresses = data + kProxyFixedSize;
  const uint8_t family = data[13];
  if (family == kTcpOverIpv4) {
    // Two 4-byte addresses and two 2-byte ports make 12; the source port follows both addresses,
    // at offset 8.
    if (rest < 12) return Invalid("PROXY header too short for its IPv4 addresses");
    ip::address_v4::bytes_type bytes;
    std::copy_n(addresses, bytes.size(), bytes.begin());
    header.source.emplace(ip::address_v4(bytes), Port(addresses + 8));
  } else if (family == kTcpOverIpv6) {
    // Two 16-byte addresses and two ports make 36; the source port is at offset 32.
    if (rest < 36) return Invalid("PROXY header too short for its IPv6 addresses");
    ip::address_v6::bytes_type bytes;
    std::copy_n(addresses, bytes.size(), bytes.begin());
    header.source.emplace(ip::address_v6(bytes), Port(addresses + 32));
  }
  // Any other family ends Done without a source. TLVs after the addresses are skipped, since size
  // covers them.
  return header;
}

}  // namespace vigilon::server::wire
