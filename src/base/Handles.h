// Move-only owners for every kind of handle the program holds.
#pragma once

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace vigilon {

// Traits give the handle type, its invalid value and how to let it go.
template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Type get() const { return h_; }
  bool valid() const { return h_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  Type release() { return std::exchange(h_, Traits::Invalid()); }
  void reset(Type h = Traits::Invalid()) {
    Type old = std::exchange(h_, h);
    if (old != Traits::Invalid()) Traits::Close(old);
  }
  // For APIs that fill a handle through a pointer.
  Type* put() {
    reset();
    return &h_;
  }

 private:
  Type h_ = Traits::Invalid();
};

#ifdef _WIN32
// Process heap blocks: the alert text crosses threads in one, and the receiver frees it.
struct HeapBlockTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static void Close(Type p) { HeapFree(GetProcessHeap(), 0, p); }
};
struct SocketTraits {
  using Type = SOCKET;
  static Type Invalid() { return INVALID_SOCKET; }
  static void Close(Type s) { closesocket(s); }
};
struct KeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static void Close(Type k) { RegCloseKey(k); }
};
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static void Close(Type h) { CloseHandle(h); }
};
struct WindowTraits {
  using Type = HWND;
  static Type Invalid() { return nullptr; }
  static void Close(Type w) { DestroyWindow(w); }
};
struct IconTraits {
  using Type = HICON;
  static Type Invalid() { return nullptr; }
  static void Close(Type i) { DestroyIcon(i); }
};
struct MenuTraits {
  using Type = HMENU;
  static Type Invalid() { return nullptr; }
  static void Close(Type m) { DestroyMenu(m); }
};
struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type Invalid() { return nullptr; }
  static void Close(Type o) { DeleteObject(o); }
};
using UniqueKey = UniqueHandle<KeyTraits>;
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueWindow = UniqueHandle<WindowTraits>;
using UniqueIcon = UniqueHandle<IconTraits>;
using UniqueMenu = UniqueHandle<MenuTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;
#else
struct HeapBlockTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static void Close(Type p) { std::free(p); }
};
struct SocketTraits {
  using Type = int;
  static Type Invalid() { return -1; }
  static void Close(Type s);
};
#endif

using UniqueHeapBlock = UniqueHandle<HeapBlockTraits>;
using UniqueSocket = UniqueHandle<SocketTraits>;

// The block that carries an alert text from the listener to the window.
void* AllocHeapBlock(size_t size);
inline void FreeHeapBlock(void* p) {
  if (p) HeapBlockTraits::Close(p);
}

}  // namespace vigilon
