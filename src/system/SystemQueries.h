// The facts the program asks Windows for: registry values, the Windows directory, the product
// type and name, and the numbers of a file's version.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace vigilon {

// The product reads the registry as a 32-bit program does: a 64-bit build asks for the 32-bit
// view explicitly, so that both see the values under WOW6432Node.
constexpr REGSAM kRegistryAccess = KEY_READ | KEY_WOW64_32KEY;

constexpr DWORD kRegStringFirstReadSize = 512;
constexpr DWORD kWindowsDirBufferSize = 261;
constexpr DWORD kMaxVersionInfoSize = 32000;
constexpr const char* kDefaultWindowsDir = "C:\\WINDOWS";
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Reads any value of an open key as text. 0 or the Windows error code; text empty on failure.
int32_t QueryRegString(HKEY key, const char* valueName, std::string& text);
// True when the value was read; text empty otherwise.
bool ReadRegString(HKEY root, const char* subKey, const char* valueName, std::string& text);
// True only for a REG_DWORD value; value 0 otherwise.
bool ReadRegDword(HKEY root, const char* subKey, const char* valueName, uint32_t& value);

// The Windows directory without its trailing backslash, or "C:\WINDOWS". Cached once read.
std::string GetWindowsDir();
// 1 workstation, 2 domain controller, 3 server; 0 when unreadable. Cached once read.
int32_t GetProductType();
bool GetProductName(std::string& name);
// The first three numbers of the file's FileVersion text. 0 on success; otherwise a non-zero
// code and three zeros.
int32_t GetFileVersionParts(const std::string& path, int32_t& major, int32_t& minor,
                            int32_t& build);

namespace detail {
// Lets tests start again from empty caches.
void ClearSystemCaches();
}  // namespace detail

}  // namespace vigilon
