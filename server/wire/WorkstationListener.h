// The workstation port: accepts connections and runs one session per connection on the event
// loop. A session reads frames with the bounds of the protocol (header validity, frame size,
// stall time, hello first and in time), answers the client's probes, probes a silent peer, and
// writes the frames it is given through a bounded queue. Everything a session learns that the
// delivery rules care about (a hello, an acknowledgement, the end of a connection that said
// hello) goes to WireEvents, on the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "delivery/Types.h"
#include "text/CodePage.h"
#include "wire/Liveness.h"

namespace vigilon::server::wire {

struct ListenerSettings {
  std::string address = "0.0.0.0";
  uint16_t port = 5088;  // 0: any free port
  LivenessSettings liveness;
  size_t maxConnectionsWithoutHello = 512;
  // From one AddressGroup. Half the total: one host cannot turn every other workstation away,
  // and a NAT or a terminal server whose hundreds of workstations reconnect at once still gets
  // most of them in, the rest coming back at once after the refusal.
  size_t maxConnectionsWithoutHelloPerAddress = 256;
  size_t maxWriteQueueBytes = 8 * 1024 * 1024;
  // Balancers (HAProxy with send-proxy-v2) whose connections begin with a PROXY protocol
  // header naming the workstation's address: that address then counts for the bound per
  // address, the log and the console. Nobody else may name an address.
  std::vector<boost::asio::ip::address> balancers;
  FrameBudgetSettings frameBudget;
  std::shared_ptr<const CodePage> codePage = CodePage::Windows1252();  // of the hellos' names
};

struct WireCounters {
  int64_t accepted = 0;
  int64_t refused = 0;        // turned away: too many connections without hello, in all or
                              // from the peer's address
  int64_t open = 0;
  int64_t withoutHello = 0;
  int64_t hellos = 0;
  int64_t framesIn = 0;       // fillers excluded
  int64_t framesOut = 0;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  int64_t clientPings = 0;
  int64_t serverPings = 0;
  int64_t badPeers = 0;       // closed for a protocol fault, a flood or an overflowing queue
  int64_t timedOut = 0;       // closed for silence: no hello, no probe answer, a stalled frame
};

class WireEvents {
 public:
  virtual ~WireEvents() = default;
  virtual void OnHello(ConnectionId connection, const WorkstationKey& key,
                       const std::string& address) = 0;
  virtual void OnAlertSeen(ConnectionId connection) = 0;
  // The client answered a probe that followed the first `alertFrames` MsgAlert frames queued on
  // this connection: it had read them all (it reads in order and answers at once).
  virtual void OnReceived(ConnectionId connection, int64_t alertFrames) = 0;
  // Once for each connection that reported a hello, when it ends for any reason (but not at
  // Stop()).
  virtual void OnClosed(ConnectionId connection, const std::string& reason) = 0;
};

class Session;

class WorkstationListener {
 public:
  WorkstationListener(boost::asio::io_context& io, ListenerSettings settings, WireEvents& events);
  ~WorkstationListener();
  WorkstationListener(const WorkstationListener&) = delete;
  WorkstationListener& operator=(const WorkstationListener&) = delete;

  bool Start(std::string* error);
  uint16_t Port() const;

  // Queues a frame (block 2 empty) behind those not yet written. False when the connection is
  // gone or the frame overflowed its queue (the connection is then closed). A MsgAlert is
  // followed by a MsgServerPing, whose answer tells that the client has read it (OnReceived).
  bool Send(ConnectionId connection, int32_t code, std::shared_ptr<const std::string> block1);
  void Close(ConnectionId connection, const std::string& reason);
  bool IsOpen(ConnectionId connection) const;

  // Stops accepting and closes every connection; no OnClosed follows.
  void Stop();
  WireCounters Counters() const;

 private:
  friend class Session;
  struct Hub;
  std::shared_ptr<Hub> hub_;
};

// What the bound per address counts by: an IPv4 address as it is (an IPv4-mapped IPv6 one
// too), an IPv6 address by its /64, which a single host may hold whole.
boost::asio::ip::address AddressGroup(const boost::asio::ip::address& peer);

// Lifts the soft limit on open descriptors to the hard one (a site has more than a thousand
// workstations). Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

}  // namespace vigilon::server::wire
