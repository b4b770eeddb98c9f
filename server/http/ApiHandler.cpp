#include "http/ApiHandler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/ApiJson.h"

namespace vigilon::server {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using Status = http::status;

constexpr const char* kRealm = "Bearer realm=\"vigilon-server\"";

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 1;  // after the leading '/'
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// A positive decimal id, or nothing (which answers 404).
std::optional<int64_t> ParsePositive(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  return value;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

HttpResponse MethodNotAllowed(const char* allow) {
  HttpResponse response = ErrorResponse(Status::method_not_allowed, "method not allowed");
  response.set(http::field::allow, allow);
  return response;
}

HttpResponse StorageFailure(const std::string& error) {
  return ErrorResponse(Status::service_unavailable,
                       "storage failure" + (error.empty() ? std::string() : ": " + error));
}

void Metric(std::ostringstream& out, const char* name, const char* type, const char* help,
            int64_t value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
      << name << ' ' << value << '\n';
}

// The head of a text for a log line: on one line, cut on a UTF-8 character boundary.
std::string ShortForLog(std::string text) {
  constexpr size_t kMax = 80;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() <= kMax) return text;
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

HttpResponse JsonResponse(Status status, const json& body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return response;
}

HttpResponse ErrorResponse(Status status, const std::string& message) {
  return JsonResponse(status, json{{"error", message}});
}

ApiHandler::ApiHandler(AlertService& service, const TokenHash& token, ApiSettings settings)
    : service_(service), token_(token), settings_(std::move(settings)) {
  if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
}

TimeMs ApiHandler::Now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ApiHandler::Handle(HttpRequest request, const std::string& peer, Reply reply) {
  ++stats_.requestsTotal;
  std::string target(request.target());
  size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
  http::verb method = request.method();
  bool get = method == http::verb::get;
  bool post = method == http::verb::post;

  if (path == "/healthz") {
    if (!get) return reply(MethodNotAllowed("GET"));
    return reply(JsonResponse(Status::ok, json{{"status", "ok"}}));
  }
  // Every other path, known or not, wants the token first: without it nothing is revealed.
  if (!Authorized(request, peer, reply)) return;

  std::vector<std::string> parts = SplitPath(path);
  if (path == "/metrics") {
    if (!get) return reply(MethodNotAllowed("GET"));
    return Metrics(std::move(reply));
  }
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") {
    return reply(ErrorResponse(Status::not_found, "no such resource"));
  }
  if (parts.size() == 3 && parts[2] == "workstations") {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!query.empty()) return reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
    return Workstations(std::move(reply));
  }
  if (parts[2] != "alerts" || parts.size() > 5) {
    return reply(ErrorResponse(Status::not_found, "no such resource"));
  }
  if (parts.size() == 3) {
    if (get) return ListAlerts(query, std::move(reply));
    if (post) return CreateAlert(request, peer, std::move(reply));
    return reply(MethodNotAllowed("GET, POST"));
  }
  std::optional<int64_t> id = ParsePositive(parts[3]);
  if (parts.size() == 4) {
    if (!id) return reply(ErrorResponse(Status::not_found, "no such alert"));
    if (!get) return reply(MethodNotAllowed("GET"));
    return GetAlert(*id, std::move(reply));
  }
  if (parts[4] != "cancel" && parts[4] != "resend") {
    return reply(ErrorResponse(Status::not_found, "no such resource"));
  }
  if (!id) return reply(ErrorResponse(Status::not_found, "no such alert"));
  if (!post) return reply(MethodNotAllowed("POST"));
  ChangeAlert(*id, parts[4] == "cancel", peer, std::move(reply));
}

bool ApiHandler::Authorized(const HttpRequest& request, const std::string& peer, Reply& reply) {
  auto header = request.find(http::field::authorization);
  std::string_view value;
  if (header != request.end())
    value = std::string_view(header->value().data(), header->value().size());
  constexpr std::string_view kScheme = "bearer ";
  bool bearer = value.size() > kScheme.size() && EqualsNoCase(value.substr(0, 7), kScheme);
  if (bearer) {
    std::string_view token = value.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (!token.empty() && SameTokenHash(HashToken(token), token_)) return true;
  }
  ++stats_.refusedTokens;
  settings_.log(LogLevel::Warning, "http: " + peer + " " + std::string(request.method_string()) +
                                       " " + std::string(request.target().substr(0, 200)) + ": " +
                                       (bearer ? "wrong API token" : "no API token"));
  HttpResponse response = ErrorResponse(
      Status::unauthorized, bearer ? "the API token is not valid" : "a bearer token is required");
  response.set(http::field::www_authenticate,
               bearer ? std::string(kRealm) + ", error=\"invalid_token\"" : std::string(kRealm));
  reply(std::move(response));
  return false;
}

void ApiHandler::ListAlerts(const std::string& query, Reply reply) {
  int limit = settings_.defaultPageSize;
  std::optional<AlertId> cursor;
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    std::optional<int64_t> number = ParsePositive(value);
    if (key == "limit") {
      if (!number)
        return reply(ErrorResponse(Status::bad_request, "limit must be a positive number"));
      limit = static_cast<int>(std::min<int64_t>(*number, settings_.maxPageSize));
    } else if (key == "cursor") {
      if (!number) return reply(ErrorResponse(Status::bad_request, "not a cursor: " + value));
      cursor = *number;
    } else {
      return reply(ErrorResponse(Status::bad_request, "unknown parameter \"" + key + "\""));
    }
  }
  // One alert more than the page tells whether there is a next page.
  service_.ListAlerts(
      cursor, limit + 1,
      [this, limit, reply = std::move(reply)](ServiceResult<std::vector<AlertSummary>> result) {
        if (!result.ok()) return reply(StorageFailure(result.error));
        std::vector<AlertSummary>& alerts = *result.value;
        TimeMs now = Now();
        json list = json::array();
        for (size_t i = 0; i < alerts.size() && i < size_t(limit); ++i) {
          list.push_back(AlertJson(alerts[i].alert, alerts[i].counts, now));
        }
        json next = nullptr;
        if (alerts.size() > size_t(limit)) {
          next = std::to_string(alerts[limit - 1].alert.id);
        }
        reply(JsonResponse(Status::ok, json{{"alerts", std::move(list)}, {"next", next}}));
      });
}

void ApiHandler::CreateAlert(const HttpRequest& request, const std::string& peer, Reply reply) {
  std::variant<NewAlert, std::string> parsed = ParseNewAlert(request.body());
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  NewAlert alert = std::move(std::get<NewAlert>(parsed));
  alert.createdBy = settings_.apiUser;
  if (alert.author.empty()) alert.author = settings_.apiUser;
  std::string subject = ShortForLog(alert.subject);
  service_.CreateAlert(std::move(alert), [this, peer, subject, reply = std::move(reply)](
                                             ServiceResult<CreatedAlert> result) {
    if (!result.ok()) {
      switch (result.failure) {
        case ServiceFailure::BadRequest:
          settings_.log(LogLevel::Notice, "http: " + peer + " alert refused: " + result.error);
          return reply(ErrorResponse(Status::bad_request, result.error));
        case ServiceFailure::Unavailable:
          settings_.log(LogLevel::Warning, "http: " + peer + " alert not created: " + result.error);
          return reply(ErrorResponse(Status::service_unavailable, result.error));
        case ServiceFailure::Storage:
          break;
      }
      settings_.log(LogLevel::Error,
                    "http: " + peer + " alert not created: storage failure: " + result.error);
      return reply(StorageFailure(result.error));
    }
    const CreatedAlert& created = *result.value;
    settings_.log(LogLevel::Notice, "http: " + peer + " created alert " +
                                        std::to_string(created.id) + " \"" + subject + "\" for " +
                                        std::to_string(created.recipients) +
                                        " known workstation(s)");
    json answer{
        {"id", created.id}, {"recipients", created.recipients}, {"warnings", created.warnings}};
    if (!created.directory.empty()) {
      json counts = json::array();
      for (const DirectoryTargetCount& count : created.directory) {
        counts.push_back(
            {{"target", count.target}, {"logins", count.logins}, {"machines", count.machines}});
      }
      answer["directory"] = std::move(counts);
    }
    if (created.directoryCacheAgeSeconds) {
      answer["directory_cache_age_seconds"] = *created.directoryCacheAgeSeconds;
    }
    HttpResponse response = JsonResponse(Status::created, answer);
    response.set(http::field::location, "/api/v1/alerts/" + std::to_string(created.id));
    reply(std::move(response));
  });
}

void ApiHandler::GetAlert(AlertId id, Reply reply) {
  service_.GetAlert(
      id, [this, id, reply = std::move(reply)](ServiceResult<std::optional<AlertDetail>> result) {
        if (!result.ok()) return reply(StorageFailure(result.error));
        if (!*result.value) {
          return reply(ErrorResponse(Status::not_found, "no alert " + std::to_string(id)));
        }
        reply(JsonResponse(Status::ok, AlertDetailJson(**result.value, Now())));
      });
}

void ApiHandler::ChangeAlert(AlertId id, bool cancel, const std::string& peer, Reply reply) {
  auto done = [this, id, cancel, peer,
               reply = std::move(reply)](ServiceResult<ChangeOutcome> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    std::string what = cancel ? "cancelled" : "resent";
    switch (*result.value) {
      case ChangeOutcome::Done:
        settings_.log(LogLevel::Notice,
                      "http: " + peer + " " + what + " alert " + std::to_string(id));
        return reply(
            JsonResponse(Status::ok, json{{"id", id}, {cancel ? "cancelled" : "resent", true}}));
      case ChangeOutcome::NotFound:
        return reply(ErrorResponse(Status::not_found, "no alert " + std::to_string(id)));
      case ChangeOutcome::AlreadyEnded:
        return reply(ErrorResponse(Status::conflict, "alert " + std::to_string(id) +
                                                         " has already ended (cancelled or "
                                                         "expired)"));
    }
  };
  if (cancel) {
    service_.CancelAlert(id, std::move(done));
  } else {
    service_.ResendAlert(id, std::move(done));
  }
}

void ApiHandler::Workstations(Reply reply) {
  std::vector<WorkstationView> views = service_.Workstations();
  std::sort(views.begin(), views.end(), [](const WorkstationView& a, const WorkstationView& b) {
    return a.workstation.key.Folded() < b.workstation.key.Folded();
  });
  json list = json::array();
  for (const WorkstationView& view : views) list.push_back(WorkstationJson(view));
  reply(JsonResponse(Status::ok, json{{"workstations", std::move(list)}}));
}

void ApiHandler::Metrics(Reply reply) {
  service_.Counters([this, reply = std::move(reply)](ServiceResult<ServerCounters> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    const ServerCounters& c = *result.value;
    std::ostringstream out;
    Metric(out, "vigilon_workstation_connections", "gauge", "Open workstation connections.",
           c.connections);
    Metric(out, "vigilon_workstations_online", "gauge",
           "Workstations connected and identified by their hello.", c.online);
    Metric(out, "vigilon_frames_received_total", "counter", "Frames read from workstations.",
           c.framesIn);
    Metric(out, "vigilon_frames_sent_total", "counter", "Frames written to workstations.",
           c.framesOut);
    Metric(out, "vigilon_acknowledgements_total", "counter",
           "Acknowledgements received from workstations.", c.acknowledgements);
    Metric(out, "vigilon_bad_peers_total", "counter",
           "Workstation connections closed for a protocol fault.", c.badPeers);
    out << "# HELP vigilon_recipients Recipients of stored alerts, by delivery state.\n"
        << "# TYPE vigilon_recipients gauge\n";
    for (RecipientState state :
         {RecipientState::Queued, RecipientState::Delivered, RecipientState::Acknowledged,
          RecipientState::Expired, RecipientState::Cancelled}) {
      auto it = c.recipientsByState.find(state);
      out << "vigilon_recipients{state=\"" << ToString(state) << "\"} "
          << (it == c.recipientsByState.end() ? 0 : it->second) << '\n';
    }
    Metric(out, "vigilon_http_connections", "gauge", "Open HTTP connections.",
           stats_.openConnections);
    Metric(out, "vigilon_http_connections_total", "counter", "HTTP connections accepted.",
           stats_.connectionsTotal);
    Metric(out, "vigilon_http_requests_total", "counter", "HTTP requests read.",
           stats_.requestsTotal);
    Metric(out, "vigilon_http_refused_tokens_total", "counter",
           "HTTP requests refused for a missing or wrong API token.", stats_.refusedTokens);
    HttpResponse response{Status::ok, 11};
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = out.str();
    reply(std::move(response));
  });
}

}  // namespace vigilon::server
