// A man in the middle on loopback, between the listener and the alert server. It relays both
// ways, whole frames at a time from the server, and on request damages what goes to the
// client: a frame cut short by a reset or a stall, frames dripped byte by byte or split at
// random places, bytes of its own, a probe answer turned into another frame; or it refuses
// connections. One thread does all of it; the calls may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/Handles.h"

namespace vigilon::testing {

class FaultProxy {
 public:
  enum class Pace { kWhole, kDrip, kRandomChunks };
  enum class Cut { kReset, kStall };

  struct Stats {
    size_t accepted = 0;    // client connections taken (and carried to the server)
    size_t faultsDone = 0;  // armed faults whose bytes have gone out to the client
  };

  // Listens on a free loopback port and relays to the server on upstreamPort.
  explicit FaultProxy(uint16_t upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t Port() const { return port_; }

  // How the server's frames go out to the client: whole, one byte at a time, or in pieces of
  // 1 to 2048 bytes (a fixed seed), with a millisecond between any two sends.
  void SetPace(Pace pace);
  // The next frame from the server goes out only up to `bytes`; then the client's connection is
  // reset (and the server's closed), or stalls (nothing more reaches the client, the
  // connection stays open).
  void CutNextFrame(size_t bytes, Cut how);
  // Bytes of the proxy's own for the current client, after the frames relayed before.
  void Inject(std::vector<uint8_t> bytes);
  // The next MsgClientPingAnswer from the server reaches the client with this code instead.
  void RewriteNextProbeAnswer(int32_t code);
  // Resets the current client's connection at once (and closes the server's side).
  void ResetClient();
  // While true nobody listens on the port, so connection attempts are refused.
  void SetRefuse(bool refuse);
  // Closes every connection (a stalled one included) and stops.
  void Stop();

  Stats GetStats() const;
  // Waits (real time, at most timeoutMs) until pred(stats) holds.
  bool WaitFor(const std::function<bool(const Stats&)>& pred, int timeoutMs = 10000);

 private:
  struct Session;
  struct Out;

  void Run();
  void Wake();
  void Listen(uint16_t port);
  Session* Current();
  void Accept();
  void ReadServer(Session& s);
  void ReadClient(Session& s);
  void SendToClient(Session& s, Pace pace);
  void SendToServer(Session& s);
  void Close(Session& s, bool reset);

  uint16_t upstreamPort_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stats stats_;
  // Requests from the test, taken by the proxy thread.
  Pace pace_ = Pace::kWhole;
  bool cutArmed_ = false;
  size_t cutBytes_ = 0;
  Cut cutHow_ = Cut::kReset;
  bool rewriteArmed_ = false;
  int32_t rewriteCode_ = 0;
  bool refuse_ = false;
  bool resetRequested_ = false;
  bool stopping_ = false;
  std::vector<std::vector<uint8_t>> injections_;

  // Owned by the proxy thread.
  UniqueSocket listener_;
  UniqueSocket wakeRead_;
  UniqueSocket wakeWrite_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::mt19937 random_{20240601};
  std::thread thread_;
};

}  // namespace vigilon::testing
