// A registry key that a test creates in the view the program reads and deletes afterwards.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/Handles.h"

namespace vigilon::test {

// The 32-bit view, as the program reads it; KEY_WOW64_64KEY writes where it must not look.
class RegistryScratch {
 public:
  explicit RegistryScratch(std::string path, REGSAM view = KEY_WOW64_32KEY)
      : path_(std::move(path)), view_(view) {
    Remove(path_, view_);
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_,
                    nullptr, key_.put(), nullptr);
  }
  ~RegistryScratch() {
    key_.reset();
    Remove(path_, view_);
  }
  RegistryScratch(const RegistryScratch&) = delete;
  RegistryScratch& operator=(const RegistryScratch&) = delete;

  bool created() const { return key_.valid(); }

  bool SetBytes(const char* name, DWORD type, const void* data, DWORD size) {
    return RegSetValueExA(key_.get(), name, 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
  }
  // The text with its NUL, as a program writes a REG_SZ.
  bool SetString(const char* name, const std::string& text, DWORD type = REG_SZ) {
    return SetBytes(name, type, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  bool SetDword(const char* name, uint32_t value) {
    return SetBytes(name, REG_DWORD, &value, sizeof value);
  }

  // Deletes the key (it has no sub-keys), then its parents while they are empty, SOFTWARE itself
  // excepted.
  static void Remove(const std::string& path, REGSAM view) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
    std::string parent = path;
    for (size_t slash; (slash = parent.rfind('\\')) != std::string::npos;) {
      parent.erase(slash);
      if (parent.find('\\') == std::string::npos) return;
      if (RegDeleteKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), view, 0) != ERROR_SUCCESS) return;
    }
  }

 private:
  std::string path_;
  REGSAM view_;
  UniqueKey key_;
};

}  // namespace vigilon::test
