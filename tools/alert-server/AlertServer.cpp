/*
 * A TCP test server that accepts connections, splits each client's byte stream into frames by
 * their headers and records every frame, connect and disconnect as an Event that other threads can
 * read or wait on. Only the poll thread started by Start touches sockets and client state. Calling
 * threads queue send, close or reset commands under mutex_, wake the thread through a socket pair,
 * and block until the command completes. Each command is applied to the newest client that is
 * still open and not closing. Stop clears running_; the loop then closes all clients and fails any
 * commands still queued.
 */
#include "AlertServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "protocol/FrameHeader.h"
#include "protocol/SocketPlatform.h"

namespace vigilon::alertserver {
namespace {

// Size of each receive call, and of the stack buffer CloseNow drains into.
constexpr size_t kReceiveChunk = 64 * 1024;
// One client may not keep the thread from the others: this much per turn, then the next.
constexpr size_t kReadPerTurn = 1024 * 1024;
// Consumed input is dropped from the front of the buffer once it is this large.
constexpr size_t kCompactThreshold = 64 * 1024;
// Ends each line of alert text and separates the two lines of a hello block.
constexpr char kLineEnd[] = "\r\n";
constexpr char kMachineKey[] = "NS=";
constexpr char kLoginKey[] = "NU=";

// Returns text unchanged when it lacks the prefix: with prefix "NS=", "NS=host1" gives "host1" and
// "host1" stays "host1".
std::string StripPrefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// Every field other than kind and client is value-initialized.
Event NewEvent(Event::Kind kind, int client) {
  Event e{};
  e.kind = kind;
  e.client = client;
  return e;
}

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

enum CommandKind { kSend, kClose, kReset };

// Shared by the submitting thread and the poll thread; done and ok are written only by Complete
// under mutex_, and Submit waits on them.
struct AlertServer::Command {
  CommandKind kind;
  std::vector<uint8_t> bytes;
  bool done = false;
  bool ok = false;
};

// Input bytes before head are already parsed. Output entries are written strictly in order, so a
// close or reset entry runs only after every send queued ahead of it.
struct AlertServer::Client {
  struct Output {
    CommandKind action;
    std::vector<uint8_t> bytes;
    // Bytes of this entry already written, so a partial write resumes where it stopped.
    size_t sent = 0;
    std::shared_ptr<Command> command;  // null for the server's own answers
  };

  int id = 0;
  UniqueSocket socket;
  std::vector<uint8_t> input;
  size_t head = 0;
  std::deque<Output> output;
  // A close is on its way: the client is no longer anyone's target.
  bool closing = false;
  // The stream can no longer be followed (a bad header, a refusal): input is dropped unread.
  bool broken = false;
};

// Author "a", date "d", subject "s" and body {"x"} give "[a]\r\nD=d\r\nO=s\r\nM=x\r\n"; an empty
// body leaves only the first three lines.
std::vector<uint8_t> MakeAlertText(const std::string& author, const std::string& date,
                                   const std::string& subject,
                                   const std::vector<std::string>& body) {
  std::string text =
      "[" + author + "]" + kLineEnd + "D=" + date + kLineEnd + "O=" + subject + kLineEnd;
  for (const std::string& line : body) text += "M=" + line + kLineEnd;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The header carries the two block lengths, and the blocks follow it in order, so the frame is
// kHeaderSize plus both sizes.
std::vector<uint8_t> MakeFrame(int32_t code, const std::string& block1, const std::string& block2) {
  TDataEntete header{FRAME_MAGIC,
                     code,
                     0,
                     0,
                     static_cast<int32_t>(block1.size()),
                     static_cast<int32_t>(block2.size())};
  std::vector<uint8_t> frame(kHeaderSize);
  header.Write(frame.data());
  frame.insert(frame.end(), block1.begin(), block1.end());
  frame.insert(frame.end(), block2.begin(), block2.end());
  return frame;
}

AlertServer::AlertServer() = default;

AlertServer::~AlertServer() {
  Stop();
}

// Returns the bound port, or 0 on failure with errno set, except when already running. Port 0 lets
// the system choose, and the real port is read back with getsockname. The address must be a
// numeric IPv4 or IPv6 literal.
uint16_t AlertServer::Start(uint16_t port, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return 0;
  }
  sockaddr_storage bound{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    errno = EINVAL;
    return 0;
  }

  // Non-blocking so that AcceptAll can call accept until it fails instead of blocking the loop.
  UniqueSocket listener{socket(bound.ss_family, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP)};
  if (!listener.valid()) return 0;
  // A restarted server must not wait for the previous run's connections to leave TIME_WAIT.
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The two ends of the wake-up channel: Wake writes to one, and poll watches the other.
  int fds[2];
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
    // Closing the listener could overwrite errno, so the first failure's code is kept across it.
    int error = errno;
    listener.reset();
    errno = error;
    return 0;
  }
  listener_ = std::move(listener);
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  const uint16_t actual = ntohs(bound.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    serving_ = true;
    port_ = actual;
  }
  // running_ is already set here, so Run does not stop on its first check.
  thread_ = std::thread([this] { Run(); });
  return actual;
}

// Sockets are released only after join, because the poll thread uses them until Run returns.
void AlertServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    port_ = 0;
  }
  Wake();
  thread_.join();
  listener_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
}

void AlertServer::SetPingMode(PingMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  pingMode_ = mode;
}

void AlertServer::SetRefuse(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = refuse;
}

void AlertServer::SetOnEvent(std::function<void(const Event&)> onEvent) {
  std::lock_guard<std::mutex> lock(mutex_);
  onEvent_ = std::move(onEvent);
}

bool AlertServer::SendAlert(const std::string& author, const std::string& date,
                            const std::string& subject, const std::vector<std::string>& body) {
  std::vector<uint8_t> text = MakeAlertText(author, date, subject, body);
  return SendFrame(MsgAlert, std::string(text.begin(), text.end()));
}

bool AlertServer::SendFrame(int32_t code, const std::string& block1, const std::string& block2) {
  return Submit(kSend, MakeFrame(code, block1, block2));
}

// Bytes go out as given, with no header added.
bool AlertServer::SendRaw(const std::vector<uint8_t>& bytes) {
  return Submit(kSend, bytes);
}

bool AlertServer::SendServerPing() {
  return SendFrame(MsgServerPing);
}

// All count frames go in one command, so they are written back to back. A count of 0 still needs a
// current client and completes ok with nothing sent.
bool AlertServer::SendIdle(int count) {
  if (count < 0) return false;
  std::vector<uint8_t> frames;
  const std::vector<uint8_t> idle = MakeFrame(MsgIdle);
  for (int i = 0; i < count; ++i) frames.insert(frames.end(), idle.begin(), idle.end());
  return Submit(kSend, std::move(frames));
}

void AlertServer::CloseClient() {
  CloseCurrentClient(false);
}

void AlertServer::ResetClient() {
  CloseCurrentClient(true);
}

bool AlertServer::CloseCurrentClient(bool abortive) {
  return Submit(abortive ? kReset : kClose, {});
}

std::vector<Event> AlertServer::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t AlertServer::Count(Event::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                           [kind](const Event& e) { return e.kind == kind; }));
}

// seen starts at SIZE_MAX, so the first pass takes a snapshot at once. pred runs outside the lock,
// and again each time the list grows. Returns false only when the deadline passes without a new
// event; two events within the timeout mean up to three calls to pred.
bool AlertServer::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                          int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<Event> snapshot;
  size_t seen = SIZE_MAX;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_until(lock, deadline, [&] { return events_.size() != seen; });
      if (events_.size() == seen) return false;
      snapshot = events_;
      seen = events_.size();
    }
    if (pred(snapshot)) return true;
  }
}

uint16_t AlertServer::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

// Blocks until the poll thread completes the command. Returns false at once when the server is
// stopped or its loop has already ended.
bool AlertServer::Submit(int kind, std::vector<uint8_t> bytes) {
  auto command = std::make_shared<Command>();
  command->kind = static_cast<CommandKind>(kind);
  command->bytes = std::move(bytes);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || !serving_) return false;
  commands_.push_back(command);
  // Under the lock: Stop cannot close the wake-up socket between our check and our write.
  Wake();
  // Cannot wait forever once the command is queued: Run completes anything left in commands_ when
  // it exits.
  changed_.wait(lock, [&] { return command->done; });
  return command->ok;
}

void AlertServer::Wake() {
  const uint8_t byte = 1;
  // A full socket already holds a wake-up; nothing is lost when this one does not fit.
  net::Send(wakeWrite_.get(), &byte, 1);
}

// Entries with no command, such as ping answers, have no one waiting.
void AlertServer::Complete(const std::shared_ptr<Command>& command, bool ok) {
  if (!command) return;
  std::lock_guard<std::mutex> lock(mutex_);
  command->ok = ok;
  command->done = true;
  changed_.notify_all();
}

// The callback is copied under the lock and called without it, so it may call Events, Count or the
// setters.
void AlertServer::Record(Event e) {
  std::function<void(const Event&)> onEvent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onEvent = onEvent_;
  }
  // Reported before it becomes visible to WaitFor, so that whatever a waiter does next comes
  // after the report.
  if (onEvent) onEvent(e);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

// Scans from the back, so commands go to the most recently accepted client still open.
AlertServer::Client* AlertServer::Current() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if ((*it)->socket.valid() && !(*it)->closing) return it->get();
  }
  return nullptr;
}

// Each pass drains the wake-up socket, takes the queued commands, reads clients, accepts new ones,
// flushes output, then drops closed clients.
void AlertServer::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    // Counted before AcceptAll can add clients, so fds[i + 2] lines up only with these.
    const size_t polled = clients_.size();
    for (const auto& c : clients_) {
      short events = POLLIN;
      if (!c->output.empty()) events |= POLLOUT;
      fds.push_back({c->socket.get(), events, 0});
    }
    // No timeout: only socket activity or Wake ends the wait.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (fds[0].revents & POLLIN) {
      uint8_t drain[256];
      while (net::Receive(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    std::deque<std::shared_ptr<Command>> commands;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Commands still in commands_ stay there and are failed after the loop.
      if (!running_) break;
      commands.swap(commands_);
    }
    for (const auto& command : commands) {
      Client* target = Current();
      if (!target) {
        Complete(command, false);
        continue;
      }
      // Marking the target closing makes later commands in this batch pick an older client, or
      // fail when none is left.
      if (command->kind != kSend) target->closing = true;
      target->output.push_back({command->kind, std::move(command->bytes), 0, command});
    }
    for (size_t i = 0; i < polled; ++i) {
      Client& c = *clients_[i];
      if (c.socket.valid() && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient(c);
    }
    // Accepted after the reads, so new clients are not indexed against this pass's fds.
    if (fds[1].revents & POLLIN) AcceptAll();
    // Sends, and the answers to what was just read, go out at once where the socket takes them.
    for (const auto& c : clients_) FlushOutput(*c);
    // Erased last, because ReadClient, FlushOutput and CloseNow reset sockets rather than remove
    // clients.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const auto& c) { return !c->socket.valid(); }),
                   clients_.end());
  }

  for (const auto& c : clients_) {
    if (c->socket.valid()) CloseNow(*c, false);
  }
  clients_.clear();
  std::deque<std::shared_ptr<Command>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
    left.swap(commands_);
  }
  for (const auto& command : left) Complete(command, false);
}

// Loops until accept fails, whether the queue is empty or an error occurred. A refused client is
// still recorded as connected, then closed at once, so it yields kConnected followed by
// kDisconnected under the same id.
void AlertServer::AcceptAll() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    UniqueSocket s{
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK)};
    if (!s.valid()) return;
    bool refuse;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refuse = refuse_;
    }
    auto c = std::make_unique<Client>();
    c->id = nextClient_++;
    c->socket = std::move(s);
    Event e = NewEvent(Event::kConnected, c->id);
    e.address = AddressText(from);
    Record(std::move(e));
    if (refuse) {
      c->broken = true;
      CloseNow(*c, false);
      continue;
    }
    clients_.push_back(std::move(c));
  }
}

// Reads at most about kReadPerTurn per call, overshooting by less than one chunk: 1 MiB in 64 KiB
// chunks is 16 receives. End of stream or an error parses what arrived and then drops the client.
void AlertServer::ReadClient(Client& c) {
  size_t taken = 0;
  while (taken < kReadPerTurn) {
    const size_t old = c.input.size();
    c.input.resize(old + kReceiveChunk);
    int32_t n = net::Receive(c.socket.get(), c.input.data() + old, kReceiveChunk);
    // Shrinks back to the bytes actually received, so no unused tail stays in the buffer.
    c.input.resize(old + static_cast<size_t>(std::max(n, 0)));
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && net::IsWouldBlock(net::LastSocketError())) break;
    // Closed by the client, or failed: what was complete still counts, and a frame cut off
    // is reported with what came of it.
    if (ParseInput(c) && c.input.size() > c.head) {
      std::vector<uint8_t> partial(c.input.begin() + static_cast<std::ptrdiff_t>(c.head),
                                   c.input.end());
      c.head = c.input.size();
      RecordFrame(c, Event::kFrame, std::move(partial));
    }
    Lose(c);
    return;
  }
  // A stream found broken while parsing is closed gracefully.
  if (!ParseInput(c)) CloseNow(c, false);
}

// Returns false when the stream is broken. FrameSize is taken as the whole frame length counted
// from the header's first byte.
bool AlertServer::ParseInput(Client& c) {
  if (c.broken) {
    c.input.clear();
    c.head = 0;
    return false;
  }
  while (c.input.size() - c.head >= static_cast<size_t>(kHeaderSize)) {
    const uint8_t* start = c.input.data() + c.head;
    const TDataEntete header = TDataEntete::Read(start);
    if (!header.IsValid()) {
      // The stream cannot be followed past a broken header: report all of it and give up.
      std::vector<uint8_t> rest(c.input.begin() + static_cast<std::ptrdiff_t>(c.head),
                                c.input.end());
      c.input.clear();
      c.head = 0;
      c.broken = true;
      RecordFrame(c, Event::kFrame, std::move(rest));
      return false;
    }
    const size_t size = static_cast<size_t>(header.FrameSize());
    // An incomplete frame stays in the buffer until more bytes arrive.
    if (c.input.size() - c.head < size) break;
    std::vector<uint8_t> frame(start, start + size);
    c.head += size;
    HandleFrame(c, header.Code, std::move(frame));
  }
  // Compaction keeps the buffer from growing: with head at 70000 and 100 bytes unparsed, the first
  // 70000 bytes are erased.
  if (c.head == c.input.size()) {
    c.input.clear();
    c.head = 0;
  } else if (c.head >= kCompactThreshold) {
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(c.head));
    c.head = 0;
  }
  return true;
}

// Known codes map to their own event kinds; other codes are recorded as kFrame. Client pings are
// recorded, then answered according to pingMode_.
void AlertServer::HandleFrame(Client& c, int32_t code, std::vector<uint8_t> frame) {
  switch (code) {
    case MsgHello:
      RecordFrame(c, Event::kHello, std::move(frame));
      return;
    case MsgAlertSeen:
      RecordFrame(c, Event::kAlertSeen, std::move(frame));
      return;
    case MsgServerPingAnswer:
      RecordFrame(c, Event::kServerPingAnswer, std::move(frame));
      return;
    case MsgClientPing:
      break;
    default:
      RecordFrame(c, Event::kFrame, std::move(frame));
      return;
  }
  PingMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = pingMode_;
  }
  std::vector<uint8_t> answer;
  if (mode == PingMode::kAnswer) answer = MakeFrame(MsgClientPingAnswer);
  // The echo is a copy of the received frame, taken before frame is moved on the next line.
  if (mode == PingMode::kEcho) answer = frame;
  RecordFrame(c, Event::kClientPing, std::move(frame));
  // Queued with no command. FlushOutput writes it later in this same loop pass.
  if (mode != PingMode::kIgnore) c.output.push_back({kSend, std::move(answer), 0, nullptr});
}

// Frames of at least 8 bytes get a code, read from a zero-padded copy of the header so short
// frames read no further than their end.
void AlertServer::RecordFrame(Client& c, Event::Kind kind, std::vector<uint8_t> frame) {
  Event e = NewEvent(kind, c.id);
  if (frame.size() >= 8) {
    uint8_t header[kHeaderSize] = {};
    std::copy(frame.begin(), frame.begin() + std::min<size_t>(frame.size(), kHeaderSize), header);
    e.code = TDataEntete::Read(header).Code;
  }
  // Hello frames arrive here whole from HandleFrame. The first line of block1 gives machine and
  // the rest gives login: "NS=host1\r\nNU=user1" gives "host1" and "user1".
  if (kind == Event::kHello) {
    const TDataEntete header = TDataEntete::Read(frame.data());
    std::string text(frame.begin() + kHeaderSize, frame.begin() + kHeaderSize + header.Length1);
    const size_t end = text.find(kLineEnd);
    e.machine = StripPrefix(text.substr(0, end), kMachineKey);
    if (end != std::string::npos) e.login = StripPrefix(text.substr(end + 2), kLoginKey);
  }
  e.frame = std::move(frame);
  Record(std::move(e));
}

// Writes entries in order until the socket would block, then returns to resume on POLLOUT. A close
// entry ends the connection and completes as ok.
void AlertServer::FlushOutput(Client& c) {
  while (c.socket.valid() && !c.output.empty()) {
    Client::Output& out = c.output.front();
    if (out.action != kSend) {
      std::shared_ptr<Command> command = out.command;
      const bool abortive = out.action == kReset;
      c.output.pop_front();
      CloseNow(c, abortive);
      Complete(command, true);
      return;
    }
    while (out.sent < out.bytes.size()) {
      // Each write is capped at INT32_MAX, because net::Send takes an int32 length.
      const size_t left = std::min(out.bytes.size() - out.sent, size_t{INT32_MAX});
      int32_t n =
          net::Send(c.socket.get(), out.bytes.data() + out.sent, static_cast<int32_t>(left));
      if (n > 0) {
        out.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && net::IsWouldBlock(net::LastSocketError())) return;
      Lose(c);
      return;
    }
    std::shared_ptr<Command> command = out.command;
    c.output.pop_front();
    Complete(command, true);
  }
}

// Abortive uses a zero linger timeout, so closing sends a reset. A graceful close first drains and
// parses whatever is readable.
void AlertServer::CloseNow(Client& c, bool abortive) {
  if (abortive) {
    linger hard{1, 0};
    setsockopt(c.socket.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    // Our side ends first; what the client had already sent is still read and reported, and
    // leaves no unread input that would turn the close into a reset.
    shutdown(c.socket.get(), SHUT_WR);
    uint8_t chunk[kReceiveChunk];
    int32_t n;
    while ((n = net::Receive(c.socket.get(), chunk, sizeof chunk)) > 0) {
      c.input.insert(c.input.end(), chunk, chunk + n);
    }
    ParseInput(c);
  }
  Lose(c);
}

// Every queued output, including any command waiting on it, completes as failed before the
// disconnect is recorded.
void AlertServer::Lose(Client& c) {
  c.socket.reset();
  for (const Client::Output& out : c.output) Complete(out.command, false);
  c.output.clear();
  Record(NewEvent(Event::kDisconnected, c.id));
}

}  // namespace vigilon::alertserver
