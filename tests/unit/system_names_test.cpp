/*
 * Checks that GetLoginName and GetMachineName agree with what the system itself reports. On
 * Windows that means the USERNAME and COMPUTERNAME environment variables; elsewhere it means the
 * effective user's password entry and the host name.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/Names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace vigilon {
namespace {

#ifdef _WIN32

std::string Environment(const char* name) {
  char buffer[512];
  DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // GetEnvironmentVariableA returns the size it needs when the buffer is too small. A result of
  // 512 or more therefore yields an empty string, just as 0 does.
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

TEST(Names, LoginNameIsTheUserWineReports) {
  const std::string expected = Environment("USERNAME");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(GetLoginName(), expected);
}

TEST(Names, MachineNameIsTheNetbiosName) {
  const std::string name = GetMachineName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), kMachineNameBufferSize - 1);
  EXPECT_EQ(name, Environment("COMPUTERNAME"));
}

#else

TEST(Names, LoginNameIsTheEffectiveUser) {
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(GetLoginName(), entry->pw_name);
}

TEST(Names, MachineNameIsTheHostNameWhenItFits) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  // A host name too long to fit kMachineNameBufferSize with its terminator is expected to come
  // back empty rather than cut short.
  const std::string expected = full.size() < kMachineNameBufferSize ? full : std::string();
  EXPECT_EQ(GetMachineName(), expected);
}

#endif

}  // namespace
}  // namespace vigilon
