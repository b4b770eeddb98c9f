/*
 * Allocates alert blocks from the process heap on Windows, malloc elsewhere, matching
 * HeapBlockTraits::Close; non-Windows sockets close with close.
 */
#include "base/Handles.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vigilon {

#ifdef _WIN32
void* AllocHeapBlock(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
#else
void SocketTraits::Close(int s) { ::close(s); }
void* AllocHeapBlock(size_t size) { return std::malloc(size); }
#endif

}  // namespace vigilon
