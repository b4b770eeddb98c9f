// The 24-byte frame header and the message codes of the wire protocol.
#pragma once

#include <cstdint>

namespace vigilon {

constexpr int32_t FRAME_MAGIC = 123456;
constexpr int32_t kHeaderSize = 24;

constexpr int32_t MsgIdle = 259;
constexpr int32_t MsgHello = 4096;
constexpr int32_t MsgAlert = 4097;
constexpr int32_t MsgAlertSeen = 4098;
constexpr int32_t MsgClientPing = 4099;
constexpr int32_t MsgClientPingAnswer = -4099;
constexpr int32_t MsgServerPing = 4101;
constexpr int32_t MsgServerPingAnswer = 4102;

// A header announcing more than this is a broken stream, never an allocation.
constexpr int64_t kMaxFrameSize = 16 * 1024 * 1024;

struct TDataEntete {
  int32_t Magic = 0;
  int32_t Code = 0;
  int32_t Spare1 = 0;
  int32_t Spare2 = 0;
  int32_t Length1 = 0;
  int32_t Length2 = 0;

  // Little-endian on the wire whatever the host's byte order.
  static TDataEntete Read(const uint8_t* bytes);
  void Write(uint8_t* bytes) const;
  bool IsValid() const { return Magic == FRAME_MAGIC && Length1 >= 0 && Length2 >= 0; }
  // 24 + both blocks, in 64 bits so that no announced size can overflow.
  int64_t FrameSize() const { return int64_t{kHeaderSize} + Length1 + Length2; }
};

}  // namespace vigilon
