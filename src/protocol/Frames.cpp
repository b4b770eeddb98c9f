/*
 * SendFrame lays out one buffer holding the header, then block1, then block2, and hands it to the
 * connection slice by slice, servicing the message queue before each slice. ReceiveFrame reads a
 * 24-byte header and flushes input on a short or invalid header. It skips empty MsgIdle fillers
 * and rejects oversized frames, then appends both blocks behind the header. The handler therefore
 * sees the whole frame in one buffer.
 */
#include "protocol/Frames.h"

#include <cstring>
#include <new>

namespace vigilon {

bool PumpDuringSend = true;

namespace {

int32_t OrElse(int32_t error, int32_t fallback) { return error != 0 ? error : fallback; }

}  // namespace

int32_t SendFrame(Connection& connection, int32_t code, int32_t spare1, int32_t spare2,
                  const void* block1, int32_t length1, const void* block2, int32_t length2) {
  TDataEntete header{FRAME_MAGIC, code, spare1, spare2, length1, length2};
  // A negative length or a total beyond a signed 32-bit count is no frame at all.
  if (length1 < 0 || length2 < 0 || header.FrameSize() > INT32_MAX) return kErrorNotEnoughMemory;
  const int32_t total = static_cast<int32_t>(header.FrameSize());

  std::vector<uint8_t> frame;
  try {
    frame.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
  header.Write(frame.data());
  if (length1 > 0) std::memcpy(frame.data() + kHeaderSize, block1, static_cast<size_t>(length1));
  if (length2 > 0)
    std::memcpy(frame.data() + kHeaderSize + length1, block2, static_cast<size_t>(length2));

  int32_t sent = 0;
  while (sent < total) {
    if (PumpDuringSend) PumpMessages(kPumpDropKeyboard | kPumpDropMouse);
    // For example, a total of 150024 bytes goes out as 65536, then 65536, then 18952.
    int32_t slice = total - sent < kSendSlice ? total - sent : kSendSlice;
    IoResult r = connection.Write(frame.data(), slice, sent);
    // A failed write that carries no system code becomes 21.
    if (!r.ok) return OrElse(r.error, kErrorNotReady);
    sent += slice;
  }
  return 0;
}

int32_t ReceiveFrame(Connection& connection, FrameHandler handler) {
  std::vector<uint8_t> frame;
  for (;;) {
    IoResult r = connection.ReadBytes(frame, kHeaderSize, false);
    if (!r.ok) return OrElse(r.error, kErrorTimeout);
    if (frame.empty()) return kErrorInvalidData;
    // A short header cannot be realigned: buffered input is dropped and the loop reads a fresh
    // header.
    if (frame.size() != static_cast<size_t>(kHeaderSize)) {
      FlushInput(connection);
      continue;
    }
    const TDataEntete header = TDataEntete::Read(frame.data());
    if (!header.IsValid()) {
      FlushInput(connection);
      continue;
    }
    // Empty MsgIdle frames only fill the stream and never reach the handler.
    if (header.Code == MsgIdle && header.Length1 == 0 && header.Length2 == 0) continue;
    // Checked before any block is read, so a header announcing 20 MiB closes the link without
    // allocating.
    if (header.FrameSize() > kMaxFrameSize) {
      connection.CloseBroken();
      return kErrorInvalidData;
    }
    if (header.Length1 > 0) {
      r = connection.ReadBytes(frame, header.Length1, true);
      if (!r.ok) return OrElse(r.error, kErrorTimeout);
    }
    if (header.Length2 > 0) {
      r = connection.ReadBytes(frame, header.Length2, true);
      if (!r.ok) return OrElse(r.error, kErrorTimeout);
    }
    return handler ? handler(frame, header) : 0;
  }
}

void FlushInput(Connection& connection) {
  while (connection.InputBufferSize() > 0) connection.DiscardAll();
}

}  // namespace vigilon
