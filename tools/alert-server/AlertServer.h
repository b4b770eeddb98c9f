// A small alert server: the peer of the listener's tests and the administrator's way to put a
// test alert on a workstation. One background thread accepts and serves every client; the
// public calls may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Handles.h"

namespace vigilon::alertserver {

// kFrame also carries what arrived of a frame that broke the stream (a bad magic or a negative
// length, after which the client is closed) or that the client's close cut off.
struct Event {
  enum Kind {
    kConnected,
    kHello,
    kAlertSeen,
    kClientPing,
    kServerPingAnswer,
    kFrame,
    kDisconnected
  };
  Kind kind;
  int client;                  // 1, 2, ... in order of connection
  int32_t code = 0;            // the frame's code (for frame events)
  std::string machine, login;  // kHello: the NS= and NU= values
  std::vector<uint8_t> frame;  // the whole frame as received (frame events)
  std::string address;         // kConnected: the client's "address:port"
};

enum class PingMode { kAnswer, kIgnore, kEcho };  // how MsgClientPing is met

std::vector<uint8_t> MakeAlertText(const std::string& author, const std::string& date,
                                   const std::string& subject,
                                   const std::vector<std::string>& body);
std::vector<uint8_t> MakeFrame(int32_t code, const std::string& block1 = {},
                               const std::string& block2 = {});

class AlertServer {
 public:
  AlertServer();
  ~AlertServer();  // stops everything
  AlertServer(const AlertServer&) = delete;
  AlertServer& operator=(const AlertServer&) = delete;

  // The port actually bound (port 0 picks a free one); 0 on failure (errno then says why) or
  // when already started.
  uint16_t Start(uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Closes every client and the listening socket; sends still waiting fail.
  void Stop();
  void SetPingMode(PingMode mode);
  // While true, every new connection is accepted and closed at once (it is still recorded as
  // connected and disconnected).
  void SetRefuse(bool refuse);
  // Called on the server's thread for every event as it is recorded, in order. Set it before
  // Start; it must not call back into the server.
  void SetOnEvent(std::function<void(const Event&)> onEvent);

  // Sends go to the current client (the most recent connection still open); false if none.
  // They return once the bytes have been handed to the connection, or have failed.
  bool SendAlert(const std::string& author, const std::string& date, const std::string& subject,
                 const std::vector<std::string>& body);
  bool SendFrame(int32_t code, const std::string& block1 = {}, const std::string& block2 = {});
  bool SendRaw(const std::vector<uint8_t>& bytes);
  bool SendServerPing();
  bool SendIdle(int count);
  // Both act on the current client after what was sent to it before has gone out, and return
  // once the socket is closed; nothing happens without a client.
  void CloseClient();  // orderly close
  void ResetClient();  // abortive close (RST, SO_LINGER 0)
  // As CloseClient or ResetClient, telling whether there was a client to close.
  bool CloseCurrentClient(bool abortive);

  std::vector<Event> Events() const;  // snapshot, in order of arrival
  size_t Count(Event::Kind kind) const;
  // Waits (real time, at most timeoutMs) until pred(events) holds; true if it did. pred runs on
  // a snapshot, so it may call back into the server.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, int timeoutMs = 10000);
  uint16_t Port() const;

 private:
  struct Client;
  struct Command;

  // Caller's side: hands a command to the server thread and waits until it has been carried out.
  bool Submit(int kind, std::vector<uint8_t> bytes);
  void Wake();
  void Complete(const std::shared_ptr<Command>& command, bool ok);
  void Record(Event e);

  // Server thread.
  void Run();
  Client* Current();
  void AcceptAll();
  void ReadClient(Client& c);
  // False when the stream broke on a bad header (reported).
  bool ParseInput(Client& c);
  void HandleFrame(Client& c, int32_t code, std::vector<uint8_t> frame);
  void RecordFrame(Client& c, Event::Kind kind, std::vector<uint8_t> frame);
  void FlushOutput(Client& c);
  void CloseNow(Client& c, bool abortive);
  // The connection is gone: what was waiting to go out fails, and the loss is recorded.
  void Lose(Client& c);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::deque<std::shared_ptr<Command>> commands_;
  PingMode pingMode_ = PingMode::kAnswer;
  bool refuse_ = false;
  bool running_ = false;  // between Start and Stop
  bool serving_ = false;  // the server thread takes commands
  uint16_t port_ = 0;
  std::function<void(const Event&)> onEvent_;

  // Owned by the server thread while it runs.
  UniqueSocket listener_;
  UniqueSocket wakeRead_;
  UniqueSocket wakeWrite_;
  int nextClient_ = 1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::thread thread_;
};

}  // namespace vigilon::alertserver
