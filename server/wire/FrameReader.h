// A workstation's byte stream cut into frames, and what each frame means to the link. No socket
// here: the session reads into Space() and reports what arrived, so the framing and the hello
// rules run the same whether the bytes come from a peer, a test or a fuzzer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "delivery/Types.h"
#include "protocol/FrameHeader.h"
#include "text/CodePage.h"

namespace vigilon::server::wire {

// The largest frame a workstation may send. Vigilon's largest is its hello, about 300 bytes (a
// 15-character computer name and a login of at most 256); every other frame it sends is a bare
// header. The bound is judged on the header, before any byte of the blocks is held: a peer that
// announces more is closed at once, rather than read into memory up to what it announced and
// left sitting on it until the stall bound.
constexpr int64_t kMaxWorkstationFrameSize = 4096;

class FrameReader {
 public:
  enum class Step {
    More,       // the frame is not whole yet
    Frame,      // Header() and Block1() hold a whole frame until Next()
    BadHeader,  // a broken stream: wrong magic or a negative length
    Oversized,  // the header announces more than kMaxWorkstationFrameSize
  };

  // Where the next bytes go: the rest of the header, then at most `maxSlice` bytes of the
  // blocks, so that a peer that announces a large frame and sends little costs what it sent.
  // Never empty while the reader waits for bytes.
  std::pair<uint8_t*, size_t> Space(size_t maxSlice);
  // `n` bytes were written at the start of the last Space().
  Step Received(size_t n);
  // No byte of the next frame has come yet.
  bool BetweenFrames() const { return headerFill_ == 0; }

  const TDataEntete& Header() const { return header_; }
  std::string_view Block1() const;
  // The frame was handled: on to the next header. A large block's memory goes back.
  void Next();

 private:
  std::array<uint8_t, kHeaderSize> headerBytes_{};
  size_t headerFill_ = 0;
  TDataEntete header_;
  std::vector<uint8_t> block_;
  size_t blockSize_ = 0;
  size_t blockFill_ = 0;
};

// What a whole frame asks of the link, given whether its hello came already.
struct FrameMeaning {
  enum class Kind {
    Filler,            // an empty idle frame: keeps the link warm, counts for nothing
    Hello,             // the first frame, a hello that parses: `key` holds the names
    BadHello,          // the first frame is a hello that does not parse
    NotHello,          // the first frame is something else
    ClientPing,        // answer at once
    ServerPingAnswer,  // our probe is answered
    AlertSeen,         // the user acknowledged the alert on screen
    Ignored,           // a second hello, an unknown code
  };
  Kind kind = Kind::Ignored;
  std::optional<WorkstationKey> key;
};

// A hello's names are read in `page`, the workstations' code page.
FrameMeaning InterpretFrame(const TDataEntete& header, std::string_view block1, bool helloSeen,
                            const CodePage& page);

}  // namespace vigilon::server::wire
