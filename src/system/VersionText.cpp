/*
 * Parses the leading numbers of a version text. ParseVersionParts cuts the text at each of its
 * first three dots, and ParseInt32 converts each piece.
 */
#include "system/VersionText.h"

namespace vigilon {

bool ParseInt32(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // Accumulated as a magnitude wide enough for -2147483648.
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // This is checked after each digit, so the int64 never comes near overflow; "-2147483648"
    // passes at the limit and "2147483648" fails.
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool ParseVersionParts(const std::string& text, int32_t (&parts)[3]) {
  std::string rest = text;
  for (int32_t& part : parts) {
    size_t dot = rest.find('.');
    // Each number needs a dot after it: "10.0.17763.1" gives 10, 0 and 17763, but "10.0.17763"
    // fails. Parts already parsed stay written when a later one fails.
    if (dot == std::string::npos) return false;
    if (!ParseInt32(rest.substr(0, dot), part)) return false;
    rest.erase(0, dot + 1);
  }
  return true;
}

}  // namespace vigilon
