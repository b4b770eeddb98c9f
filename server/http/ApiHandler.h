// The JSON API under /api/v1, /healthz and /metrics: authentication, routing, validation and the
// calls into the AlertService. It sees whole requests and answers each through a callback, on the
// event loop, so the session that carries a request never waits on the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "delivery/Types.h"
#include "http/AlertService.h"
#include "http/ApiToken.h"
#include "wire/Log.h"

namespace vigilon::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using LogFunction = std::function<void(LogLevel level, const std::string& line)>;

struct ApiSettings {
  // The one API user the token stands for: created_by, and the author when a request names none.
  std::string apiUser = "admin";
  int defaultPageSize = 50;
  int maxPageSize = 500;          // a larger ?limit= is cut to this
  std::function<TimeMs()> clock;  // empty: the system clock
  LogFunction log = Log;
};

// What the HTTP side counts for /metrics; the HTTP server updates the connection figures.
struct HttpStats {
  int64_t openConnections = 0;
  int64_t connectionsTotal = 0;
  int64_t requestsTotal = 0;
  int64_t refusedTokens = 0;
};

class ApiHandler {
 public:
  using Reply = std::function<void(HttpResponse)>;

  ApiHandler(AlertService& service, const TokenHash& token, ApiSettings settings = {});

  // Answers `request` through `reply`, exactly once, on the event loop (possibly before
  // returning). `peer` ("ip:port") is for the log.
  void Handle(HttpRequest request, const std::string& peer, Reply reply);

  HttpStats& Stats() { return stats_; }

 private:
  TimeMs Now() const;
  bool Authorized(const HttpRequest& request, const std::string& peer, Reply& reply);
  void ListAlerts(const std::string& query, Reply reply);
  void CreateAlert(const HttpRequest& request, const std::string& peer, Reply reply);
  void GetAlert(AlertId id, Reply reply);
  void ChangeAlert(AlertId id, bool cancel, const std::string& peer, Reply reply);
  void Workstations(Reply reply);
  void Metrics(Reply reply);

  AlertService& service_;
  TokenHash token_;
  ApiSettings settings_;
  HttpStats stats_;
};

// A JSON answer, and the {"error": "..."} form every failure takes.
HttpResponse JsonResponse(boost::beast::http::status status, const nlohmann::json& body);
HttpResponse ErrorResponse(boost::beast::http::status status, const std::string& message);

}  // namespace vigilon::server
