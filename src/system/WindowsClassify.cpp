/*
 * Turns gathered facts about the running Windows into one release code, which is kept in OsCode.
 * ClassifyWindowsFrom chooses by platform and major version, then hands off to helpers that look
 * at the minor version and product type. Releases that all report 6.2 are told apart by the
 * ReleaseId value, the Explorer.exe file version and the product name.
 */
#include <cstring>

#include "system/WindowsVersion.h"

namespace vigilon {

uint32_t OsCode = kOsUnknown;

namespace {

// Product type 3 takes the server's code, 2 the domain controller's.
uint32_t ServerCode(int32_t productType, uint32_t server, uint32_t domainController) {
  // Any type other than 3 gets the domain controller's code; the callers only pass type 2 or 3.
  return productType == kProductServer ? server : domainController;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

uint32_t ClassifyWindows9x(uint32_t minor) {
  // Example: minor 0 gives Windows 95, 10 gives Windows 98 and 90 gives Windows Me.
  if (minor < 10) return kOsWindows95;
  if (minor < 90) return kOsWindows98;
  return kOsWindowsMe;
}

// Windows 8 and every later workstation release report 6.2.
uint32_t ClassifyWorkstation62(const WindowsFacts& f) {
  constexpr size_t kReleaseIdLength = 4;
  if (f.ReleaseId.size() == kReleaseIdLength) {
    // Byte order on unsigned codes, as memcmp gives it.
    if (std::memcmp(f.ReleaseId.data(), "1809", kReleaseIdLength) >= 0) return kOsWindows10v1809;
    if (f.ReleaseId == "1803") return kOsWindows10v1803;
    if (f.ReleaseId == "1709" || f.ReleaseId == "1703") return kOsWindows10v1703;
    if (f.ReleaseId == "1607") return kOsWindows10v1607;
    return kOsWindows10;
  }
  // Ids of any other length, the empty one included, fall back to the Explorer version.
  if (!f.ExplorerVersionRead) return kOsUnknown;
  if (f.ExplorerMajor < 10) return f.ExplorerMinor >= 3 ? kOsWindows81 : kOsWindows8;
  if (f.ExplorerBuild <= 14392) return kOsWindows10;
  if (f.ExplorerBuild <= 15062) return kOsWindows10v1607;
  if (f.ExplorerBuild <= 16298) return kOsWindows10v1703;
  // Example: Explorer 10.0.15063 is past the 15062 bound, so it gets the 1703 code.
  return kOsWindows10v1803;
}

uint32_t ClassifyServer62(const WindowsFacts& f) {
  const int32_t type = f.ProductType;
  if (f.ExplorerVersionRead) {
    // An Explorer major below 10 means the 2012 code, whatever the product name says.
    if (f.ExplorerMajor < 10) return ServerCode(type, kOsServer2012, kOsServer2012DomainController);
    if (Contains(f.ProductName, "2016"))
      return ServerCode(type, kOsServer2016, kOsServer2016DomainController);
    return ServerCode(type, kOsLaterServer, kOsLaterServerDomainController);
  }
  // A server installed without the desktop shell has no Explorer to read.
  if (Contains(f.ProductName, "2012"))
    return ServerCode(type, kOsServer2012, kOsServer2012DomainController);
  if (Contains(f.ProductName, "2016"))
    return ServerCode(type, kOsServer2016, kOsServer2016DomainController);
  return ServerCode(type, kOsLaterServer, kOsLaterServerDomainController);
}

uint32_t ClassifyNt5(uint32_t minor, int32_t type) {
  switch (minor) {
    case 0:
      if (type == kProductWorkstation) return kOsWindows2000;
      if (type == kProductDomainController) return kOsWindows2000DomainController;
      // On 5.0, product type 3 or an unread type 0 is not classified.
      return kOsUnknown;
    case 1:
      return kOsWindowsXp;
    case 2:
      if (type == kProductWorkstation) return kOsWindowsXp64;
      if (type == kProductDomainController) return kOsServer2003DomainController;
      if (type == kProductServer) return kOsServer2003;
      return kOsUnknown;
    default:
      return kOsUnknown;
  }
}

uint32_t ClassifyNt6(const WindowsFacts& f) {
  const int32_t type = f.ProductType;
  if (f.MinorVersion == 0 || f.MinorVersion == 1) {
    if (type == kProductDomainController) return kOsServer2008DomainController;
    if (type == kProductServer) return kOsServer2008;
    if (type == kProductWorkstation) return f.MinorVersion == 0 ? kOsWindowsVista : kOsWindows7;
    return kOsUnknown;
  }
  if (f.MinorVersion == 2) {
    if (type == kProductWorkstation) return ClassifyWorkstation62(f);
    if (type == kProductDomainController || type == kProductServer) return ClassifyServer62(f);
  }
  // Any other minor version, or 6.2 with an unread product type, gives kOsUnknown.
  return kOsUnknown;
}

}  // namespace

uint32_t ClassifyWindowsFrom(const WindowsFacts& f) {
  if (f.PlatformId == kPlatformWindows9x) return ClassifyWindows9x(f.MinorVersion);
  if (f.PlatformId != kPlatformWindowsNt) return kOsUnknown;
  switch (f.MajorVersion) {
    case 4:
      return kOsWindowsNt4;
    case 5:
      return ClassifyNt5(f.MinorVersion, f.ProductType);
    case 6:
      return ClassifyNt6(f);
    default:
      return kOsUnknown;
  }
}

bool IsVistaOrLater() {
  // This relies on the codes rising with the release: 0 and every earlier code lie below 0x800,
  // and Windows 7's 0x8000 counts as Vista or later.
  return OsCode >= kOsFirstVistaCode;
}

}  // namespace vigilon
