/*
 * Answers the program's questions to Windows: registry text and numbers, the Windows directory,
 * the product type and name, and a file's version numbers. Registry reads open the key in the
 * 32-bit view. The directory and the product type are cached in file-level variables after their
 * first successful read, and detail::ClearSystemCaches empties them. GetFileVersionParts goes from
 * the resource's first translation to its FileVersion text and hands that text to
 * ParseVersionParts.
 */
#include "system/SystemQueries.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/Handles.h"
#include "system/VersionText.h"

namespace vigilon {
namespace {

// Empty until GetWindowsDir succeeds. The fallback directory is never stored here, so a failed
// expansion is tried again on the next call.
std::string WindowsDirCache;
// 0 means not read yet; a failed read leaves it 0, so it is retried.
int32_t ProductTypeCache = 0;

constexpr DWORD kOsVersionInfoExSize = 156;
// The size given to GetVersionExA decides whether it fills the extended fields, such as
// wProductType.
static_assert(sizeof(OSVERSIONINFOEXA) == kOsVersionInfoExSize, "extended version record");

int32_t LastErrorOrOne() {
  DWORD error = GetLastError();
  // Callers treat 0 as success, so a failure that has no system error code still reports 1.
  return error != 0 ? static_cast<int32_t>(error) : 1;
}

}  // namespace

int32_t QueryRegString(HKEY key, const char* valueName, std::string& text) {
  text.clear();
  BYTE buffer[kRegStringFirstReadSize];
  DWORD size = sizeof buffer;
  LONG result = RegQueryValueExA(key, valueName, nullptr, nullptr, buffer, &size);
  if (result == ERROR_SUCCESS) {
    // The last byte is normally the terminating NUL; a NUL inside the data stays.
    if (size > 0) text.assign(reinterpret_cast<const char*>(buffer), size - 1);
    return 0;
  }
  if (result != ERROR_MORE_DATA || size < kRegStringFirstReadSize) return result;

  const DWORD needed = size;
  try {
    // Sized to all the bytes, so the second read never writes over the string's own end.
    text.resize(needed);
  } catch (const std::bad_alloc&) {
    text.clear();
    return ERROR_MORE_DATA;
  }
  DWORD secondSize = needed;
  result = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&text[0]),
                            &secondSize);
  // A value that grew between the two reads fails here, and text is left empty.
  if (result != ERROR_SUCCESS) {
    text.clear();
    return result;
  }
  text.resize(needed - 1);
  return 0;
}

bool ReadRegString(HKEY root, const char* subKey, const char* valueName, std::string& text) {
  text.clear();
  UniqueKey key;
  if (RegOpenKeyExA(root, subKey, 0, kRegistryAccess, key.put()) != ERROR_SUCCESS) return false;
  return QueryRegString(key.get(), valueName, text) == 0;
}

bool ReadRegDword(HKEY root, const char* subKey, const char* valueName, uint32_t& value) {
  value = 0;
  UniqueKey key;
  if (RegOpenKeyExA(root, subKey, 0, kRegistryAccess, key.put()) != ERROR_SUCCESS) return false;
  // Starts at 0 so that a REG_DWORD stored with fewer than four bytes reads with zero high bytes.
  DWORD data = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  LONG result =
      RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  // A REG_DWORD_BIG_ENDIAN value, or one wider than four bytes, is refused and value stays 0.
  if (result != ERROR_SUCCESS || type != REG_DWORD) return false;
  value = data;
  return true;
}

std::string GetWindowsDir() {
  if (!WindowsDirCache.empty()) return WindowsDirCache;
  char buffer[kWindowsDirBufferSize];
  // The count returned includes the NUL, so a 260-character path needs 261 and still fits.
  DWORD needed = ExpandEnvironmentStringsA("%WINDIR%", buffer, sizeof buffer);
  // A value too long for the buffer is treated like a failed expansion.
  if (needed == 0 || needed > sizeof buffer) return kDefaultWindowsDir;
  std::string dir(buffer);
  // An undefined variable is left as "%WINDIR%".
  if (dir.empty() || dir.find('%') != std::string::npos) return kDefaultWindowsDir;
  if (dir.back() == '\\') dir.pop_back();
  WindowsDirCache = dir;
  return dir;
}

int32_t GetProductType() {
  if (ProductTypeCache > 0) return ProductTypeCache;
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = kOsVersionInfoExSize;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The extended record goes through the basic-record pointer the call takes; its size field tells
  // the call which record it has.
  BOOL ok = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info));
#pragma GCC diagnostic pop
  if (!ok) return 0;
  ProductTypeCache = info.wProductType;
  return ProductTypeCache;
}

bool GetProductName(std::string& name) {
  return ReadRegString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "ProductName", name);
}

int32_t GetFileVersionParts(const std::string& path, int32_t& major, int32_t& minor,
                            int32_t& build) {
  major = minor = build = 0;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0 || size > kMaxVersionInfoSize) return LastErrorOrOne();
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return LastErrorOrOne();

  void* translation = nullptr;
  UINT translationLength = 0;
  // An entry shorter than its two words would send the read past the block.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation,
                      &translationLength) ||
      !translation || translationLength < 2 * sizeof(WORD))
    return LastErrorOrOne();
  WORD language = 0;
  WORD codePage = 0;
  std::memcpy(&language, translation, sizeof language);
  // memcpy makes no assumption about how the translation entry is aligned.
  std::memcpy(&codePage, static_cast<const char*>(translation) + sizeof language, sizeof codePage);

  char subBlock[64];
  // Each value is written as four upper-case hex digits: language 0x1A and code page 0x2B give
  // "\StringFileInfo\001A002B\FileVersion".
  std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04X%04X\\FileVersion", language,
                codePage);
  void* versionText = nullptr;
  UINT versionLength = 0;
  if (!VerQueryValueA(block.data(), subBlock, &versionText, &versionLength) || !versionText)
    return LastErrorOrOne();
  const char* chars = static_cast<const char*>(versionText);
  // strnlen keeps the copy within versionLength when the text has no NUL.
  std::string text(chars, strnlen(chars, versionLength));

  int32_t parts[3];
  if (!ParseVersionParts(text, parts)) return LastErrorOrOne();
  major = parts[0];
  minor = parts[1];
  build = parts[2];
  return 0;
}

namespace detail {
void ClearSystemCaches() {
  WindowsDirCache.clear();
  ProductTypeCache = 0;
}
}  // namespace detail

}  // namespace vigilon
