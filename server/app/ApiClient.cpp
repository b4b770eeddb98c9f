/*
 * Sends one HTTP/1.1 request to the server named by a ServerUrl and collects its answer for the
 * command-line commands. The constructor only stores the URL, the bearer token and the time limit.
 * Each Call builds a fresh loop, resolver, stream and parser, so one ApiClient can serve several
 * calls in turn. Resolve, connect, write and read run as nested completion handlers that record
 * the first error and the step it happened at. Call then turns that error into a one-line message,
 * or turns the status and body into an ApiAnswer.
 */
#include "app/ApiClient.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Body limit for the parser: a larger answer makes the read fail, and Call reports it under "the
// server did not answer".
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

}  // namespace

ApiClient::ApiClient(ServerUrl url, std::string token, std::chrono::milliseconds timeout)
    : url_(std::move(url)), token_(std::move(token)), timeout_(timeout) {}

std::optional<ApiAnswer> ApiClient::Call(http::verb method, const std::string& path,
                                         const std::string& body, std::string* error) const {
  // Beast's blocking calls cannot be given a time limit, and a command that hangs on a stalled
  // server is worse than one that fails: the exchange runs as asynchronous steps on a private
  // loop, under the stream's timeout, and this call returns when the loop has run them all.
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  // The target is the URL's base path, which ParseServerUrl keeps free of trailing slashes,
  // followed by the API path; 11 is HTTP/1.1.
  http::request<http::string_body> request{method, url_.basePath + path, 11};
  // A host holding ':' is an IPv6 address and is bracketed here: host ::1 with port 8088 gives
  // "[::1]:8088", and example.org gives "example.org:8088".
  request.set(http::field::host, url_.host.find(':') == std::string::npos
                                     ? url_.host + ":" + url_.port
                                     : "[" + url_.host + "]:" + url_.port);
  request.set(http::field::user_agent, "vigilon-server");
  request.set(http::field::authorization, "Bearer " + token_);
  request.set(http::field::connection, "close");
  if (method == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Sets the length headers from the body, so a GET, whose body is never assigned, goes out empty.
  request.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);

  beast::error_code failure;
  // Names the last stage reached, so the message says where the exchange stopped; each handler
  // advances it before it starts the next stage.
  const char* step = "cannot reach the server";
  stream.expires_after(timeout_);
  resolver.async_resolve(
      url_.host, url_.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
        // Each handler stores its error and returns without queuing another step, so the loop runs
        // out of work and run_for returns early.
        if (ec) return void(failure = ec);
        stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return void(failure = ec);
          step = "the server did not take the request";
          http::async_write(stream, request, [&](beast::error_code ec, size_t) {
            if (ec) return void(failure = ec);
            step = "the server did not answer";
            http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) {
              if (ec) return void(failure = ec);
              beast::error_code ignored;
              stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
          });
        });
      });
  // The resolver's own wait is not bounded by the stream's timer.
  io.run_for(timeout_ + std::chrono::seconds(1));
  // The loop counts as stopped only when no work is left; if it is still running, a step was
  // pending when the time ran out, and that counts as a timeout even though no handler reported
  // one.
  if (!io.stopped() && !failure) failure = beast::error::timeout;
  if (failure) {
    // The stream's own timer also reports beast::error::timeout, so both deadlines get the same
    // wording.
    std::string reason = failure == beast::error::timeout ? "no answer in time" : failure.message();
    *error = std::string(step) + " at http://" +
             (url_.host.find(':') == std::string::npos ? url_.host : "[" + url_.host + "]") + ":" +
             url_.port + url_.basePath + ": " + reason;
    return std::nullopt;
  }
  ApiAnswer answer;
  // result_int keeps the numeric code even when it is not a status the enum names.
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
  return answer;
}

}  // namespace vigilon::server
