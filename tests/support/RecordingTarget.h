// Stands in for the window: records each notification and, like the window, takes the alert
// text out of its block and frees the block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "listener/Notifications.h"

namespace vigilon::testing {

struct Notification {
  uint32_t message;
  uintptr_t wParam;
  bool nullBlock;
  std::string text;  // WM_ALERT_TEXT: the block's bytes
};

class RecordingTarget final : public NotifyTarget {
 public:
  bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    if (onPost_) onPost_(message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuseEvery_ != 0 && ++posts_ % refuseEvery_ == 0) return false;
    Notification n{message, wParam, lParam == 0, {}};
    if (message == WM_ALERT_TEXT && lParam != 0) {
      n.text.assign(reinterpret_cast<const char*>(lParam), wParam);
      FreeHeapBlock(reinterpret_cast<void*>(lParam));
    }
    log_.push_back(std::move(n));
    changed_.notify_all();
    return true;
  }

  // Every n-th post fails, as when the window's queue is full (0: none fails).
  void RefuseEvery(int n) { refuseEvery_ = n; }
  // Called on the posting thread before each post is taken; set it before anything posts.
  void OnPost(std::function<void(uint32_t message)> hook) { onPost_ = std::move(hook); }

  std::vector<Notification> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  std::vector<uint32_t> Messages() {
    std::vector<uint32_t> out;
    for (const auto& n : Log()) out.push_back(n.message);
    return out;
  }
  size_t Count(uint32_t message) {
    size_t c = 0;
    for (const auto& n : Log()) c += n.message == message;
    return c;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(log_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> log_;
  int refuseEvery_ = 0;
  int posts_ = 0;
  std::function<void(uint32_t)> onPost_;
};

}  // namespace vigilon::testing
