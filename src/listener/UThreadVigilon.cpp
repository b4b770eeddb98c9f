#include "listener/UThreadVigilon.h"

#include <cstring>
#include <random>

#include "base/AlertHandover.h"
#include "base/Handles.h"
#include "protocol/Frames.h"
#include "system/Names.h"

namespace vigilon {

std::atomic<bool> AlertPending{false};
std::atomic<bool> AlertSeen{false};

namespace {

uint32_t DrawJitter() {
  std::random_device seed;
  std::mt19937 generator(seed());
  return std::uniform_int_distribution<uint32_t>(0, kKeepAliveJitterMs - 1)(generator);
}

int32_t SendEmpty(Connection& connection, int32_t code) {
  return SendFrame(connection, code, 0, 0, nullptr, 0, nullptr, 0);
}

#ifdef _WIN32
class WindowTarget final : public NotifyTarget {
 public:
  explicit WindowTarget(HWND window) : window_(window) {}
  bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    // Any program can post WM_ALERT_TEXT: the window takes only a block offered to it.
    const void* block = message == WM_ALERT_TEXT ? reinterpret_cast<const void*>(lParam) : nullptr;
    const auto length = static_cast<int32_t>(wParam);
    if (block) OfferAlertBlock(block, length);
    if (PostMessageA(window_, message, wParam, lParam)) return true;
    // Not queued: the listener frees the block, which is ours again, unless a forged
    // notification that named it has already made the window take it: that counts as delivered.
    return block && !ClaimAlertBlock(block, length);
  }

 private:
  HWND window_;
};
#endif

}  // namespace

TThreadVigilon::TThreadVigilon(std::string serverName, uint16_t port, NotifyTarget& window,
                               ListenerOptions options)
    : FServerName(std::move(serverName)),
      FConnectTimeout(kConnectTimeoutMs),
      FPort(port),
      FWindow(&window),
      options_(std::move(options)) {
  SetFreeOnTerminate(options_.freeOnTerminate);
  Start();
}

#ifdef _WIN32
TThreadVigilon::TThreadVigilon(const std::string& serverName, uint16_t port, HWND window)
    : FServerName(serverName), FConnectTimeout(kConnectTimeoutMs), FPort(port) {
  ownedTarget_ = std::make_unique<WindowTarget>(window);
  FWindow = ownedTarget_.get();
  SetFreeOnTerminate(options_.freeOnTerminate);
  Start();
}
#endif

TThreadVigilon::~TThreadVigilon() {
  // Only an owner that keeps the object (tests) gets here from another thread.
  if (!options_.freeOnTerminate) {
    Terminate();
    WaitFor();
  }
}

void TThreadVigilon::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (FWindow->Post(message, wParam, lParam)) return;
  // Nobody will ever free a block that did not reach the window.
  if (message == WM_ALERT_TEXT) FreeHeapBlock(reinterpret_cast<void*>(lParam));
}

void TThreadVigilon::DropLink() {
  FLinkUp = false;
  if (FClient) FClient->CloseBroken();
}

void TThreadVigilon::HandleStatus(TcpClient& sender, TIdStatus status, const std::string&) {
  if (options_.statusObserver) options_.statusObserver(status);
  switch (status) {
    case hsConnected: {
      FLinkUp = true;
      Post(WM_LINK_UP, 0, 0);
      const std::string hello = "NS=" + GetMachineName() + "\r\nNU=" + GetLoginName();
      SendFrame(sender, MsgHello, 0, 0, hello.data(), static_cast<int32_t>(hello.size()), nullptr, 0);
      break;
    }
    case hsDisconnected:
      FLinkUp = false;
      Post(WM_LINK_DOWN, 0, 0);
      break;
    default:
      FLinkUp = false;
      break;
  }
}

int32_t TThreadVigilon::HandleFrame(void* listener, const std::vector<uint8_t>& frame,
                                    const TDataEntete& header) {
  auto* self = static_cast<TThreadVigilon*>(listener);
  if (header.Length1 < 0) return 0;
  switch (header.Code) {
    case MsgClientPingAnswer:
      return MsgClientPingAnswer;
    case MsgAlert: {
      void* block = nullptr;
      if (header.Length1 > 0) {
        const bool allowed = !self->options_.allocAlertBlock || self->options_.allocAlertBlock();
        block = allowed ? AllocHeapBlock(static_cast<size_t>(header.Length1)) : nullptr;
        if (block == nullptr) {
          // The alert cannot be handed over; rebuilding the link is the only way to go on.
          self->DropLink();
          return kErrorNotEnoughMemory;
        }
        std::memcpy(block, frame.data() + kHeaderSize, static_cast<size_t>(header.Length1));
      }
      // The window may read the flags as soon as the notification is out: block first, then
      // AlertPending, then AlertSeen cleared, and the post last.
      AlertPending = true;
      AlertSeen = false;
      self->Post(WM_ALERT_TEXT, static_cast<uintptr_t>(header.Length1),
                 reinterpret_cast<intptr_t>(block));
      return 0;
    }
    case MsgServerPing:
      SendEmpty(*self->FClient, MsgServerPingAnswer);
      return 0;
    default:
      return 0;
  }
}

void TThreadVigilon::KeepAlive() {
  if (SendEmpty(*FClient, MsgClientPing) != 0) {
    FLinkUp = false;
    FClient->Disconnect();
    return;
  }
  if (ReceiveFrame(*FClient, FrameHandler(this, &HandleFrame)) == MsgClientPingAnswer) return;
  FLinkUp = false;
  FClient->Disconnect();
}

void TThreadVigilon::Acknowledge() {
  if (!AlertPending || !AlertSeen) return;
  AlertSeen = false;
  AlertPending = false;
  if (SendEmpty(*FClient, MsgAlertSeen) != 0) {
    // The user did acknowledge: it leaves after the next connection's greeting instead.
    AlertPending = true;
    AlertSeen = true;
  }
}

void TThreadVigilon::Execute() {
  Clock& clock = *options_.clock;
  FClient = std::make_unique<TcpClient>();
  FClient->SetHost(FServerName);
  FClient->SetPort(FPort);
  FClient->SetOnStatus([this](TcpClient& sender, TIdStatus status, const std::string& text) {
    HandleStatus(sender, status, text);
  });
  FClient->SetConnectTimeout(FConnectTimeout);
  FClient->SetStallTimeout(options_.stallTimeoutMs);

  uint32_t retryDelay = 0;
  uint32_t keepAliveMark = clock.TickCount();
  const uint32_t interval = kKeepAliveBaseMs + (options_.jitter ? options_.jitter() : DrawJitter());
  keepAliveInterval_ = interval;

  do {
    try {
      // The probe takes the next frame for its answer. While frames that the server sent before
      // it still wait to be read, here or in the system's buffer, it would take one of them,
      // drop the link and lose every frame behind it: it waits for the first turn that finds
      // nothing waiting, and the mark is taken from the probe that did leave.
      if (clock.TickCount() - keepAliveMark > interval &&
          !(FLinkUp && FClient->CheckForDataOnSource(0))) {
        if (FLinkUp) KeepAlive();
        keepAliveMark = clock.TickCount();
      }
      bool connectStep = !FLinkUp;
      // Input already buffered needs no wait (and costs no time on a virtual clock).
      if (!connectStep && (FClient->InputBufferSize() > 0 ||
                           FClient->CheckForDataOnSource(clock.WaitSlice(kPollMs))))
        connectStep = ReceiveFrame(*FClient, FrameHandler(this, &HandleFrame)) != 0;
      if (!connectStep) {
        Acknowledge();
      } else {
        for (uint32_t i = 0; i < retryDelay; ++i) {
          clock.Sleep(1000);
          if (Terminated()) break;
        }
        if (FClient->Connect().ok)
          retryDelay = 0;
        else if (retryDelay < kMaxRetrySeconds)
          retryDelay += kRetryStepSeconds;
      }
    } catch (...) {
      // Whatever failed, the listener must outlive it: drop the link and build it again.
      DropLink();
    }
    clock.Sleep(kTurnPauseMs);
  } while (!Terminated());

  FClient.reset();
}

}  // namespace vigilon
