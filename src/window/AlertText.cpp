#include "window/AlertText.h"

namespace vigilon {
namespace {

constexpr uint8_t kCr = 13;
constexpr size_t kShortestKeyedLine = 3;

}  // namespace

bool ReadNextLine(const uint8_t* text, int32_t length, std::string& line, int32_t& position) {
  line.clear();
  if (position >= length) return false;
  const char* start = reinterpret_cast<const char*>(text + position);
  for (int32_t i = 0; position + i < length; ++i) {
    const uint8_t byte = text[position + i];
    if (byte == 0) {
      line.assign(start, static_cast<size_t>(i));
      position = length;
      return i > 0;
    }
    if (byte == kCr) {
      line.assign(start, static_cast<size_t>(i));
      // The byte after the CR goes whatever it is; a CR at the very end leaves position past L.
      position += i + 2;
      return true;
    }
  }
  line.assign(start, static_cast<size_t>(length - position));
  position = length;
  return true;
}

AlertFields ReadAlertText(const uint8_t* text, int32_t length) {
  AlertFields fields;
  std::string line;
  int32_t position = 0;
  while (ReadNextLine(text, length, line, position)) {
    if (line.size() < kShortestKeyedLine) continue;
    if (line.front() == '[' && line.back() == ']') {
      fields.Author = line.substr(1, line.size() - 2);
    } else if (line[1] == '=') {
      std::string value = line.substr(2);
      switch (line[0]) {
        case 'D':
          fields.Date = std::move(value);
          break;
        case 'O':
          fields.Subject = std::move(value);
          break;
        case 'M':
          fields.BodyLines.push_back(std::move(value));
          break;
        default:  // "I=" and unknown keys carry nothing the window shows
          break;
      }
    }
  }
  return fields;
}

}  // namespace vigilon
