// The one door the fuzz targets have into the listener: its friend.
#pragma once

#include <memory>
#include <utility>

#include "listener/UThreadVigilon.h"
#include "protocol/Frames.h"

namespace vigilon {

// Lends the fuzzer what only the listener's own thread uses.
class ListenerFuzzAccess {
 public:
  static void SetClient(TThreadVigilon& listener, std::unique_ptr<TcpClient> client) {
    listener.FClient = std::move(client);
  }
  static FrameHandler Handler(TThreadVigilon& listener) {
    return FrameHandler(&listener, &TThreadVigilon::HandleFrame);
  }
};

}  // namespace vigilon
