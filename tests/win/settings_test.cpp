/*
 * Checks LoadSettings against a settings key built case by case in the 32-bit registry view and a
 * given command line. Each case removes the key, optionally recreates it through RegistryScratch
 * with up to three values, calls LoadSettings with stale inputs and compares the tray flag, the
 * server name and the global ServerPort. The table pins the defaults (icon shown, empty name, port
 * 5088), which source wins for the name, how NS= arguments are scanned and which port numbers are
 * kept. A last test runs only when ctest passes an NS= argument to this program.
 */
#include "system/Settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "RegistryScratch.h"

namespace vigilon {
namespace {

using test::RegistryScratch;

// One registry value as a case wants it: absent, a REG_DWORD or a REG_SZ.
struct Value {
  // kAbsent makes Store write nothing, so LoadSettings has to fall back to its default for that
  // value.
  enum Kind { kAbsent, kDword, kString } kind = kAbsent;
  uint32_t number = 0;
  std::string text;
};
const Value kAbsent{};
Value Dword(uint32_t n) {
  return {Value::kDword, n, {}};
}
Value Text(std::string t) {
  return {Value::kString, 0, std::move(t)};
}

// An ASSERT failure here returns only from Store, so Check still runs Load and its EXPECTs then
// report the case.
void Store(RegistryScratch& key, const char* name, const Value& v) {
  if (v.kind == Value::kDword) {
    ASSERT_TRUE(key.SetDword(name, v.number)) << name;
  } else if (v.kind == Value::kString) {
    ASSERT_TRUE(key.SetString(name, v.text)) << name;
  }
}

struct Expected {
  bool showTrayIcon;
  std::string serverName;
  uint16_t port;
};

// keyExists false covers a settings key that is missing altogether, as opposed to present with no
// values.
struct SettingsCase {
  const char* what;
  bool keyExists;
  Value cacheIcone, nomServeur, port;
  const char* commandLine;
  Expected expected;
};

// ServerPort is a global that LoadSettings sets, not an output parameter; all three are seeded
// with stale values (false, "stale", 1) so a field left unwritten shows up in any case expecting
// otherwise.
Expected Load(const char* commandLine) {
  // Values that LoadSettings must overwrite.
  bool show = false;
  std::string name = "stale";
  ServerPort = 1;
  LoadSettings(show, name, commandLine);
  return {show, name, ServerPort};
}

void Check(const SettingsCase& c) {
  // Removing first clears what an earlier case or an aborted run left; the optional scratch uses
  // the default 32-bit view and lives until after Load, when its destructor deletes the key again.
  RegistryScratch::Remove(kSettingsKey, KEY_WOW64_32KEY);
  std::optional<RegistryScratch> key;
  if (c.keyExists) {
    key.emplace(kSettingsKey);
    ASSERT_TRUE(key->created());
    Store(*key, "CacheIcone", c.cacheIcone);
    Store(*key, "NomServeur", c.nomServeur);
    Store(*key, "Port", c.port);
  }
  Expected got = Load(c.commandLine);
  EXPECT_EQ(got.showTrayIcon, c.expected.showTrayIcon) << c.what;
  EXPECT_EQ(got.serverName, c.expected.serverName) << c.what;
  EXPECT_EQ(got.port, c.expected.port) << c.what;
}

TEST(LoadSettings, RegistryAndCommandLine) {
  // Read across the table: CacheIcone hides the icon only as the DWORD 1; a non-empty registry
  // name beats NS=; otherwise the first argument after argument 0 that starts with exactly "NS="
  // and has text after it gives the name, quotes removed; Port is kept only as a DWORD from 5000
  // to 65534, anything else gives 5088.
  const SettingsCase cases[] = {
      {"no settings key", false, kAbsent, kAbsent, kAbsent, "prog NS=alpha", {true, "alpha", 5088}},
      {"no key, no argument", false, kAbsent, kAbsent, kAbsent, "prog", {true, "", 5088}},
      {"empty key", true, kAbsent, kAbsent, kAbsent, "prog", {true, "", 5088}},
      {"CacheIcone 1", true, Dword(1), Text("h"), kAbsent, "prog", {false, "h", 5088}},
      {"CacheIcone 0", true, Dword(0), Text("h"), kAbsent, "prog", {true, "h", 5088}},
      {"CacheIcone 2", true, Dword(2), Text("h"), kAbsent, "prog", {true, "h", 5088}},
      {"CacheIcone string", true, Text("1"), Text("h"), kAbsent, "prog", {true, "h", 5088}},
      {"registry name wins",
       true,
       kAbsent,
       Text("registry host"),
       kAbsent,
       "prog NS=cmd",
       {true, "registry host", 5088}},
      {"empty name: first NS= with a rest",
       true,
       kAbsent,
       Text(""),
       kAbsent,
       "prog NS= NS=beta NS=gamma",
       {true, "beta", 5088}},
      {"lower case ns=", true, kAbsent, Text(""), kAbsent, "prog ns=beta", {true, "", 5088}},
      {"xNS=", true, kAbsent, Text(""), kAbsent, "prog xNS=beta", {true, "", 5088}},
      {"other argument first",
       true,
       kAbsent,
       Text(""),
       kAbsent,
       "prog /x NS=beta",
       {true, "beta", 5088}},
      {"whole argument quoted",
       true,
       kAbsent,
       kAbsent,
       kAbsent,
       "prog \"NS=my host\"",
       {true, "my host", 5088}},
      {"name quoted",
       true,
       kAbsent,
       kAbsent,
       kAbsent,
       "prog NS=\"my host\"",
       {true, "my host", 5088}},
      {"program path quoted",
       true,
       kAbsent,
       kAbsent,
       kAbsent,
       "\"C:\\Program Files\\Vigilon\\Vigilon.exe\" NS=beta",
       {true, "beta", 5088}},
      {"argument 0 not scanned", true, kAbsent, kAbsent, kAbsent, "NS=zero", {true, "", 5088}},
      {"Port 4999", true, kAbsent, kAbsent, Dword(4999), "prog", {true, "", 5088}},
      {"Port 5000", true, kAbsent, kAbsent, Dword(5000), "prog", {true, "", 5000}},
      {"Port 65534", true, kAbsent, kAbsent, Dword(65534), "prog", {true, "", 65534}},
      {"Port 65535", true, kAbsent, kAbsent, Dword(65535), "prog", {true, "", 5088}},
      {"Port 4294967295", true, kAbsent, kAbsent, Dword(4294967295u), "prog", {true, "", 5088}},
      {"Port string", true, kAbsent, kAbsent, Text("6000"), "prog", {true, "", 5088}},
      {"everything set", true, Dword(1), Text("srv"), Dword(6000), "prog", {false, "srv", 6000}},
  };
  // Each case rebuilds the key from nothing, so no case depends on the one before it.
  for (const SettingsCase& c : cases) Check(c);
  RegistryScratch::Remove(kSettingsKey, KEY_WOW64_32KEY);
}

TEST(LoadSettings, IgnoresTheSixtyFourBitView) {
  // The key exists only in the 64-bit view, with values that would each change the result; getting
  // all three defaults back shows LoadSettings reads the 32-bit view alone.
  RegistryScratch::Remove(kSettingsKey, KEY_WOW64_32KEY);
  RegistryScratch wide{kSettingsKey, KEY_WOW64_64KEY};
  ASSERT_TRUE(wide.created());
  ASSERT_TRUE(wide.SetDword("CacheIcone", 1));
  ASSERT_TRUE(wide.SetString("NomServeur", "wrong view"));
  ASSERT_TRUE(wide.SetDword("Port", 6000));
  Expected got = Load("prog");
  EXPECT_TRUE(got.showTrayIcon);
  EXPECT_EQ(got.serverName, "");
  EXPECT_EQ(got.port, 5088);
}

// ctest runs this program a second time with an "NS=" argument (win_system_command_line).
TEST(LoadSettings, ReadsTheProcessCommandLine) {
  // __argv is the runtime's parse of this process's command line; the test takes the first NS=
  // value it finds there and skips when there is none.
  const char* given = nullptr;
  for (int i = 1; i < __argc; ++i)
    if (std::strncmp(__argv[i], "NS=", 3) == 0) given = __argv[i] + 3;
  if (!given) GTEST_SKIP() << "run without an NS= argument";
  RegistryScratch::Remove(kSettingsKey, KEY_WOW64_32KEY);
  bool show = false;
  std::string name;
  // With no command line given LoadSettings must read the process's own; the settings key was
  // removed first, so the name can only come from NS=.
  LoadSettings(show, name);
  EXPECT_TRUE(show);
  EXPECT_EQ(name, given);
}

}  // namespace
}  // namespace vigilon
