// The three settings: tray icon shown, alert server name and port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vigilon {

constexpr uint16_t kDefaultServerPort = 5088;
constexpr uint32_t kMinServerPort = 5000;
constexpr uint32_t kPortLimit = 65535;  // first value refused
constexpr uint32_t kHideTrayIcon = 1;
constexpr const char* kSettingsKey = "SOFTWARE\\Tolvane\\Quorel\\Vigilon";
constexpr const char* kServerNameArgument = "NS=";

// Read once by the window when it starts the listener.
extern uint16_t ServerPort;

#ifdef _WIN32
// Fills the window's two fields and sets ServerPort; reads GetCommandLineA() itself.
void LoadSettings(bool& FShowTrayIcon, std::string& FServerName);
// The same with the command line given.
void LoadSettings(bool& FShowTrayIcon, std::string& FServerName, const char* commandLine);
#endif

// Splits a raw command line: runs of codes 1 to 32 separate arguments, double quotes group and
// are dropped, nothing escapes. Argument 0 is always there; the list ends before the first
// later argument that comes out empty.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// The rest of the first argument after argument 0 that starts with "NS=" and has something
// behind it; empty when there is none.
std::string ServerNameFromArguments(const std::vector<std::string>& arguments);

// The port a Port setting gives: the value when it lies in [5000, 65535), otherwise 5088.
uint16_t ServerPortFromSetting(uint32_t value);

}  // namespace vigilon
