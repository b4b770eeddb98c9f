/*
 * Bytes go first into a fixed header array and then into a block vector that grows slice by slice
 * up to the size the header announces. Received moves on whichever stage the last Space offered
 * and reports when a frame is whole. InterpretFrame then judges the whole frame from its code, its
 * lengths and whether a hello came. A caller passes Received the count written into the last
 * Space, and calls Next after a Frame before asking for Space again.
 */
#include "wire/FrameReader.h"

#include <algorithm>

#include "text/AlertTextWriter.h"

namespace vigilon::server::wire {

std::pair<uint8_t*, size_t> FrameReader::Space(size_t maxSlice) {
  // While the header is incomplete the space is exactly what it still lacks, so no block byte can
  // land in the header.
  if (headerFill_ < headerBytes_.size())
    return {headerBytes_.data() + headerFill_, headerBytes_.size() - headerFill_};
  // The max with 1 keeps the slice non-empty when maxSlice is 0; with blockSize_ 300, blockFill_
  // 100 and maxSlice 65536, the slice is 200.
  const size_t slice = std::min(blockSize_ - blockFill_, std::max<size_t>(maxSlice, 1));
  // The vector grows only by the slice offered, so memory follows what the peer actually sent, not
  // what it announced.
  block_.resize(blockFill_ + slice);
  return {block_.data() + blockFill_, slice};
}

FrameReader::Step FrameReader::Received(size_t n) {
  if (headerFill_ < headerBytes_.size()) {
    headerFill_ += n;
    if (headerFill_ < headerBytes_.size()) return Step::More;
    header_ = TDataEntete::Read(headerBytes_.data());
    if (!header_.IsValid()) return Step::BadHeader;
    // Judged before any block memory is held.
    if (header_.FrameSize() > kMaxWorkstationFrameSize) return Step::Oversized;
    // FrameSize counts the header too. A frame that is a bare header gives blockSize_ 0, so the
    // comparison below returns Frame at once.
    blockSize_ = static_cast<size_t>(header_.FrameSize() - kHeaderSize);
    blockFill_ = 0;
    block_.clear();
  } else {
    blockFill_ += n;
    // Drops the unused tail of the slice that Space offered, so block_.size() is always the bytes
    // received.
    block_.resize(blockFill_);
  }
  return blockFill_ == blockSize_ ? Step::Frame : Step::More;
}

std::string_view FrameReader::Block1() const {
  // Clipped to the bytes held, so a Length1 larger than the block cannot reach past it.
  return std::string_view(reinterpret_cast<const char*>(block_.data()),
                          std::min(block_.size(), static_cast<size_t>(header_.Length1)));
}

void FrameReader::Next() {
  headerFill_ = 0;
  blockSize_ = 0;
  blockFill_ = 0;
  // Capacity above 4096 is released; a smaller buffer is kept for the next frame.
  if (block_.capacity() > 4096) std::vector<uint8_t>().swap(block_);
  block_.clear();
}

FrameMeaning InterpretFrame(const TDataEntete& header, std::string_view block1, bool helloSeen,
                            const CodePage& page) {
  using Kind = FrameMeaning::Kind;
  FrameMeaning meaning;
  // Tested before the hello state, so an empty idle frame is accepted before the hello and is not
  // taken as the first frame.
  if (header.Code == MsgIdle && header.Length1 == 0 && header.Length2 == 0) {
    meaning.kind = Kind::Filler;
  } else if (!helloSeen) {
    if (header.Code == MsgHello) meaning.key = ParseHello(block1, page);
    meaning.kind = header.Code != MsgHello ? Kind::NotHello
                   : meaning.key          ? Kind::Hello
                                          : Kind::BadHello;
  } else if (header.Code == MsgClientPing) {
    meaning.kind = Kind::ClientPing;
  } else if (header.Code == MsgServerPingAnswer) {
    meaning.kind = Kind::ServerPingAnswer;
  } else if (header.Code == MsgAlertSeen) {
    meaning.kind = Kind::AlertSeen;
  }
  return meaning;  // otherwise Ignored
}

}  // namespace vigilon::server::wire
