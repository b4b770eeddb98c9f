#include "http/HttpServer.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Input drained after the last answer: enough for a request the client is still sending.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

bool IsContinueExpected(const HttpRequest& request) {
  auto it = request.find(http::field::expect);
  if (it == request.end()) return false;
  std::string value(it->value());
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return value == "100-continue";
}

}  // namespace

class HttpServer::Listener : public std::enable_shared_from_this<HttpServer::Listener> {
 public:
  class Session;

  Listener(asio::io_context& io, HttpSettings settings, ApiHandler& handler)
      : io_(io), acceptor_(io), retryTimer_(io), settings_(std::move(settings)), handler_(handler) {
    if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
  }

  bool Start(std::string* error);
  void Stop();
  // The HttpServer is going away, and the ApiHandler may go before the last session's handlers.
  void Detach() {
    Stop();
    detached_ = true;
  }
  uint16_t Port() const { return port_; }

  const HttpSettings& Settings() const { return settings_; }
  ApiHandler& Handler() { return handler_; }
  void SessionEnded(Session* session);

 private:
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  HttpSettings settings_;
  ApiHandler& handler_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  bool detached_ = false;
  bool accepting_ = false;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
};

// One connection: reads a request, hands it to the API, writes the answer, and again while the
// client keeps the connection alive. Its handlers hold it alive, as in Beast's examples.
class HttpServer::Listener::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Listener> owner, std::string peer)
      : stream_(std::move(socket)), owner_(std::move(owner)), peer_(std::move(peer)) {}
  ~Session() { owner_->SessionEnded(this); }

  void Run() { ReadHeader(); }
  void Close() {
    closed_ = true;
    stream_.close();
  }

 private:
  const HttpSettings& Settings() const { return owner_->Settings(); }

  void ReadHeader() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(Settings().headerLimit));
    parser_->body_limit(Settings().bodyLimit);
    stream_.expires_after(Settings().idleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (IsContinueExpected(parser_->get()) && !parser_->is_done()) {
      continue_ = {http::status::continue_, parser_->get().version()};
      stream_.expires_after(Settings().ioTimeout);
      http::async_write(stream_, continue_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    stream_.expires_after(Settings().ioTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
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
    stream_.expires_never();  // the service may take its time (a commit); the client waits
    HttpRequest request = parser_->release();
    version_ = request.version();
    keepAlive_ = request.keep_alive();
    try {
      owner_->Handler().Handle(
          std::move(request), peer_,
          [self = shared_from_this()](HttpResponse response) { self->Send(std::move(response)); });
    } catch (const std::exception& e) {
      // Out of memory or the like: this connection ends, the event loop and the server go on.
      Settings().log(LogLevel::Error, "http: " + peer_ + " request failed: " + e.what());
      Close();
    }
  }

  // Answers a request that could not be read whole; the connection cannot carry another.
  void SendFinal(HttpResponse response) {
    version_ = 11;
    keepAlive_ = false;
    Send(std::move(response));
  }

  void Send(HttpResponse response) {
    if (closed_) return;
    response.version(version_);
    response.keep_alive(keepAlive_);
    response.set(http::field::server, "vigilon-server");
    response.prepare_payload();
    response_ = std::move(response);
    stream_.expires_after(Settings().ioTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (!self->response_.keep_alive()) return self->LingeringClose();
                        self->ReadHeader();
                      });
  }

  void LingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(Settings().lingerTimeout);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Listener> owner_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  HttpResponse response_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closed_ = false;
  size_t drained_ = 0;
  char drain_[4096];
};

bool HttpServer::Listener::Start(std::string* error) {
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings_.address, ec);
  if (ec) {
    *error = "not an IP address for HTTP: " + settings_.address;
    return false;
  }
  tcp::endpoint endpoint(address, settings_.port);
  std::string where = EndpointText(endpoint);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for HTTP on " + where + ": " + ec.message();
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  settings_.log(LogLevel::Notice,
                "http: listening on " + EndpointText(tcp::endpoint(address, port_)));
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
  std::vector<std::shared_ptr<Session>> open;
  for (auto& entry : sessions_) {
    if (auto session = entry.second.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->Close();
}

void HttpServer::Listener::Accept() {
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
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: try again shortly rather than spin.
    settings_.log(LogLevel::Error, "http: accept failed: " + ec.message());
    retryTimer_.expires_after(std::chrono::milliseconds(500));
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
      if (!waitEc) self->Accept();
    });
    return;
  }
  beast::error_code peerEc;
  tcp::endpoint peer = socket.remote_endpoint(peerEc);
  auto session = std::make_shared<Session>(std::move(socket), shared_from_this(),
                                           peerEc ? std::string("?") : EndpointText(peer));
  sessions_[session.get()] = session;
  HttpStats& stats = handler_.Stats();
  ++stats.connectionsTotal;
  stats.openConnections = static_cast<int64_t>(sessions_.size());
  session->Run();
  Accept();
}

void HttpServer::Listener::SessionEnded(Session* session) {
  sessions_.erase(session);
  if (detached_) return;
  handler_.Stats().openConnections = static_cast<int64_t>(sessions_.size());
  Accept();
}

HttpServer::HttpServer(asio::io_context& io, HttpSettings settings, ApiHandler& handler)
    : listener_(std::make_shared<Listener>(io, std::move(settings), handler)) {}

HttpServer::~HttpServer() {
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
