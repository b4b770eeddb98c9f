/*
 * Converts the six 32-bit header fields to and from 24 bytes, each at a 4-byte step and least
 * significant byte first, so Read and Write undo each other whatever the host's byte order.
 */
#include "protocol/FrameHeader.h"

namespace vigilon {
namespace {

int32_t ReadWord(const uint8_t* p) {
  // For example, bytes 01 02 00 00 give 0x201 = 513; a negative code such as -4099, once written
  // by WriteWord, reads back as -4099.
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

void WriteWord(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

TDataEntete TDataEntete::Read(const uint8_t* bytes) {
  TDataEntete h;
  h.Magic = ReadWord(bytes);
  h.Code = ReadWord(bytes + 4);
  h.Spare1 = ReadWord(bytes + 8);
  h.Spare2 = ReadWord(bytes + 12);
  h.Length1 = ReadWord(bytes + 16);
  h.Length2 = ReadWord(bytes + 20);
  return h;
}

void TDataEntete::Write(uint8_t* bytes) const {
  WriteWord(bytes, Magic);
  WriteWord(bytes + 4, Code);
  WriteWord(bytes + 8, Spare1);
  WriteWord(bytes + 12, Spare2);
  WriteWord(bytes + 16, Length1);
  WriteWord(bytes + 20, Length2);
}

}  // namespace vigilon
