/*
 * Collects what the running system says about its version, passes it to ClassifyWindowsFrom and
 * stores the code in OsCode. GatherWindowsFacts reads the basic version record, the product type,
 * the ReleaseId and ProductName registry values, and Explorer.exe's file version in the Windows
 * directory. A fact that cannot be read keeps its empty or zero default.
 */
#include "system/WindowsVersion.h"

#include <windows.h>

#include "system/SystemQueries.h"

namespace vigilon {
namespace {

constexpr DWORD kOsVersionInfoSize = 148;
static_assert(sizeof(OSVERSIONINFOA) == kOsVersionInfoSize, "basic version record");

WindowsFacts GatherWindowsFacts() {
  WindowsFacts facts;
  // The basic record, as a program without a manifest sees it: Windows 8 and later say 6.2.
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = kOsVersionInfoSize;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BOOL read = GetVersionExA(&info);
#pragma GCC diagnostic pop
  // When the call fails, PlatformId stays 0, which classifies as kOsUnknown.
  if (read) {
    facts.PlatformId = info.dwPlatformId;
    facts.MajorVersion = info.dwMajorVersion;
    facts.MinorVersion = info.dwMinorVersion;
  }
  facts.ProductType = GetProductType();
  ReadRegString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "ReleaseId", facts.ReleaseId);
  facts.ExplorerVersionRead =
      GetFileVersionParts(GetWindowsDir() + "\\Explorer.exe", facts.ExplorerMajor,
                          facts.ExplorerMinor, facts.ExplorerBuild) == 0;
  GetProductName(facts.ProductName);
  return facts;
}

}  // namespace

void ClassifyWindows() {
  // OsCode reads kOsUnknown while the facts are being gathered.
  OsCode = kOsUnknown;
  OsCode = ClassifyWindowsFrom(GatherWindowsFacts());
}

}  // namespace vigilon
