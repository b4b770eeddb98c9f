// The listener: the thread that owns the link to the alert server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "listener/Notifications.h"
#include "listener/ThreadBase.h"
#include "protocol/FrameHeader.h"
#include "protocol/TcpClient.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vigilon {

// Shared with the window without a lock: single bytes, written in a fixed order (see the .cpp).
extern std::atomic<bool> AlertPending;
extern std::atomic<bool> AlertSeen;

constexpr int32_t kConnectTimeoutMs = 5000;
constexpr uint32_t kKeepAliveBaseMs = 60000;
constexpr uint32_t kKeepAliveJitterMs = 10000;  // drawn from 0 .. 9999
constexpr int32_t kPollMs = 100;
constexpr uint32_t kTurnPauseMs = 1;
constexpr uint32_t kRetryStepSeconds = 10;
constexpr uint32_t kMaxRetrySeconds = 120;

// What the product takes from the system, and tests replace.
struct ListenerOptions {
  Clock* clock = &SystemClock();
  // Gives the keepalive jitter, 0 .. 9999 ms; empty draws it at random.
  std::function<uint32_t()> jitter;
  int32_t stallTimeoutMs = kStallTimeoutMs;
  bool freeOnTerminate = true;
  // Observes every status report of the client (tests count connect attempts with it).
  std::function<void(TIdStatus)> statusObserver;
  // Test hook: when it returns false, the alert block is taken as not allocated.
  std::function<bool()> allocAlertBlock;
};

class TThreadVigilon final : public ThreadBase {
 public:
  // Starts at once. The caller never stops, waits for or frees a thread that frees itself.
  TThreadVigilon(std::string serverName, uint16_t port, NotifyTarget& window,
                 ListenerOptions options = {});
#ifdef _WIN32
  // The product's form: notifications go to the window with PostMessageA.
  TThreadVigilon(const std::string& serverName, uint16_t port, HWND window);
#endif
  ~TThreadVigilon() override;

  // 60000 ms plus the jitter, once Execute has drawn it.
  uint32_t KeepAliveInterval() const { return keepAliveInterval_; }

 protected:
  void Execute() override;

 private:
  friend class ListenerFuzzAccess;  // the fuzzer drives HandleFrame and the client
  void HandleStatus(TcpClient& sender, TIdStatus status, const std::string& text);
  static int32_t HandleFrame(void* listener, const std::vector<uint8_t>& frame,
                             const TDataEntete& header);
  void KeepAlive();
  void Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
  void DropLink();
  void Acknowledge();

  std::string FServerName;
  int32_t FConnectTimeout = kConnectTimeoutMs;
  uint16_t FPort = 0;
  NotifyTarget* FWindow = nullptr;
  std::unique_ptr<TcpClient> FClient;
  bool FLinkUp = false;

  std::unique_ptr<NotifyTarget> ownedTarget_;
  ListenerOptions options_;
  std::atomic<uint32_t> keepAliveInterval_{0};
};

}  // namespace vigilon
