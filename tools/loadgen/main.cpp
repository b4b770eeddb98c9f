// vigilon-loadgen: a site's workstations from one process, or the bare server they are measured
// against.
//
//   vigilon-loadgen workstations --server HOST:PORT --count N [options]
//     plays N workstations on one event loop, each as Vigilon.exe behaves on the wire: it
//     connects, says hello with its own machine and login names, probes every 60 to 70 s and
//     drops the link when the answer does not come next, answers the server's probes, acknowledges
//     each alert after a delay drawn from a range, and reconnects when its link drops (at once,
//     then after waits growing by 10 s up to 120 s). It records when every alert arrived.
//   vigilon-loadgen bare --listen HOST:PORT --subject S --body B
//     the least a server must do for them: accept, answer probes, and write one alert frame to
//     every connection on demand. Benchmarks measure vigilon-server against it in the same run.
//
// Both read commands on stdin, one per line, and answer each with one JSON line on stdout:
//   workstations: status | report [ID T0] | acked ID | ack on|off | quit
//     report gives, for each alert (or alert ID alone), how many workstations received and
//     acknowledged it and the percentiles of those times in milliseconds after T0 (milliseconds
//     since the Unix epoch, the moment the alert was sent), or after its first arrival without T0,
//     with how many machines it reached and those it reached more than once ("again").
//     acked names the machines whose MsgAlertSeen left while alert ID was the last one they had
//     read: the only ones the server may show as having acknowledged it.
//   bare: status | broadcast ID | quit
//     broadcast answers once the frame is written to every connection, with the epoch times at
//     which writing began and ended.
// The end of stdin, SIGINT or SIGTERM ends the program (workstations print their report first).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "protocol/FrameHeader.h"
#include "text/AlertTextWriter.h"
#include "wire/WorkstationListener.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using vigilon::FRAME_MAGIC;
using vigilon::kHeaderSize;
using vigilon::TDataEntete;

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Frame(int32_t code, const std::string& block1 = {}) {
  TDataEntete header;
  header.Magic = FRAME_MAGIC;
  header.Code = code;
  header.Length1 = static_cast<int32_t>(block1.size());
  std::string bytes(kHeaderSize, '\0');
  header.Write(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes + block1;
}

// The frames without a block are the same bytes every time: shared, never rebuilt.
const std::shared_ptr<const std::string> kClientPing =
    std::make_shared<std::string>(Frame(vigilon::MsgClientPing));
const std::shared_ptr<const std::string> kClientPingAnswer =
    std::make_shared<std::string>(Frame(vigilon::MsgClientPingAnswer));
const std::shared_ptr<const std::string> kServerPingAnswer =
    std::make_shared<std::string>(Frame(vigilon::MsgServerPingAnswer));
const std::shared_ptr<const std::string> kAlertSeen =
    std::make_shared<std::string>(Frame(vigilon::MsgAlertSeen));

struct Range {
  int64_t low = 0;
  int64_t high = 0;
};

// "A-B" or "A" (milliseconds).
Range ParseRange(const std::string& text) {
  Range range;
  const auto dash = text.find('-');
  range.low = std::stoll(text.substr(0, dash));
  range.high = dash == std::string::npos ? range.low : std::stoll(text.substr(dash + 1));
  if (range.low < 0 || range.high < range.low) throw CLI::ValidationError("bad range " + text);
  return range;
}

std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw CLI::ValidationError("HOST:PORT expected: " + text);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The id the server writes on its own "I=" line of the alert text.
int64_t AlertIdOf(const std::string& text) {
  for (size_t at = text.find("I="); at != std::string::npos; at = text.find("I=", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atoll(text.c_str() + at + 2);
  }
  return 0;
}

json Percentiles(std::vector<int64_t> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
  };
  return {{"min", values.front()}, {"p50", at(0.50)}, {"p90", at(0.90)},
          {"p99", at(0.99)},        {"max", values.back()}};
}

// Writes queued frames one after another on one socket, so that frames never interleave.
class Writer {
 public:
  using Done = std::function<void(boost::system::error_code)>;

  void Write(tcp::socket& socket, std::shared_ptr<const std::string> frame, Done done) {
    queue_.push_back({std::move(frame), std::move(done)});
    if (queue_.size() == 1) Next(socket);
  }
  // The connection is gone or replaced: what was queued fails, and a late completion of the
  // old connection's write is ignored.
  void Reset() {
    auto dropped = std::move(queue_);
    queue_.clear();
    ++generation;
    for (auto& entry : dropped) {
      if (entry.second) entry.second(asio::error::operation_aborted);
    }
  }

  uint64_t generation = 0;

 private:
  void Next(tcp::socket& socket) {
    if (queue_.empty()) return;
    // The front stays queued, and so alive, until its write completes.
    asio::async_write(socket, asio::buffer(*queue_.front().first),
                      [this, &socket, generation = generation](boost::system::error_code ec,
                                                               size_t) {
                        if (generation != this->generation) return;
                        Done done = std::move(queue_.front().second);
                        queue_.pop_front();
                        if (ec) queue_.clear();
                        if (done) done(ec);
                        if (!ec) Next(socket);
                      });
  }
  std::deque<std::pair<std::shared_ptr<const std::string>, Done>> queue_;
};

// ---------------------------------------------------------------------------------------------
// The workstations.

struct WorkstationOptions {
  std::string server = "127.0.0.1:5088";
  int count = 100;
  std::string machinePrefix = "LOAD-";
  std::string loginPrefix = "user";
  Range ackDelay{1000, 5000};
  Range pingInterval{60000, 70000};
  bool acknowledging = true;
  unsigned seed = 1;
  // Local addresses the links leave from, in turn (none: the system's choice). One address has
  // some 28,000 ephemeral ports towards one server port; a balancer in front of several nodes
  // needs more than that for a large site on one machine.
  std::vector<std::string> sources;
};

class Fleet;

class Station {
 public:
  Station(Fleet& fleet, int index);
  void Start();
  void OnAckSwitch();
  const std::string& Machine() const { return machine_; }

 private:
  void Attempt();
  void Connect();
  void Down();
  void ReadHeader();
  void ReadBlock();
  void OnFrame();
  void Send(std::shared_ptr<const std::string> frame);
  void SchedulePing();
  void ScheduleAck();
  void SendOwedAck();

  Fleet& fleet_;
  int index_;
  std::string machine_;
  std::string login_;
  tcp::socket socket_;
  asio::steady_timer retryTimer_;  // the next attempt, or the end of one that takes too long
  asio::steady_timer pingTimer_;   // the keepalive clock, which runs whatever the link does
  asio::steady_timer ackTimer_;    // the user's click on the alert on screen
  std::chrono::milliseconds pingInterval_;
  Writer writer_;
  uint8_t header_[kHeaderSize] = {};
  std::string block_;
  int32_t code_ = 0;
  bool linked_ = false;
  bool pingWaiting_ = false;
  bool dropAfterFrame_ = false;
  int retryDelaySeconds_ = 0;
  int64_t alertOnScreen_ = -1;  // shown and not yet acknowledged; -1 for none
  // Acknowledged by the user, not yet told to the server; a new alert clears it, so it is
  // always the last alert read.
  int64_t ackOwed_ = -1;
};

struct AlertRecord {
  std::vector<int64_t> arrivals;  // epoch ms, one per arrival (a re-delivery counts again)
  std::vector<int> receivedBy;    // the station of each arrival
  std::vector<int64_t> acks;      // epoch ms at which MsgAlertSeen left
  std::vector<int> ackedBy;       // the stations whose MsgAlertSeen left with it last read
};

class Fleet {
 public:
  Fleet(asio::io_context& io, WorkstationOptions options)
      : io_(io), options_(std::move(options)), random_(options_.seed) {
    const auto [host, port] = SplitHostPort(options_.server);
    tcp::resolver resolver(io_);
    endpoint_ = *resolver.resolve(host, port).begin();
    for (const std::string& source : options_.sources) {
      sources_.push_back(asio::ip::make_address(source));
    }
    for (int i = 0; i < options_.count; ++i) {
      stations_.push_back(std::make_unique<Station>(*this, i));
    }
  }

  // The station's own local address, if the fleet was given some.
  std::optional<asio::ip::address> SourceOf(int index) const {
    if (sources_.empty()) return std::nullopt;
    return sources_[static_cast<size_t>(index) % sources_.size()];
  }

  void Start() {
    for (auto& station : stations_) station->Start();
  }

  json Status() const {
    return {{"workstations", stations_.size()}, {"linked", linked},
            {"connects", connects},         {"failed_attempts", failedAttempts},
            {"link_losses", linkLosses},    {"probes_crossed", probesCrossed},
            {"pings", pings},               {"ping_answers", pingAnswers},
            {"server_pings", serverPings},  {"alerts", alertsReceived},
            {"acks", acksSent}};
  }

  json Report(std::optional<int64_t> only, std::optional<int64_t> sentAt) const {
    json alerts = json::array();
    for (const auto& [id, record] : records) {
      if (only && id != *only) continue;
      const int64_t origin = sentAt ? *sentAt
                             : record.arrivals.empty()
                                 ? 0
                                 : *std::min_element(record.arrivals.begin(),
                                                     record.arrivals.end());
      auto since = [origin](const std::vector<int64_t>& times) {
        std::vector<int64_t> out;
        out.reserve(times.size());
        for (int64_t t : times) out.push_back(t - origin);
        return out;
      };
      // A node that dies writes again, through the one that takes its workstations over, the
      // alerts that were on their screens: those machines are the re-deliveries.
      std::map<int, int> perStation;
      for (int index : record.receivedBy) ++perStation[index];
      std::set<std::string> again;
      for (const auto& [index, times] : perStation) {
        if (times > 1) again.insert(stations_[index]->Machine());
      }
      alerts.push_back({{"id", id},
                        {"received", record.arrivals.size()},
                        {"machines", perStation.size()},
                        {"again", again},
                        {"acknowledged", record.acks.size()},
                        {"from", sentAt ? "sent" : "first arrival"},
                        {"delivery_ms", Percentiles(since(record.arrivals))},
                        {"ack_ms", Percentiles(since(record.acks))}});
    }
    json out = Status();
    out["report"] = std::move(alerts);
    return out;
  }

  json Acked(int64_t id) const {
    std::set<std::string> machines;
    if (const auto found = records.find(id); found != records.end()) {
      for (int index : found->second.ackedBy) machines.insert(stations_[index]->Machine());
    }
    return {{"id", id}, {"machines", machines}};
  }

  void SetAcknowledging(bool on) {
    options_.acknowledging = on;
    for (auto& station : stations_) station->OnAckSwitch();
  }

  int64_t Draw(Range range) {
    return std::uniform_int_distribution<int64_t>(range.low, range.high)(random_);
  }

  asio::io_context& io_;
  WorkstationOptions options_;
  std::mt19937_64 random_;
  tcp::endpoint endpoint_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::vector<asio::ip::address> sources_;
  std::map<int64_t, AlertRecord> records;
  int64_t linked = 0;
  int64_t connects = 0;
  int64_t failedAttempts = 0;
  int64_t linkLosses = 0;
  int64_t probesCrossed = 0;  // links dropped because another frame came before a probe's answer
  int64_t pings = 0;
  int64_t pingAnswers = 0;
  int64_t serverPings = 0;
  int64_t alertsReceived = 0;
  int64_t acksSent = 0;
};

std::string Numbered(const std::string& prefix, int index, int width) {
  std::string digits = std::to_string(index + 1);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, width - digits.size(), '0');
  return prefix + digits;
}

Station::Station(Fleet& fleet, int index)
    : fleet_(fleet),
      index_(index),
      machine_(Numbered(fleet.options_.machinePrefix, index, 5)),
      login_(Numbered(fleet.options_.loginPrefix, index, 5)),
      socket_(fleet.io_),
      retryTimer_(fleet.io_),
      pingTimer_(fleet.io_),
      ackTimer_(fleet.io_),
      // Drawn once: each workstation keeps its own rhythm.
      pingInterval_(fleet.Draw(fleet.options_.pingInterval)) {}

void Station::Start() {
  SchedulePing();
  Connect();
}

// The attempt after a lost link comes at once; after a failed attempt the wait grows by 10 s
// up to 120 s, and a connection that stands sets it back to nothing.
void Station::Attempt() {
  retryTimer_.expires_after(std::chrono::seconds(retryDelaySeconds_));
  retryTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Connect();
  });
}

void Station::Connect() {
  writer_.Reset();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // An attempt that the server has not accepted within 5 s fails.
  retryTimer_.expires_after(5s);
  retryTimer_.async_wait([this](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) socket_.close(ignored);
  });
  if (const auto source = fleet_.SourceOf(index_)) {
    boost::system::error_code failed;
    socket_.open(fleet_.endpoint_.protocol(), failed);
    if (!failed) socket_.bind(tcp::endpoint(*source, 0), failed);
    if (failed) {
      retryTimer_.cancel();
      ++fleet_.failedAttempts;
      if (retryDelaySeconds_ < 120) retryDelaySeconds_ += 10;
      Attempt();
      return;
    }
  }
  socket_.async_connect(fleet_.endpoint_, [this](boost::system::error_code ec) {
    retryTimer_.cancel();
    if (ec) {
      ++fleet_.failedAttempts;
      if (retryDelaySeconds_ < 120) retryDelaySeconds_ += 10;
      Attempt();
      return;
    }
    socket_.set_option(tcp::no_delay(true), ec);
    linked_ = true;
    pingWaiting_ = false;
    dropAfterFrame_ = false;
    retryDelaySeconds_ = 0;
    ++fleet_.linked;
    ++fleet_.connects;
    Send(std::make_shared<std::string>(
        Frame(vigilon::MsgHello, "NS=" + machine_ + "\r\nNU=" + login_)));
    SendOwedAck();
    ReadHeader();
  });
}

void Station::Down() {
  if (!linked_) return;
  linked_ = false;
  --fleet_.linked;
  ++fleet_.linkLosses;
  writer_.Reset();
  boost::system::error_code ignored;
  socket_.close(ignored);
  Attempt();
}

void Station::Send(std::shared_ptr<const std::string> frame) {
  writer_.Write(socket_, std::move(frame), [this](boost::system::error_code ec) {
    if (ec) Down();
  });
}

// The keepalive clock does not follow the link: a probe leaves each interval while linked.
void Station::SchedulePing() {
  pingTimer_.expires_after(pingInterval_);
  pingTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if (linked_) {
      pingWaiting_ = true;
      ++fleet_.pings;
      Send(kClientPing);
    }
    SchedulePing();
  });
}

void Station::ScheduleAck() {
  if (!fleet_.options_.acknowledging || alertOnScreen_ < 0) return;
  ackTimer_.expires_after(std::chrono::milliseconds(fleet_.Draw(fleet_.options_.ackDelay)));
  ackTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || alertOnScreen_ < 0) return;
    ackOwed_ = alertOnScreen_;
    alertOnScreen_ = -1;
    SendOwedAck();
  });
}

// The click waits for a link to be told, as the workstation's flag does.
void Station::SendOwedAck() {
  if (ackOwed_ < 0 || !linked_) return;
  AlertRecord& record = fleet_.records[ackOwed_];
  record.acks.push_back(EpochMs());
  record.ackedBy.push_back(index_);
  ++fleet_.acksSent;
  ackOwed_ = -1;
  Send(kAlertSeen);
}

void Station::OnAckSwitch() {
  if (fleet_.options_.acknowledging) {
    ScheduleAck();
  } else {
    ackTimer_.cancel();
  }
}

void Station::ReadHeader() {
  asio::async_read(socket_, asio::buffer(header_),
                   [this, generation = writer_.generation](boost::system::error_code ec, size_t) {
                     if (generation != writer_.generation) return;
                     if (ec) return Down();
                     const TDataEntete header = TDataEntete::Read(header_);
                     if (!header.IsValid() || header.FrameSize() > vigilon::kMaxFrameSize) {
                       return Down();
                     }
                     code_ = header.Code;
                     block_.resize(static_cast<size_t>(header.Length1 + header.Length2));
                     if (block_.empty()) return OnFrame();
                     ReadBlock();
                   });
}

void Station::ReadBlock() {
  asio::async_read(socket_, asio::buffer(block_),
                   [this, generation = writer_.generation](boost::system::error_code ec, size_t) {
                     if (generation != writer_.generation) return;
                     if (ec) return Down();
                     OnFrame();
                   });
}

void Station::OnFrame() {
  switch (code_) {
    case vigilon::MsgIdle:
      break;
    case vigilon::MsgClientPingAnswer:
      if (pingWaiting_) ++fleet_.pingAnswers;
      pingWaiting_ = false;
      break;
    case vigilon::MsgServerPing:
      ++fleet_.serverPings;
      Send(kServerPingAnswer);
      if (pingWaiting_) dropAfterFrame_ = true;
      break;
    case vigilon::MsgAlert: {
      const int64_t id = AlertIdOf(block_);
      AlertRecord& record = fleet_.records[id];
      record.arrivals.push_back(EpochMs());
      record.receivedBy.push_back(index_);
      ++fleet_.alertsReceived;
      alertOnScreen_ = id;
      ackOwed_ = -1;  // the new alert replaces the one acknowledged, as the client's flag does
      ScheduleAck();
      if (pingWaiting_) dropAfterFrame_ = true;
      break;
    }
    default:
      if (pingWaiting_) dropAfterFrame_ = true;
      break;
  }
  // The frame after a probe must be its answer; anything else costs the link (an alert written
  // just as the probe left crosses it on the wire).
  if (dropAfterFrame_) {
    ++fleet_.probesCrossed;
    return Down();
  }
  block_.clear();
  block_.shrink_to_fit();
  ReadHeader();
}

// ---------------------------------------------------------------------------------------------
// The bare server.

struct BareOptions {
  std::string listen = "127.0.0.1:5089";
  std::string subject = "Alert";
  std::string body = "Body";
  std::string author = "Bench";
};

class BareServer {
 public:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    Writer writer;
    uint8_t header[kHeaderSize] = {};
    std::string block;
    bool open = true;
  };

  BareServer(asio::io_context& io, BareOptions options)
      : io_(io), options_(std::move(options)), acceptor_(io) {
    const auto [host, port] = SplitHostPort(options_.listen);
    const tcp::endpoint endpoint(asio::ip::make_address(host),
                                 static_cast<uint16_t>(std::stoi(port)));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    Accept();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  json Status() const { return {{"connections", open_}, {"port", Port()}}; }

  // Writes the alert's frame, built as the server builds it, to every open connection.
  void Broadcast(int64_t id, std::function<void(json)> done) {
    vigilon::server::Alert alert;
    alert.id = id;
    alert.author = options_.author;
    alert.subject = options_.subject;
    alert.body = options_.body;
    alert.createdAt = EpochMs();
    const int64_t started = EpochMs();
    // As vigilon-server writes it with its default code page.
    const std::string text =
        vigilon::server::WriteAlertText(alert, *vigilon::server::CodePage::Windows1252()).bytes;
    auto frame = std::make_shared<const std::string>(Frame(vigilon::MsgAlert, text));
    auto left = std::make_shared<int64_t>(0);
    auto finish = [left, started, done, this] {
      if (--*left == 0) done({{"started", started}, {"written", EpochMs()}, {"to", open_}});
    };
    ++*left;  // held until every write is started
    for (auto& connection : connections_) {
      if (!connection->open) continue;
      ++*left;
      // One frame per connection, as the server writes it: the bytes shared, not copied.
      connection->writer.Write(connection->socket, frame,
                               [finish](boost::system::error_code) { finish(); });
    }
    finish();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections_.push_back(connection);
        ++open_;
        ReadHeader(connection);
      }
      Accept();
    });
  }

  void Close(const std::shared_ptr<Connection>& connection) {
    if (!connection->open) return;
    connection->open = false;
    connection->writer.Reset();
    --open_;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                       connections_.end());
  }

  void ReadHeader(std::shared_ptr<Connection> connection) {
    asio::async_read(connection->socket, asio::buffer(connection->header),
                     [this, connection](boost::system::error_code ec, size_t) {
                       if (ec) return Close(connection);
                       const TDataEntete header = TDataEntete::Read(connection->header);
                       if (!header.IsValid() || header.FrameSize() > vigilon::kMaxFrameSize) {
                         return Close(connection);
                       }
                       if (header.Code == vigilon::MsgClientPing) {
                         connection->writer.Write(connection->socket, kClientPingAnswer, {});
                       }
                       connection->block.resize(
                           static_cast<size_t>(header.Length1 + header.Length2));
                       if (connection->block.empty()) return ReadHeader(connection);
                       asio::async_read(connection->socket, asio::buffer(connection->block),
                                        [this, connection](boost::system::error_code ec,
                                                           size_t) {
                                          if (ec) return Close(connection);
                                          connection->block.clear();
                                          connection->block.shrink_to_fit();
                                          ReadHeader(connection);
                                        });
                     });
  }

  asio::io_context& io_;
  BareOptions options_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Connection>> connections_;
  int64_t open_ = 0;
};

// ---------------------------------------------------------------------------------------------
// stdin commands and the end.

void Say(const json& line) { std::cout << line.dump() << std::endl; }

class Commands {
 public:
  Commands(asio::io_context& io, std::function<void(const std::string&)> onLine,
           std::function<void()> onEnd)
      : input_(io, ::dup(STDIN_FILENO)), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
    Read();
  }

 private:
  void Read() {
    asio::async_read_until(input_, buffer_, '\n',
                           [this](boost::system::error_code ec, size_t length) {
                             if (ec) return onEnd_();
                             std::string line(asio::buffers_begin(buffer_.data()),
                                              asio::buffers_begin(buffer_.data()) +
                                                  static_cast<std::ptrdiff_t>(length) - 1);
                             buffer_.consume(length);
                             onLine_(line);
                             Read();
                           });
  }
  asio::posix::stream_descriptor input_;
  asio::streambuf buffer_;
  std::function<void(const std::string&)> onLine_;
  std::function<void()> onEnd_;
};

int RunWorkstations(const WorkstationOptions& options) {
  asio::io_context io(1);
  Fleet fleet(io, options);
  bool ended = false;
  auto end = [&] {
    if (ended) return;
    ended = true;
    Say(fleet.Report(std::nullopt, std::nullopt));
    io.stop();
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) end();
  });
  Commands commands(io, [&](const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "status") {
      Say(fleet.Status());
    } else if (verb == "report") {
      int64_t id = 0, sentAt = 0;
      std::optional<int64_t> only, since;
      if (words >> id) only = id;
      if (words >> sentAt) since = sentAt;
      Say(fleet.Report(only, since));
    } else if (verb == "acked") {
      int64_t id = 0;
      words >> id;
      Say(fleet.Acked(id));
    } else if (verb == "ack") {
      std::string state;
      words >> state;
      fleet.SetAcknowledging(state == "on");
      Say({{"acknowledging", state == "on"}});
    } else if (verb == "quit") {
      end();
    } else if (!verb.empty()) {
      Say({{"error", "unknown command " + verb}});
    }
  }, end);
  fleet.Start();
  io.run();
  return 0;
}

int RunBare(const BareOptions& options) {
  asio::io_context io(1);
  BareServer server(io, options);
  std::cerr << "vigilon-loadgen bare: listening on port " << server.Port() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) io.stop();
  });
  Commands commands(io, [&](const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "status") {
      Say(server.Status());
    } else if (verb == "broadcast") {
      int64_t id = 1;
      words >> id;
      server.Broadcast(id, Say);
    } else if (verb == "quit") {
      io.stop();
    } else if (!verb.empty()) {
      Say({{"error", "unknown command " + verb}});
    }
  }, [&] { io.stop(); });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of sockets in one process.
  vigilon::server::wire::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Plays many Vigilon workstations against an alert server, or a bare server"};
  app.require_subcommand(1);
  WorkstationOptions fleet;
  std::string ackDelay = "1000-5000", pingInterval = "60000-70000";
  bool noAck = false;
  auto* workstations = app.add_subcommand("workstations", "Plays N workstations");
  workstations->add_option("--server", fleet.server, "The server's workstation port, HOST:PORT")
      ->capture_default_str();
  workstations->add_option("--count", fleet.count, "How many workstations")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  workstations->add_option("--machine-prefix", fleet.machinePrefix, "Machine names: PREFIX00001...")
      ->capture_default_str();
  workstations->add_option("--login-prefix", fleet.loginPrefix, "Login names: PREFIX00001...")
      ->capture_default_str();
  workstations->add_option("--ack-delay", ackDelay, "MIN-MAX ms before a user acknowledges")
      ->capture_default_str();
  workstations->add_flag("--no-ack", noAck, "Acknowledge nothing until 'ack on'");
  workstations->add_option("--ping-interval", pingInterval, "MIN-MAX ms between probes")
      ->capture_default_str();
  workstations->add_option("--source", fleet.sources,
                           "Local addresses the links leave from, in turn (repeat or comma-separate)")
      ->delimiter(',');
  workstations->add_option("--seed", fleet.seed, "Seed of the delays drawn")->capture_default_str();
  BareOptions bare;
  auto* bareCommand = app.add_subcommand("bare", "A bare server to measure against");
  bareCommand->add_option("--listen", bare.listen, "HOST:PORT (port 0: any)")
      ->capture_default_str();
  bareCommand->add_option("--subject", bare.subject, "The alert's subject")->capture_default_str();
  bareCommand->add_option("--body", bare.body, "The alert's body")->capture_default_str();
  bareCommand->add_option("--author", bare.author, "The alert's author")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    if (*workstations) {
      fleet.ackDelay = ParseRange(ackDelay);
      fleet.pingInterval = ParseRange(pingInterval);
      fleet.acknowledging = !noAck;
      return RunWorkstations(fleet);
    }
    return RunBare(bare);
  } catch (const std::exception& e) {
    std::cerr << "vigilon-loadgen: " << e.what() << std::endl;
    return 1;
  }
}
