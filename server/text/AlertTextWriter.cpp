#include "text/AlertTextWriter.h"

#include "text/Utf8.h"

#include <time.h>

#include <array>
#include <vector>

namespace vigilon::server {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kUnencodable = '?';
constexpr char32_t kReplacement = 0xFFFD;

// Bytes 0x80-0x9F of code page 1252; 0 marks the five bytes it leaves unassigned. Every other
// byte is the Unicode character of the same number.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

// Workstation names as the client's fixed buffers allow them: a NetBIOS computer name has at
// most 15 characters, a Windows user name at most 256 (UNLEN).
constexpr size_t kMaxMachineName = 15;
constexpr size_t kMaxLoginName = 256;

std::optional<char> EncodeCp1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (size_t k = 0; k < kHighControls.size(); ++k) {
    if (kHighControls[k] != 0 && kHighControls[k] == c) return static_cast<char>(0x80 + k);
  }
  return std::nullopt;  // C1 controls, U+FFFD and everything beyond the code page
}

// A field that must stay on its own line: CR and LF would split it, and NUL would end the text
// for the client's reader.
std::string OneLine(std::string_view utf8, bool& lossy) {
  std::string bytes = Utf8ToCp1252(utf8, &lossy);
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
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
  std::string out;
  out.reserve(utf8.size());
  bool lost = false;
  for (size_t i = 0; i < utf8.size();) {
    const std::optional<char32_t> c = DecodeUtf8(utf8, i);
    const std::optional<char> byte = c ? EncodeCp1252(*c) : std::nullopt;
    out += byte.value_or(kUnencodable);
    lost = lost || !byte;
  }
  if (lossy && lost) *lossy = true;
  return out;
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size() * 2);
  for (char c : cp1252) {
    const auto byte = static_cast<unsigned char>(c);
    char32_t value = byte;
    if (byte >= 0x80 && byte <= 0x9F) {
      value = kHighControls[byte - 0x80] != 0 ? kHighControls[byte - 0x80] : kReplacement;
    }
    AppendUtf8(out, value);
  }
  return out;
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

AlertText WriteAlertText(const Alert& alert) {
  AlertText result;
  std::string& out = result.bytes;
  out += "[" + OneLine(alert.author, result.lossy) + "]" + kLineEnd;
  out += "D=" + OneLine(FormatAlertDate(alert.createdAt), result.lossy) + kLineEnd;
  out += "O=" + OneLine(alert.subject, result.lossy) + kLineEnd;
  for (std::string_view line : BodyLines(alert.body)) {
    std::string bytes = OneLine(line, result.lossy);
    // The client skips lines shorter than three characters: a blank line of the body keeps its
    // place as one space.
    if (bytes.empty()) bytes = " ";
    out += "M=" + bytes + kLineEnd;
  }
  out += "I=" + std::to_string(alert.id) + kLineEnd;
  return result;
}

std::optional<WorkstationKey> ParseHello(std::string_view block) {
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
  return WorkstationKey{Cp1252ToUtf8(machine), Cp1252ToUtf8(login)};
}

}  // namespace vigilon::server
