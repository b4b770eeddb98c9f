// Reading the numbers of a FileVersion text such as "10.0.17763.1 (WinBuild.160101.0800)".
#pragma once

#include <cstdint>
#include <string>

namespace vigilon {

// Decimal signed 32-bit number: leading blanks and a sign allowed; an empty text, any other
// character or a number beyond 32 bits is an error.
bool ParseInt32(const std::string& text, int32_t& value);

// The numbers before each of the first three dots. False when a dot is missing or a number does
// not convert; what follows the third dot is ignored.
bool ParseVersionParts(const std::string& text, int32_t (&parts)[3]);

}  // namespace vigilon
