// Arbitrary bytes as the block of a workstation's hello.
#include <cstdint>
#include <string_view>

#include "ServerFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vigilon::server::fuzzing::CheckHello(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
