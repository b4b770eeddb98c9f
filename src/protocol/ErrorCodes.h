// The fixed Windows error codes the link reports when the system gave none.
#pragma once

#include <cstdint>

namespace vigilon {

constexpr int32_t kErrorNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr int32_t kErrorInvalidData = 13;     // ERROR_INVALID_DATA
constexpr int32_t kErrorNotReady = 21;        // ERROR_NOT_READY
constexpr int32_t kErrorTimeout = 1460;       // ERROR_TIMEOUT
constexpr int32_t kPumpQuitResult = 18;       // the pump met WM_QUIT

}  // namespace vigilon
