#include "text/AlertTextWriter.h"

#include <time.h>

#include <vector>

namespace vigilon::server {
namespace {

constexpr char kLineEnd[] = "\r\n";

// Workstation names as the client's fixed buffers allow them: a NetBIOS computer name has at
// most 15 characters, a Windows user name at most 256 (UNLEN).
constexpr size_t kMaxMachineName = 15;
constexpr size_t kMaxLoginName = 256;

bool BreakOrNul(char c) {
  return c == '\r' || c == '\n' || c == '\0';
}

// A field that must stay on its own line: CR and LF would split it, and NUL would end the text
// for the client's reader. A line break still parts two words ("Coupure" CR LF "réseau"), so it
// becomes a space; at either end it parts nothing. A NUL alone is no break: it is dropped.
std::string OneLine(std::string_view utf8, const CodePage& page, bool& lossy) {
  std::string joined;
  joined.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    if (!BreakOrNul(utf8[i])) {
      joined += utf8[i++];
      continue;
    }
    const size_t start = i;
    bool lineBreak = false;
    for (; i < utf8.size() && BreakOrNul(utf8[i]); ++i) lineBreak = lineBreak || utf8[i] != '\0';
    if (lineBreak && start > 0 && i < utf8.size()) joined += ' ';
  }
  return page.FromUtf8(joined, &lossy);
}

// Splits on CR LF, CR or LF. A break at the very end closes the last line rather than opening
// an empty one, as in a text file; an empty body has no lines.
std::vector<std::string_view> BodyLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r' && body[i] != '\n') continue;
    lines.push_back(body.substr(start, i - start));
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

}  // namespace

std::string Utf8ToCp1252(std::string_view utf8, bool* lossy) {
  return CodePage::Windows1252()->FromUtf8(utf8, lossy);
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  return CodePage::Windows1252()->ToUtf8(cp1252);
}

std::string FormatAlertDate(TimeMs time) {
  // Floor division, so that a time before the epoch still falls in the right minute.
  TimeMs seconds = time / 1000;
  if (time % 1000 < 0) --seconds;
  const time_t when = static_cast<time_t>(seconds);
  // localtime_r reads TZ only once unless told to look again; a zone set after start still counts.
  tzset();
  struct tm local {};
  if (!localtime_r(&when, &local)) return std::string();
  char text[64];
  const size_t length = strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return std::string(text, length);
}

AlertText WriteAlertText(const Alert& alert, const CodePage& page) {
  AlertText result;
  std::string& out = result.bytes;
  out += "[" + OneLine(alert.author, page, result.lossy) + "]" + kLineEnd;
  out += "D=" + OneLine(FormatAlertDate(alert.createdAt), page, result.lossy) + kLineEnd;
  out += "O=" + OneLine(alert.subject, page, result.lossy) + kLineEnd;
  for (std::string_view line : BodyLines(alert.body)) {
    std::string bytes = OneLine(line, page, result.lossy);
    // The client skips lines shorter than three characters: a blank line of the body keeps its
    // place as one space.
    if (bytes.empty()) bytes = " ";
    out += "M=" + bytes + kLineEnd;
  }
  out += "I=" + std::to_string(alert.id) + kLineEnd;
  return result;
}

std::optional<WorkstationKey> ParseHello(std::string_view block, const CodePage& page) {
  constexpr std::string_view kMachineKey = "NS=";
  constexpr std::string_view kLoginKey = "NU=";
  if (block.substr(0, kMachineKey.size()) != kMachineKey) return std::nullopt;
  const size_t lineEnd = block.find(kLineEnd, kMachineKey.size());
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view machine = block.substr(kMachineKey.size(), lineEnd - kMachineKey.size());
  const std::string_view rest = block.substr(lineEnd + 2);
  if (rest.substr(0, kLoginKey.size()) != kLoginKey) return std::nullopt;
  const std::string_view login = rest.substr(kLoginKey.size());
  // Windows names hold no control characters: one here is a second line, a terminator or noise.
  for (std::string_view name : {machine, login}) {
    for (char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    }
  }
  if (machine.size() > kMaxMachineName || login.size() > kMaxLoginName) return std::nullopt;
  return WorkstationKey{page.ToUtf8(machine), page.ToUtf8(login)};
}

}  // namespace vigilon::server
