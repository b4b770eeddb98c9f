/*
 * Exercises the registry, environment and version-resource readers against the live system.
 * RegistryTest owns a scratch key in the 32-bit view, recreated for each test and deleted
 * afterwards, through which QueryRegString, ReadRegString and ReadRegDword get values of many
 * types and sizes. WindowsDirTest saves WINDIR and clears the module's caches around each test,
 * because GetWindowsDir keeps its first good answer. The product tests read the system's own keys,
 * and the version tests read DLL fixtures placed beside the test program.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "RegistryScratch.h"
#include "system/SystemQueries.h"

namespace vigilon {
namespace {

using test::RegistryScratch;

// Removing this key also removes its parents while they are empty, stopping below SOFTWARE.
constexpr const char* kScratchKey = "SOFTWARE\\Tolvane\\Quorel\\VigilonTest";

// Letters that change along the text, so that a cut or a shifted second read shows.
std::string Pattern(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

class RegistryTest : public ::testing::Test {
 protected:
  // gtest makes a fresh fixture per test, so the scratch constructor has already removed and
  // recreated the key; without write access to HKEY_LOCAL_MACHINE the test stops here.
  void SetUp() override { ASSERT_TRUE(scratch_.created()); }
  RegistryScratch scratch_{kScratchKey};
};

TEST_F(RegistryTest, QueryRegStringReadsAnyValueAsText) {
  const std::string s511 = Pattern(511), s512 = Pattern(512), s600 = Pattern(600);
  const std::string binary700 = Pattern(700);
  const uint32_t digits = 0x34333231;  // "1234" in memory
  ASSERT_TRUE(scratch_.SetString("s511", s511));
  ASSERT_TRUE(scratch_.SetString("s512", s512));
  ASSERT_TRUE(scratch_.SetString("s600", s600));
  // size0 holds no bytes at all and size1 only a NUL; both must come back as the empty string.
  ASSERT_TRUE(scratch_.SetBytes("size0", REG_SZ, "", 0));
  ASSERT_TRUE(scratch_.SetBytes("size1", REG_SZ, "", 1));
  // Six bytes counting the literal's own NUL; the expected text keeps the inner NUL, so the reader
  // goes by the byte count, not the first zero.
  ASSERT_TRUE(scratch_.SetBytes("inner nul", REG_BINARY, "ab\0cd", 6));
  ASSERT_TRUE(scratch_.SetBytes("no nul", REG_BINARY, "abc", 3));
  ASSERT_TRUE(scratch_.SetBytes("binary700", REG_BINARY, binary700.data(), 700));
  ASSERT_TRUE(scratch_.SetDword("dword", digits));
  ASSERT_TRUE(scratch_.SetString("expand", "%WINDIR%\\x", REG_EXPAND_SZ));

  // QueryRegString takes a value of any type and returns its stored bytes minus the last one: the
  // dword's bytes 1,2,3,4 give "123", and binary700 loses its 700th byte.
  struct Case {
    const char* value;
    int32_t result;
    std::string text;
  } cases[] = {
      {"s511", 0, s511},  // 512 bytes: fits the first read
      {"s512", 0, s512},  // 513 bytes: needs the second
      {"s600", 0, s600},
      {"size0", 0, ""},
      {"size1", 0, ""},
      {"inner nul", 0, std::string("ab\0cd", 5)},
      {"no nul", 0, "ab"},  // the last byte is dropped whatever it is
      {"binary700", 0, binary700.substr(0, 699)},
      {"dword", 0, "123"},
      {"expand", 0, "%WINDIR%\\x"},  // read as stored, not expanded
      {"missing", ERROR_FILE_NOT_FOUND, ""},
  };
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kScratchKey, 0, kRegistryAccess, key.put()), 0);
  for (const Case& c : cases) {
    // Seeded so the missing case shows the text is emptied on failure, not left as it was.
    std::string text = "stale";
    EXPECT_EQ(QueryRegString(key.get(), c.value, text), c.result) << c.value;
    EXPECT_EQ(text, c.text) << c.value;
  }
}

TEST_F(RegistryTest, ReadRegStringOpensTheKey) {
  ASSERT_TRUE(scratch_.SetString("name", "alert host"));
  std::string text = "stale";
  EXPECT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, kScratchKey, "name", text));
  EXPECT_EQ(text, "alert host");

  // A missing value and a missing key both return false and leave text empty rather than stale.
  text = "stale";
  EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kScratchKey, "missing", text));
  EXPECT_EQ(text, "");

  text = "stale";
  EXPECT_FALSE(
      ReadRegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tolvane\\Quorel\\NoSuchKey", "name", text));
  EXPECT_EQ(text, "");
}

TEST_F(RegistryTest, ReadRegDwordAcceptsOnlyDwords) {
  // 0x1770 is 6000; stored as REG_DWORD_BIG_ENDIAN or REG_BINARY the same four bytes must still be
  // refused, since only the REG_DWORD type is accepted.
  const uint32_t bigEndian = 0x00001770;
  const uint8_t twoBytes[] = {0x34, 0x12};
  const uint8_t eightBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(scratch_.SetDword("dword", 6000));
  ASSERT_TRUE(scratch_.SetDword("max", 4294967295u));
  ASSERT_TRUE(scratch_.SetString("string", "6000"));
  ASSERT_TRUE(scratch_.SetBytes("big endian", REG_DWORD_BIG_ENDIAN, &bigEndian, 4));
  ASSERT_TRUE(scratch_.SetBytes("binary", REG_BINARY, &bigEndian, 4));
  // A REG_DWORD may hold a byte count other than four: two bytes are accepted, eight refused.
  ASSERT_TRUE(scratch_.SetBytes("two bytes", REG_DWORD, twoBytes, 2));
  ASSERT_TRUE(scratch_.SetBytes("eight bytes", REG_DWORD, eightBytes, 8));

  struct Case {
    const char* key;
    const char* value;
    bool ok;
    uint32_t number;
  } cases[] = {
      {kScratchKey, "dword", true, 6000},
      {kScratchKey, "max", true, 4294967295u},
      {kScratchKey, "string", false, 0},
      {kScratchKey, "big endian", false, 0},
      {kScratchKey, "binary", false, 0},
      {kScratchKey, "two bytes", true, 0x1234},  // the missing high bytes read as zero
      {kScratchKey, "eight bytes", false, 0},
      {kScratchKey, "missing", false, 0},
      {"SOFTWARE\\Tolvane\\Quorel\\NoSuchKey", "dword", false, 0},
  };
  for (const Case& c : cases) {
    // The 0xDEADBEEF seed shows every refusal sets number to zero instead of leaving it.
    uint32_t number = 0xDEADBEEF;
    EXPECT_EQ(ReadRegDword(HKEY_LOCAL_MACHINE, c.key, c.value, number), c.ok) << c.value;
    EXPECT_EQ(number, c.number) << c.value;
  }
}

TEST(RegistryView, ReadersSeeTheThirtyTwoBitViewOnly) {
  // Both views get the same path; values written only in the 64-bit one must stay invisible to the
  // readers.
  RegistryScratch wide{kScratchKey, KEY_WOW64_64KEY};
  ASSERT_TRUE(wide.created());
  ASSERT_TRUE(wide.SetString("only64", "wrong view"));
  ASSERT_TRUE(wide.SetDword("only64 dword", 6000));
  {
    // Scoped so its destructor deletes the 32-bit key before wide deletes the 64-bit one.
    RegistryScratch narrow{kScratchKey};
    ASSERT_TRUE(narrow.SetString("only32", "right view"));
    std::string text;
    EXPECT_TRUE(ReadRegString(HKEY_LOCAL_MACHINE, kScratchKey, "only32", text));
    EXPECT_EQ(text, "right view");
    EXPECT_FALSE(ReadRegString(HKEY_LOCAL_MACHINE, kScratchKey, "only64", text));
    uint32_t number = 1;
    EXPECT_FALSE(ReadRegDword(HKEY_LOCAL_MACHINE, kScratchKey, "only64 dword", number));
  }
}

class WindowsDirTest : public ::testing::Test {
 protected:
  // WINDIR is saved with its length and the caches cleared, so each test starts uncached and
  // TearDown can put the real value back.
  void SetUp() override {
    char buffer[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("WINDIR", buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    saved_.assign(buffer, length);
    detail::ClearSystemCaches();
  }
  void TearDown() override {
    SetEnvironmentVariableA("WINDIR", saved_.c_str());
    detail::ClearSystemCaches();
  }
  // An ASSERT in this helper returns only from the helper; the test goes on and its EXPECT reports
  // the wrong directory.
  static void SetWindir(const char* value) {
    ASSERT_TRUE(SetEnvironmentVariableA("WINDIR", value));
  }
  std::string saved_;
};

// The C:\WINDOWS fallback is not cached, so the next call reads the variable again.
TEST_F(WindowsDirTest, UnsetFallsBackWithoutCaching) {
  ASSERT_TRUE(SetEnvironmentVariableA("WINDIR", nullptr));
  EXPECT_EQ(GetWindowsDir(), "C:\\WINDOWS");
  SetWindir("D:\\Win");
  EXPECT_EQ(GetWindowsDir(), "D:\\Win");
}

TEST_F(WindowsDirTest, TrailingBackslashes) {
  struct Case {
    const char* windir;
    const char* result;
  } cases[] = {
      {"C:\\windows", "C:\\windows"},
      {"C:\\Win\\", "C:\\Win"},
      {"C:\\Win\\\\", "C:\\Win\\"},  // only the last one goes
      {"C:\\100%", "C:\\WINDOWS"},   // a "%" anywhere counts as an unexpanded variable
  };
  // The cache is cleared per case, since a success would otherwise answer every later call.
  for (const Case& c : cases) {
    detail::ClearSystemCaches();
    SetWindir(c.windir);
    EXPECT_EQ(GetWindowsDir(), c.result) << c.windir;
  }
}

TEST_F(WindowsDirTest, SingleBackslashGivesEmptyAndCachesNothing) {
  // Stripping the only backslash leaves "", which is not cached either, so the later value is
  // read.
  SetWindir("\\");
  EXPECT_EQ(GetWindowsDir(), "");
  SetWindir("D:\\Later");
  EXPECT_EQ(GetWindowsDir(), "D:\\Later");
}

TEST_F(WindowsDirTest, TooLongForTheBufferFallsBack) {
  // 303 characters, too long for the buffer GetWindowsDir reads into, so the fallback is returned.
  SetWindir(("C:\\" + std::string(300, 'w')).c_str());
  EXPECT_EQ(GetWindowsDir(), "C:\\WINDOWS");
}

TEST_F(WindowsDirTest, FirstSuccessIsKept) {
  // The trailing backslash is stripped before caching; later changes to WINDIR show only after
  // ClearSystemCaches.
  SetWindir("C:\\First\\");
  EXPECT_EQ(GetWindowsDir(), "C:\\First");
  SetWindir("C:\\Second");
  EXPECT_EQ(GetWindowsDir(), "C:\\First");
  detail::ClearSystemCaches();
  EXPECT_EQ(GetWindowsDir(), "C:\\Second");
}

TEST(SystemFacts, ProductTypeOfWinesWorkstation) {
  detail::ClearSystemCaches();
  // 1 is the Windows product type for a workstation (VER_NT_WORKSTATION); caches are cleared so
  // the value is read afresh.
  EXPECT_EQ(GetProductType(), 1);
}

// Wine fills CurrentVersion in the 64-bit view only; the test supplies the 32-bit value when it
// is missing, and takes it away again.
TEST(SystemFacts, ProductNameFromTheThirtyTwoBitView) {
  UniqueKey key;
  // Opened in the 32-bit view with write access so the test can add ProductName when it is absent;
  // when present, the stored text is what GetProductName must return.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, key.put()),
            ERROR_SUCCESS);
  std::string existing;
  const bool present = QueryRegString(key.get(), "ProductName", existing) == 0;
  const std::string expected = present ? existing : "Vigilon Test Windows";
  if (!present) {
    ASSERT_EQ(RegSetValueExA(key.get(), "ProductName", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(expected.c_str()),
                             static_cast<DWORD>(expected.size() + 1)),
              ERROR_SUCCESS);
  }
  std::string name = "stale";
  EXPECT_TRUE(GetProductName(name));
  EXPECT_EQ(name, expected);
  // Only a value this test added is deleted; a value the system already had stays.
  if (!present) RegDeleteValueA(key.get(), "ProductName");
}

// The running executable's directory, cut after its last backslash, joined with the fixture file
// name.
std::string BesideThisProgram(const char* file) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, length);
  return dir.substr(0, dir.rfind('\\') + 1) + file;
}

TEST(FileVersionParts, FromTheFileVersionText) {
  struct Case {
    const char* file;
    bool ok;
    int32_t major, minor, build;
  } cases[] = {
      {"version_full.dll", true, 10, 0, 123},   {"version_build_text.dll", true, 10, 0, 123},
      {"version_two_dots.dll", false, 0, 0, 0}, {"version_none.dll", false, 0, 0, 0},
      {"no_such_file.dll", false, 0, 0, 0},
      // The block named by the translation, not the French one beside it.
      {"version_translation.dll", true, 6, 3, 9600},
  };
  for (const Case& c : cases) {
    // The -1 seeds show that every failing case sets all three parts to zero.
    int32_t major = -1, minor = -1, build = -1;
    int32_t result = GetFileVersionParts(BesideThisProgram(c.file), major, minor, build);
    EXPECT_EQ(result == 0, c.ok) << c.file << " gave " << result;
    EXPECT_EQ(major, c.major) << c.file;
    EXPECT_EQ(minor, c.minor) << c.file;
    EXPECT_EQ(build, c.build) << c.file;
  }
}

TEST(FileVersionParts, TranslationOfOneWordIsRefused) {
  const std::string path = BesideThisProgram("version_short_translation.dll");
  // The fixture as the system reads it: one word of translation, and after it the block that a
  // reader taking the padding for a code page would reach.
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), handle, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  // Two bytes is one WORD, half of a language and code page pair.
  ASSERT_EQ(length, 2u);
  ASSERT_TRUE(
      VerQueryValueA(block.data(), "\\StringFileInfo\\04090000\\FileVersion", &value, &length));
  ASSERT_STREQ(static_cast<const char*>(value), "10.0.123.4");

  int32_t major = -1, minor = -1, build = -1;
  // GetFileVersionParts must refuse a translation shorter than a full pair and zero the three
  // outputs.
  EXPECT_NE(GetFileVersionParts(path, major, minor, build), 0);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(build, 0);
}

TEST(FileVersionParts, FailureCodeIsTheSystemsError) {
  int32_t major, minor, build;
  // A nonzero result is the system's error code, so callers can compare it with the ERROR_
  // constants.
  EXPECT_EQ(GetFileVersionParts(BesideThisProgram("no_such_file.dll"), major, minor, build),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileVersionParts(BesideThisProgram("version_none.dll"), major, minor, build),
            ERROR_RESOURCE_DATA_NOT_FOUND);  // it has no resources at all
}

}  // namespace
}  // namespace vigilon
