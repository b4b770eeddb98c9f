// The soak test's meter inside Wine: how many handles the process that owns the top-level window
// of a class holds, and how much private memory it has committed, read through the system as a
// process viewer reads them. (Wine answers GetProcessHandleCount and the private usage of
// GetProcessMemoryInfo with 0, so the system's handle table and the process's address space are
// read instead; on Windows they give the same figures.)
//
//   soak_meter CLASS    prints "pid N handles N private BYTES"
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/Handles.h"

namespace {

constexpr int kUsageError = 2;
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// One entry of the system's handle table, as NtQuerySystemInformation gives it.
struct HandleEntry {
  ULONG OwnerPid;
  BYTE ObjectType;
  BYTE HandleFlags;
  USHORT HandleValue;
  PVOID ObjectPointer;
  ULONG AccessMask;
};
struct HandleTable {
  ULONG Count;
  HandleEntry Handles[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// -1 when the table cannot be read.
long HandlesOf(DWORD pid) {
  auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    long count = 0;
    for (ULONG i = 0; i < table->Count; ++i) count += table->Handles[i].OwnerPid == pid;
    return count;
  }
}

// Committed private pages, region by region.
unsigned long long PrivateBytesOf(HANDLE process) {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  unsigned long long total = 0;
  auto* address = static_cast<uint8_t*>(system.lpMinimumApplicationAddress);
  MEMORY_BASIC_INFORMATION region{};
  while (address < system.lpMaximumApplicationAddress &&
         VirtualQueryEx(process, address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    address = static_cast<uint8_t*>(region.BaseAddress) + region.RegionSize;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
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
  vigilon::UniqueKernelHandle process{
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid)};
  const long handles = HandlesOf(pid);
  if (!process || handles < 0) {
    std::fprintf(stderr, "cannot read process %lu: error %lu\n", pid, GetLastError());
    return 1;
  }
  std::printf("pid %lu handles %ld private %llu\n", pid, handles, PrivateBytesOf(process.get()));
  return 0;
}
