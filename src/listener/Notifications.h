// The window notifications, by number, and the seam through which the listener posts them.
#pragma once

#include <cstdint>

namespace vigilon {

constexpr uint32_t WM_TRAY_NOTIFY = 1025;  // WM_USER + 1
constexpr uint32_t WM_ALERT_TEXT = 1027;   // WM_USER + 3
constexpr uint32_t WM_LINK_UP = 1028;      // WM_USER + 4
constexpr uint32_t WM_LINK_DOWN = 1029;    // WM_USER + 5

class NotifyTarget {
 public:
  virtual ~NotifyTarget() = default;
  // Posts and never waits; false when the message could not be queued.
  virtual bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace vigilon
