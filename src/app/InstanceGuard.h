// The program start: one instance per login name, then the main window and its message loop.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vigilon {

constexpr char kGlobalMutexPrefix[] = "Global\\Vigilon";
constexpr char kLocalMutexPrefix[] = "Vigilon";

// The prefix, then the login name as Windows gives it. From Windows Vista on the mutex lives in
// the machine-wide namespace, so that a login name has one instance in every logon session.
std::string BuildMutexName(bool vistaOrLater, const std::string& loginName);

#ifdef _WIN32
// The whole life of the program; the process's exit code.
int RunProgram(HINSTANCE instance);
#endif

}  // namespace vigilon
