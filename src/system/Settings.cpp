#include "system/Settings.h"

#include <windows.h>

#include "system/SystemQueries.h"

namespace vigilon {

uint16_t ServerPort = kDefaultServerPort;

void LoadSettings(bool& FShowTrayIcon, std::string& FServerName) {
  LoadSettings(FShowTrayIcon, FServerName, GetCommandLineA());
}

void LoadSettings(bool& FShowTrayIcon, std::string& FServerName, const char* commandLine) {
  uint32_t hideIcon = 0;
  ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, "CacheIcone", hideIcon);
  FShowTrayIcon = hideIcon != kHideTrayIcon;

  ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, "NomServeur", FServerName);
  // The raw command line, split by our own rule: the C runtime's argv treats backslashes and
  // quotes differently.
  if (FServerName.empty()) FServerName = ServerNameFromArguments(SplitCommandLine(commandLine));

  uint32_t port = 0;
  ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, "Port", port);
  ServerPort = ServerPortFromSetting(port);
}

}  // namespace vigilon
