// The program's one TCP connection: connect with a time limit and status reports, bounded
// reads and writes, a poll for input and a discard. Used by one thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "protocol/Connection.h"

namespace vigilon {

enum TIdStatus : uint8_t {
  hsResolving = 0,
  hsConnecting = 1,
  hsConnected = 2,
  hsDisconnecting = 3,
  hsDisconnected = 4,
  hsStatusText = 5,
};

// A peer that sends nothing for this long, once a read or discard is under way, has stalled:
// the connection is given up rather than holding its thread forever.
constexpr int32_t kStallTimeoutMs = 30000;

constexpr char kConnectTimedOut[] = "Connect timed out.";
constexpr char kAlreadyConnected[] = "Already connected.";

struct ConnectResult {
  bool ok = true;
  int32_t error = 0;
  std::string message;
};

class TcpClient final : public Connection {
 public:
  // Delivered synchronously, on the thread that is inside the client.
  using StatusHandler = std::function<void(TcpClient& sender, TIdStatus status, const std::string& text)>;
  // The IPv4 addresses of a name (network byte order), in the order to try them; false when
  // the name is unknown. The system's resolver unless a test gives its own.
  using AddressLookup = std::function<bool(const std::string& host, std::vector<uint32_t>& addresses)>;

  TcpClient();
  // Closes any open connection without a status report.
  ~TcpClient() override;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(uint16_t port) { port_ = port; }
  void SetConnectTimeout(int32_t ms) { connectTimeoutMs_ = ms; }
  void SetStallTimeout(int32_t ms) { stallTimeoutMs_ = ms; }
  void SetOnStatus(StatusHandler handler) { onStatus_ = std::move(handler); }
  void SetAddressLookup(AddressLookup lookup) { lookup_ = std::move(lookup); }

  // Reports hsResolving (for a name only), hsConnecting, then hsConnected before returning.
  // A name with several addresses has each tried in turn, each within the connect limit, with
  // hsConnecting before each; the failure returned is the last address's.
  // Refuses with "Already connected." while a connection stands, touching nothing.
  ConnectResult Connect();
  // hsDisconnecting, close, hsDisconnected; nothing when no connection is open.
  void Disconnect();
  bool Connected() const { return socket_.valid(); }

  // True when unread input is waiting, or arrives within timeoutMs. A connection found
  // ended or failing is closed and reported (hsDisconnected) and the answer is false.
  bool CheckForDataOnSource(int32_t timeoutMs);

  IoResult Write(const uint8_t* buffer, int32_t count, int32_t offset) override;
  IoResult ReadBytes(std::vector<uint8_t>& buffer, int32_t count, bool append) override;
  int32_t InputBufferSize() const override { return static_cast<int32_t>(tail_ - head_); }
  void DiscardAll() override;
  void CloseBroken() override { CloseAndReport(); }

 private:
  void Report(TIdStatus status, const std::string& text = {});
  void Close();
  void CloseAndReport();
  // Receives what the socket has (waiting at most timeoutMs) into the input buffer, which has
  // been read to its end. kNothing: woken without data (a spurious wake-up); kEnded: closed by
  // the peer or failed.
  enum class Fill { kData, kNothing, kTimeout, kEnded };
  Fill FillInput(int32_t timeoutMs, int32_t& error);
  // One connection attempt to one address; on success the socket is returned in `connected`.
  ConnectResult ConnectTo(uint32_t address, UniqueSocket& connected);

  std::string host_;
  uint16_t port_ = 0;
  int32_t connectTimeoutMs_ = 0;
  int32_t stallTimeoutMs_ = kStallTimeoutMs;
  StatusHandler onStatus_;
  AddressLookup lookup_;
  UniqueSocket socket_;
  // Unread input is input_[head_, tail_); the buffer keeps its size from one fill to the next.
  std::vector<uint8_t> input_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace vigilon
