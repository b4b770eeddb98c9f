/*
 * Workstation connections are accepted on one acceptor and each is kept as a Session in the Hub's
 * table under an id counted up from 1. A Session reads a balancer header if the peer is a listed
 * balancer, then frames through FrameReader. It reports hellos, acknowledgements and probe answers
 * to WireEvents and writes its queued frames one at a time. A timer driven by DecideLiveness makes
 * it probe or drop the peer. The Hub holds the counters and the per-group counts of connections
 * without hello that can refuse new ones. None of this state is locked: it is touched by Asio
 * handlers and by the listener's public methods.
 */
#include "wire/WorkstationListener.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "protocol/FrameHeader.h"
#include "wire/FrameReader.h"
#include "wire/Log.h"
#include "wire/ProxyHeader.h"

namespace vigilon::server::wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Milliseconds since the steady clock's epoch, the WireTime that LinkTimes holds; CheckLiveness
// turns it back into a timer time_point on the same clock.
WireTime SteadyNow() {
  return std::chrono::duration_cast<WireTime>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// An IPv4 peer reached through a dual-stack socket as IPv4 again.
asio::ip::address Unmapped(const asio::ip::address& address) {
  // So the same host counts once in an address group and matches the balancer list whichever
  // socket family it came in on.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = Unmapped(endpoint.address());
  // Brackets keep the port apart from the IPv6 colons, as in "[::1]:4000".
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Blocks arrive in slices of this size at most (see FrameReader::Space).
constexpr size_t kReadSlice = 64 * 1024;

// block1 is held by shared_ptr, so a queued text stays alive until its write completes.
// probeAnswer marks the frames that Queue puts ahead of the others.
struct OutFrame {
  std::array<uint8_t, kHeaderSize> header{};
  std::shared_ptr<const std::string> block1;
  bool probeAnswer = false;

  size_t Size() const { return kHeaderSize + (block1 ? block1->size() : 0); }
};

OutFrame MakeFrame(int32_t code, std::shared_ptr<const std::string> block1) {
  OutFrame frame;
  TDataEntete header;
  header.Magic = FRAME_MAGIC;
  header.Code = code;
  header.Length1 = block1 ? static_cast<int32_t>(block1->size()) : 0;
  header.Write(frame.header.data());
  frame.block1 = std::move(block1);
  // Only an answer to the client's probe is a probe answer.
  frame.probeAnswer = code == MsgClientPingAnswer;
  return frame;
}

}  // namespace

class Session;

// Sessions and the handlers the Hub hands to Asio hold it by shared_ptr, so it lives as long as
// any of them.
struct WorkstationListener::Hub {
  Hub(asio::io_context& io, ListenerSettings settings, WireEvents& events)
      : io(io), settings(std::move(settings)), events(&events), acceptor(io), retryTimer(io) {}

  asio::io_context& io;
  ListenerSettings settings;
  // Every callback site checks it first, so nothing reaches the owner after Stop.
  WireEvents* events;  // null once stopped
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::unordered_map<ConnectionId, std::shared_ptr<Session>> sessions;
  ConnectionId nextId = 1;
  WireCounters counters;
  bool stopped = false;
  // Connections without hello by AddressGroup, and the group of each (none when the peer's
  // address could not be read).
  std::map<asio::ip::address, size_t> withoutHelloByGroup;
  std::unordered_map<ConnectionId, asio::ip::address> groupOf;

  void Accept(const std::shared_ptr<Hub>& self);
  // Why a new connection without hello from this address group is turned away; empty when it
  // fits the bounds.
  std::string Refusal(const std::optional<asio::ip::address>& group) const;
  // The connection's address group, now counted against its bound (none: the address is not
  // known).
  void CountWithoutHello(ConnectionId id, const std::optional<asio::ip::address>& group);
  bool IsBalancer(const asio::ip::address& peer) const;
  // The connection said hello, or closed before it did.
  void LeftWithoutHello(ConnectionId id);
};

// One workstation connection. It owns its socket, its timer and its buffers; the handlers it
// hands to Asio hold it alive, and the hub's table holds it while it is open.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // opened and lastHeard both start at the accept, so the hello bound and the silence bound count
  // from it; the frame budget starts full.
  Session(std::shared_ptr<WorkstationListener::Hub> hub, tcp::socket socket, ConnectionId id,
          std::string address, bool behindBalancer)
      : hub_(std::move(hub)),
        socket_(std::move(socket)),
        timer_(hub_->io),
        id_(id),
        address_(std::move(address)),
        behindBalancer_(behindBalancer) {
    const WireTime now = SteadyNow();
    times_.opened = now;
    times_.lastHeard = now;
    budget_ = FullFrameBudget(hub_->settings.frameBudget, now);
  }

  ConnectionId Id() const { return id_; }
  bool HelloSeen() const { return times_.helloSeen; }
  bool Closed() const { return closed_; }

  void Begin() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // a probe's answer goes out at once
    // A listed balancer's header comes first and is read in exact pieces; otherwise frames are
    // read at once.
    if (behindBalancer_) {
      ReadProxyHeader(kProxyFixedSize);
    } else {
      ReadMore();
    }
    // The hello's deadline runs from the connection, the balancer's header included.
    CheckLiveness();
  }

  // Returns false when the session was already closed or is closed by this call. The queue bound
  // includes the new frame, and going over it closes the peer as Bad.
  bool Send(int32_t code, std::shared_ptr<const std::string> block1) {
    if (closed_) return false;
    OutFrame frame = MakeFrame(code, std::move(block1));
    if (queuedBytes_ + frame.Size() > hub_->settings.maxWriteQueueBytes) {
      Close("write queue full", Fault::Bad);
      return false;
    }
    // Each alert is followed by a probe that carries the count of alerts queued so far: after the
    // third alert the probe carries 3, and its answer reports 3 through OnReceived.
    if (code == MsgAlert) {
      Queue(std::move(frame));
      // A receipt: the client answers a server probe before it reads on, so its answer says
      // that every alert frame before it reached the client. Nothing else on the wire can.
      alertsQueued_++;
      SendServerPing(alertsQueued_);
      CheckLiveness();
      return !closed_;
    }
    // A probe asked for from outside goes through SendServerPing too, so its answer is matched
    // against probes_.
    if (code == MsgServerPing) {
      SendServerPing(alertsQueued_);
      return !closed_;
    }
    Queue(std::move(frame));
    return true;
  }

  enum class Fault { None, Bad, TimedOut };

  // Runs once: closed_ makes later calls do nothing. Stop passes notify false. OnClosed goes only
  // to connections that said hello, the ones announced through OnHello.
  void Close(const std::string& reason, Fault fault, bool notify = true) {
    if (closed_) return;
    closed_ = true;
    auto& counters = hub_->counters;
    counters.open--;
    // A connection closed before its hello frees its place in the without-hello bounds here; one
    // that said hello freed it already.
    if (!times_.helloSeen) hub_->LeftWithoutHello(id_);
    if (fault == Fault::Bad) counters.badPeers++;
    if (fault == Fault::TimedOut) counters.timedOut++;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Cancelling the timer makes its pending wait end with operation_aborted.
    timer_.cancel();
    queue_.clear();
    queuedBytes_ = 0;
    LogLevel level = fault == Fault::None ? LogLevel::Info : LogLevel::Warning;
    Log(level, "connection " + std::to_string(id_) + " from " + address_ + " closed: " + reason);
    auto self = shared_from_this();  // the table may hold the last reference
    hub_->sessions.erase(id_);
    if (notify && times_.helloSeen && hub_->events) hub_->events->OnClosed(id_, reason);
  }

 private:
  // queuedBytes_ counts frames waiting, not the one in flight; WriteNext subtracts each frame as
  // it starts. A write begins here only when none is under way.
  void Queue(OutFrame frame) {
    queuedBytes_ += frame.Size();
    if (frame.probeAnswer) {
      // Ahead of every frame not yet started (behind earlier answers): the client reads the
      // frame after its probe as the answer and drops the link on anything else.
      auto at = std::find_if(queue_.begin(), queue_.end(),
                             [](const OutFrame& queued) { return !queued.probeAnswer; });
      // With a queue of [answer, alert, probe], the new answer goes after the first answer and
      // before the alert.
      queue_.insert(at, std::move(frame));
    } else {
      queue_.push_back(std::move(frame));
    }
    if (!writing_) WriteNext();
  }

  // Every server probe is a receipt for the alert frames queued before it; answers come back in
  // the order the probes went.
  void SendServerPing(int64_t alertFramesBefore) {
    const WireTime now = SteadyNow();
    hub_->counters.serverPings++;
    probes_.push_back({alertFramesBefore, now});
    if (!times_.serverPingSent) times_.serverPingSent = now;
    Queue(MakeFrame(MsgServerPing, nullptr));
  }

  void OnServerPingAnswer() {
    if (probes_.empty()) return;  // unasked: tells nothing
    const int64_t received = probes_.front().alertFramesBefore;
    probes_.pop_front();
    // The deadline moves on to the next outstanding probe, or none when all are answered.
    times_.serverPingSent.reset();
    if (!probes_.empty()) times_.serverPingSent = probes_.front().sentAt;
    // Reports the alert count the answered probe carried: all alert frames up to that count
    // reached the client.
    if (hub_->events) hub_->events->OnReceived(id_, received);
  }

  // Reads the balancer's header in exact pieces (the fixed part, then what it announces), so
  // that the workstation's own bytes stay in the socket for the frame reader.
  void ReadProxyHeader(size_t size) {
    // The first call reads the fixed part at offset 0; the second resizes and reads only what
    // follows the fixed part already held.
    if (closed_) return;
    proxyHeader_.resize(size);
    const size_t have = size == kProxyFixedSize ? 0 : kProxyFixedSize;
    asio::async_read(socket_, asio::buffer(proxyHeader_.data() + have, size - have),
                     [self = shared_from_this()](const boost::system::error_code& error,
                                                 size_t n) { self->OnProxyHeader(error, n); });
  }

  void OnProxyHeader(const boost::system::error_code& error, size_t n) {
    if (closed_) return;
    if (error) {
      // A balancer's error closes without a fault: it is not the workstation's doing.
      Close(error == asio::error::eof ? "closed by the balancer" : error.message(), Fault::None);
      return;
    }
    // n counts only the piece just read.
    hub_->counters.bytesIn += static_cast<int64_t>(n);
    times_.lastHeard = SteadyNow();
    const ProxyHeader header = ParseProxyHeader(proxyHeader_.data(), proxyHeader_.size());
    switch (header.step) {
      case ProxyHeader::Step::Invalid:
        Close(header.fault, Fault::Bad);
        return;
      case ProxyHeader::Step::More:
        ReadProxyHeader(header.size);
        return;
      case ProxyHeader::Step::Done:
        break;
    }
    // Releases the header buffer's memory; it is not needed again.
    std::vector<uint8_t>().swap(proxyHeader_);
    // A balancer's connection was counted only in the total at accept; from here it also counts
    // against the group of the address its header names, and that group's bound may refuse it.
    if (header.source) {
      const std::string balancer = address_;
      // Later logs and OnHello show the workstation's address instead of the balancer's.
      address_ = EndpointText(*header.source);
      const asio::ip::address group = AddressGroup(header.source->address());
      const std::string refusal = hub_->Refusal(group);
      if (!refusal.empty()) {
        hub_->counters.refused++;
        Close("refused: " + refusal, Fault::None);
        return;
      }
      hub_->CountWithoutHello(id_, group);
      LogInfo("connection " + std::to_string(id_) + " is " + address_ + " through the balancer " +
              balancer);
    }
    ReadMore();
  }

  void ReadMore() {
    if (closed_) return;
    // Space offers the rest of the header, or at most kReadSlice bytes of the blocks.
    const auto [at, size] = reader_.Space(kReadSlice);
    socket_.async_read_some(asio::buffer(at, size), [self = shared_from_this()](
                                                        const boost::system::error_code& error,
                                                        size_t n) { self->OnRead(error, n); });
  }

  void OnRead(const boost::system::error_code& error, size_t n) {
    if (closed_) return;
    if (error) {
      Close(error == asio::error::eof ? "closed by the workstation" : error.message(),
            Fault::None);
      return;
    }
    const WireTime now = SteadyNow();
    hub_->counters.bytesIn += static_cast<int64_t>(n);
    times_.lastHeard = now;
    // The stall clock starts with the first bytes of a new frame only, not with each read inside
    // it.
    if (reader_.BetweenFrames() && n > 0) times_.frameStarted = now;

    switch (reader_.Received(n)) {
      case FrameReader::Step::More:
        break;
      case FrameReader::Step::BadHeader:
        Close("invalid frame header", Fault::Bad);
        return;
      case FrameReader::Step::Oversized:
        Close("frame of " + std::to_string(reader_.Header().FrameSize()) +
                  " bytes is over the limit",
              Fault::Bad);
        return;
      case FrameReader::Step::Frame:
        // OnFrame may close the session, on a bad hello or a spent budget.
        OnFrame();
        if (closed_) return;
        break;
    }
    CheckLiveness();  // a hello or a frame begun may bring the next check forward
    ReadMore();
  }

  // The budget is spent before the frame is judged; a closed session reads no further.
  void OnFrame() {
    // Fillers count too: reading them costs the same.
    if (!SpendFrame(budget_, hub_->settings.frameBudget, SteadyNow())) {
      Close("too many frames: its budget of " + std::to_string(hub_->settings.frameBudget.burst) +
                " is spent",
            Fault::Bad);
      return;
    }
    const int32_t code = reader_.Header().Code;
    // Judged before Next, which clears the block that Block1 points into.
    FrameMeaning meaning = InterpretFrame(reader_.Header(), reader_.Block1(), times_.helloSeen,
                                          *hub_->settings.codePage);
    reader_.Next();
    // The frame is whole, so the stall bound no longer watches it.
    times_.frameStarted.reset();

    // Fillers cost budget but do not count in framesIn.
    if (meaning.kind == FrameMeaning::Kind::Filler) return;
    hub_->counters.framesIn++;

    switch (meaning.kind) {
      case FrameMeaning::Kind::BadHello:
        Close("hello that does not parse", Fault::Bad);
        break;
      case FrameMeaning::Kind::NotHello:
        Close("first frame is not a hello (code " + std::to_string(code) + ")", Fault::Bad);
        break;
      case FrameMeaning::Kind::Hello: {
        const WorkstationKey& key = *meaning.key;
        times_.helloSeen = true;
        // The hello frees its place in the without-hello bounds; helloSeen keeps Close from
        // freeing it twice.
        hub_->LeftWithoutHello(id_);
        hub_->counters.hellos++;
        LogInfo("hello from " + key.machine + " / " + key.login + " at " + address_ +
                " (connection " + std::to_string(id_) + ")");
        if (hub_->events) hub_->events->OnHello(id_, key, address_);
        break;
      }
      case FrameMeaning::Kind::ClientPing:
        hub_->counters.clientPings++;
        // Goes through Send so Queue puts the answer ahead of other waiting frames.
        Send(MsgClientPingAnswer, nullptr);
        break;
      case FrameMeaning::Kind::ServerPingAnswer:
        OnServerPingAnswer();
        break;
      case FrameMeaning::Kind::AlertSeen:
        if (hub_->events) hub_->events->OnAlertSeen(id_);
        break;
      case FrameMeaning::Kind::Filler:
      case FrameMeaning::Kind::Ignored:
        break;  // a second hello, an unknown code: nothing to do
    }
  }

  // Only one write is under way at a time. inFlight_ holds the header array and the block alive
  // until OnWritten. A frame without a block is sent with an empty second buffer.
  void WriteNext() {
    if (closed_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    inFlight_ = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= inFlight_.Size();
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(inFlight_.header),
        inFlight_.block1 ? asio::buffer(*inFlight_.block1) : asio::const_buffer()};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](const boost::system::error_code& error,
                                                  size_t n) { self->OnWritten(error, n); });
  }

  void OnWritten(const boost::system::error_code& error, size_t n) {
    // The block is released first, even on a closed session, so the text is not kept.
    inFlight_.block1.reset();
    if (closed_) return;
    if (error) {
      Close("write failed: " + error.message(), Fault::None);
      return;
    }
    hub_->counters.framesOut++;
    hub_->counters.bytesOut += static_cast<int64_t>(n);
    WriteNext();
  }

  // The timer is armed again only when the new due time is earlier than the one armed. A later due
  // time is left to the pending wait, whose handler decides again.
  void CheckLiveness() {
    if (closed_) return;
    const WireTime now = SteadyNow();
    const LivenessDecision decision = DecideLiveness(times_, hub_->settings.liveness, now);
    if (decision.verdict == LinkVerdict::Close) {
      Close(decision.reason, Fault::TimedOut);
      return;
    }
    if (decision.verdict == LinkVerdict::SendServerPing) {
      SendServerPing(alertsQueued_);
      if (closed_) return;
    }
    // nextCheck is milliseconds since the steady clock's epoch, the clock the Asio steady_timer
    // uses.
    const auto due = asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(decision.nextCheck));
    if (timerArmed_ && timer_.expiry() <= due) return;
    timerArmed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // Aborted by Close's cancel or by a new expires_at; in the second case timerArmed_ already
      // stands for the new wait.
      if (error == asio::error::operation_aborted) return;
      self->timerArmed_ = false;
      self->CheckLiveness();
    });
  }

  std::shared_ptr<WorkstationListener::Hub> hub_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const ConnectionId id_;
  // Switched to the workstation's once the balancer's header names it.
  std::string address_;  // the balancer's until its header names the workstation's
  const bool behindBalancer_;
  std::vector<uint8_t> proxyHeader_;
  LinkTimes times_;
  FrameBudget budget_;
  bool closed_ = false;
  bool timerArmed_ = false;

  FrameReader reader_;

  struct Probe {
    int64_t alertFramesBefore = 0;
    WireTime sentAt{0};
  };
  // Each probe holds the alert count it vouches for and its send time, which becomes the answer
  // deadline once it is the oldest.
  std::deque<Probe> probes_;  // unanswered, oldest first
  // Alert frames queued on this connection since it opened.
  int64_t alertsQueued_ = 0;

  // queuedBytes_ covers these frames only; inFlight_ is taken out when its write starts.
  std::deque<OutFrame> queue_;  // not yet started
  OutFrame inFlight_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
};

// Each accept handler starts the next accept at its end, so one accept is pending at a time.
// operation_aborted means the acceptor was closed, and accepting stops.
void WorkstationListener::Hub::Accept(const std::shared_ptr<Hub>& self) {
  if (stopped) return;
  acceptor.async_accept([self](const boost::system::error_code& error, tcp::socket socket) {
    if (self->stopped) return;
    if (error) {
      if (error == asio::error::operation_aborted) return;
      // Out of descriptors, say: wait a little rather than spin on the same failure.
      LogError("accepting a workstation connection failed: " + error.message());
      // Retry after 200 ms; Stop cancels this timer.
      self->retryTimer.expires_after(std::chrono::milliseconds(200));
      self->retryTimer.async_wait([self](const boost::system::error_code& waitError) {
        if (!waitError) self->Accept(self);
      });
      return;
    }
    boost::system::error_code endpointError;
    const auto peer = socket.remote_endpoint(endpointError);
    // "?" when the peer's address cannot be read; then there is no group and only the total bound
    // applies.
    const std::string address = endpointError ? "?" : EndpointText(peer);
    // A balancer's connections are counted by the address its header names; until then only
    // the total bounds them.
    const bool behindBalancer = !endpointError && self->IsBalancer(peer.address());
    std::optional<asio::ip::address> group;
    if (!endpointError && !behindBalancer) group = AddressGroup(peer.address());
    const std::string refusal =
        behindBalancer ? self->Refusal(std::nullopt) : self->Refusal(group);
    if (!refusal.empty()) {
      self->counters.refused++;
      LogWarning("connection from " + address + " refused: " + refusal);
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      // Ids are never reused within the listener's life.
      const ConnectionId id = self->nextId++;
      auto session =
          std::make_shared<Session>(self, std::move(socket), id, address, behindBalancer);
      self->sessions.emplace(id, session);
      self->counters.accepted++;
      self->counters.open++;
      // Every accepted connection counts in the total without hello, a balancer's included.
      self->counters.withoutHello++;
      self->CountWithoutHello(id, group);
      LogInfo("connection " + std::to_string(id) + " from " + address);
      session->Begin();
    }
    self->Accept(self);
  });
}

// The total is checked first. With a per-address bound of 2, a group that already has 2
// connections without hello is refused. An IPv6 group is shown with /64, since AddressGroup zeroes
// its low 64 bits.
std::string WorkstationListener::Hub::Refusal(
    const std::optional<asio::ip::address>& group) const {
  if (static_cast<size_t>(counters.withoutHello) >= settings.maxConnectionsWithoutHello)
    return "too many connections without hello";
  if (!group) return {};
  const auto found = withoutHelloByGroup.find(*group);
  if (found == withoutHelloByGroup.end() ||
      found->second < settings.maxConnectionsWithoutHelloPerAddress)
    return {};
  return "too many connections without hello from " +
         (group->is_v6() ? group->to_string() + "/64" : group->to_string());
}

// With no group, only the total counts. groupOf lets LeftWithoutHello find the group again.
void WorkstationListener::Hub::CountWithoutHello(ConnectionId id,
                                                 const std::optional<asio::ip::address>& group) {
  if (!group) return;
  withoutHelloByGroup[*group]++;
  groupOf.emplace(id, *group);
}

bool WorkstationListener::Hub::IsBalancer(const asio::ip::address& peer) const {
  const asio::ip::address plain = Unmapped(peer);
  return std::find(settings.balancers.begin(), settings.balancers.end(), plain) !=
         settings.balancers.end();
}

// Called once per connection, at its hello or at its close before one. A group's entry is erased
// when its count reaches zero, so the map holds only groups with live connections.
void WorkstationListener::Hub::LeftWithoutHello(ConnectionId id) {
  counters.withoutHello--;
  const auto found = groupOf.find(id);
  if (found == groupOf.end()) return;
  const auto count = withoutHelloByGroup.find(found->second);
  if (--count->second == 0) withoutHelloByGroup.erase(count);
  groupOf.erase(found);
}

// An IPv4 peer is its own group; every IPv6 address sharing its first 64 bits falls into one
// group.
asio::ip::address AddressGroup(const asio::ip::address& peer) {
  const asio::ip::address address = Unmapped(peer);
  if (address.is_v4()) return address;
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), uint8_t{0});
  return asio::ip::address_v6(bytes);
}

WorkstationListener::WorkstationListener(asio::io_context& io, ListenerSettings settings,
                                         WireEvents& events)
    : hub_(std::make_shared<Hub>(io, std::move(settings), events)) {}

WorkstationListener::~WorkstationListener() { Stop(); }

// With port 0 the system picks a port; the log below and Port() read the bound one back. On any
// failing step fail closes the acceptor and returns false.
bool WorkstationListener::Start(std::string* error) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(hub_->settings.address, ec);
  if (ec) {
    if (error) *error = "bad listen address \"" + hub_->settings.address + "\"";
    return false;
  }
  const tcp::endpoint endpoint(address, hub_->settings.port);
  auto fail = [&](const char* step) {
    if (error) {
      *error = std::string(step) + " " + EndpointText(endpoint) + " failed: " + ec.message();
    }
    boost::system::error_code ignored;
    hub_->acceptor.close(ignored);
    return false;
  };
  hub_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("opening");
  hub_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  hub_->acceptor.bind(endpoint, ec);
  if (ec) return fail("binding");
  hub_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listening on");
  LogInfo("listening for workstations on " + EndpointText(hub_->acceptor.local_endpoint(ec)));
  hub_->Accept(hub_);
  return true;
}

// 0 when the acceptor is not open.
uint16_t WorkstationListener::Port() const {
  boost::system::error_code ec;
  const auto endpoint = hub_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// False for an unknown or closed connection, or when Send closes it.
bool WorkstationListener::Send(ConnectionId connection, int32_t code,
                               std::shared_ptr<const std::string> block1) {
  const auto found = hub_->sessions.find(connection);
  if (found == hub_->sessions.end()) return false;
  return found->second->Send(code, std::move(block1));
}

void WorkstationListener::Close(ConnectionId connection, const std::string& reason) {
  const auto found = hub_->sessions.find(connection);
  if (found == hub_->sessions.end()) return;
  // This copy keeps the session alive while Close erases it from the table.
  auto session = found->second;
  session->Close(reason, Session::Fault::None);
}

bool WorkstationListener::IsOpen(ConnectionId connection) const {
  return hub_->sessions.count(connection) != 0;
}

// events is cleared first, so no callback reaches the owner. Sessions are collected into a vector
// first because Close erases each one from the table.
void WorkstationListener::Stop() {
  if (hub_->stopped) return;
  hub_->stopped = true;
  hub_->events = nullptr;
  boost::system::error_code ignored;
  hub_->acceptor.close(ignored);
  hub_->retryTimer.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& entry : hub_->sessions) open.push_back(entry.second);
  for (auto& session : open) session->Close("server stopping", Session::Fault::None, false);
}

WireCounters WorkstationListener::Counters() const { return hub_->counters; }

// Raises the soft limit on descriptors to the hard one and returns the limit in force: unchanged
// if setrlimit fails, 0 if it cannot be read.
uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace vigilon::server::wire
