// The server's alert text, read back by the client's own reader, and the hello block, in the
// workstations' code page.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "text/AlertTextWriter.h"
#include "text/CodePage.h"
#include "text/Utf8.h"
#include "window/AlertText.h"

namespace vigilon::server {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Central European time as a POSIX rule, so the test needs no zone database.
constexpr char kParis[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Milliseconds since the epoch. The tests below show this value as 09:30 under the Paris rule in
// winter, which is one hour ahead, and as 08:30 under UTC0.
constexpr TimeMs kDecember15At0830Utc = 1797323400000;
// The trailing 999 ms checks that seconds and milliseconds are dropped, not rounded up.
// 07:05:59.999 UTC must show as 09:05 in summer time, which is two hours ahead.
constexpr TimeMs kJuly1At070559_999Utc = 1782889559999;

// TZ is process-wide and all tests run in one process. Each test that depends on the zone
// therefore sets it first, and tzset makes the C library reread the variable.
void UseZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Hands the writer's bytes to the client's reader as a byte pointer and a 32-bit length. The
// largest text here, the 2000-line body, is far below the int32_t range.
AlertFields ReadBack(const std::string& bytes) {
  return ReadAlertText(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<int32_t>(bytes.size()));
}

// The reader returns fields as code page 1252 bytes. Expected values are written in UTF-8 and
// compared after this conversion, so it only suits texts written with the Western page.
std::string Utf8(const std::string& cp1252) { return Cp1252ToUtf8(cp1252); }

// The 1252 page that most tests write and read with.
const CodePage& Western() { return *CodePage::Windows1252(); }

// A failed Open records a non-fatal failure naming the number and the error text, then still
// returns the null pointer. Callers that ASSERT_TRUE on it stop the test there.
std::shared_ptr<const CodePage> Page(int number) {
  std::string error;
  std::shared_ptr<const CodePage> page = CodePage::Open(number, &error);
  EXPECT_TRUE(page) << number << ": " << error;
  return page;
}

// Covers all 256 byte values. The five unassigned bytes decode to U+FFFD, which can only go back
// as '?' with the flag raised. Every other byte must come back unchanged and unflagged.
TEST(Cp1252, EveryByteRoundTripsThroughUtf8) {
  const std::string unassigned = "\x81\x8D\x8F\x90\x9D";
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    const std::string utf8 = Cp1252ToUtf8(byte);
    bool lossy = false;
    const std::string back = Utf8ToCp1252(utf8, &lossy);
    // Membership test on a one-byte needle. For value 0 the needle is a NUL, which the set does
    // not contain, so NUL must round-trip as well.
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

// Each pair is checked in both directions and must be lossless. The last case mixes ASCII with
// one- and multi-byte characters, so positions must stay aligned across sequences.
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
    // The reverse direction takes no lossy flag; only the string is compared.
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
  // The flag starts true and is fed pure ASCII, so this proves the converter never clears it.
  bool lossy = true;
  Utf8ToCp1252("plain", &lossy);
  EXPECT_TRUE(lossy) << "the flag is only ever raised, so it can gather several fields";
  // Without a flag the conversion is the same.
  EXPECT_EQ(Utf8ToCp1252("plain"), "plain");
}

// iconv's code page 1252, byte by byte, against the table the writer had by hand before.
TEST(Cp1252, EveryByteIsWhatTheTableSaid) {
  // 0x80-0x9F; 0 where the code page leaves the byte unassigned. The others are themselves.
  const char32_t high[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
  };
  // Collects, in byte order, the UTF-8 of each assigned byte from 0x80 up, which is what
  // Characters() must return.
  std::string characters;
  for (int value = 0; value < 256; ++value) {
    char32_t c = static_cast<char32_t>(value);
    // Outside 0x80-0x9F a byte maps to the code point of the same value, so 0xE9 is expected as
    // U+00E9. Inside that range, a 0 in the table marks an unassigned byte, expected as U+FFFD.
    if (value >= 0x80 && value <= 0x9F) c = high[value - 0x80] != 0 ? high[value - 0x80] : 0xFFFD;
    std::string utf8;
    AppendUtf8(utf8, c);
    EXPECT_EQ(Cp1252ToUtf8(std::string(1, static_cast<char>(value))), utf8) << value;
    // 128 high bytes less the five unassigned leaves 123 characters, the count the Characters test
    // expects.
    if (value >= 0x80 && c != 0xFFFD) characters += utf8;
  }
  EXPECT_EQ(Western().Characters(), characters);
}

// Each text must convert to the given bytes without loss and back to the same UTF-8. Two cases
// share 1251, so SCOPED_TRACE names the page on failure.
TEST(CodePage, OtherPagesRoundTrip) {
  struct Case {
    int page;
    std::string utf8;
    std::string bytes;
  } cases[] = {
      // Zażółć gęślą jaźń
      {1250, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84",
       "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1"},
      {1251, "\xD0\x9F\xD0\xBE\xD0\xB6\xD0\xB0\xD1\x80", "\xCF\xEE\xE6\xE0\xF0"},  // Пожар
      {1251, "\xD0\x81\xD1\x91 5 \xE2\x82\xAC \xE2\x84\x96", "\xA8\xB8 5 \x88 \xB9"},  // Ёё 5 € №
      {1252, "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xE9 \x80"},
      // Vietnamese: a letter with two marks travels as the letter with one and a combining mark.
      {1258, "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t", "Ti\xEA\xECng Vi\xEA\xF2t"},  // Tiếng Việt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::shared_ptr<const CodePage> page = Page(c.page);
    ASSERT_TRUE(page);
    bool lossy = false;
    EXPECT_EQ(page->FromUtf8(c.utf8, &lossy), c.bytes);
    EXPECT_FALSE(lossy);
    // For 1258, the ToUtf8 result is compared with the precomposed input, so the page must
    // recombine the letter and its combining mark on the way back.
    EXPECT_EQ(page->ToUtf8(c.bytes), c.utf8);
  }
}

// Each character the page lacks becomes '?' and raises the flag. In the 1258 case the held letter
// must still be written out as its byte before the '?' for the character that follows it.
TEST(CodePage, WhatAPageCannotHoldOrMapIsReplaced) {
  struct Case {
    const char* what;
    int page;
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {"Latin in Cyrillic", 1251, "caf\xC3\xA9", "caf?"},
      {"Polish in Cyrillic", 1251, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "Za????"},
      {"Cyrillic in Central European", 1250, "\xD0\x9F\xD0\xBE\xD0\xB6\xD0\xB0\xD1\x80", "?????"},
      {"Cyrillic in Western", 1252, "\xD0\x9F\xD0\xBE\xD0\xB6\xD0\xB0\xD1\x80", "?????"},
      {"not UTF-8", 1251, "a\xC3", "a?"},
      {"a letter held for a mark, then a character the page lacks", 1258, "\xC3\xAA\xD0\x9F!",
       "\xEA?!"},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<const CodePage> page = Page(c.page);
    ASSERT_TRUE(page) << c.what;
    bool lossy = false;
    EXPECT_EQ(page->FromUtf8(c.utf8, &lossy), c.bytes) << c.what;
    EXPECT_TRUE(lossy) << c.what;
  }
  // A byte the page leaves unassigned comes in as U+FFFD, in its place even after a letter the
  // page holds back for a combining mark.
  EXPECT_EQ(Page(1251)->ToUtf8("a\x98z"), "a\xEF\xBF\xBDz");
  // The first held letter must be released before the U+FFFD for 0x81, not after it, and the
  // second must be released at the end of input.
  EXPECT_EQ(Page(1258)->ToUtf8("\xEA\x81\xEA"), "\xC3\xAA\xEF\xBF\xBD\xC3\xAA");
}

// Each accepted page reports the number it was opened with.
TEST(CodePage, OpensOnlySingleBytePagesThatKeepAscii) {
  for (int number : {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 874, 437, 850, 866}) {
    std::string error;
    const std::shared_ptr<const CodePage> page = CodePage::Open(number, &error);
    ASSERT_TRUE(page) << number << ": " << error;
    EXPECT_EQ(page->Number(), number);
  }
  // Three distinct messages separate multi-byte pages, pages that move ASCII and numbers iconv
  // does not know. The exact wording is compared, so changing a message breaks this test.
  struct Case {
    int number;
    const char* reason;
  } refused[] = {
      {932, "CP932 is not a single-byte code page"},  // Japanese
      {936, "CP936 is not a single-byte code page"},  // Simplified Chinese
      {949, "CP949 is not a single-byte code page"},  // Korean
      {950, "CP950 is not a single-byte code page"},  // Traditional Chinese
      {500, "CP500 does not keep ASCII as it is"},    // EBCDIC
      {1047, "CP1047 does not keep ASCII as it is"},  // EBCDIC
      {1234, "iconv knows no code page CP1234"},
      {65001, "iconv knows no code page CP65001"},
      {0, "iconv knows no code page CP0"},
      {-1252, "iconv knows no code page CP-1252"},
  };
  // Zero and negative numbers are refused with the unknown-page message, the number printed with
  // its sign.
  for (const Case& c : refused) {
    std::string error;
    EXPECT_FALSE(CodePage::Open(c.number, &error)) << c.number;
    EXPECT_EQ(error, c.reason);
  }
}

// What the console's preview checks against: each character above ASCII the page holds.
TEST(CodePage, CharactersAreThoseOfTheHighBytes) {
  // Counts characters, not bytes. The loop relies on DecodeUtf8 moving i past each character, and
  // any sequence it rejects fails the expectation.
  const auto count = [](const std::string& utf8) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size(); ++n) EXPECT_TRUE(DecodeUtf8(utf8, i));
    return n;
  };
  EXPECT_EQ(count(Western().Characters()), 123u);  // 128 less the five unassigned bytes
  // Spot checks on the Cyrillic page: a Cyrillic letter and the euro sign are present, a Western
  // accented letter is absent.
  const std::string cyrillic = Page(1251)->Characters();
  EXPECT_EQ(count(cyrillic), 127u);  // all but 98
  EXPECT_NE(cyrillic.find("\xD0\x9F"), std::string::npos);  // П
  EXPECT_NE(cyrillic.find("\xE2\x82\xAC"), std::string::npos);  // €
  EXPECT_EQ(cyrillic.find("\xC3\xA9"), std::string::npos);  // é
}

// Output is day/month/year then hours:minutes, in the process zone.
TEST(FormatAlertDate, InTheProcessTimeZone) {
  UseZone(kParis);
  EXPECT_EQ(FormatAlertDate(kDecember15At0830Utc), "15/12/2026 09:30");
  EXPECT_EQ(FormatAlertDate(kJuly1At070559_999Utc), "01/07/2026 09:05") << "summer time";
  // -1 ms is 23:59:59.999 UTC on the last day of 1969, which is 00:59 in Paris. The time must be
  // floored to the minute; truncating toward zero would give 01:00.
  EXPECT_EQ(FormatAlertDate(-1), "01/01/1970 00:59") << "rounds down before the epoch too";
  UseZone("UTC0");
  EXPECT_EQ(FormatAlertDate(kDecember15At0830Utc), "15/12/2026 08:30");
  EXPECT_EQ(FormatAlertDate(0), "01/01/1970 00:00");
}

// Layout: the author in brackets, then D=, O=, one M= per body line and I= last, each ending CRLF.
// A blank body line is written as "M= " with one space, and the final newline opens no line.
TEST(WriteAlertText, ExactBytes) {
  UseZone(kParis);
  Alert alert;
  alert.id = 42;
  alert.author = "S\xC3\xA9" "curit\xC3\xA9";
  alert.createdAt = kDecember15At0830Utc;
  alert.subject = "Exercice d'\xC3\xA9vacuation";
  alert.body = "Ligne 1\n\nLigne 3\n";
  const AlertText text = WriteAlertText(alert, Western());
  EXPECT_EQ(text.bytes,
            "[S\xE9" "curit\xE9]\r\n"
            "D=15/12/2026 09:30\r\n"
            "O=Exercice d'\xE9vacuation\r\n"
            "M=Ligne 1\r\n"
            "M= \r\n"
            "M=Ligne 3\r\n"
            "I=42\r\n");
  // Every character here is in 1252, so nothing is flagged.
  EXPECT_FALSE(text.lossy);
}

TEST(WriteAlertText, ComesBackThroughTheClientReader) {
  UseZone(kParis);
  // A 60 KiB line must come back whole, neither split nor cut.
  const std::string longLine(60 * 1024, 'x');
  std::string manyLines;
  Lines manyExpected;
  // 2000 CRLF-ended lines. The last CRLF opens no extra line, so exactly 2000 lines are expected.
  for (int i = 0; i < 2000; ++i) {
    manyLines += "ligne " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r\n";
    manyExpected.push_back("ligne " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
  }
  struct Case {
    const char* what;
    // Fields as the server holds them, in UTF-8. In the "every kind" case "\n\r" counts as two
    // breaks, giving the blank line between 4 and 5. In the NUL case a line holding only NUL
    // becomes blank.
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
      {"a line break in author and subject becomes a space, NUL goes", "A\r\nB\0C"s,
       "x\ry\nz\0"s, "corps", "A BC", "x y z", {"corps"}, false},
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
  // Ids count up from 1, so each case's I= line differs and a mix-up between cases shows.
  AlertId id = 1;
  for (const Case& c : cases) {
    Alert alert;
    alert.id = id++;
    alert.author = c.author;
    alert.subject = c.subject;
    alert.body = c.body;
    alert.createdAt = kDecember15At0830Utc;
    const AlertText text = WriteAlertText(alert, Western());
    const AlertFields shown = ReadBack(text.bytes);
    EXPECT_EQ(Utf8(shown.Author), c.shownAuthor) << c.what;
    EXPECT_EQ(shown.Date, "15/12/2026 09:30") << c.what;
    EXPECT_EQ(Utf8(shown.Subject), c.shownSubject) << c.what;
    Lines body;
    for (const std::string& line : shown.BodyLines) body.push_back(Utf8(line));
    EXPECT_EQ(body, c.shownBody) << c.what;
    EXPECT_EQ(text.lossy, c.lossy) << c.what;
    // The I= line must be the last thing in the text.
    const std::string idLine = "I=" + std::to_string(alert.id) + "\r\n";
    EXPECT_EQ(text.bytes.substr(text.bytes.size() - idLine.size()), idLine) << c.what;
    // No NUL may reach the output, whichever field it came from.
    EXPECT_EQ(text.bytes.find('\0'), std::string::npos) << c.what;
  }
}

// Words on two lines of a one-line field stay two words: each break is one space, none at
// either end. A NUL alone parts nothing.
TEST(WriteAlertText, LineBreaksInAuthorAndSubjectBecomeOneSpace) {
  // A run of CR and LF collapses to one space, as in "a\r\n\r\n\nb". Spaces beside a break are
  // kept, so "a \n b" shows three. A NUL inside a run is dropped without splitting it.
  struct Case {
    std::string field;
    std::string shown;  // UTF-8
  } cases[] = {
      {"Coupure\nr\xC3\xA9seau", "Coupure r\xC3\xA9seau"},
      {"Coupure\r\nr\xC3\xA9seau", "Coupure r\xC3\xA9seau"},
      {"a\rb", "a b"},
      {"a\r\n\r\n\nb", "a b"},
      {"a\n\rb", "a b"},
      {"a\0b"s, "ab"},
      {"a\0\nb"s, "a b"},
      {"a\n\0b"s, "a b"},
      {"a\r\0\nb"s, "a b"},
      {"a \n b", "a   b"},
      {"\r\na\r\n", "a"},
      {"\0\na\n\0"s, "a"},
      {"\n", ""},
      {"\0"s, ""},
  };
  // Fixes a known zone, though only names and body are compared.
  UseZone("UTC0");
  for (const Case& c : cases) {
    Alert alert;
    alert.id = 7;
    alert.author = c.field;
    alert.subject = c.field;
    alert.body = "corps";
    const AlertText text = WriteAlertText(alert, Western());
    const AlertFields shown = ReadBack(text.bytes);
    EXPECT_EQ(Utf8(shown.Author), c.shown) << testing::PrintToString(c.field);
    EXPECT_EQ(Utf8(shown.Subject), c.shown) << testing::PrintToString(c.field);
    // The body is ASCII, so it is compared without conversion.
    EXPECT_EQ(shown.BodyLines, Lines{"corps"}) << testing::PrintToString(c.field);
  }
}

// The same writer with the 1251 page gives Cyrillic bytes. The second half sets a subject 1251
// cannot hold and expects one '?' with the flag raised.
TEST(WriteAlertText, InTheCodePageGiven) {
  UseZone(kParis);
  Alert alert;
  alert.id = 9;
  alert.author = "\xD0\xA1\xD0\xBB\xD1\x83\xD0\xB6\xD0\xB1\xD0\xB0 \xD0\x98\xD0\xA2";  // Служба ИТ
  alert.createdAt = kDecember15At0830Utc;
  alert.subject = "\xD0\x9F\xD0\xBE\xD0\xB6\xD0\xB0\xD1\x80";  // Пожар
  // Выходите, № 3
  alert.body = "\xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4\xD0\xB8\xD1\x82\xD0\xB5\n\xE2\x84\x96 3";
  const std::shared_ptr<const CodePage> cyrillic = Page(1251);
  ASSERT_TRUE(cyrillic);
  AlertText text = WriteAlertText(alert, *cyrillic);
  EXPECT_EQ(text.bytes,
            "[\xD1\xEB\xF3\xE6\xE1\xE0 \xC8\xD2]\r\n"
            "D=15/12/2026 09:30\r\n"
            "O=\xCF\xEE\xE6\xE0\xF0\r\n"
            "M=\xC2\xFB\xF5\xEE\xE4\xE8\xF2\xE5\r\n"
            "M=\xB9 3\r\n"
            "I=9\r\n");
  EXPECT_FALSE(text.lossy);
  alert.subject = "Caf\xC3\xA9";
  text = WriteAlertText(alert, *cyrillic);
  EXPECT_NE(text.bytes.find("O=Caf?\r\n"), std::string::npos);
  EXPECT_TRUE(text.lossy);
}

// A valid block is exactly "NS=" name CRLF "NU=" login, with no trailing line end and upper-case
// keys in that order. A 15-character computer name passes and 16 does not; a 256-character login
// passes and 257 does not. A lone CR or LF, a NUL anywhere or a tab in the login refuses the
// block.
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
  // The presence check is an ASSERT so the field comparisons never reach into an empty optional.
  for (const Case& c : cases) {
    const std::optional<WorkstationKey> key = ParseHello(c.block, Western());
    ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.what;
    if (key) {
      EXPECT_EQ(key->machine, c.expected->machine) << c.what;
      EXPECT_EQ(key->login, c.expected->login) << c.what;
    }
  }
}

// Names are decoded with the page passed in. The unassigned byte 98 becomes U+FFFD instead of
// refusing the block.
TEST(ParseHello, NamesInTheCodePageGiven) {
  const std::shared_ptr<const CodePage> cyrillic = Page(1251);
  ASSERT_TRUE(cyrillic);
  // ПК-01 and иван; 98 is the one byte 1251 leaves unassigned.
  const std::string block = "NS=\xCF\xCA-01\r\nNU=\xE8\xE2\xE0\xED\x98";
  const std::optional<WorkstationKey> key = ParseHello(block, *cyrillic);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->machine, "\xD0\x9F\xD0\x9A-01");
  // Read with the Western page, the same bytes give other names, so a workstation's key depends on
  // the page configured.
  EXPECT_EQ(key->login, "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD\xEF\xBF\xBD");
  // The same bytes as the Western page reads them.
  EXPECT_EQ(ParseHello(block, Western())->machine, "\xC3\x8F\xC3\x8A-01");  // ÏÊ-01
}

}  // namespace
}  // namespace vigilon::server
