/*
 * On Windows, drains the calling thread's queue and dispatches each message except the keyboard or
 * mouse input named by the filter bits. Elsewhere there is no queue, so it returns 0 at once.
 */
#include "protocol/Frames.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vigilon {

#ifdef _WIN32
int32_t PumpMessages(uint8_t filters) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Put it back so that the thread's own loop still ends.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return kPumpQuitResult;
    }
    // Both ranges are inclusive; filters 3 drops keyboard and mouse input together.
    const bool keyboard = msg.message >= WM_KEYDOWN && msg.message <= WM_UNICHAR;
    const bool mouse = msg.message >= WM_MOUSEMOVE && msg.message <= WM_MOUSEWHEEL;
    if (keyboard && (filters & kPumpDropKeyboard)) continue;
    if (mouse && (filters & kPumpDropMouse)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}
#else
int32_t PumpMessages(uint8_t) { return 0; }
#endif

}  // namespace vigilon
