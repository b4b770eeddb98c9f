/*
 * Reads the current user's login name and the computer name. On Windows it uses the system calls;
 * elsewhere it uses the password database and gethostname. Both give empty text when the read
 * fails or the name does not fit its buffer.
 */
#include "system/Names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#endif

namespace vigilon {

#ifdef _WIN32

std::string GetLoginName() {
  char buffer[kLoginNameBufferSize];
  DWORD size = sizeof buffer;
  // GetUserNameA fails rather than truncate when the name needs more than the buffer, so a name
  // that is too long comes back empty.
  if (!GetUserNameA(buffer, &size)) return {};
  return buffer;
}

std::string GetMachineName() {
  char buffer[kMachineNameBufferSize];
  DWORD size = sizeof buffer;
  if (!GetComputerNameA(buffer, &size)) return {};
  return buffer;
}

#else

std::string GetLoginName() {
  // getpwuid_r, not getpwuid: the listener thread asks too.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it sets no bound, and 16384 bytes are used then.
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found ||
      !found->pw_name)
    return {};
  size_t length = std::strlen(found->pw_name);
  // This keeps the Windows buffer's limit: a name of 256 characters or more gives empty text.
  if (length >= kLoginNameBufferSize) return {};
  return std::string(found->pw_name, length);
}

std::string GetMachineName() {
  char buffer[kMachineNameBufferSize];
  if (gethostname(buffer, sizeof buffer) != 0) return {};
  // A name that does not fit may come back truncated without its NUL.
  const void* end = std::memchr(buffer, '\0', sizeof buffer);
  if (!end) return {};
  return std::string(buffer, static_cast<const char*>(end) - buffer);
}

#endif

}  // namespace vigilon
