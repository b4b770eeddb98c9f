// What the frame routines need of a connection: the TCP client in the product,
// in-memory stand-ins in tests and fuzzing.
#pragma once

#include <cstdint>
#include <vector>

namespace vigilon {

struct IoResult {
  bool ok = true;
  // The system's error code taken at the failing call; 0 when the failure had none
  // (the peer closed, a wait gave up, the connection was not open).
  int32_t error = 0;

  static IoResult Success() { return {}; }
  static IoResult Failure(int32_t error) { return {false, error}; }
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Hands exactly count bytes, from buffer + offset, to the connection.
  virtual IoResult Write(const uint8_t* buffer, int32_t count, int32_t offset) = 0;
  // Waits for exactly count (> 0) bytes; append adds them to buffer, otherwise they replace it.
  virtual IoResult ReadBytes(std::vector<uint8_t>& buffer, int32_t count, bool append) = 0;
  virtual int32_t InputBufferSize() const = 0;
  // Drops the unread input and everything that arrives until the connection has ended.
  virtual void DiscardAll() = 0;
  // Closes a stream that can no longer be trusted; it counts as lost, like a close by the peer.
  virtual void CloseBroken() = 0;
};

}  // namespace vigilon
