#include "protocol/TcpClient.h"

#include <algorithm>
#include <new>

#include "protocol/ErrorCodes.h"
#include "protocol/SocketPlatform.h"

namespace vigilon {
namespace {

// Reads of at least this much go straight into the caller's buffer, so a large frame
// is copied once; smaller ones go through the input buffer to save system calls.
constexpr int32_t kDirectReadThreshold = 64 * 1024;
constexpr int32_t kReceiveChunk = 64 * 1024;
constexpr int32_t kDirectReadPiece = 256 * 1024;

}  // namespace

TcpClient::TcpClient() { net::EnsureStarted(); }

TcpClient::~TcpClient() { Close(); }

void TcpClient::Report(TIdStatus status, const std::string& text) {
  if (onStatus_) onStatus_(*this, status, text);
}

void TcpClient::Close() {
  socket_.reset();
  head_ = tail_ = 0;
}

void TcpClient::CloseAndReport() {
  if (!socket_.valid()) return;
  Close();
  Report(hsDisconnected);
}

namespace {

bool SystemLookup(const std::string& host, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    if (found) freeaddrinfo(found);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // The resolver lists an address once per socket type it could serve; try each once.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  freeaddrinfo(found);
  return !addresses.empty();
}

}  // namespace

ConnectResult TcpClient::Connect() {
  if (socket_.valid()) return {false, 0, kAlreadyConnected};
  Close();

  std::vector<uint32_t> addresses;
  in_addr literal{};
  if (inet_pton(AF_INET, host_.c_str(), &literal) == 1) {
    addresses.push_back(literal.s_addr);
  } else {
    Report(hsResolving);
    const bool known = lookup_ ? lookup_(host_, addresses) : SystemLookup(host_, addresses);
    if (!known || addresses.empty()) return {false, net::LastSocketError(), "Host not found."};
  }

  // A site may give its server's name several addresses (two servers and no balancer): one
  // that is down must not keep the workstation from the others.
  ConnectResult result;
  for (const uint32_t address : addresses) {
    UniqueSocket s;
    result = ConnectTo(address, s);
    if (!result.ok) continue;
    socket_ = std::move(s);
    // The handler may already write (the listener's greeting), so the connection stands first.
    Report(hsConnected);
    return {};
  }
  return result;
}

ConnectResult TcpClient::ConnectTo(uint32_t ipv4, UniqueSocket& connected) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = ipv4;

  Report(hsConnecting);
  UniqueSocket s{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (!s.valid() || !net::SetNonBlocking(s.get()))
    return {false, net::LastSocketError(), "Socket error."};
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int32_t err = net::LastSocketError();
    if (!net::IsConnectPending(err)) return {false, err, "Connection refused."};
    switch (net::WaitSocket(s.get(), true, connectTimeoutMs_ > 0 ? connectTimeoutMs_ : -1)) {
      case net::WaitResult::kTimeout:
        return {false, net::kErrTimedOut, kConnectTimedOut};
      case net::WaitResult::kError:
        return {false, net::LastSocketError(), "Socket error."};
      case net::WaitResult::kReady:
        break;
    }
    err = net::PendingError(s.get());
    if (err != 0) return {false, err, "Connection refused."};
  }
  connected = std::move(s);
  return {};
}

void TcpClient::Disconnect() {
  if (!socket_.valid()) return;
  Report(hsDisconnecting);
  Close();
  Report(hsDisconnected);
}

TcpClient::Fill TcpClient::FillInput(int32_t timeoutMs, int32_t& error) {
  error = 0;
  head_ = tail_ = 0;
  if (input_.empty()) input_.resize(kReceiveChunk);
  // Input that is already there needs no wait: the poll is only for an empty socket.
  int32_t n = net::Receive(socket_.get(), input_.data(), kReceiveChunk);
  if (n < 0 && net::IsWouldBlock(net::LastSocketError())) {
    switch (net::WaitSocket(socket_.get(), false, timeoutMs)) {
      case net::WaitResult::kTimeout:
        return Fill::kTimeout;
      case net::WaitResult::kError:
        error = net::LastSocketError();
        return Fill::kEnded;
      case net::WaitResult::kReady:
        break;
    }
    n = net::Receive(socket_.get(), input_.data(), kReceiveChunk);
  }
  if (n > 0) {
    tail_ = static_cast<size_t>(n);
    return Fill::kData;
  }
  if (n == 0) return Fill::kEnded;
  error = net::LastSocketError();
  if (!net::IsWouldBlock(error)) return Fill::kEnded;
  error = 0;
  return Fill::kNothing;
}

bool TcpClient::CheckForDataOnSource(int32_t timeoutMs) {
  if (!socket_.valid()) return false;
  if (InputBufferSize() > 0) return true;
  int32_t error = 0;
  switch (FillInput(timeoutMs, error)) {
    case Fill::kData:
      return true;
    case Fill::kNothing:
    case Fill::kTimeout:
      return false;
    case Fill::kEnded:
      CloseAndReport();
      return false;
  }
  return false;
}

IoResult TcpClient::Write(const uint8_t* buffer, int32_t count, int32_t offset) {
  if (!socket_.valid()) return IoResult::Failure(0);
  const uint8_t* p = buffer + offset;
  int32_t left = count;
  while (left > 0) {
    int32_t n = net::Send(socket_.get(), p, left);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    int32_t err = net::LastSocketError();
    if (n < 0 && net::IsWouldBlock(err)) {
      // A peer that stops reading fills our send buffer; the same stall bound as reads applies.
      net::WaitResult w = net::WaitSocket(socket_.get(), true, stallTimeoutMs_);
      if (w == net::WaitResult::kReady) continue;
      err = w == net::WaitResult::kError ? net::LastSocketError() : 0;
    }
    CloseAndReport();
    return IoResult::Failure(err);
  }
  return IoResult::Success();
}

IoResult TcpClient::ReadBytes(std::vector<uint8_t>& buffer, int32_t count, bool append) {
  if (!socket_.valid()) return IoResult::Failure(0);
  if (!append) buffer.clear();
  const size_t end = buffer.size() + static_cast<size_t>(count);
  try {
    buffer.reserve(end);
  } catch (const std::bad_alloc&) {
    // The frame's bytes stay unread, so the stream is no longer at a header: the link is lost.
    CloseAndReport();
    return IoResult::Failure(kErrorNotEnoughMemory);
  }
  int32_t error = 0;
  for (;;) {
    // Buffered input is appended as it is, without filling the frame buffer first.
    const size_t take = std::min(end - buffer.size(), static_cast<size_t>(InputBufferSize()));
    buffer.insert(buffer.end(), input_.begin() + static_cast<std::ptrdiff_t>(head_),
                  input_.begin() + static_cast<std::ptrdiff_t>(head_ + take));
    head_ += take;
    if (buffer.size() == end) return IoResult::Success();
    if (end - buffer.size() >= static_cast<size_t>(kDirectReadThreshold)) break;
    Fill f = FillInput(stallTimeoutMs_, error);
    if (f != Fill::kData && f != Fill::kNothing) {
      // Ended, failed or stalled: a partial frame is worthless, and the link is lost.
      CloseAndReport();
      return IoResult::Failure(error);
    }
  }
  // A large remainder goes straight into the caller's buffer, so it is copied once. The buffer
  // grows with what arrives, not with what a header announced.
  size_t got = buffer.size();
  while (got < end) {
    const size_t piece = std::min(end - got, static_cast<size_t>(kDirectReadPiece));
    buffer.resize(got + piece);
    const int32_t n = net::Receive(socket_.get(), buffer.data() + got, static_cast<int32_t>(piece));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    error = n == 0 ? 0 : net::LastSocketError();
    if (n < 0 && net::IsWouldBlock(error)) {
      error = 0;
      const net::WaitResult w = net::WaitSocket(socket_.get(), false, stallTimeoutMs_);
      if (w == net::WaitResult::kReady) continue;
      if (w == net::WaitResult::kError) error = net::LastSocketError();
    }
    buffer.resize(got);
    CloseAndReport();
    return IoResult::Failure(error);
  }
  return IoResult::Success();
}

void TcpClient::DiscardAll() {
  head_ = tail_ = 0;
  // Keeps dropping until the peer closes or stalls; any failure ends the connection too,
  // so the caller always finds it ended.
  while (socket_.valid()) {
    int32_t error = 0;
    Fill f = FillInput(stallTimeoutMs_, error);
    if (f == Fill::kNothing) continue;
    if (f != Fill::kData) {
      CloseAndReport();
      return;
    }
  }
}

}  // namespace vigilon
