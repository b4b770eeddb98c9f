// Who runs the program and on which computer, as the system gives them.
#pragma once

#include <string>

namespace vigilon {

constexpr size_t kLoginNameBufferSize = 256;
// A NetBIOS computer name has at most 15 characters, plus the NUL.
constexpr size_t kMachineNameBufferSize = 16;

// The login name of the process's user; empty when it cannot be read or does not fit.
std::string GetLoginName();
// The computer name; empty when it cannot be read or does not fit.
std::string GetMachineName();

}  // namespace vigilon
