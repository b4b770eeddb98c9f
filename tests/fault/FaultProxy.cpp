/*
 * One proxy thread relays between each accepted client and its own server connection, and the
 * public calls only record requests under mutex_ and write a byte to the wake socket so that poll
 * returns. Each turn of Run takes the requests, applies a reset and injections to the newest open
 * session, flushes both queues of every session, drops closed sessions, then polls the wake
 * socket, the listener and each session's two sockets before reading and accepting. ReadServer
 * cuts the server's bytes into whole frames and applies an armed rewrite or cut to one of them.
 * SendToClient writes those frames in pieces set by the pace, and counts a fault in stats_ only
 * once its last byte has been sent.
 */
#include "FaultProxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "protocol/FrameHeader.h"
#include "protocol/SocketPlatform.h"

namespace vigilon::testing {
namespace {

// Poll timeout while any session has paced bytes waiting, so a paced client gets at most one piece
// per turn, about one per millisecond.
constexpr int kPaceMs = 1;
constexpr size_t kMaxChunk = 2048;
// Largest single send under Pace::kWhole.
constexpr size_t kMaxPiece = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

// One item queued for the client: sent counts the bytes already written, and after names what
// happens once the item has gone out whole.
struct FaultProxy::Out {
  enum After { kNothing, kReset, kStall };
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  After after = kNothing;
  bool fault = false;  // counts in Stats::faultsDone once it has gone out whole
};

struct FaultProxy::Session {
  UniqueSocket client;
  UniqueSocket server;
  std::vector<uint8_t> fromServer;  // the start of a frame still coming
  std::deque<Out> toClient;
  std::vector<uint8_t> toServer;
  bool stalled = false;
  bool serverEnded = false;
  // A session counts as closed once its client socket is reset, and Run erases it on the same
  // turn.
  bool closed() const { return !client.valid(); }
};

FaultProxy::FaultProxy(uint16_t upstreamPort) : upstreamPort_(upstreamPort) {
  // Port 0 lets the system pick a free port, which Listen records in port_.
  Listen(0);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
  }
  // The thread starts last, after the listener and the wake pair are set up.
  thread_ = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
  Stop();
}

void FaultProxy::Listen(uint16_t port) {
  UniqueSocket s{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP)};
  // Listening again on the same port while connections made through it are still open.
  int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = LoopbackAddress(port);
  socklen_t length = sizeof a;
  // On any failure listener_ stays as it was and port_ is not touched.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 16) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return;
  // Only the first successful listen sets port_, so listening again after a refusal reuses the
  // same port number.
  if (port_ == 0) port_ = ntohs(a.sin_port);
  listener_ = std::move(s);
}

void FaultProxy::SetPace(Pace pace) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pace_ = pace;
  }
  Wake();
}

void FaultProxy::CutNextFrame(size_t bytes, Cut how) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cutArmed_ = true;
    cutBytes_ = bytes;
    cutHow_ = how;
  }
  Wake();
}

void FaultProxy::Inject(std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    injections_.push_back(std::move(bytes));
  }
  Wake();
}

void FaultProxy::RewriteNextProbeAnswer(int32_t code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rewriteArmed_ = true;
    rewriteCode_ = code;
  }
  Wake();
}

void FaultProxy::ResetClient() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resetRequested_ = true;
  }
  Wake();
}

void FaultProxy::SetRefuse(bool refuse) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
  }
  Wake();
}

void FaultProxy::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  // Once Run has left its loop it clears sessions_, which closes every socket, a stalled one
  // included.
  if (thread_.joinable()) thread_.join();
}

FaultProxy::Stats FaultProxy::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

bool FaultProxy::WaitFor(const std::function<bool(const Stats&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // changed_ is notified after each change to stats_, so pred is checked again at each accept and
  // each finished fault.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return pred(stats_); });
}

void FaultProxy::Wake() {
  const uint8_t byte = 1;
  // A full socket already holds a wake-up.
  net::Send(wakeWrite_.get(), &byte, 1);
}

FaultProxy::Session* FaultProxy::Current() {
  // The scan runs from the back, so the newest open session is the current one.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
    if (!(*it)->closed()) return it->get();
  return nullptr;
}

void FaultProxy::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    Pace pace;
    bool reset;
    std::vector<std::vector<uint8_t>> injections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      pace = pace_;
      // exchange clears the request so that it is acted on once. With no open session, the reset
      // and the taken injections are dropped.
      reset = std::exchange(resetRequested_, false);
      injections.swap(injections_);
      // Refusing closes the listening socket itself, so connection attempts meet a closed port
      // while port_ keeps the number.
      if (refuse_ && listener_.valid()) listener_.reset();
      if (!refuse_ && !listener_.valid()) Listen(port_);
    }
    if (Session* current = Current()) {
      if (reset) {
        // A reset fault counts as done at once, since no bytes have to go out first.
        Close(*current, true);
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.faultsDone;
        changed_.notify_all();
      }
      for (auto& bytes : injections)
        current->toClient.push_back(Out{std::move(bytes), 0, Out::kNothing, true});
    }
    // Queues are flushed before polling so that bytes read on the last turn leave without waiting
    // for writability.
    for (const auto& s : sessions_) SendToClient(*s, pace);
    for (const auto& s : sessions_) SendToServer(*s);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const auto& s) { return s->closed(); }),
                    sessions_.end());

    fds.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    // poll ignores a descriptor of -1, which keeps the fixed slots 0 and 1 in place.
    fds.push_back({listener_.valid() ? listener_.get() : -1, POLLIN, 0});
    bool paced = false;
    for (const auto& s : sessions_) {
      const bool pending = !s->stalled && !s->toClient.empty();
      paced = paced || (pending && pace != Pace::kWhole);
      // A paced client is served on the pace's clock, not whenever its socket takes more.
      const bool wantWrite = pending && pace == Pace::kWhole;
      fds.push_back({s->client.get(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0});
      fds.push_back({s->server.valid() ? s->server.get() : -1,
                     static_cast<short>(POLLIN | (s->toServer.empty() ? 0 : POLLOUT)), 0});
    }
    // With nothing paced, the timeout is -1 and only socket activity or a wake byte ends the wait.
    if (poll(fds.data(), fds.size(), paced ? kPaceMs : -1) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      uint8_t drain[256];
      while (net::Receive(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    // Sessions that Accept adds below are not in fds; for session i, slot 2+2i is its client
    // socket and slot 3+2i its server socket.
    const size_t polled = sessions_.size();
    for (size_t i = 0; i < polled; ++i) {
      Session& s = *sessions_[i];
      if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ReadClient(s);
      if (!s.closed() && (fds[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) ReadServer(s);
    }
    // Accepting comes after the per-session reads so that new sessions cannot shift those indices.
    if (fds[1].revents & POLLIN) Accept();
  }
  sessions_.clear();
  listener_.reset();
}

void FaultProxy::Accept() {
  for (;;) {
    UniqueSocket client{accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK)};
    if (!client.valid()) return;
    UniqueSocket server{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in a = LoopbackAddress(upstreamPort_);
    // The connect blocks. If it fails, the accepted client is closed as it goes out of scope and
    // the loop takes the next one.
    if (connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    net::SetNonBlocking(server.get());
    // Each send is its own segment, so a drip reaches the client one byte at a time.
    int on = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto s = std::make_unique<Session>();
    s->client = std::move(client);
    s->server = std::move(server);
    sessions_.push_back(std::move(s));
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.accepted;
    changed_.notify_all();
  }
}

void FaultProxy::ReadServer(Session& s) {
  std::vector<uint8_t> chunk(kReadChunk);
  for (;;) {
    int32_t n = net::Receive(s.server.get(), chunk.data(), static_cast<int32_t>(chunk.size()));
    if (n > 0) {
      // A stalled connection never moves again: what the server sends on it is dropped.
      if (!s.stalled) s.fromServer.insert(s.fromServer.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    if (n < 0 && net::IsWouldBlock(net::LastSocketError())) break;
    // Zero or a hard error ends the server's side, but the session stays until its client queue
    // has drained.
    s.serverEnded = true;
    s.server.reset();
    break;
  }
  size_t at = 0;
  // Only complete frames move on. For example, with a header announcing 40 bytes and only 30
  // buffered, the loop stops and the 30 bytes wait for more.
  while (s.fromServer.size() - at >= static_cast<size_t>(kHeaderSize)) {
    const TDataEntete header = TDataEntete::Read(s.fromServer.data() + at);
    if (!header.IsValid()) {
      // Not a frame: not the proxy's to judge, it goes on as it came.
      s.toClient.push_back(
          Out{{s.fromServer.begin() + static_cast<std::ptrdiff_t>(at), s.fromServer.end()}});
      at = s.fromServer.size();
      break;
    }
    const auto size = static_cast<size_t>(header.FrameSize());
    if (s.fromServer.size() - at < size) break;
    Out out{{s.fromServer.begin() + static_cast<std::ptrdiff_t>(at),
             s.fromServer.begin() + static_cast<std::ptrdiff_t>(at + size)}};
    at += size;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A probe answer while a rewrite is armed takes the rewrite and leaves any armed cut for a
      // later frame; a frame gets at most one fault.
      if (rewriteArmed_ && header.Code == MsgClientPingAnswer) {
        rewriteArmed_ = false;
        TDataEntete rewritten = header;
        rewritten.Code = rewriteCode_;
        rewritten.Write(out.bytes.data());
        out.fault = true;
      } else if (cutArmed_) {
        cutArmed_ = false;
        // A cut longer than the frame sends it whole and still resets or stalls after it.
        out.bytes.resize(std::min(cutBytes_, size));
        out.after = cutHow_ == Cut::kReset ? Out::kReset : Out::kStall;
        out.fault = true;
      }
    }
    s.toClient.push_back(std::move(out));
  }
  // Only the consumed prefix goes; a partial frame stays at the front.
  s.fromServer.erase(s.fromServer.begin(), s.fromServer.begin() + static_cast<std::ptrdiff_t>(at));
}

void FaultProxy::ReadClient(Session& s) {
  std::vector<uint8_t> chunk(kReadChunk);
  for (;;) {
    int32_t n = net::Receive(s.client.get(), chunk.data(), static_cast<int32_t>(chunk.size()));
    if (n > 0) {
      s.toServer.insert(s.toServer.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    // Zero or any other error means the client has gone.
    if (n < 0 && net::IsWouldBlock(net::LastSocketError())) return;
    // The client is gone: what it said last still reaches the server.
    SendToServer(s);
    Close(s, false);
    return;
  }
}

void FaultProxy::SendToServer(Session& s) {
  while (s.server.valid() && !s.toServer.empty()) {
    int32_t n =
        net::Send(s.server.get(), s.toServer.data(), static_cast<int32_t>(s.toServer.size()));
    if (n < 0 && net::IsWouldBlock(net::LastSocketError())) return;
    if (n <= 0) {
      Close(s, false);
      return;
    }
    s.toServer.erase(s.toServer.begin(), s.toServer.begin() + n);
  }
}

void FaultProxy::SendToClient(Session& s, Pace pace) {
  std::uniform_int_distribution<size_t> chunkSize(1, kMaxChunk);
  while (!s.closed() && !s.stalled && !s.toClient.empty()) {
    const size_t want = pace == Pace::kDrip           ? 1
                        : pace == Pace::kRandomChunks ? chunkSize(random_)
                                                      : kMaxPiece;
    // One piece may span frames, but never goes past a fault's end.
    std::vector<uint8_t> piece;
    // A piece is gathered across queued items and stops at the end of the first item that has an
    // after action.
    for (const Out& out : s.toClient) {
      const size_t take = std::min(want - piece.size(), out.bytes.size() - out.sent);
      piece.insert(piece.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(out.sent),
                   out.bytes.begin() + static_cast<std::ptrdiff_t>(out.sent + take));
      if (piece.size() == want || out.after != Out::kNothing) break;
    }
    size_t sent = 0;
    if (!piece.empty()) {
      int32_t n = net::Send(s.client.get(), piece.data(), static_cast<int32_t>(piece.size()));
      // On would-block nothing is credited, so the same bytes are gathered again on the next call.
      if (n < 0 && net::IsWouldBlock(net::LastSocketError())) return;
      if (n <= 0) {
        Close(s, false);
        return;
      }
      sent = static_cast<size_t>(n);
    }
    // The n bytes actually sent are credited to the front items in order, and only fully sent
    // items are popped.
    while (!s.toClient.empty()) {
      Out& out = s.toClient.front();
      const size_t take = std::min(sent, out.bytes.size() - out.sent);
      out.sent += take;
      sent -= take;
      if (out.sent < out.bytes.size()) break;
      const Out::After after = out.after;
      const bool fault = out.fault;
      s.toClient.pop_front();
      if (after == Out::kReset) Close(s, true);
      if (after == Out::kStall) {
        s.stalled = true;
        // A stall drops whatever is queued; stalled blocks further sends, and ReadServer drops
        // what the server sends later.
        s.toClient.clear();
      }
      if (fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.faultsDone;
        changed_.notify_all();
      }
      // After a reset or stall the remaining credit is ignored, since the queue has been cleared.
      if (after != Out::kNothing) break;
    }
    // Under a paced mode each call sends one piece; the next comes after the next poll timeout.
    if (pace != Pace::kWhole) return;  // one piece per pace
  }
  // Once the server has ended and everything queued has reached the client, the client's side is
  // closed normally.
  if (!s.closed() && s.serverEnded && s.toClient.empty()) Close(s, false);
}

void FaultProxy::Close(Session& s, bool reset) {
  if (reset && s.client.valid()) {
    // A zero linger timeout makes the close send a reset instead of an orderly shutdown.
    linger hard{1, 0};
    setsockopt(s.client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  s.client.reset();
  s.server.reset();
  // toServer is left as it is, but with the server socket reset SendToServer has nothing to send
  // to.
  s.toClient.clear();
}

}  // namespace vigilon::testing
