/*
 * Tests ReadAlertText, which splits a byte buffer of a given length into author, date, subject and
 * body lines, and ReadNextLine, which reads one CR-ended line from a position and moves the
 * position past it. Each case carries its own name, which is streamed into every failed
 * expectation so the report shows which input broke.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/AlertText.h"

namespace vigilon {
namespace {

AlertFields Read(const std::string& text) {
  // The string's bytes go in as unsigned bytes with their full size, so zero bytes built into a
  // case's text reach the reader instead of ending it early.
  return ReadAlertText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

TEST(ReadAlertText, Cases) {
  using Body = std::vector<std::string>;
  // A one-byte string holding a zero: a "\0" inside a literal would end the C string, so
  // concatenating z is how the cases put a zero byte mid-text.
  const std::string z(1, '\0');
  struct Case {
    const char* what;
    std::string text;
    AlertFields expected;
  } cases[] = {
      {"CR LF lines", "[Paul]\r\nD=12/03\r\nO=Feu\r\nM=Sortez\r\nM=vite", {"Paul", "12/03", "Feu", Body{"Sortez", "vite"}}},
      {"bare LF is inside the line", "D=a\nO=b\nM=c", {"", "a\nO=b\nM=c", "", {}}},
      {"byte after CR dropped", "M=a\rM=b", {"", "", "", Body{"a"}}},
      {"CR CR is one line end", "M=a\r\rM=b", {"", "", "", Body{"a", "b"}}},
      {"CR then zero goes on", "M=a\r" + z + "M=b", {"", "", "", Body{"a", "b"}}},
      {"zero mid-line ends the text", "M=a" + z + "x\r\nM=b", {"", "", "", Body{"a"}}},
      {"zero at line start ends the text", "M=a\r\n" + z + "M=b", {"", "", "", Body{"a"}}},
      {"empty line does not stop", "D=x\r\n\r\nO=y", {"", "x", "y", {}}},
      {"short lines skipped", "D=x\r\nD=\r\nM=\r\n[]\r\nM= ", {"", "x", "", Body{" "}}},
      {"one-letter author", "[P]", {"P", "", "", {}}},
      {"author test first", "[D=x]", {"D=x", "", "", {}}},
      {"no closing bracket", "[Paul", {"", "", "", {}}},
      {"closing bracket only", "D=x]", {"", "x]", "", {}}},
      {"small keys skipped", "d=x\r\no=y\r\nm=z", {"", "", "", {}}},
      {"later values win, body accumulates", "O=a\r\nM=1\r\nO=b\r\nI=i\r\nM=2\r\n[A]\r\nM=3\r\n[B]",
       {"B", "", "b", Body{"1", "2", "3"}}},
      {"nothing recognised", "hello\r\nworld", {}},
      {"CR as the last byte", "M=a\r", {"", "", "", Body{"a"}}},
  };
  // The four fields are compared one by one so a failure shows which field differs, not just that
  // the whole record does.
  for (const Case& c : cases) {
    AlertFields f = Read(c.text);
    EXPECT_EQ(f.Author, c.expected.Author) << c.what;
    EXPECT_EQ(f.Date, c.expected.Date) << c.what;
    EXPECT_EQ(f.Subject, c.expected.Subject) << c.what;
    EXPECT_EQ(f.BodyLines, c.expected.BodyLines) << c.what;
  }
}

TEST(ReadNextLine, PositionsAndEnd) {
  const std::string text = "ab\rXcd\r";
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  std::string line = "junk";
  int32_t pos = 0;
  // In "ab\rXcd\r" the CR sits at index 2 and the byte after it, X, is skipped, so pos lands on 4;
  // the second line ends at the CR at 6, and pos becomes 8, one past the length of 7.
  ASSERT_TRUE(ReadNextLine(t, 7, line, pos));
  EXPECT_EQ(line, "ab");
  EXPECT_EQ(pos, 4);
  ASSERT_TRUE(ReadNextLine(t, 7, line, pos));
  EXPECT_EQ(line, "cd");
  EXPECT_EQ(pos, 8);  // past the end: the CR was the last byte
  EXPECT_FALSE(ReadNextLine(t, 7, line, pos));
  EXPECT_EQ(line, "");
  // Reading stops at the length even where the memory goes on.
  pos = 0;
  // With a length of 1 the line ends at the limit without any CR, so running out of bytes also
  // closes a line.
  ASSERT_TRUE(ReadNextLine(t, 1, line, pos));
  EXPECT_EQ(line, "a");
}

}  // namespace
}  // namespace vigilon
