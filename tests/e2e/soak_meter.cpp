// The soak test's meter inside Wine: the handle count and memory of the process that owns the
// top-level window of a class, read as Task Manager reads them.
//
//   soak_meter CLASS    prints "pid N handles N private BYTES working BYTES"
#include <windows.h>
// Needs windows.h first.
#include <psapi.h>

#include <cstdio>

#include "base/Handles.h"

int main(int argc, char** argv) {
  constexpr int kUsageError = 2;
  if (argc != 2) {
    std::fprintf(stderr, "usage: soak_meter CLASS\n");
    return kUsageError;
  }
  HWND window = FindWindowA(argv[1], nullptr);
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0) {
    std::fprintf(stderr, "no window of class %s\n", argv[1]);
    return 1;
  }
  vigilon::UniqueKernelHandle process{OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid)};
  DWORD handles = 0;
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (!process || !GetProcessHandleCount(process.get(), &handles) ||
      !GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    std::fprintf(stderr, "cannot read process %lu: error %lu\n", pid, GetLastError());
    return 1;
  }
  std::printf("pid %lu handles %lu private %llu working %llu\n", pid, handles,
              static_cast<unsigned long long>(memory.PrivateUsage),
              static_cast<unsigned long long>(memory.WorkingSetSize));
  return 0;
}
