#include "wire/Log.h"

#include <unistd.h>

#include <atomic>

namespace vigilon::server {
namespace {
std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};
}

void SetLogThreshold(LogLevel level) { threshold = static_cast<int>(level); }

void Log(LogLevel level, const std::string& message) {
  if (static_cast<int>(level) > threshold) return;
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  line.push_back('\n');
  // One write per line, so that lines from the loop and the store thread never interleave.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vigilon::server
