// Which Windows release the program runs on, as one code per release it tells apart.
#pragma once

#include <cstdint>
#include <string>

namespace vigilon {

constexpr uint32_t kOsUnknown = 0;
constexpr uint32_t kOsWindows95 = 0x1;
constexpr uint32_t kOsWindows98 = 0x2;
constexpr uint32_t kOsWindowsMe = 0x4;
constexpr uint32_t kOsWindowsNt4 = 0x8;
constexpr uint32_t kOsWindows2000 = 0x20;
constexpr uint32_t kOsWindows2000DomainController = 0x40;
constexpr uint32_t kOsWindowsXp = 0x80;
constexpr uint32_t kOsWindowsXp64 = 0x100;
constexpr uint32_t kOsServer2003 = 0x200;
constexpr uint32_t kOsServer2003DomainController = 0x400;
constexpr uint32_t kOsWindowsVista = 0x800;
constexpr uint32_t kOsServer2008 = 0x1000;
constexpr uint32_t kOsServer2008DomainController = 0x4000;
constexpr uint32_t kOsWindows7 = 0x8000;
constexpr uint32_t kOsWindows8 = 0x10000;
constexpr uint32_t kOsWindows81 = 0x20000;
constexpr uint32_t kOsServer2012 = 0x40000;
constexpr uint32_t kOsServer2012DomainController = 0x80000;
// Windows 10 workstations share one bit and carry a release number in the low bits.
constexpr uint32_t kOsWindows10 = 0x100000;
constexpr uint32_t kOsWindows10v1607 = kOsWindows10 + 1;
constexpr uint32_t kOsWindows10v1703 = kOsWindows10 + 2;
constexpr uint32_t kOsWindows10v1803 = kOsWindows10 + 4;
constexpr uint32_t kOsWindows10v1809 = kOsWindows10 + 5;
constexpr uint32_t kOsServer2016 = 0x800000;
constexpr uint32_t kOsServer2016DomainController = 0x1000000;
constexpr uint32_t kOsLaterServer = 0x2000000;
constexpr uint32_t kOsLaterServerDomainController = 0x4000000;

// Every code from this one on is Windows Vista or a later release.
constexpr uint32_t kOsFirstVistaCode = kOsWindowsVista;

constexpr uint32_t kPlatformWindows9x = 1;  // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kPlatformWindowsNt = 2;  // VER_PLATFORM_WIN32_NT

constexpr int32_t kProductWorkstation = 1;
constexpr int32_t kProductDomainController = 2;
constexpr int32_t kProductServer = 3;

// Set once at start by ClassifyWindows; 0 until then or when the release is not recognised.
extern uint32_t OsCode;

// What the classification looks at. The version numbers are those reported to a program that
// declares no supported systems: every release from Windows 8 on reports 6.2 to it.
struct WindowsFacts {
  uint32_t PlatformId = 0;
  uint32_t MajorVersion = 0;
  uint32_t MinorVersion = 0;
  int32_t ProductType = 0;  // 0 when unreadable
  std::string ReleaseId;    // empty when absent
  bool ExplorerVersionRead = false;
  int32_t ExplorerMajor = 0;
  int32_t ExplorerMinor = 0;
  int32_t ExplorerBuild = 0;
  std::string ProductName;  // empty when absent
};

uint32_t ClassifyWindowsFrom(const WindowsFacts& facts);

#ifdef _WIN32
// Gathers the facts from the running system and sets OsCode.
void ClassifyWindows();
#endif

bool IsVistaOrLater();

}  // namespace vigilon
