// What the server's fuzz targets share: the invariant check and the rules a workstation's hello
// must keep, judged on the bytes themselves.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/Types.h"
#include "text/AlertTextWriter.h"
#include "text/Utf8.h"

namespace vigilon::server::fuzzing {

inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// A name as the server keeps it: valid UTF-8, no control character (C0, DEL or C1), at most
// `max` characters.
inline bool IsCleanName(std::string_view utf8, size_t max) {
  size_t characters = 0;
  for (size_t i = 0; i < utf8.size();) {
    const std::optional<char32_t> c = DecodeUtf8(utf8, i);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    ++characters;
  }
  return characters <= max;
}

// The names a hello block carries when it is well formed: "NS=" machine CR LF "NU=" login, no
// byte below 0x20 nor DEL in either, at most 15 and 256 bytes.
inline std::optional<std::pair<std::string_view, std::string_view>> HelloNames(
    std::string_view block) {
  if (block.rfind("NS=", 0) != 0) return std::nullopt;
  const size_t split = block.find("\r\nNU=");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view machine = block.substr(3, split - 3);
  const std::string_view login = block.substr(split + 5);
  for (std::string_view name : {machine, login}) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
  }
  if (machine.size() > 15 || login.size() > 256) return std::nullopt;
  return std::make_pair(machine, login);
}

// The five bytes code page 1252 leaves unassigned come back from UTF-8 as "?".
inline std::string UnassignedAsQuestionMarks(std::string_view cp1252) {
  std::string out(cp1252);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D) c = '?';
  }
  return out;
}

// ParseHello agrees with the byte rules, and the names it gives are clean and say exactly what
// the block said.
inline std::optional<WorkstationKey> CheckHello(std::string_view block) {
  const std::optional<WorkstationKey> key = ParseHello(block, *CodePage::Windows1252());
  const auto names = HelloNames(block);
  Require(key.has_value() == names.has_value(), "a hello parses exactly when it is well formed");
  if (!key) return key;
  Require(IsCleanName(key->machine, 15), "a clean computer name of at most 15 characters");
  Require(IsCleanName(key->login, 256), "a clean login of at most 256 characters");
  Require(Utf8ToCp1252(key->machine) == UnassignedAsQuestionMarks(names->first),
          "the computer name the block holds");
  Require(Utf8ToCp1252(key->login) == UnassignedAsQuestionMarks(names->second),
          "the login the block holds");
  return key;
}

}  // namespace vigilon::server::fuzzing
