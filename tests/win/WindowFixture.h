// Drives the real main window in the test process: a fresh application object and form for
// each test, the settings and the listener replaced by what the test gives, the shell's tray
// calls recorded, time on a virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VirtualClock.h"
#include "base/AlertHandover.h"
#include "base/Handles.h"
#include "listener/UThreadVigilon.h"
#include "system/Settings.h"
#include "window/FVigilon.h"

namespace vigilon::test {

struct TrayCall {
  DWORD message;
  NOTIFYICONDATAA record;
};

struct ListenerStart {
  std::string serverName;
  uint16_t port;
  HWND window;
};

struct FormSettings {
  bool showTrayIcon = true;
  std::string serverName = "alertes.tolvane.local";
  uint16_t port = 5100;
};

// A rectangle relative to a parent window, or in screen coordinates for a top-level window.
inline RECT PlaceOf(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  HWND parent = GetParent(window);
  if (parent && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD)) {
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  }
  return rect;
}

inline std::string TextOf(HWND window) {
  char buffer[1024] = {};
  GetWindowTextA(window, buffer, sizeof(buffer));
  return buffer;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseAllowedTick = 0;
    AlertSeen = false;
    app_ = std::make_unique<ui::Application>(GetModuleHandleA(nullptr));
    app_->OnSessionEnd = [this] { ++sessionEnds_; };
  }

  void TearDown() override {
    form_.reset();
    app_.reset();
    // Leftovers (a quit request, posted notifications) must not reach the next test.
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  void Create(const FormSettings& settings = {}) {
    form_ = std::make_unique<TFormVigilon>(*app_, Options(settings));
  }

  FormVigilonOptions Options(const FormSettings& settings = {}) {
    FormVigilonOptions options;
    options.clock = &clock_;
    options.loadSettings = [settings](bool& show, std::string& name) {
      show = settings.showTrayIcon;
      name = settings.serverName;
      ServerPort = settings.port;
    };
    options.startListener = [this](const std::string& name, uint16_t port, HWND window) {
      starts_.push_back({name, port, window});
      return nullptr;
    };
    options.notifyIcon = [this](DWORD message, NOTIFYICONDATAA* record) {
      trayCalls_.push_back({message, *record});
      return refusedTrayCalls_.count(message) ? FALSE : TRUE;
    };
    return options;
  }

  TFormVigilon& Form() { return *form_; }
  HWND Window() { return form_->Handle(); }

  // Handles what is waiting, as the message loop would, then lets the display catch up.
  void Pump() {
    for (int i = 0; i < 5; ++i) {
      app_->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app_->ProcessMessages();
  }

  // Pumps until the condition holds or a generous real-time bound runs out.
  template <typename Condition>
  bool PumpUntil(Condition condition) {
    for (int i = 0; i < 500; ++i) {
      app_->ProcessMessages();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // An alert as the listener hands it over: a process-heap block, offered to the window, that
  // the window must free. Whether it did is read as soon as the handler returns, before anything
  // else can reuse the memory (only a large block's release shows reliably).
  bool SendAlert(const std::string& text) {
    void* block = AllocHeapBlock(text.size());
    std::memcpy(block, text.data(), text.size());
    OfferAlertBlock(block, static_cast<int32_t>(text.size()));
    SendMessageA(Window(), WM_ALERT_TEXT, text.size(), reinterpret_cast<LPARAM>(block));
    const bool released = !HeapValidate(GetProcessHeap(), 0, block);
    Pump();
    return released;
  }

  static std::string AlertText(const std::string& author, const std::string& date,
                               const std::string& subject, const std::vector<std::string>& body) {
    std::string text = "[" + author + "]\r\nD=" + date + "\r\nO=" + subject + "\r\n";
    for (const std::string& line : body) text += "M=" + line + "\r\n";
    return text;
  }

  // The user ticks the box and presses "Fermer".
  void Acknowledge() {
    SendMessageA(form_->CheckBoxVu.Handle(), BM_CLICK, 0, 0);
    SendMessageA(form_->ButtonFermerAlerte.Handle(), BM_CLICK, 0, 0);
    Pump();
  }

  void TrayClick(LPARAM mouseMessage = WM_LBUTTONDOWN) {
    SendMessageA(Window(), WM_TRAY_NOTIFY, kTrayIconId, mouseMessage);
    Pump();
  }

  // A key pressed on the real keyboard path: the input goes to the focused window and through
  // the application's message loop.
  void PressKey(WORD key) {
    INPUT inputs[2] = {};
    inputs[0].type = INPUT_KEYBOARD;
    inputs[0].ki.wVk = key;
    inputs[1] = inputs[0];
    inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, inputs, sizeof(INPUT));
    Pump();
  }

  bool Visible() { return IsWindowVisible(Window()) != 0; }

  ui::Bounds ScreenRect() {
    RECT rect{};
    GetWindowRect(Window(), &rect);
    return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  }

  vigilon::testing::VirtualClock clock_{100000};
  std::unique_ptr<ui::Application> app_;
  std::unique_ptr<TFormVigilon> form_;
  std::vector<TrayCall> trayCalls_;
  // The shell's calls it answers with FALSE, as a shell that is not ready or has lost the icon.
  std::set<DWORD> refusedTrayCalls_;
  std::vector<ListenerStart> starts_;
  int sessionEnds_ = 0;
};

// The screen as the user sees it, read back pixel by pixel.
class ScreenPixels {
 public:
  ScreenPixels() : dc_(GetDC(nullptr)) {}
  ~ScreenPixels() { ReleaseDC(nullptr, dc_); }
  COLORREF At(int x, int y) const { return GetPixel(dc_, x, y); }
  // Whether any pixel of the rectangle (screen coordinates) has the colour.
  bool Contains(const RECT& rect, COLORREF color) const {
    for (int y = rect.top; y < rect.bottom; ++y) {
      for (int x = rect.left; x < rect.right; ++x) {
        if (At(x, y) == color) return true;
      }
    }
    return false;
  }
  // Saves the whole screen as a 24-bit bitmap file.
  bool Save(const std::string& path) const;

 private:
  HDC dc_;
};

}  // namespace vigilon::test
