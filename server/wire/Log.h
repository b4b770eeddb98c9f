// One line per event on stderr, in the form journald reads: "<priority>message". Under systemd
// the prefix becomes the entry's priority and the journal adds the time; on a terminal the line
// reads as it is. A message never spans lines: control characters that a peer put in a name are
// shown as '?'.
#pragma once

#include <string>

namespace vigilon::server {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void Log(LogLevel level, const std::string& message);
inline void LogError(const std::string& message) { Log(LogLevel::Error, message); }
inline void LogWarning(const std::string& message) { Log(LogLevel::Warning, message); }
inline void LogInfo(const std::string& message) { Log(LogLevel::Info, message); }

// Lines above this priority are dropped (Info by default; tests with a thousand peers lower it).
void SetLogThreshold(LogLevel level);

}  // namespace vigilon::server
