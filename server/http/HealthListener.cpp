/*
 * Serves one HTTP endpoint, GET /health, on its own address and port. HealthListener forwards to a
 * shared Impl whose pending accept, read and write handlers each hold a shared pointer to it, so
 * it lives until the last of them returns even after the wrapper is gone. Each connection reads
 * one request, asks the health callback, writes 200 with serving or 503 with the reason, and
 * closes. DecideHealth builds such an answer from how long the database has been down.
 */
#include "http/HealthListener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Request headers beyond this many bytes fail the read, and the connection closes unanswered.
constexpr uint32_t kHeaderLimit = 2048;

}  // namespace

// Gives the default-constructed Health until the database has been down longer than grace: with 30
// s of grace, down 45 s gives not serving with the text for 45 s, while down exactly 30 s does
// not.
Health DecideHealth(std::optional<std::chrono::steady_clock::time_point> databaseDownSince,
                    std::chrono::steady_clock::time_point now, std::chrono::milliseconds grace) {
  if (!databaseDownSince || now - *databaseDownSince <= grace) return {};
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - *databaseDownSince).count();
  return {false, "the database has been unreachable for " + std::to_string(seconds) + " s"};
}

class HealthListener::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, HealthSettings settings, std::function<Health()> health)
      : settings_(std::move(settings)), health_(std::move(health)), acceptor_(io) {}

  bool Start(std::string* error) {
    boost::system::error_code ec;
    // Only numeric IPv4 or IPv6 text is accepted; host names are not resolved.
    const asio::ip::address address = asio::ip::make_address(settings_.address, ec);
    if (ec) {
      *error = "health: not a numeric address: \"" + settings_.address + "\"";
      return false;
    }
    const tcp::endpoint endpoint(address, settings_.port);
    acceptor_.open(endpoint.protocol(), ec);
    // Lets a restarted server bind again while old connections to the port are still closing.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = "health: cannot listen on " + settings_.address + ":" +
               std::to_string(settings_.port) + ": " + ec.message();
      return false;
    }
    Accept();
    return true;
  }

  uint16_t Port() const {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
    // The bound port, the way to learn it when settings ask for port 0; 0 when the acceptor is not
    // open.
    return ec ? 0 : endpoint.port();
  }

  void Stop() {
    // Closing the acceptor aborts the pending accept; checks already being served run to their
    // end.
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  struct Check {
    explicit Check(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> response;
  };

  void Accept() {
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& ec,
                                                        tcp::socket socket) {
      // An aborted accept or a stopped listener ends the accept loop; any other error just accepts
      // again.
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      // open_ counts connections between Serve and Done, so at most maxConnections are answered at
      // once.
      if (!ec && self->open_ < self->settings_.maxConnections) {
        self->Serve(std::make_shared<Check>(std::move(socket)));
      }
      // A socket over the bound, or a failed accept, is closed as it goes out of scope.
      self->Accept();
    });
  }

  void Serve(std::shared_ptr<Check> check) {
    ++open_;
    check->parser.header_limit(kHeaderLimit);
    // A request with any body fails the read.
    check->parser.body_limit(0);
    // Set once, so the read and the write together must finish within the timeout.
    check->stream.expires_after(settings_.timeout);
    http::async_read(check->stream, check->buffer, check->parser,
                     [self = shared_from_this(), check](const boost::system::error_code& ec,
                                                        size_t) {
                       // A failed or timed-out read closes without an answer.
                       if (ec) return self->Done(*check);
                       self->Answer(std::move(check));
                     });
  }

  void Answer(std::shared_ptr<Check> check) {
    const auto& request = check->parser.get();
    auto& response = check->response;
    response.version(request.version());
    // One request per connection: the response says so, and Done closes the socket after the
    // write.
    response.keep_alive(false);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    const bool get = request.method() == http::verb::get;
    if (!get || request.target() != "/health") {
      // 405 for any other method, 404 for any other path.
      response.result(get ? http::status::not_found : http::status::method_not_allowed);
      response.body() = "GET /health\n";
    } else {
      // Asked for each request, so the answer is current.
      const Health health = health_();
      response.result(health.serving ? http::status::ok : http::status::service_unavailable);
      response.body() = health.serving ? "serving\n" : health.why + "\n";
    }
    response.prepare_payload();
    http::async_write(check->stream, response,
                      [self = shared_from_this(), check](const boost::system::error_code&,
                                                         size_t) { self->Done(*check); });
  }

  void Done(Check& check) {
    // Reached once per served connection, from a failed read or after the write, which keeps open_
    // in step with Serve.
    --open_;
    boost::system::error_code ignored;
    check.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    check.stream.close();
  }

  HealthSettings settings_;
  std::function<Health()> health_;
  tcp::acceptor acceptor_;
  size_t open_ = 0;
  bool stopped_ = false;
};

HealthListener::HealthListener(asio::io_context& io, HealthSettings settings,
                               std::function<Health()> health)
    : impl_(std::make_shared<Impl>(io, std::move(settings), std::move(health))) {}

// Stops accepting; Impl lives on while its handlers still hold it.
HealthListener::~HealthListener() { impl_->Stop(); }

bool HealthListener::Start(std::string* error) { return impl_->Start(error); }

uint16_t HealthListener::Port() const { return impl_->Port(); }

void HealthListener::Stop() { impl_->Stop(); }

}  // namespace vigilon::server
