// The server's alert text, read back by the client's own reader, and the hello block.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "text/AlertTextWriter.h"
#include "window/AlertText.h"

namespace vigilon::server {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Central European time as a POSIX rule, so the test needs no zone database.
constexpr char kParis[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr TimeMs kDecember15At0830Utc = 1797323400000;
constexpr TimeMs kJuly1At070559_999Utc = 1782889559999;

void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

AlertFields ReadBack(const std::string& bytes) {
  return ReadAlertText(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<int32_t>(bytes.size()));
}

std::string Utf8(const std::string& cp1252) { return Cp1252ToUtf8(cp1252); }

TEST(Cp1252, EveryByteRoundTripsThroughUtf8) {
  const std::string unassigned = "\x81\x8D\x8F\x90\x9D";
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    const std::string utf8 = Cp1252ToUtf8(byte);
    bool lossy = false;
    const std::string back = Utf8ToCp1252(utf8, &lossy);
    if (unassigned.find(byte) != std::string::npos) {
      EXPECT_EQ(utf8, "\xEF\xBF\xBD") << value;
      EXPECT_EQ(back, "?") << value;
      EXPECT_TRUE(lossy) << value;
    } else {
      EXPECT_EQ(back, byte) << value;
      EXPECT_FALSE(lossy) << value;
    }
  }
}

TEST(Cp1252, KnownCharacters) {
  struct Case {
    std::string utf8;
    std::string cp1252;
  } cases[] = {
      {"\xE2\x82\xAC", "\x80"},                  // €
      {"\xE2\x80\x9A", "\x82"},                  // ‚
      {"\xC6\x92", "\x83"},                      // ƒ
      {"\xC5\x92\xC5\x93", "\x8C\x9C"},          // Œœ
      {"\xC5\xA0\xC5\xA1\xC5\xBD\xC5\xBE", "\x8A\x9A\x8E\x9E"},  // ŠšŽž
      {"\xC5\xB8\xC3\xBF", "\x9F\xFF"},          // Ÿÿ
      {"\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D", "\x92\x93\x94"},  // ’“”
      {"\xE2\x80\x93\xE2\x80\x94\xE2\x80\xA6", "\x96\x97\x85"},  // –—…
      {"\xE2\x84\xA2\xCB\x9C\xCB\x86", "\x99\x98\x88"},          // ™˜ˆ
      {"\xC2\xA0\xC2\xA9\xC3\x80\xC3\xA9", "\xA0\xA9\xC0\xE9"},  // nbsp ©Àé
      {"Caf\xC3\xA9 \xC3\xA0 5 \xE2\x82\xAC", "Caf\xE9 \xE0 5 \x80"},
  };
  for (const Case& c : cases) {
    bool lossy = false;
    EXPECT_EQ(Utf8ToCp1252(c.utf8, &lossy), c.cp1252) << c.utf8;
    EXPECT_FALSE(lossy) << c.utf8;
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
  }
}

TEST(Cp1252, WhatTheCodePageCannotHoldBecomesAQuestionMark) {
  struct Case {
    const char* what;
    std::string utf8;
    std::string cp1252;
  } cases[] = {
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC", "??"},
      {"outside the BMP, one character", "a\xF0\x9F\x98\x80z", "a?z"},
      {"check mark", "ok \xE2\x9C\x93", "ok ?"},
      {"a C1 control is no 1252 character", "\xC2\x81", "?"},
      {"replacement character", "\xEF\xBF\xBD", "?"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"truncated sequence at the end", "a\xC3", "a?"},
      {"sequence cut by ASCII", "a\xC3(", "a?("},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
  };
  for (const Case& c : cases) {
    bool lossy = false;
    EXPECT_EQ(Utf8ToCp1252(c.utf8, &lossy), c.cp1252) << c.what;
    EXPECT_TRUE(lossy) << c.what;
  }
  bool lossy = true;
  Utf8ToCp1252("plain", &lossy);
  EXPECT_TRUE(lossy) << "the flag is only ever raised, so it can gather several fields";
  EXPECT_EQ(Utf8ToCp1252("plain"), "plain");
}

TEST(FormatAlertDate, InTheProcessTimeZone) {
  UseZone(kParis);
  EXPECT_EQ(FormatAlertDate(kDecember15At0830Utc), "15/12/2026 09:30");
  EXPECT_EQ(FormatAlertDate(kJuly1At070559_999Utc), "01/07/2026 09:05") << "summer time";
  EXPECT_EQ(FormatAlertDate(-1), "01/01/1970 00:59") << "rounds down before the epoch too";
  UseZone("UTC0");
  EXPECT_EQ(FormatAlertDate(kDecember15At0830Utc), "15/12/2026 08:30");
  EXPECT_EQ(FormatAlertDate(0), "01/01/1970 00:00");
}

TEST(WriteAlertText, ExactBytes) {
  UseZone(kParis);
  Alert alert;
  alert.id = 42;
  alert.author = "S\xC3\xA9" "curit\xC3\xA9";
  alert.createdAt = kDecember15At0830Utc;
  alert.subject = "Exercice d'\xC3\xA9vacuation";
  alert.body = "Ligne 1\n\nLigne 3\n";
  const AlertText text = WriteAlertText(alert);
  EXPECT_EQ(text.bytes,
            "[S\xE9" "curit\xE9]\r\n"
            "D=15/12/2026 09:30\r\n"
            "O=Exercice d'\xE9vacuation\r\n"
            "M=Ligne 1\r\n"
            "M= \r\n"
            "M=Ligne 3\r\n"
            "I=42\r\n");
  EXPECT_FALSE(text.lossy);
}

TEST(WriteAlertText, ComesBackThroughTheClientReader) {
  UseZone(kParis);
  const std::string longLine(60 * 1024, 'x');
  std::string manyLines;
  Lines manyExpected;
  for (int i = 0; i < 2000; ++i) {
    manyLines += "ligne " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r\n";
    manyExpected.push_back("ligne " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
  }
  struct Case {
    const char* what;
    std::string author, subject, body;
    // What the workstation shows, in UTF-8.
    std::string shownAuthor, shownSubject;
    Lines shownBody;
    bool lossy;
  } cases[] = {
      {"plain", "Service informatique", "Coupure", "Le r\xC3\xA9seau sera coup\xC3\xA9.\nMerci.",
       "Service informatique", "Coupure", {"Le r\xC3\xA9seau sera coup\xC3\xA9.", "Merci."}, false},
      {"accents, euro, oe", "Zo\xC3\xAB", "Co\xC3\xBBt : 5 \xE2\x82\xAC", "C\xC5\x93ur \xE2\x80\x94 \xC2\xAB ok \xC2\xBB",
       "Zo\xC3\xAB", "Co\xC3\xBBt : 5 \xE2\x82\xAC", {"C\xC5\x93ur \xE2\x80\x94 \xC2\xAB ok \xC2\xBB"}, false},
      {"characters outside 1252", "\xE6\x97\xA5\xE6\x9C\xAC", "ok \xE2\x9C\x93", "\xF0\x9F\x94\xA5 feu",
       "??", "ok ?", {"? feu"}, true},
      {"CR, LF and NUL removed from author and subject", "A\r\nB\0C"s, "x\ry\nz\0"s, "corps",
       "ABC", "xyz", {"corps"}, false},
      {"blank body lines kept", "a", "s", "un\n\ndeux\r\n\r\n\r\ntrois", "a", "s",
       {"un", " ", "deux", " ", " ", "trois"}, false},
      {"every kind of line break", "a", "s", "1\r2\n3\r\n4\n\r5", "a", "s",
       {"1", "2", "3", "4", " ", "5"}, false},
      {"a break at the end opens no line", "a", "s", "fin\r\n", "a", "s", {"fin"}, false},
      {"only a break is one blank line", "a", "s", "\n", "a", "s", {" "}, false},
      {"empty body", "a", "s", "", "a", "s", {}, false},
      {"NUL dropped from the body", "a", "s", "x\0y\n\0\nz"s, "a", "s", {"xy", " ", "z"}, false},
      {"brackets and keys inside fields", "[chef]", "[x]", "[y]\nD=pas une date\nI=1\nO=non",
       "[chef]", "[x]", {"[y]", "D=pas une date", "I=1", "O=non"}, false},
      {"empty author and subject", "", "", "seul", "", "", {"seul"}, false},
      {"one-character fields", "P", "S", "b", "P", "S", {"b"}, false},
      {"one long line", "a", "s", longLine, "a", "s", {longLine}, false},
      {"many lines", "a", "s", manyLines, "a", "s", manyExpected, false},
  };
  AlertId id = 1;
  for (const Case& c : cases) {
    Alert alert;
    alert.id = id++;
    alert.author = c.author;
    alert.subject = c.subject;
    alert.body = c.body;
    alert.createdAt = kDecember15At0830Utc;
    const AlertText text = WriteAlertText(alert);
    const AlertFields shown = ReadBack(text.bytes);
    EXPECT_EQ(Utf8(shown.Author), c.shownAuthor) << c.what;
    EXPECT_EQ(shown.Date, "15/12/2026 09:30") << c.what;
    EXPECT_EQ(Utf8(shown.Subject), c.shownSubject) << c.what;
    Lines body;
    for (const std::string& line : shown.BodyLines) body.push_back(Utf8(line));
    EXPECT_EQ(body, c.shownBody) << c.what;
    EXPECT_EQ(text.lossy, c.lossy) << c.what;
    const std::string idLine = "I=" + std::to_string(alert.id) + "\r\n";
    EXPECT_EQ(text.bytes.substr(text.bytes.size() - idLine.size()), idLine) << c.what;
    EXPECT_EQ(text.bytes.find('\0'), std::string::npos) << c.what;
  }
}

TEST(ParseHello, Blocks) {
  const std::string login256(256, 'u');
  struct Case {
    const char* what;
    std::string block;
    std::optional<WorkstationKey> expected;
  } cases[] = {
      {"the 17 bytes of PC01 and marie", "NS=PC01\r\nNU=marie", WorkstationKey{"PC01", "marie"}},
      {"the 8 bytes of two empty names", "NS=\r\nNU=", WorkstationKey{"", ""}},
      {"empty computer name", "NS=\r\nNU=marie", WorkstationKey{"", "marie"}},
      {"code page 1252 names", "NS=PC-\xC9T\xC9\r\nNU=j\xE9r\xF4me \x8C",
       WorkstationKey{"PC-\xC3\x89T\xC3\x89", "j\xC3\xA9r\xC3\xB4me \xC5\x92"}},
      {"15-character computer name", "NS=ABCDEFGHIJKLMNO\r\nNU=x",
       WorkstationKey{"ABCDEFGHIJKLMNO", "x"}},
      {"16-character computer name", "NS=ABCDEFGHIJKLMNOP\r\nNU=x", std::nullopt},
      {"256-character login", "NS=PC\r\nNU=" + login256, WorkstationKey{"PC", login256}},
      {"257-character login", "NS=PC\r\nNU=" + login256 + "u", std::nullopt},
      {"empty block", "", std::nullopt},
      {"no line end", "NS=PC01NU=marie", std::nullopt},
      {"LF alone", "NS=PC01\nNU=marie", std::nullopt},
      {"CR alone", "NS=PC01\rNU=marie", std::nullopt},
      {"no login key", "NS=PC01\r\n", std::nullopt},
      {"computer key only", "NS=PC01", std::nullopt},
      {"keys swapped", "NU=marie\r\nNS=PC01", std::nullopt},
      {"small keys", "ns=PC01\r\nnu=marie", std::nullopt},
      {"bytes before the first key", " NS=PC01\r\nNU=marie", std::nullopt},
      {"a second line end", "NS=PC01\r\nNU=marie\r\n", std::nullopt},
      {"a third line", "NS=PC01\r\nNU=marie\r\nNX=1", std::nullopt},
      {"CR inside the computer name", "NS=PC\r01\r\nNU=marie", std::nullopt},
      {"NUL in the login", "NS=PC01\r\nNU=ma\0rie"s, std::nullopt},
      {"NUL after the login", "NS=PC01\r\nNU=marie\0"s, std::nullopt},
      {"NUL in the computer name", "NS=PC\0\r\nNU=marie"s, std::nullopt},
      {"tab in the login", "NS=PC01\r\nNU=ma\trie", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<WorkstationKey> key = ParseHello(c.block);
    ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.what;
    if (key) {
      EXPECT_EQ(key->machine, c.expected->machine) << c.what;
      EXPECT_EQ(key->login, c.expected->login) << c.what;
    }
  }
}

}  // namespace
}  // namespace vigilon::server
