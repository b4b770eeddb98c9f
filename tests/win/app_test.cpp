// The program start's mutex name: one per login name, machine-wide from Windows Vista on.
#include <gtest/gtest.h>

#include "app/InstanceGuard.h"
#include "system/WindowsVersion.h"

namespace vigilon {
namespace {

TEST(MutexName, FollowsTheWindowsReleaseAndTheLoginName) {
  struct Case {
    uint32_t osCode;
    const char* login;
    const char* expected;
  };
  const Case cases[] = {
      {kOsWindowsVista, "marie", "Global\\Vigilonmarie"},
      {kOsWindows7, "Jean Dupont", "Global\\VigilonJean Dupont"},
      {kOsWindows10v1809, "", "Global\\Vigilon"},
      {kOsWindowsXp, "marie", "Vigilonmarie"},
      {kOsServer2003DomainController, "marie", "Vigilonmarie"},
      {kOsUnknown, "marie", "Vigilonmarie"},
      {kOsUnknown, "", "Vigilon"},
  };
  const uint32_t saved = OsCode;
  for (const Case& c : cases) {
    OsCode = c.osCode;
    EXPECT_EQ(BuildMutexName(IsVistaOrLater(), c.login), c.expected) << c.osCode;
  }
  OsCode = saved;
}

}  // namespace
}  // namespace vigilon
