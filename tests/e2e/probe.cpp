// The end-to-end tests' eyes inside Wine: another program that looks at Vigilon.exe's windows
// through the Win32 API, sends them what other programs or Windows would, and checks the
// named mutex. Output is one line per fact, for the shell scripts to read.
//
//   probe windows                       every top-level window: handle class "title" rect flags
//   probe controls CLASS [TITLE]        the window of that class (and title) and its controls,
//                                       in screen coordinates: depth handle id class "text"
//                                       x y w h flags
//   probe client CLASS                  the client area of the window of that class, in screen
//                                       coordinates: x y w h
//   probe send CLASS MESSAGE WPARAM LPARAM
//                                       SendMessage, prints the answer
//   probe post CLASS MESSAGE WPARAM LPARAM
//   probe mutex NAME                    exit code 0 when the mutex exists, 1 when it does not
//   probe login                         the login name, as the program reads it
//   probe machine                       the computer name, as the program reads it
//   probe icons FILE                    how many icons a program carries
//   probe icon-images FILE              each icon's images: "group G image N bytes B hash H"
//                                       ("missing" for an image not in the file), then
//                                       "images K", the number of icon images in the file
//   probe version FILE                  the version resource of a program: its numbers, its
//                                       translation and its texts, one per line
#include <windows.h>
// Needs windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kUsageError = 2;

// One line whatever the text holds: line ends and quotes are written as escapes.
std::string Text(HWND window) {
  char buffer[4096] = {};
  // Asked of the window itself: across processes GetWindowText gives only the caption that the
  // system keeps, not what an edit control holds.
  DWORD_PTR copied = 0;
  SendMessageTimeoutA(window, WM_GETTEXT, sizeof(buffer), reinterpret_cast<LPARAM>(buffer),
                      SMTO_ABORTIFHUNG, 5000, &copied);
  std::string text;
  for (const char* c = buffer; *c; ++c) {
    if (*c == '\r') {
      text += "\\r";
    } else if (*c == '\n') {
      text += "\\n";
    } else if (*c == '"') {
      text += "\\\"";
    } else {
      text += *c;
    }
  }
  return text;
}

std::string ClassOf(HWND window) {
  char buffer[256] = {};
  GetClassNameA(window, buffer, sizeof(buffer));
  return buffer;
}

void PrintWindow(HWND window, int depth) {
  RECT rect{};
  GetWindowRect(window, &rect);
  LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  LONG_PTR exStyle = GetWindowLongPtrA(window, GWL_EXSTYLE);
  std::string flags;
  flags += IsWindowVisible(window) ? " visible" : " hidden";
  flags += IsWindowEnabled(window) ? " enabled" : " disabled";
  if (IsZoomed(window)) flags += " maximized";
  if (exStyle & WS_EX_TOPMOST) flags += " topmost";
  if (GetForegroundWindow() == window) flags += " foreground";
  if (GetFocus() == window) flags += " focus";
  if (ClassOf(window) == "Button" && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
    flags += SendMessageA(window, BM_GETCHECK, 0, 0) == BST_CHECKED ? " checked" : " unchecked";
  }
  std::printf("%d %p %d %s \"%s\" %ld %ld %ld %ld%s\n", depth, static_cast<void*>(window),
              GetDlgCtrlID(window), ClassOf(window).c_str(), Text(window).c_str(), rect.left,
              rect.top, rect.right - rect.left, rect.bottom - rect.top, flags.c_str());
}

BOOL CALLBACK PrintTopLevel(HWND window, LPARAM) {
  PrintWindow(window, 0);
  return TRUE;
}

void PrintTree(HWND window, int depth) {
  PrintWindow(window, depth);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    PrintTree(child, depth + 1);
  }
}

HWND FindByClass(const char* className, const char* title = nullptr) {
  HWND window = FindWindowA(className, title);
  if (!window) std::fprintf(stderr, "no window of class %s\n", className);
  return window;
}

long long Number(const char* text) {
  return std::strtoll(text, nullptr, 0);
}

int PrintVersion(const char* file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) return 1;
  std::string data(size, '\0');
  if (!GetFileVersionInfoA(file, 0, size, data.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length)) {
    std::printf("file %lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
                fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                fixed->dwFileVersionLS & 0xFFFF);
    std::printf("product %lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
                fixed->dwProductVersionLS & 0xFFFF);
  }
  WORD* translation = nullptr;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < 4) {
    return 1;
  }
  std::printf("translation %04x %u\n", translation[0], translation[1]);
  char block[64];
  std::snprintf(block, sizeof(block), "\\StringFileInfo\\%04x%04x\\", translation[0],
                translation[1]);
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "ProductName",
                           "ProductVersion", "OriginalFilename"}) {
    char* value = nullptr;
    if (VerQueryValueA(data.data(), (std::string(block) + name).c_str(),
                       reinterpret_cast<void**>(&value), &length)) {
      std::printf("%s %s\n", name, value);
    }
  }
  return 0;
}

// FNV-1a: enough to tell two pictures apart.
unsigned long Hash(const unsigned char* data, DWORD size) {
  uint32_t hash = 2166136261u;
  for (DWORD i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

BOOL CALLBACK PrintIconGroup(HMODULE module, LPCSTR, LPSTR name, LONG_PTR) {
  if (!IS_INTRESOURCE(name)) {
    std::printf("group %s: named\n", name);
    return TRUE;
  }
  const unsigned group = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
  HRSRC info = FindResourceA(module, name, MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
  auto* dir = static_cast<const unsigned char*>(LockResource(LoadResource(module, info)));
  const DWORD size = SizeofResource(module, info);
  // GRPICONDIR: three words, then one 14-byte entry per image whose last word is its number.
  const unsigned count = dir && size >= 6 ? dir[4] | dir[5] << 8 : 0;
  for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= size; ++i) {
    const unsigned char* entry = dir + 6 + 14 * i;
    const unsigned id = entry[12] | entry[13] << 8;
    HRSRC image = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(3));  // RT_ICON
    if (!image) {
      std::printf("group %u image %u missing\n", group, id);
      continue;
    }
    const DWORD bytes = SizeofResource(module, image);
    auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, image)));
    std::printf("group %u image %u bytes %lu hash %08lx\n", group, id, bytes,
                data ? Hash(data, bytes) : 0ul);
  }
  return TRUE;
}

BOOL CALLBACK CountName(HMODULE, LPCSTR, LPSTR, LONG_PTR count) {
  ++*reinterpret_cast<unsigned*>(count);
  return TRUE;
}

int PrintIconImages(const char* file) {
  HMODULE module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return 1;
  EnumResourceNamesA(module, MAKEINTRESOURCEA(14), &PrintIconGroup, 0);
  unsigned images = 0;
  EnumResourceNamesA(module, MAKEINTRESOURCEA(3), &CountName,
                     reinterpret_cast<LONG_PTR>(&images));
  std::printf("images %u\n", images);
  FreeLibrary(module);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsageError;
  const std::string command = argv[1];
  if (command == "windows") {
    EnumWindows(&PrintTopLevel, 0);
    return 0;
  }
  if (command == "controls" && (argc == 3 || argc == 4)) {
    HWND window = FindByClass(argv[2], argc == 4 ? argv[3] : nullptr);
    if (!window) return 1;
    PrintTree(window, 0);
    return 0;
  }
  if (command == "client" && argc == 3) {
    HWND window = FindByClass(argv[2]);
    if (!window) return 1;
    RECT rect{};
    GetClientRect(window, &rect);
    MapWindowPoints(window, HWND_DESKTOP, reinterpret_cast<POINT*>(&rect), 2);
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top);
    return 0;
  }
  if ((command == "send" || command == "post") && argc == 6) {
    HWND window = FindByClass(argv[2]);
    if (!window) return 1;
    auto message = static_cast<UINT>(Number(argv[3]));
    auto wParam = static_cast<WPARAM>(Number(argv[4]));
    auto lParam = static_cast<LPARAM>(Number(argv[5]));
    if (command == "post") return PostMessageA(window, message, wParam, lParam) ? 0 : 1;
    DWORD_PTR answer = 0;
    // A window that does not answer within the time is reported, not waited for.
    if (!SendMessageTimeoutA(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 10000, &answer)) {
      std::printf("no-answer\n");
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(answer));
    return 0;
  }
  if (command == "mutex" && argc == 3) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, argv[2]);
    if (!mutex) return 1;
    CloseHandle(mutex);
    return 0;
  }
  if (command == "login" || command == "machine") {
    char name[256] = {};
    DWORD size = sizeof(name);
    BOOL read = command == "login" ? GetUserNameA(name, &size) : GetComputerNameA(name, &size);
    if (!read) return 1;
    std::printf("%s\n", name);
    return 0;
  }
  if (command == "version" && argc == 3) return PrintVersion(argv[2]);
  if (command == "icon-images" && argc == 3) return PrintIconImages(argv[2]);
  if (command == "icons" && argc == 3) {
    std::printf("icons %u\n", ExtractIconExA(argv[2], -1, nullptr, nullptr, 0));
    return 0;
  }
  return kUsageError;
}
