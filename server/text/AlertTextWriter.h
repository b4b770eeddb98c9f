// The alert text as workstations read it: single bytes in their code page, lines ended by CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/Types.h"
#include "text/CodePage.h"

namespace vigilon::server {

// UTF-8 to code page 1252, the client's own. A character the code page cannot hold becomes "?"
// and sets *lossy; so does a byte sequence that is not UTF-8.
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
// each line ended by CR LF, in `page`. In author, date and subject a line break (a run of CR and
// LF, with any NUL among them) becomes one space, or nothing at either end, and a NUL elsewhere
// is dropped; the body is split on CR LF, CR or LF (a break at its very end opens no extra
// line), NUL is dropped from it, and an empty body line is written "M= " so that the client
// keeps it.
AlertText WriteAlertText(const Alert& alert, const CodePage& page);

// Parses a MsgHello block ("NS=" machine CR LF "NU=" login, in `page`) into UTF-8 names;
// nullopt when the block does not have that shape, a name holds a control character (a second
// line, a NUL), or a name is longer than Windows allows (15 for the computer, 256 for the user).
// Empty names are accepted: the client sends its keys alone when Windows cannot supply a name.
std::optional<WorkstationKey> ParseHello(std::string_view block, const CodePage& page);

}  // namespace vigilon::server
