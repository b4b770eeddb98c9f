/*
 * Splits a raw command line into arguments and takes out the server name behind "NS=", and turns a
 * registry Port value into a port. SplitCommandLine calls NextArgument once per argument, and each
 * call resumes where the last one stopped; ServerNameFromArguments then scans the list it returns.
 */
#include <cstring>

#include "system/Settings.h"

namespace vigilon {
namespace {

constexpr unsigned char kLastSeparatorCode = 32;

bool IsSeparator(char c) {
  unsigned char code = static_cast<unsigned char>(c);
  return code != 0 && code <= kLastSeparatorCode;
}

bool IsArgumentChar(char c) {
  return static_cast<unsigned char>(c) > kLastSeparatorCode;
}

// Reads the argument starting at p (separators and stray "" pairs first); returns where the
// next one starts.
const char* NextArgument(const char* p, std::string& argument) {
  argument.clear();
  for (;;) {
    while (IsSeparator(*p)) ++p;
    // A "" pair in front of an argument is skipped, so `a "" b` gives "a" and "b".
    if (p[0] == '"' && p[1] == '"')
      p += 2;
    else
      break;
  }
  while (IsArgumentChar(*p)) {
    if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') argument += *p++;
      // An unclosed quote runs to the end of the line, so `"a b` gives "a b".
      if (*p != '\0') ++p;
    } else {
      argument += *p++;
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const char* commandLine) {
  const char* p = commandLine ? commandLine : "";
  std::vector<std::string> arguments(1);
  p = NextArgument(p, arguments[0]);
  for (std::string argument;;) {
    p = NextArgument(p, argument);
    // An argument that comes out empty, such as a lone `"` at the end, ends the list.
    if (argument.empty()) break;
    arguments.push_back(argument);
  }
  return arguments;
}

std::string ServerNameFromArguments(const std::vector<std::string>& arguments) {
  const size_t prefixLength = std::strlen(kServerNameArgument);
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.compare(0, prefixLength, kServerNameArgument) != 0) continue;
    if (argument.size() > prefixLength) return argument.substr(prefixLength);
  }
  return {};
}

uint16_t ServerPortFromSetting(uint32_t value) {
  // Example: 0 for a missing value gives 5088, and so does 65535; 5000 is kept.
  if (value >= kMinServerPort && value < kPortLimit) return static_cast<uint16_t>(value);
  return kDefaultServerPort;
}

}  // namespace vigilon
