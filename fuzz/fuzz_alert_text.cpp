// Arbitrary bytes as an alert text, read line by line and into the alert's fields.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "window/AlertText.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// A value comes from one line: it holds neither a line end nor an end mark, and stands whole
// in the text.
void CheckValue(const std::string& value, const uint8_t* text, size_t size) {
  Require(value.find('\r') == std::string::npos, "no CR in a value");
  Require(value.find('\0') == std::string::npos, "no zero byte in a value");
  Require(memmem(text, size, value.data(), value.size()) != nullptr, "a value from the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigilon;
  if (size > INT32_MAX) return 0;
  const auto length = static_cast<int32_t>(size);

  int32_t lines = 0;
  int32_t position = 0;
  std::string line;
  for (;;) {
    const int32_t before = position;
    if (!ReadNextLine(data, length, line, position)) break;
    Require(position > before && position <= length + 1,
            "each line moves on, never far past the end");
    Require(line.size() <= static_cast<size_t>(length - before), "a line within the text");
    ++lines;
  }
  Require(line.empty(), "no line at the end");

  const AlertFields fields = ReadAlertText(data, length);
  Require(fields.BodyLines.size() <= static_cast<size_t>(lines), "at most one body line per line");
  for (const std::string* value : {&fields.Author, &fields.Date, &fields.Subject})
    CheckValue(*value, data, size);
  for (const std::string& body : fields.BodyLines) CheckValue(body, data, size);
  return 0;
}
