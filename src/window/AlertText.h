// The alert text carried by an alert frame: CR-ended lines of keys and values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vigilon {

struct AlertFields {
  std::string Author;
  std::string Date;
  std::string Subject;
  std::vector<std::string> BodyLines;
};

// Gives the next line of text[0..length) from position on. A CR ends a line and the byte after
// it is always dropped; a zero byte ends the text. False once the text is at its end.
bool ReadNextLine(const uint8_t* text, int32_t length, std::string& line, int32_t& position);

AlertFields ReadAlertText(const uint8_t* text, int32_t length);

}  // namespace vigilon
