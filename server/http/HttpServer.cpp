/*
 * Serves HTTP/1.1 over plain TCP or TLS. The Listener binds, accepts and admits connections under
 * a total bound, a reserve for loopback peers and a bound per address group, then starts one
 * Session per admitted socket. A Session loops through the header, an optional 100 Continue, the
 * body, the ApiHandler's asynchronous answer and its write. It then reads the next request while
 * kept alive, or ends with a lingering close; a 200 text/event-stream answer instead subscribes it
 * to the EventHub and turns it into raw event writes. Every async handler holds its Session by
 * shared_ptr and each Session holds the Listener, so the Listener outlives the HttpServer until
 * the last Session's destructor reports to SessionEnded.
 */
#include "http/HttpServer.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include "http/EventHub.h"
#include "wire/WorkstationListener.h"

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// TLS 1.2 suites with an ephemeral key exchange and an AEAD cipher (the usual "intermediate"
// profile), for ECDSA and RSA keys alike.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Input drained after the last answer: enough for a request the client is still sending.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

// Compares the Expect value case-insensitively, so "100-Continue" counts too; any other
// expectation is treated as none and the body is simply read.
bool IsContinueExpected(const HttpRequest& request) {
  auto it = request.find(http::field::expect);
  if (it == request.end()) return false;
  std::string value(it->value());
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return value == "100-continue";
}

// Only a 200 whose Content-Type is exactly text/event-stream turns a connection into an event
// stream; any other status with that type is written as an ordinary answer.
bool IsEventStream(const HttpResponse& response) {
  auto it = response.find(http::field::content_type);
  return response.result() == http::status::ok && it != response.end() &&
         it->value() == "text/event-stream";
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Selects the handshake and the TLS shutdown at compile time: true for every stream type except
// the plain beast::tcp_stream.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

}  // namespace

// Text that does not parse as an IP address is not loopback, so a host name such as localhost
// yields false.
bool IsLoopbackAddress(const std::string& text) {
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(text, ec);
  return !ec && IsLoopback(address);
}

// Owns the acceptor and the admission bookkeeping; shared so that sessions and pending handlers
// keep it alive after the HttpServer is destroyed.
class HttpServer::Listener : public std::enable_shared_from_this<HttpServer::Listener> {
 public:
  // A view of a Session of either stream type, so that Stop can close them all and SessionEnded
  // can find a peer's group.
  class SessionBase {
   public:
    virtual ~SessionBase() = default;
    virtual void Close() = 0;
    // The peer's AddressGroup, counted in groups_; none for a loopback peer.
    std::optional<asio::ip::address> group;
  };
  template <class Stream>
  class Session;

  Listener(asio::io_context& io, HttpSettings settings, ApiHandler& handler)
      : io_(io), acceptor_(io), retryTimer_(io), settings_(std::move(settings)), handler_(handler) {
    // A missing log function becomes a no-op, so every later call may log without a check.
    if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
  }

  bool Start(std::string* error);
  void Stop();
  // The HttpServer is going away, and the ApiHandler may go before the last session's handlers.
  void Detach() {
    Stop();
    // Stop runs first so no session keeps reading; the flag then keeps Close away from the hub and
    // SessionEnded away from the handler's stats.
    detached_ = true;
  }
  uint16_t Port() const { return port_; }

  const HttpSettings& Settings() const { return settings_; }
  ApiHandler& Handler() { return handler_; }
  ssl::context& Tls() { return *tls_; }
  bool Detached() const { return detached_; }
  void SessionEnded(SessionBase* session);

 private:
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  HttpSettings settings_;
  ApiHandler& handler_;
  std::optional<ssl::context> tls_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  bool detached_ = false;
  bool accepting_ = false;
  // Keyed by raw pointer because a session's destructor can only pass this; weak so that the map
  // never keeps a session alive.
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  std::map<asio::ip::address, size_t> groups_;  // open connections by AddressGroup
};

// One connection: reads a request, hands it to the handler, writes the answer, and again while
// the client keeps the connection alive; or, once it asked for the live events, writes them
// until it goes away. Its handlers hold it alive, as in Beast's examples.
template <class Stream>
class HttpServer::Listener::Session
    : public SessionBase,
      public std::enable_shared_from_this<HttpServer::Listener::Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<Listener> owner, std::string peer, tcp::socket&& socket, Args&&... args)
      : stream_(std::move(socket), std::forward<Args>(args)...),
        owner_(std::move(owner)),
        peer_(std::move(peer)) {}
  // Runs when the last handler holding the session finishes, releasing its slot and its group's
  // share and possibly resuming accepts.
  ~Session() override { owner_->SessionEnded(this); }

  void Run() {
    if constexpr (kIsTls<Stream>) {
      // The TLS handshake gets its own headerTimeout, separate from the one the header read sets
      // afterwards.
      Tcp().expires_after(Settings().headerTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) {
                                  self->Settings().log(LogLevel::Info, "http: " + self->peer_ +
                                                                           " TLS handshake failed: " +
                                                                           ec.message());
                                  return self->Close();
                                }
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  // Idempotent. Closing the socket cancels pending reads and writes, whose handlers then see an
  // error and stop, dropping their references.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // After Detach the handler may be gone, so the hub is not asked to unsubscribe.
    if (subscription_ && !owner_->Detached()) {
      if (EventHub* hub = owner_->Handler().Events()) hub->Unsubscribe(*subscription_);
    }
    subscription_.reset();
    Tcp().close();
  }

 private:
  const HttpSettings& Settings() const { return owner_->Settings(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void ReadHeader() {
    if (closed_) return;
    // A fresh parser for each request, since a Beast parser takes one message; the limits are
    // applied again from the settings.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(Settings().headerLimit));
    parser_->body_limit(Settings().bodyLimit);
    // Leftover bytes in buffer_ mean a pipelined request has already started, so it goes straight
    // to the header deadline; only an empty buffer waits idleTimeout for its first byte.
    if (answered_ && buffer_.size() == 0) {
      // Kept alive: the next request may be a while; once it starts, its header is due soon.
      Tcp().expires_after(Settings().idleTimeout);
      // Reads up to headerLimit bytes into buffer_, where async_read_header then finds them.
      stream_.async_read_some(buffer_.prepare(Settings().headerLimit),
                              [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->OnReadError(ec);
                                self->buffer_.commit(n);
                                self->ReadRestOfHeader();
                              });
      return;
    }
    ReadRestOfHeader();
  }

  void ReadRestOfHeader() {
    Tcp().expires_after(Settings().headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // 100 Continue goes out only when the client asked for it and the body is still to come;
    // continue_ is a member because the write uses it until it completes.
    if (IsContinueExpected(parser_->get()) && !parser_->is_done()) {
      continue_ = {http::status::continue_, parser_->get().version()};
      Tcp().expires_after(Settings().ioTimeout);
      http::async_write(stream_, continue_,
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // A request without a body, or whose body is already buffered, skips the read.
    if (parser_->is_done()) return OnRequest();
    Tcp().expires_after(Settings().ioTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    // Aborted operations come from Close or Stop and need nothing more.
    if (ec == asio::error::operation_aborted || closed_) return;
    if (ec == http::error::body_limit) {
      return SendFinal(ErrorResponse(
          http::status::payload_too_large,
          "the request body exceeds " + std::to_string(Settings().bodyLimit) + " bytes"));
    }
    if (ec == http::error::header_limit) {
      return SendFinal(ErrorResponse(http::status::request_header_fields_too_large,
                                     "the request header is too large"));
    }
    // A malformed request gets a 400; a client that went away, timed out or sent half a
    // message gets nothing more.
    if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return SendFinal(ErrorResponse(http::status::bad_request, "malformed HTTP request"));
    }
    Close();
  }

  void OnRequest() {
    Tcp().expires_never();  // the service may take its time (a commit); the client waits
    HttpRequest request = parser_->release();
    // The version and keep-alive are kept before the request moves into the handler, for the
    // answer's header.
    version_ = request.version();
    keepAlive_ = request.keep_alive();
    try {
      // The handler answers through the callback, at once or later; the callback's shared_ptr
      // keeps the session alive until then.
      owner_->Handler().Handle(std::move(request), peer_,
                               [self = this->shared_from_this()](HttpResponse response) {
                                 self->Send(std::move(response));
                               });
    } catch (const std::exception& e) {
      // Out of memory or the like: this connection ends, the event loop and the server go on.
      Settings().log(LogLevel::Error, "http: " + peer_ + " request failed: " + e.what());
      Close();
    }
  }

  // Answers a request that could not be read whole; the connection cannot carry another.
  void SendFinal(HttpResponse response) {
    // The unread request's version is not known, so the answer is HTTP/1.1 and closes the
    // connection.
    version_ = 11;
    keepAlive_ = false;
    Send(std::move(response));
  }

  void Send(HttpResponse response) {
    // An answer arriving after the connection closed, for instance during Stop, is dropped.
    if (closed_) return;
    // Without a hub, a text/event-stream answer is written as an ordinary response.
    if (IsEventStream(response) && owner_->Handler().Events() != nullptr) {
      return StartEvents(std::move(response));
    }
    response.version(version_);
    response.keep_alive(keepAlive_);
    response.set(http::field::server, "vigilon-server");
    response.prepare_payload();
    // Held in a member because async_write reads it until completion.
    response_ = std::move(response);
    Tcp().expires_after(Settings().ioTimeout);
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        // A closing answer goes to EndConnection rather than Close so that the
                        // client can read it first; otherwise answered_ switches the next read to
                        // the idle timeout.
                        if (!self->response_.keep_alive()) return self->EndConnection();
                        self->answered_ = true;
                        self->ReadHeader();
                      });
  }

  // The header of an event stream, with no length: the events follow until either side closes.
  // Subscribed before the header goes out, so that the bound per account holds however many
  // streams are opening at once; the events wait behind the header.
  void StartEvents(HttpResponse response) {
    // The account and session come from two fields the handler set on the response; they go to the
    // hub and are stripped from the header below.
    EventHub::Owner owner{std::string(response[kStreamAccountField]),
                          std::string(response[kStreamSessionField])};
    // The hub holds only a weak reference, so a subscription never keeps a closed session alive;
    // the callback reports false once the session is gone or refuses the event.
    std::weak_ptr<Session> weak = this->shared_from_this();
    subscription_ = owner_->Handler().Events()->Subscribe(
        [weak](std::shared_ptr<const std::string> text) {
          auto session = weak.lock();
          return session && session->QueueEvent(std::move(text));
        },
        owner);
    // A refused subscription gets a 429 through Send, which writes it as an ordinary answer
    // because its status is not 200.
    if (!subscription_) {
      Settings().log(LogLevel::Warning, "http: " + peer_ + " event stream refused: " +
                                            owner.account + " holds as many as allowed");
      return Send(ErrorResponse(http::status::too_many_requests,
                                "this account has as many event streams open as it may"));
    }
    // The header is rebuilt as an empty-body response so that no Content-Length goes out;
    // keep_alive(false) marks the connection as ending with the stream.
    eventsHeader_ = http::response<http::empty_body>{response.result(), version_};
    for (const auto& field : response) {
      if (field.name_string() == kStreamAccountField ||
          field.name_string() == kStreamSessionField) {
        continue;
      }
      eventsHeader_.set(field.name_string(), field.value());
    }
    eventsHeader_.set(http::field::server, "vigilon-server");
    eventsHeader_.keep_alive(false);
    Tcp().expires_after(Settings().ioTimeout);
    http::async_write(stream_, eventsHeader_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        // With the header written, the stream has no deadline; a stalled reader is
                        // bounded by maxEventBacklog instead.
                        self->Tcp().expires_never();
                        self->eventsStarted_ = true;
                        self->WatchForEnd();
                        // Events queued while the header was being written go out now.
                        if (!self->events_.empty()) self->WriteEvent();
                      });
  }

  // The client sends nothing more on an event stream: any read that ends means it went away.
  void WatchForEnd() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->WatchForEnd();
                            });
  }

  bool QueueEvent(std::shared_ptr<const std::string> text) {
    if (closed_) return false;
    if (!text) {
      // The session it came with ended: the stream goes with it, as the hub already forgot it.
      subscription_.reset();
      asio::post(Tcp().get_executor(), [self = this->shared_from_this()] { self->Close(); });
      return false;
    }
    // Counts the bytes queued but not yet written: with the default 1 MiB bound, a backlog of
    // 1,000,000 bytes plus a 100,000-byte event exceeds 1,048,576 and closes the stream.
    if (backlog_ + text->size() > Settings().maxEventBacklog) {
      Settings().log(LogLevel::Warning, "http: " + peer_ + " event stream closed: not read");
      // Not from inside the hub's broadcast, which is iterating over its subscribers.
      subscription_.reset();
      asio::post(Tcp().get_executor(), [self = this->shared_from_this()] { self->Close(); });
      return false;
    }
    backlog_ += text->size();
    events_.push_back(std::move(text));
    // Only the first queued event starts a write: while a write is in flight, its completion
    // handler writes the rest, so at most one async_write is pending.
    if (eventsStarted_ && events_.size() == 1) WriteEvent();
    return true;
  }

  void WriteEvent() {
    // The deque's shared_ptr keeps the front text alive until its write completes; only then is it
    // popped and its size taken off the backlog.
    asio::async_write(stream_, asio::buffer(*events_.front()),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->backlog_ -= self->events_.front()->size();
                        self->events_.pop_front();
                        if (!self->events_.empty()) self->WriteEvent();
                      });
  }

  void EndConnection() {
    // The TLS shutdown exchange runs under lingerTimeout, and the socket closes whatever its
    // result.
    if constexpr (kIsTls<Stream>) {
      Tcp().expires_after(Settings().lingerTimeout);
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Close(); });
    } else {
      LingeringClose();
    }
  }

  // Half-closes the sending side so the client sees the end of the answer, then discards its input
  // until it closes, lingerTimeout passes or more than kMaxDrainBytes arrive.
  void LingeringClose() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Tcp().expires_after(Settings().lingerTimeout);
    Drain();
  }

  void Drain() {
    Tcp().async_read_some(asio::buffer(drain_),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            // Counted before the check, so the read that pushes the total past 1
                            // MiB is the last one.
                            self->drained_ += n;
                            if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
                            self->Drain();
                          });
  }

  Stream stream_;
  std::shared_ptr<Listener> owner_;
  std::string peer_;
  beast::flat_buffer buffer_;
  // An optional so that each request gets a fresh parser through emplace.
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::empty_body> eventsHeader_;
  HttpResponse response_;
  std::deque<std::shared_ptr<const std::string>> events_;
  size_t backlog_ = 0;
  // The hub's id for this stream's subscription; empty when not subscribed or once it was dropped.
  std::optional<uint64_t> subscription_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool answered_ = false;  // a request was answered: the connection is kept alive for another
  bool eventsStarted_ = false;
  bool closed_ = false;
  size_t drained_ = 0;
  // Scratch space for reads whose content is discarded, by WatchForEnd on event streams and by
  // Drain.
  char drain_[4096];
};

bool HttpServer::Listener::Start(std::string* error) {
  beast::error_code ec;
  // On any failure below, *error is set and the listener does not accept.
  asio::ip::address address = asio::ip::make_address(settings_.address, ec);
  if (ec) {
    *error = "not an IP address for HTTP: " + settings_.address;
    return false;
  }
  // Either TLS file turns TLS on, and then both must be present.
  if (!settings_.tlsCertFile.empty() || !settings_.tlsKeyFile.empty()) {
    if (settings_.tlsCertFile.empty() || settings_.tlsKeyFile.empty()) {
      *error = "TLS needs both a certificate and its key";
      return false;
    }
    tls_.emplace(ssl::context::tls_server);
    // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are turned off; single_dh_use takes a new DH key for each
    // handshake.
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
    // Forward secrecy only: a key stolen later must not open the sessions recorded today. TLS
    // 1.3 suites all have it, and OpenSSL picks 1.3 whenever the browser offers it.
    if (SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(tls_->native_handle(), kTls12Ciphers) != 1) {
      *error = "cannot set the TLS versions and ciphers";
      return false;
    }
    tls_->use_certificate_chain_file(settings_.tlsCertFile, ec);
    if (ec) {
      *error = "cannot use the TLS certificate " + settings_.tlsCertFile + ": " + ec.message();
      return false;
    }
    tls_->use_private_key_file(settings_.tlsKeyFile, ssl::context::pem, ec);
    if (ec) {
      *error = "cannot use the TLS key " + settings_.tlsKeyFile + ": " + ec.message();
      return false;
    }
  }
  tcp::endpoint endpoint(address, settings_.port);
  std::string where = EndpointText(endpoint);
  // Each step runs only if the previous one succeeded; reuse_address lets a restart bind the port
  // while old connections linger in TIME_WAIT.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for HTTP on " + where + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  // Read back from the socket, so that port 0 reports the port the system picked.
  port_ = acceptor_.local_endpoint(ec).port();
  settings_.log(LogLevel::Notice, "http: listening on " +
                                      EndpointText(tcp::endpoint(address, port_)) +
                                      (tls_ ? " (HTTPS)" : ""));
  Accept();
  return true;
}

void HttpServer::Listener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  // Copy first: a session closed here may end, and leave the map, during the loop.
  std::vector<std::shared_ptr<SessionBase>> open;
  for (auto& entry : sessions_) {
    if (auto session = entry.second.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->Close();
}

void HttpServer::Listener::Accept() {
  // accepting_ prevents a second async_accept, since both OnAccept and SessionEnded call Accept.
  if (stopped_ || accepting_) return;
  // At the bound, stop accepting: further clients wait in the backlog until a session ends.
  if (sessions_.size() >= settings_.maxConnections) return;
  accepting_ = true;
  acceptor_.async_accept(io_, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    self->OnAccept(ec, std::move(s));
  });
}

void HttpServer::Listener::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  accepting_ = false;
  // Stop closes the acceptor, which completes the pending accept with operation_aborted.
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: try again shortly rather than spin.
    settings_.log(LogLevel::Error, "http: accept failed: " + ec.message());
    retryTimer_.expires_after(std::chrono::milliseconds(500));
    // A timer cancelled by Stop completes with an error and does not accept again.
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
      if (!waitEc) self->Accept();
    });
    return;
  }
  beast::error_code peerEc;
  tcp::endpoint peer = socket.remote_endpoint(peerEc);
  std::string peerText = peerEc ? std::string("?") : EndpointText(peer);
  // On a loopback-only listener, an unreadable peer address is refused along with every other
  // machine.
  if (settings_.loopbackOnly && (peerEc || !IsLoopback(peer.address()))) {
    settings_.log(LogLevel::Warning, "http: " + peerText +
                                         " refused: plain HTTP answers this machine only");
    socket.close(peerEc);
    return Accept();
  }
  std::optional<asio::ip::address> group;
  if (peerEc || !IsLoopback(peer.address())) {
    // Gone already, or another machine: it may use neither the slots kept for this machine's
    // own clients nor more than its address's share.
    std::string refusal;
    // With the defaults of 512 and 32, another machine is refused once 480 sessions of any kind
    // are open; std::min caps the reserve at the total, so a larger reserve refuses every other
    // machine.
    if (peerEc) {
      refusal = "its address cannot be read";
    } else if (sessions_.size() + std::min(settings_.loopbackReserve, settings_.maxConnections) >=
               settings_.maxConnections) {
      refusal = "every connection other machines may use is taken";
    } else {
      // Peers in one AddressGroup share one count, checked against the connections already held:
      // with a bound of 32, the 33rd is refused.
      group = wire::AddressGroup(peer.address());
      const auto held = groups_.find(*group);
      if (held != groups_.end() && held->second >= settings_.maxConnectionsPerAddress) {
        refusal = "too many connections from " +
                  (group->is_v6() ? group->to_string() + "/64" : group->to_string());
      }
    }
    if (!refusal.empty()) {
      settings_.log(LogLevel::Warning, "http: " + peerText + " refused: " + refusal);
      socket.close(peerEc);
      return Accept();
    }
    // Counted only once admitted; SessionEnded takes it back through the session's group.
    ++groups_[*group];
  }
  // Each session is registered and given its group before Run, so one that fails at once still
  // returns its slot and share.
  std::shared_ptr<SessionBase> base;
  if (tls_) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        shared_from_this(), peerText, std::move(socket), *tls_);
    base = session;
    base->group = group;
    sessions_[base.get()] = base;
    session->Run();
  } else {
    auto session =
        std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), peerText, std::move(socket));
    base = session;
    base->group = group;
    sessions_[base.get()] = base;
    session->Run();
  }
  HttpStats& stats = handler_.Stats();
  ++stats.connectionsTotal;
  // Counted up and down: the local listener beside a TLS one shares these figures.
  ++stats.openConnections;
  // Keeps one accept pending; Accept itself stops at the bound.
  Accept();
}

void HttpServer::Listener::SessionEnded(SessionBase* session) {
  // The group count is returned even after Detach, since groups_ belongs to the listener.
  if (session->group) {
    const auto held = groups_.find(*session->group);
    if (held != groups_.end() && --held->second == 0) groups_.erase(held);
  }
  // Only a registered session was counted in the stats, so an unknown one changes nothing more.
  if (sessions_.erase(session) == 0) return;
  // After Detach the handler, whose stats these are, may be gone.
  if (detached_) return;
  --handler_.Stats().openConnections;
  Accept();
}

HttpServer::HttpServer(asio::io_context& io, HttpSettings settings, ApiHandler& handler)
    : listener_(std::make_shared<Listener>(io, std::move(settings), handler)) {}

HttpServer::~HttpServer() {
  // Sessions may still hold the Listener; Detach stops it and cuts it off from the handler before
  // the handler can go.
  listener_->Detach();
}

bool HttpServer::Start(std::string* error) {
  return listener_->Start(error);
}

uint16_t HttpServer::Port() const {
  return listener_->Port();
}

void HttpServer::Stop() {
  listener_->Stop();
}

}  // namespace vigilon::server
