// Arbitrary bytes as a workstation's stream, cut into frames and read by the server's rules as a
// session reads them. The first byte sets how many bytes each read brings at most (TCP may cut a
// stream anywhere); the rest is the stream. The frames must be those a plain walk of the stream
// finds, the same however the reads cut it, and each must mean what its code says.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ServerFuzzChecks.h"
#include "wire/FrameReader.h"

namespace {

using namespace vigilon;
using namespace vigilon::server;
using namespace vigilon::server::wire;
using fuzzing::Require;

struct Seen {
  FrameReader::Step step = FrameReader::Step::More;
  int32_t code = 0;
  std::string block1;
  FrameMeaning::Kind kind = FrameMeaning::Kind::Ignored;
  std::optional<WorkstationKey> key;
};

// Reads the stream as a session does, `readSize` bytes at most per read, until the stream ends
// or the session would close the link.
std::vector<Seen> Read(const uint8_t* data, size_t size, size_t readSize, size_t slice) {
  std::vector<Seen> seen;
  FrameReader reader;
  bool helloSeen = false;
  size_t at = 0;
  while (at < size) {
    const auto [space, room] = reader.Space(slice);
    Require(room > 0 && room <= std::max<size_t>(slice, kHeaderSize), "room for bytes, bounded");
    const size_t n = std::min({room, readSize, size - at});
    std::memcpy(space, data + at, n);
    at += n;
    const FrameReader::Step step = reader.Received(n);
    if (step == FrameReader::Step::More) continue;
    Seen s;
    s.step = step;
    s.code = reader.Header().Code;
    if (step != FrameReader::Step::Frame) {
      seen.push_back(std::move(s));
      break;
    }
    s.block1 = std::string(reader.Block1());
    FrameMeaning meaning =
        InterpretFrame(reader.Header(), reader.Block1(), helloSeen, *CodePage::Windows1252());
    reader.Next();
    Require(reader.BetweenFrames(), "a new frame after Next");
    s.kind = meaning.kind;
    s.key = std::move(meaning.key);
    seen.push_back(std::move(s));
    if (meaning.kind == FrameMeaning::Kind::Hello) helloSeen = true;
    if (meaning.kind == FrameMeaning::Kind::BadHello || meaning.kind == FrameMeaning::Kind::NotHello)
      break;
  }
  return seen;
}

int32_t Word(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t readSize = 1 + data[0];
  ++data, --size;

  const std::vector<Seen> whole = Read(data, size, SIZE_MAX, 64 * 1024);
  const std::vector<Seen> cut = Read(data, size, readSize, readSize);
  Require(whole.size() == cut.size(), "the same frames however the stream is cut");
  for (size_t k = 0; k < whole.size(); ++k) {
    Require(whole[k].step == cut[k].step && whole[k].block1 == cut[k].block1 &&
                whole[k].kind == cut[k].kind && whole[k].key.has_value() == cut[k].key.has_value(),
            "the same frame however the stream is cut");
  }

  // The walk: a 24-byte header (magic, code, two spares, two lengths, little-endian) and its
  // blocks, frame after frame.
  size_t at = 0;
  bool helloSeen = false;
  for (const Seen& s : whole) {
    Require(size - at >= kHeaderSize, "a frame's header is whole");
    const uint8_t* h = data + at;
    const int32_t magic = Word(h), code = Word(h + 4), length1 = Word(h + 16),
                  length2 = Word(h + 20);
    Require(s.code == code, "the code of the header");
    if (magic != FRAME_MAGIC || length1 < 0 || length2 < 0) {
      Require(s.step == FrameReader::Step::BadHeader, "a broken header is refused");
      return 0;
    }
    const int64_t frameSize = int64_t{kHeaderSize} + length1 + length2;
    if (frameSize > kMaxWorkstationFrameSize) {
      Require(s.step == FrameReader::Step::Oversized, "an oversized frame is refused");
      return 0;
    }
    Require(s.step == FrameReader::Step::Frame, "a sound header gives a frame");
    Require(static_cast<int64_t>(size - at) >= frameSize, "a frame is given only when whole");
    Require(s.block1 == std::string(reinterpret_cast<const char*>(h + kHeaderSize),
                                    static_cast<size_t>(length1)),
            "block 1 as sent");
    at += static_cast<size_t>(frameSize);

    using Kind = FrameMeaning::Kind;
    if (code == MsgIdle && length1 == 0 && length2 == 0) {
      Require(s.kind == Kind::Filler, "an empty idle frame is a filler");
    } else if (!helloSeen) {
      if (code != MsgHello) {
        Require(s.kind == Kind::NotHello, "nothing before the hello");
      } else {
        const std::optional<WorkstationKey> key = fuzzing::CheckHello(s.block1);
        Require(s.kind == (key ? Kind::Hello : Kind::BadHello) && s.key.has_value() == key.has_value(),
                "a hello is taken exactly when it parses");
        if (key) {
          Require(s.key->machine == key->machine && s.key->login == key->login, "its names");
        }
        helloSeen = true;
      }
    } else {
      const Kind expected = code == MsgClientPing         ? Kind::ClientPing
                            : code == MsgServerPingAnswer ? Kind::ServerPingAnswer
                            : code == MsgAlertSeen        ? Kind::AlertSeen
                                                          : Kind::Ignored;
      Require(s.kind == expected && !s.key, "a frame after the hello means what its code says");
    }
  }
  // Reading stopped at a refusal (returned above), at a hello refused, or because the stream
  // ran out before the next frame was whole.
  const bool refused = !whole.empty() && (whole.back().kind == FrameMeaning::Kind::BadHello ||
                                          whole.back().kind == FrameMeaning::Kind::NotHello);
  if (!refused && size - at >= kHeaderSize) {
    const uint8_t* h = data + at;
    Require(Word(h) == FRAME_MAGIC && Word(h + 16) >= 0 && Word(h + 20) >= 0,
            "a broken header left unread");
    const int64_t frameSize = int64_t{kHeaderSize} + Word(h + 16) + Word(h + 20);
    Require(frameSize <= kMaxWorkstationFrameSize &&
                static_cast<int64_t>(size - at) < frameSize,
            "a whole frame left unread");
  }
  return 0;
}
