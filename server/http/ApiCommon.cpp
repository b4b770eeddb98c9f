/*
 * Builds the JSON and error responses the API handlers send, and parses what they receive: query
 * strings, positive numbers, JSON request bodies and their string fields. Error answers share one
 * shape, an "error" message with an optional "code" and "params" object. Log text is shortened
 * here, and planned-alert fields are stripped from a create body so the rest can be parsed as a
 * plain alert.
 */
#include "http/ApiCommon.h"

#include <algorithm>
#include <cctype>

#include "http/ApiJson.h"

namespace vigilon::server {

HttpResponse JsonResponse(Status status, const json& body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  // The output is compact with non-ASCII written as is, and invalid UTF-8 is replaced instead of
  // throwing, so a bad byte in stored text cannot abort the response. A newline ends the body.
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return response;
}

HttpResponse ErrorResponse(Status status, const std::string& message) {
  return JsonResponse(status, json{{"error", message}});
}

HttpResponse ErrorResponse(Status status, const std::string& message, std::string_view code,
                           const json& params) {
  json body{{"error", message}, {"code", code}};
  // params is attached only when it is a JSON object; null or any other kind is dropped.
  if (params.is_object()) body["params"] = params;
  return JsonResponse(status, body);
}

namespace api {

namespace {

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::optional<int64_t> ParsePositive(const std::string& text) {
  // At most 18 digits keeps value below 10^18, so value * 10 + digit never overflows int64. Signs,
  // spaces and empty text fail, leading zeros pass ("007" is 7), and zero itself fails.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  return value;
}

HttpResponse MethodNotAllowed(const char* allow) {
  HttpResponse response =
      ErrorResponse(Status::method_not_allowed, "method not allowed", "request.method");
  response.set(http::field::allow, allow);
  return response;
}

HttpResponse NotFound(const std::string& what) {
  // Only this exact message carries request.notFound; every other text goes out without a code.
  if (what == "no such resource") return ErrorResponse(Status::not_found, what, "request.notFound");
  return ErrorResponse(Status::not_found, what);
}

HttpResponse NotFound(const std::string& what, std::string_view code, const json& params) {
  return ErrorResponse(Status::not_found, what, code, params);
}

HttpResponse StorageFailure(const std::string& error) {
  // Example: error "disk full" gives the message "storage failure: disk full" with params
  // {"error": "disk full"}, while an empty error gives just "storage failure".
  return ErrorResponse(Status::service_unavailable,
                       "storage failure" + (error.empty() ? std::string() : ": " + error),
                       "storage.failure", json{{"error", error}});
}

std::string ShortForLog(std::string text) {
  constexpr size_t kMax = 80;
  for (char& c : text) {
    // Control characters and DEL become spaces, so the text stays on one log line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() <= kMax) return text;
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx) so it never splits a character. If
  // a two-byte character starts at byte 79, byte 80 is its continuation, the cut lands at 79, and
  // the whole character is dropped.
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::variant<json, std::string> ParseObject(const std::string& body,
                                            const std::set<std::string>& fields) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("the request body is not valid JSON");
  if (!doc.is_object()) return std::string("the request body must be a JSON object");
  for (const auto& item : doc.items()) {
    // The key is dumped as JSON, so quotes and control characters in it come out escaped in the
    // message.
    if (!fields.count(item.key())) return "unknown field " + json(item.key()).dump();
  }
  return doc;
}

std::optional<std::string> StringField(const json& doc, const char* name, std::string* fault) {
  auto it = doc.find(name);
  // Absent and null both mean not given and leave fault untouched. A wrong type sets *fault and
  // also returns nullopt, so callers tell the cases apart by fault.
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *fault = std::string("\"") + name + "\" must be a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool IsPlainText(const std::string& text, size_t max) {
  // Empty text counts as blank and fails; max is a byte count.
  if (text.size() > max || IsBlank(text)) return false;
  return json(text).dump().find("\\u00") == std::string::npos &&
         std::none_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
}

bool HasPatternOrLater(const std::vector<Target>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const Target& target) {
    return target.kind == Target::Kind::Everyone || target.IsDirectory() ||
           target.pattern.find_first_of("*?") != std::string::npos;
  });
}

std::variant<PageQuery, std::string> ParseQuery(const std::string& query, int defaultLimit,
                                                int maxLimit, bool paged, bool stateFilter) {
  PageQuery page;
  page.limit = defaultLimit;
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
    // Every value is tried as a number first, but only limit and cursor use the result.
    std::optional<int64_t> number = ParsePositive(value);
    if (paged && key == "limit") {
      if (!number) return std::string("limit must be a positive number");
      // Too large a limit is clamped rather than refused: limit=500 with maxLimit 100 gives 100.
      page.limit = static_cast<int>(std::min<int64_t>(*number, maxLimit));
    } else if (paged && key == "cursor") {
      if (!number) return "not a cursor: " + value;
      page.cursor = *number;
    } else if (stateFilter && key == "state") {
      // Unlike the export query, "unread" is not accepted here.
      if (!ParseRecipientState(value)) return "not a recipient state: " + value;
      page.state = value;
    } else {
      return "unknown parameter \"" + key + "\"";
    }
  }
  return page;
}

std::optional<std::string> WithoutPlanFields(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Invalid JSON parses as discarded, which is not an object, so it returns nullopt and the
  // caller's own parse reports the error.
  if (!doc.is_object() || (!doc.contains("send_at") && !doc.contains("repeat"))) return std::nullopt;
  doc.erase("send_at");
  doc.erase("repeat");
  return doc.dump();
}

}  // namespace api

}  // namespace vigilon::server
