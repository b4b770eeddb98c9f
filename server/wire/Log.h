// One line per event on stderr, in the form journald reads: "<priority>message". Under systemd
// the prefix becomes the entry's priority and the journal adds the time; on a terminal the line
// reads as it is. A message never spans lines: control characters that a peer put in a name are
// shown as '?'.
//
// Log never waits for stderr: lines go to a bounded buffer that a writer thread empties, so a
// stalled journald (or a pipe nobody reads) costs log lines, never an answer to a workstation.
// What is buffered is written at a normal exit, for a short while at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vigilon::server {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void Log(LogLevel level, const std::string& message);
inline void LogError(const std::string& message) { Log(LogLevel::Error, message); }
inline void LogWarning(const std::string& message) { Log(LogLevel::Warning, message); }
inline void LogInfo(const std::string& message) { Log(LogLevel::Info, message); }

// Lines above this priority are dropped (Info by default; tests with a thousand peers lower it).
void SetLogThreshold(LogLevel level);

// Lines dropped since the start because the buffer was full.
uint64_t LogLinesDropped();

// The line as it is written, newline included.
std::string FormatLogLine(LogLevel level, std::string_view message);

// The lines waiting for the writer. Once a line is dropped, every line after it is dropped too
// until the writer takes the buffer, so that the line telling how many were lost stands exactly
// where they are missing.
class LogBuffer {
 public:
  explicit LogBuffer(size_t capacity) : capacity_(capacity) {}

  // False when the line was dropped.
  bool Add(std::string_view line);
  bool HasWork() const { return !pending_.empty() || droppedUntold_ > 0; }
  // Hands the waiting lines over in *text (whose old content is dropped), followed by the count
  // of lines dropped after them, if any. The two strings are swapped so that neither side
  // allocates once both have grown.
  void TakeInto(std::string* text);
  uint64_t Dropped() const { return droppedTotal_; }

 private:
  size_t capacity_;
  std::string pending_;
  uint64_t droppedUntold_ = 0;
  uint64_t droppedTotal_ = 0;
};

}  // namespace vigilon::server
