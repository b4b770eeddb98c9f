// Writing frames to the connection and reading them back.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/ErrorCodes.h"
#include "protocol/FrameHeader.h"

namespace vigilon {

constexpr int32_t kSendSlice = 65536;

// While true, SendFrame services the thread's message queue before each slice. Never changed.
extern bool PumpDuringSend;

// A frame routine bound to an object. The buffer holds the whole frame (header first) and
// belongs to ReceiveFrame: a handler copies what it keeps.
class FrameHandler {
 public:
  using Function = int32_t (*)(void* object, const std::vector<uint8_t>& frame,
                               const TDataEntete& header);
  FrameHandler() = default;
  FrameHandler(void* object, Function function) : object_(object), function_(function) {}

  explicit operator bool() const { return function_ != nullptr; }
  int32_t operator()(const std::vector<uint8_t>& frame, const TDataEntete& header) const {
    return function_(object_, frame, header);
  }

 private:
  void* object_ = nullptr;
  Function function_ = nullptr;
};

// 0 when every byte was handed to the connection; 8 when the frame cannot be set up (nothing
// written); otherwise the system error of the failed write, else 21.
int32_t SendFrame(Connection& connection, int32_t code, int32_t spare1, int32_t spare2,
                  const void* block1, int32_t length1, const void* block2, int32_t length2);

// Reads the next frame that is not a filler and hands it to the handler: the handler's result,
// 0 without a handler, 13 for an empty header read or an oversized frame, otherwise the
// system error of the failed read, else 1460.
int32_t ReceiveFrame(Connection& connection, FrameHandler handler);

void FlushInput(Connection& connection);

constexpr uint8_t kPumpDropKeyboard = 1;
constexpr uint8_t kPumpDropMouse = 2;
// Dispatches the calling thread's queued messages, dropping input the filters name:
// 0 once the queue is empty, 18 on WM_QUIT (which is posted again for the real loop).
// Without a Windows message queue (the native build) there is nothing to service.
int32_t PumpMessages(uint8_t filters);

}  // namespace vigilon
