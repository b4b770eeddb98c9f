/*
 * Checks table-driven helpers from the system headers: ClassifyWindowsFrom turns a WindowsFacts
 * record into a numeric code, IsVistaOrLater tests the global OsCode, SplitCommandLine and
 * ServerNameFromArguments take a command line to arguments and then to a server name,
 * ServerPortFromSetting bounds a stored port, and ParseVersionParts reads three numbers from a
 * dotted version text. Facts and Nt62 build the records the classifier reads, filling only the
 * fields these cases vary. The classifier test also gathers every expected code so the table must
 * cover a fixed set of codes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "system/Settings.h"
#include "system/VersionText.h"
#include "system/WindowsVersion.h"

namespace vigilon {
namespace {

// Explorer's version as three numbers; a negative major means the version could not be read, which
// is what kNoExplorer stands for.
struct Explorer {
  int32_t major, minor, build;
};
constexpr Explorer kNoExplorer{-1, -1, -1};

// Builds a record with everything the classifier is tested on; fields not set here keep their
// defaults, and the trailing parameters default to an empty ReleaseId, no Explorer version and an
// empty product name.
WindowsFacts Facts(uint32_t platform, uint32_t major, uint32_t minor, int32_t productType,
                   std::string releaseId = {}, Explorer explorer = kNoExplorer,
                   std::string productName = {}) {
  WindowsFacts f;
  f.PlatformId = platform;
  f.MajorVersion = major;
  f.MinorVersion = minor;
  f.ProductType = productType;
  f.ReleaseId = std::move(releaseId);
  // The read flag follows the sign of the major number, so kNoExplorer leaves the flag false and
  // the three Explorer fields untouched.
  f.ExplorerVersionRead = explorer.major >= 0;
  if (f.ExplorerVersionRead) {
    f.ExplorerMajor = explorer.major;
    f.ExplorerMinor = explorer.minor;
    f.ExplorerBuild = explorer.build;
  }
  f.ProductName = std::move(productName);
  return f;
}

// Reported as 6.2 by every release from Windows 8 on, to a program without a manifest.
WindowsFacts Nt62(int32_t productType, std::string releaseId, Explorer explorer,
                  std::string productName = {}) {
  // Platform 2 with version 6.2, varying only the product type, ReleaseId, Explorer version and
  // product name, which the 6.2 cases below use to tell releases apart.
  return Facts(2, 6, 2, productType, std::move(releaseId), explorer, std::move(productName));
}

TEST(ClassifyWindowsFrom, EveryCodeAndEdge) {
  // Short aliases for the three product types, so the table rows stay on one line each; a product
  // type of 0 in a row stands for a type that could not be read.
  constexpr int32_t W = kProductWorkstation, D = kProductDomainController, S = kProductServer;
  struct Case {
    const char* what;
    WindowsFacts facts;
    uint32_t code;
  } cases[] = {
      {"95: minor 0", Facts(1, 4, 0, 0), 1},
      {"95: minor 9", Facts(1, 4, 9, 0), 1},
      {"98: minor 10", Facts(1, 4, 10, 0), 2},
      {"98: minor 89", Facts(1, 4, 89, 0), 2},
      {"Me: minor 90", Facts(1, 4, 90, 0), 4},
      {"platform 0", Facts(0, 6, 1, W), 0},
      {"platform 3", Facts(3, 6, 1, W), 0},
      {"GetVersionEx failed", Facts(0, 0, 0, 0), 0},
      {"NT 3", Facts(2, 3, 51, W), 0},
      {"NT 4.0", Facts(2, 4, 0, 0), 8},
      {"NT 4 any minor", Facts(2, 4, 90, S), 8},
      {"2000 Pro", Facts(2, 5, 0, W), 32},
      {"2000 DC", Facts(2, 5, 0, D), 64},
      {"2000 Server has no code", Facts(2, 5, 0, S), 0},
      {"2000 type unreadable", Facts(2, 5, 0, 0), 0},
      {"XP", Facts(2, 5, 1, W), 128},
      {"XP: type not asked", Facts(2, 5, 1, 0), 128},
      {"XP x64", Facts(2, 5, 2, W), 256},
      {"2003", Facts(2, 5, 2, S), 512},
      {"2003 DC", Facts(2, 5, 2, D), 1024},
      {"5.2 type unreadable", Facts(2, 5, 2, 0), 0},
      {"5.3", Facts(2, 5, 3, W), 0},
      {"Vista", Facts(2, 6, 0, W), 2048},
      {"2008", Facts(2, 6, 0, S), 4096},
      {"2008 DC", Facts(2, 6, 0, D), 16384},
      {"6.0 type unreadable", Facts(2, 6, 0, 0), 0},
      {"7", Facts(2, 6, 1, W), 32768},
      {"2008 R2", Facts(2, 6, 1, S), 4096},
      {"2008 R2 DC", Facts(2, 6, 1, D), 16384},
      {"6.1 type unreadable", Facts(2, 6, 1, 0), 0},
      {"manifested 8.1 sees 6.3", Facts(2, 6, 3, W, "", {6, 3, 9600}), 0},
      {"manifested 10 sees 10.0", Facts(2, 10, 0, W, "1809", {10, 0, 17763}), 0},
      {"6.2 type unreadable", Nt62(0, "1809", {10, 0, 17763}), 0},
      {"6.2 type 4", Nt62(4, "1809", {10, 0, 17763}), 0},
      // Workstations: a four-character ReleaseId decides first.
      {"ReleaseId 1809", Nt62(W, "1809", kNoExplorer), 1048581},
      {"ReleaseId 2009", Nt62(W, "2009", kNoExplorer), 1048581},
      {"ReleaseId 1810", Nt62(W, "1810", kNoExplorer), 1048581},
      {"ReleaseId letters sort after digits", Nt62(W, "abcd", kNoExplorer), 1048581},
      {"ReleaseId compared unsigned",
       Nt62(W,
            "\xE9"
            "000",
            kNoExplorer),
       1048581},
      {"ReleaseId 1803", Nt62(W, "1803", kNoExplorer), 1048580},
      {"ReleaseId 1709", Nt62(W, "1709", kNoExplorer), 1048578},
      {"ReleaseId 1703", Nt62(W, "1703", kNoExplorer), 1048578},
      {"ReleaseId 1607", Nt62(W, "1607", kNoExplorer), 1048577},
      {"ReleaseId 1511", Nt62(W, "1511", kNoExplorer), 1048576},
      {"ReleaseId 1808", Nt62(W, "1808", kNoExplorer), 1048576},
      {"ReleaseId beats Explorer", Nt62(W, "1607", {10, 0, 17763}), 1048577},
      // Workstations without a four-character ReleaseId: Explorer's version decides.
      {"8", Nt62(W, "", {6, 2, 9200}), 65536},
      {"8.1", Nt62(W, "", {6, 3, 9600}), 131072},
      {"Explorer 6.4", Nt62(W, "", {6, 4, 0}), 131072},
      {"ReleaseId of five characters", Nt62(W, "18090", {6, 3, 9600}), 131072},
      {"ReleaseId of three characters", Nt62(W, "180", {6, 2, 9200}), 65536},
      {"10 build 10240", Nt62(W, "", {10, 0, 10240}), 1048576},
      {"10 build 14392", Nt62(W, "", {10, 0, 14392}), 1048576},
      {"10 build 14393", Nt62(W, "", {10, 0, 14393}), 1048577},
      {"10 build 15062", Nt62(W, "", {10, 0, 15062}), 1048577},
      {"10 build 15063", Nt62(W, "", {10, 0, 15063}), 1048578},
      {"10 build 16298", Nt62(W, "", {10, 0, 16298}), 1048578},
      {"10 build 16299", Nt62(W, "", {10, 0, 16299}), 1048580},
      {"Explorer major 11", Nt62(W, "", {11, 0, 0}), 1048576},
      {"no ReleaseId, no Explorer", Nt62(W, "", kNoExplorer, "Windows 10 Pro"), 0},
      // Servers: product type 3, then the same rows as domain controllers.
      {"2012 whatever the name", Nt62(S, "", {6, 3, 9600}, "Windows Server 2016"), 262144},
      {"server ignores ReleaseId", Nt62(S, "1809", {6, 2, 9200}), 262144},
      {"2016", Nt62(S, "", {10, 0, 14393}, "Windows Server 2016 Standard"), 8388608},
      {"later server", Nt62(S, "", {10, 0, 17763}, "Windows Server 2019"), 33554432},
      {"2012 not tested with Explorer 10", Nt62(S, "", {10, 0, 0}, "Server 2012"), 33554432},
      {"core 2012", Nt62(S, "", kNoExplorer, "Windows Server 2012 R2"), 262144},
      {"core 2016", Nt62(S, "", kNoExplorer, "Windows Server 2016"), 8388608},
      {"core later", Nt62(S, "", kNoExplorer, "Windows Server 2019"), 33554432},
      {"core no name", Nt62(S, "", kNoExplorer, ""), 33554432},
      {"DC 2012", Nt62(D, "", {6, 3, 9600}), 524288},
      {"DC 2016", Nt62(D, "", {10, 0, 14393}, "Windows Server 2016"), 16777216},
      {"DC later", Nt62(D, "", {10, 0, 17763}, "Windows Server 2022"), 67108864},
      {"DC core: 2012 tested first", Nt62(D, "", kNoExplorer, "2016 or 2012"), 524288},
      {"DC core 2016", Nt62(D, "", kNoExplorer, "Windows Server 2016"), 16777216},
      {"DC core later", Nt62(D, "", kNoExplorer, "Windows Server"), 67108864},
  };
  // Collects the expected code of each row, not the returned one, so the check at the end is about
  // the table's coverage.
  std::set<uint32_t> seen;
  for (const Case& c : cases) {
    // The row's name is streamed into the message so a failing row can be found among the many
    // with the same code.
    EXPECT_EQ(ClassifyWindowsFrom(c.facts), c.code) << c.what;
    seen.insert(c.code);
  }
  // Every code the table is meant to exercise; adding a row with a new code, or dropping the last
  // row for a code, makes the comparison below fail until this set is updated to match.
  const std::set<uint32_t> everyCode = {
      0,       1,       2,       4,       8,       32,       64,       128,     256,    512,
      1024,    2048,    4096,    16384,   32768,   65536,    131072,   262144,  524288, 1048576,
      1048577, 1048578, 1048580, 1048581, 8388608, 16777216, 33554432, 67108864};
  EXPECT_EQ(seen, everyCode);
}

TEST(IsVistaOrLater, ThresholdOnOsCode) {
  // OsCode is global state read by IsVistaOrLater; it is saved here and written back at the end so
  // later tests see the value they started with.
  const uint32_t saved = OsCode;
  struct Case {
    uint32_t code;
    bool vista;
  } cases[] = {{0, false},   {128, false},  {1024, false},   {2047, false},    {2048, true},
               {4096, true}, {32768, true}, {1048581, true}, {67108864, true}, {0xFFFFFFFF, true}};
  // The rows pin the threshold at 2048: 2047 is below it, 2048 and everything up to the largest
  // 32-bit value are at or above it.
  for (const Case& c : cases) {
    OsCode = c.code;
    EXPECT_EQ(IsVistaOrLater(), c.vista) << c.code;
  }
  OsCode = saved;
}

// The rows show the splitting rules: spaces, tabs, line ends and other control bytes separate
// arguments, bytes above 127 stay in them, a double quote opens or closes a stretch where
// separators are kept and the quote itself is dropped, and a backslash is kept as it is.
TEST(SplitCommandLine, Cases) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args arguments;
  } cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"  prog \t a\r\n  b  ", {"prog", "a", "b"}},
      {"prog \x01"
       "a\x1f"
       "b",
       {"prog", "a", "b"}},
      {"prog \xE9t\xE9", {"prog", "\xE9t\xE9"}},
      {"\"C:\\Program Files\\V.exe\" NS=x", {"C:\\Program Files\\V.exe", "NS=x"}},
      {"prog \"NS=my host\"", {"prog", "NS=my host"}},
      {"prog NS=\"my host\"", {"prog", "NS=my host"}},
      {"prog NS=my\" \"host", {"prog", "NS=my host"}},
      {"prog x\"\"y", {"prog", "xy"}},
      // No escape character: a backslash stays and the quote after it still opens a stretch.
      {"prog a\\\"b c\"", {"prog", "a\\b c"}},
      {"prog \"\" NS=beta", {"prog", "NS=beta"}},
      {"prog \"\"\"\" NS=beta", {"prog", "NS=beta"}},
      {"\"\" prog a", {"prog", "a"}},
      {"prog \" \" b", {"prog", " ", "b"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog a \"\"\" b", {"prog", "a", " b"}},
      {"prog a \"", {"prog", "a"}},
      {"prog a \"\"", {"prog", "a"}},
      {"\"\"", {""}},
      {" \" x", {" x"}},
  };
  // An empty line, or one holding only an empty quoted pair, still yields a single empty argument,
  // while empty quoted pairs elsewhere yield no argument.
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
  // A null line is treated like an empty one and gives a single empty argument.
  EXPECT_EQ(SplitCommandLine(nullptr), Args{""});
}

// The first argument is never searched, the key must be exactly the uppercase NS=, and the first
// non-empty value wins, as the row "NS= NS=beta NS=gamma" giving beta shows.
TEST(ServerNameFromArguments, Cases) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"prog NS=alpha", "alpha"},
      {"prog NS= NS=beta NS=gamma", "beta"},
      {"prog ns=beta", ""},
      {"prog xNS=beta", ""},
      {"prog Ns=beta NS", ""},
      {"prog /x NS=beta", "beta"},
      {"NS=zero", ""},
      {"NS=zero NS=one", "one"},
      {"prog \"NS=my host\"", "my host"},
      {"prog NS=\"my host\" NS=other", "my host"},
      {"prog NS=a=b", "a=b"},
      {"prog", ""},
  };
  // The line goes through SplitCommandLine first, so quoting applies: NS="my host" reaches the
  // search as one argument, NS=my host.
  for (const Case& c : cases)
    EXPECT_EQ(ServerNameFromArguments(SplitCommandLine(c.line)), c.name) << c.line;
}

// Only values from 5000 through 65534 pass through; anything below, and 65535 or above, including
// values too wide for 16 bits, falls back to 5088.
TEST(ServerPortFromSetting, Bounds) {
  struct Case {
    uint32_t value;
    uint16_t port;
  } cases[] = {{0, 5088},     {4999, 5088},  {5000, 5000},  {5088, 5088},       {65534, 65534},
               {65535, 5088}, {65536, 5088}, {70000, 5088}, {4294967295u, 5088}};
  for (const Case& c : cases) EXPECT_EQ(ServerPortFromSetting(c.value), c.port) << c.value;
}

// Success needs three integers, each followed by a dot: "1.2.3." passes, "1.2.3" fails, and text
// after the third dot is never read. Leading blanks and a sign are allowed before a number, a
// blank before a dot is not, and each number must fit in 32 signed bits.
TEST(ParseVersionParts, Cases) {
  struct Case {
    const char* text;
    bool ok;
    int32_t major, minor, build;
  } cases[] = {
      {"10.0.123.4", true, 10, 0, 123},
      {"10.0.17763.1 (WinBuild.160101.0800)", true, 10, 0, 17763},
      {"6.3.9600.16384", true, 6, 3, 9600},
      {"1.2.3.", true, 1, 2, 3},
      {" 5.+1.-2.0", true, 5, 1, -2},
      {"2147483647.-2147483648.0.0", true, 2147483647, -2147483648, 0},
      {"1.2.3", false, 0, 0, 0},
      {"1.2", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {".1.2.3", false, 0, 0, 0},
      {"a.1.2.3", false, 0, 0, 0},
      {"1 .2.3.4", false, 0, 0, 0},
      {"+.1.2.3", false, 0, 0, 0},
      {"0x10.0.0.0", false, 0, 0, 0},
      {"1.2.3 build.4", false, 0, 0, 0},
      {"2147483648.0.0.0", false, 0, 0, 0},
      {"-2147483649.0.0.0", false, 0, 0, 0},
      {"99999999999999999999999.0.0.0", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The parts start at zero, but on a false return the test does not look at them.
    int32_t parts[3] = {0, 0, 0};
    // ASSERT rather than EXPECT: a wrong return value ends the test, so the part checks never run
    // against a result that was meant to fail.
    ASSERT_EQ(ParseVersionParts(c.text, parts), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parts[0], c.major) << c.text;
      EXPECT_EQ(parts[1], c.minor) << c.text;
      EXPECT_EQ(parts[2], c.build) << c.text;
    }
  }
}

}  // namespace
}  // namespace vigilon
