// An alert made from arbitrary bytes, written as the server sends it to workstations and read
// back by the client's own reader: the fields that come out are the fields that went in, in
// code page 1252 ("?" for what it cannot hold), on one line each (a line break as one space,
// NUL removed), the body one line per line ("M= " keeping an empty one).
//
// The input: 8 bytes of creation time, 8 bytes of id, then author, subject and body separated by
// 0xFF (a byte UTF-8 never uses). Bytes that are not UTF-8 are dropped by the server's decoder,
// so every field is valid UTF-8 and every input is used.
#include <iconv.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ServerFuzzChecks.h"
#include "text/AlertTextWriter.h"
#include "text/Utf8.h"
#include "window/AlertText.h"

namespace {

using namespace vigilon::server;
using fuzzing::Require;

// Years 1000 to 9999, so that every date has four digits of year.
constexpr int64_t kEarliest = -30610224000000;  // 1000-01-01T00:00:00Z
constexpr int64_t kLatest = 253402300799999;    // 9999-12-31T23:59:59.999Z

// Code page 1252 as the C library gives it byte by byte, not as the writer converts whole texts.
const std::map<char32_t, char>& Cp1252Table() {
  static const std::map<char32_t, char> table = [] {
    std::map<char32_t, char> map;
    iconv_t cd = iconv_open("UTF-32LE", "CP1252");
    Require(cd != reinterpret_cast<iconv_t>(-1), "iconv knows code page 1252");
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      unsigned char out[4];
      char* inp = &in;
      char* outp = reinterpret_cast<char*>(out);
      size_t inLeft = 1, outLeft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) continue;
      const char32_t c = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
      map.emplace(c, static_cast<char>(b));
    }
    iconv_close(cd);
    return map;
  }();
  return table;
}

// The valid UTF-8 of `bytes`, what the decoder does not take left out.
std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    if (const std::optional<char32_t> c = DecodeUtf8(bytes, i)) AppendUtf8(out, *c);
  }
  return out;
}

// What a workstation should see of a field: each character in the code page, or "?", without
// NUL. In a one-line field, CR and LF (with NUL among them) part the characters either side by
// one space, and are gone at either end.
std::string Expected(std::string_view utf8, bool& lossy, bool oneLine) {
  std::string out;
  bool parted = false;
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = *DecodeUtf8(utf8, i);
    if (oneLine && (c == '\r' || c == '\n')) {
      parted = !out.empty();
      continue;
    }
    if (c == 0) continue;
    if (parted) out += ' ';
    parted = false;
    const auto found = Cp1252Table().find(c);
    if (found == Cp1252Table().end()) lossy = true;
    out += found == Cp1252Table().end() ? '?' : found->second;
  }
  return out;
}

// "dd/mm/yyyy hh:mm" of a time in UTC, from the count of days (proleptic Gregorian calendar).
std::string UtcDate(int64_t ms) {
  int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  const int64_t inDay = seconds - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", static_cast<int>(day),
                static_cast<int>(month), static_cast<int>(year), static_cast<int>(inDay / 3600),
                static_cast<int>(inDay / 60 % 60));
  return text;
}

uint64_t Take8(const uint8_t*& data, size_t& size) {
  uint64_t value = 0;
  for (int k = 0; k < 8 && size > 0; ++k, ++data, --size) value |= uint64_t{*data} << (8 * k);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Alert alert;
  alert.createdAt = kEarliest + static_cast<int64_t>(Take8(data, size) %
                                                     static_cast<uint64_t>(kLatest - kEarliest + 1));
  alert.id = static_cast<int64_t>(Take8(data, size));
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string* fields[] = {&alert.author, &alert.subject, &alert.body};
  for (size_t k = 0; k < 3; ++k) {
    const size_t end = k < 2 ? rest.find('\xFF') : std::string_view::npos;
    *fields[k] = ValidUtf8(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const AlertText text = WriteAlertText(alert, *CodePage::Windows1252());
  Require(text.bytes.size() < INT32_MAX, "a text a frame can carry");
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.bytes.data());
  const auto length = static_cast<int32_t>(text.bytes.size());
  const vigilon::AlertFields read = vigilon::ReadAlertText(bytes, length);

  bool lossy = false;
  Require(read.Author == Expected(alert.author, lossy, true), "the author");
  Require(read.Subject == Expected(alert.subject, lossy, true), "the subject");
  Require(read.Date == UtcDate(alert.createdAt), "the date");

  // The body's lines, split on CR LF, CR or LF; a break at the very end opens no line.
  std::vector<std::string> lines;
  std::string line;
  const std::string& body = alert.body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      lines.push_back(line);
      line.clear();
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      line += body[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  Require(read.BodyLines.size() == lines.size(), "one body line per line");
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string expected = Expected(lines[k], lossy, false);
    if (expected.empty()) expected = " ";
    Require(read.BodyLines[k] == expected, "a body line");
  }
  Require(text.lossy == lossy, "lossy exactly when a character became \"?\"");

  // The id is not shown, so the reader skips it: it stands on the last line.
  int32_t position = 0;
  std::string last;
  while (vigilon::ReadNextLine(bytes, length, line, position)) last = line;
  Require(last == "I=" + std::to_string(alert.id), "the id");
  return 0;
}
