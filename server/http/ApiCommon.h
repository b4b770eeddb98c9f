// What the API's resource files share: the request on its way, and the small readers and answers
// that more than one resource uses. Internal to the ApiHandler's files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "delivery/Types.h"
#include "http/ApiHandler.h"

namespace vigilon::server {

// The names every resource file writes its answers with.
namespace http = boost::beast::http;
using nlohmann::json;
using Status = http::status;

struct ApiHandler::Call {
  HttpRequest request;
  std::string peer;
  Principal who;
  Reply reply;
  bool secure = false;
};

namespace api {

// A positive decimal id, or nothing (which answers 404).
std::optional<int64_t> ParsePositive(const std::string& text);

HttpResponse MethodNotAllowed(const char* allow);
HttpResponse NotFound(const std::string& what = "no such resource");
HttpResponse NotFound(const std::string& what, std::string_view code,
                      const json& params = nullptr);
HttpResponse StorageFailure(const std::string& error);

// The head of a text for a log line: on one line, cut on a UTF-8 character boundary.
std::string ShortForLog(std::string text);

// The body as a JSON object holding only `fields`; else the message for a 400.
std::variant<json, std::string> ParseObject(const std::string& body,
                                                      const std::set<std::string>& fields);
// A string field: nullopt and *fault empty when absent (or null); *fault set when not a string.
std::optional<std::string> StringField(const json& doc, const char* name,
                                       std::string* fault);
// Valid UTF-8 of at most `max` bytes with no control character: a name or a label.
bool IsPlainText(const std::string& text, size_t max);

bool HasPatternOrLater(const std::vector<Target>& targets);

// ?limit=N&cursor=C for a newest-first page.
struct PageQuery {
  int limit = 0;
  std::optional<int64_t> cursor;
  std::optional<std::string> state;
};

std::variant<PageQuery, std::string> ParseQuery(const std::string& query, int defaultLimit,
                                                int maxLimit, bool paged, bool stateFilter);

// The body of a new alert without "send_at" and "repeat", when it has either: a planned send.
std::optional<std::string> WithoutPlanFields(const std::string& body);

}  // namespace api

}  // namespace vigilon::server
