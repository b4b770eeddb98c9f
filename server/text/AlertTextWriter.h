// The alert text as workstations read it: single-byte code page 1252, lines ended by CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/Types.h"

namespace vigilon::server {

// UTF-8 to code page 1252. A character the code page cannot hold becomes "?" and sets *lossy;
// so does a byte sequence that is not UTF-8.
std::string Utf8ToCp1252(std::string_view utf8, bool* lossy = nullptr);
// Code page 1252 to UTF-8; the five unassigned bytes (81 8D 8F 90 9D) map to U+FFFD.
std::string Cp1252ToUtf8(std::string_view cp1252);

// "15/12/2026 09:30" in the process's time zone (TZ, set once at start).
std::string FormatAlertDate(TimeMs time);

struct AlertText {
  std::string bytes;   // block 1 of MsgAlert
  bool lossy = false;  // some character became "?"
};

// "[author]" CR LF "D=" date CR LF "O=" subject CR LF, one "M=" line per body line, "I=" id,
// each line ended by CR LF. CR, LF and NUL are removed from author, date and subject; the body
// is split on CR LF, CR or LF (a break at its very end opens no extra line), NUL is dropped from
// it, and an empty body line is written "M= " so that the client keeps it.
AlertText WriteAlertText(const Alert& alert);

// Parses a MsgHello block ("NS=" machine CR LF "NU=" login, code page 1252) into UTF-8 names;
// nullopt when the block does not have that shape, a name holds a control character (a second
// line, a NUL), or a name is longer than Windows allows (15 for the computer, 256 for the user).
// Empty names are accepted: the client sends its keys alone when Windows cannot supply a name.
std::optional<WorkstationKey> ParseHello(std::string_view block);

}  // namespace vigilon::server
