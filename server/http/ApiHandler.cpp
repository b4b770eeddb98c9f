#include "http/ApiHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/ApiJson.h"
#include "http/EmbeddedFiles.h"
#include "wire/WorkstationListener.h"
#include "http/EventHub.h"
#include "text/AlertTextWriter.h"
#include "http/Schedule.h"

namespace vigilon::server {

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

namespace {

constexpr const char* kRealm = "Bearer realm=\"vigilon-server\"";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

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

// A path segment's %XX escapes decoded; nullopt for a broken escape or a decoded NUL.
std::optional<std::string> PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    const char value = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    if (value == '\0') return std::nullopt;
    out.push_back(value);
    i += 2;
  }
  return out;
}

// A name as a workstation's hello gives it: without control characters, so that it stays on its
// log line.
bool IsWorkstationName(const std::string& text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Constant time over equal lengths, so the CSRF token cannot be guessed a byte at a time.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string HeaderValue(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

std::string HeaderValue(const HttpRequest& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The value of one cookie from the Cookie header(s).
std::optional<std::string> CookieValue(const HttpRequest& request, std::string_view name) {
  for (auto it = request.find(http::field::cookie);
       it != request.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// "ip" of "ip:port" or "[ip]:port": what the login throttle counts by.
std::string AddressOf(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') return peer.substr(0, peer.find(']') + 1);
  return peer.substr(0, peer.rfind(':'));
}

// The page that made a request is one of this server's: its origin names the host the request
// was sent to. Over plain HTTP the scheme is not compared, so that a TLS proxy in front that is
// not declared trusted keeps working; a request known to be HTTPS takes only an https page,
// which a network attacker cannot forge.
bool FromThisHost(const std::string& origin, const HttpRequest& request, bool secure) {
  const std::string host = HeaderValue(request, http::field::host);
  for (const char* scheme : {"http://", "https://"}) {
    if (secure && std::string_view(scheme) == "http://") continue;
    if (!host.empty() && origin == scheme + host) return true;
  }
  return false;
}

// The last item of a header's comma-separated list, over all its lines: what the nearest proxy
// added, where what came before it is the client's own word.
std::string LastListItem(const HttpRequest& request, const char* name) {
  std::string last;
  for (auto [it, end] = request.equal_range(name); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    value = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    last = std::string(value);
  }
  return last;
}

// An address as an X-Forwarded-For item or a peer's text gives it: "ip", "ip:port", "[ip]" or
// "[ip]:port". An IPv4-mapped IPv6 address is its IPv4 one.
std::optional<boost::asio::ip::address> ParseAddress(std::string text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    text.erase(text.find(':'));
  }
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

// The name of a Host header, lowercase, without its port, brackets or final dot.
std::string HostName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos
                                                              : name.find(']') - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    name.erase(name.find(':'));
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

HttpResponse MethodNotAllowed(const char* allow) {
  HttpResponse response =
      ErrorResponse(Status::method_not_allowed, "method not allowed", "request.method");
  response.set(http::field::allow, allow);
  return response;
}

HttpResponse NotFound(const std::string& what = "no such resource") {
  if (what == "no such resource") return ErrorResponse(Status::not_found, what, "request.notFound");
  return ErrorResponse(Status::not_found, what);
}

HttpResponse NotFound(const std::string& what, std::string_view code, const json& params = nullptr) {
  return ErrorResponse(Status::not_found, what, code, params);
}

HttpResponse StorageFailure(const std::string& error) {
  return ErrorResponse(Status::service_unavailable,
                       "storage failure" + (error.empty() ? std::string() : ": " + error),
                       "storage.failure", json{{"error", error}});
}

// A refusal of the alert service, with its code when it has one.
template <class T>
HttpResponse ServiceRefusal(Status status, const ServiceResult<T>& result) {
  if (result.code.empty()) return ErrorResponse(status, result.error);
  return ErrorResponse(status, result.error, result.code, json(result.params));
}

json CodedJson(const CodedText& text) {
  return {{"code", text.code}, {"params", json(text.params)}};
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

// The body as a JSON object holding only `fields`; else the message for a 400.
std::variant<json, std::string> ParseObject(const std::string& body,
                                            const std::set<std::string>& fields) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("the request body is not valid JSON");
  if (!doc.is_object()) return std::string("the request body must be a JSON object");
  for (const auto& item : doc.items()) {
    if (!fields.count(item.key())) return "unknown field " + json(item.key()).dump();
  }
  return doc;
}

// A string field: nullopt and *fault empty when absent (or null); *fault set when not a string.
std::optional<std::string> StringField(const json& doc, const char* name, std::string* fault) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *fault = std::string("\"") + name + "\" must be a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Valid UTF-8 of at most `max` bytes with no control character: a name or a label.
bool IsPlainText(const std::string& text, size_t max) {
  if (text.size() > max || IsBlank(text)) return false;
  return json(text).dump().find("\\u00") == std::string::npos &&
         std::none_of(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
}

json AccountJson(const AccountRecord& account) {
  return {{"name", account.name},
          {"display_name", account.displayName},
          {"role", account.role},
          {"created_at", FormatIsoTime(account.createdAt)}};
}

json TokenJson(const ApiTokenRecord& token) {
  return {{"id", token.id},
          {"account", token.account},
          {"label", token.label},
          {"created_at", FormatIsoTime(token.createdAt)},
          {"last_used_at", TimeOrNull(token.lastUsedAt)}};
}

json GroupJson(const SavedGroup& group) {
  return {{"name", group.name},
          {"members", group.members},
          {"updated_at", FormatIsoTime(group.updatedAt)}};
}

bool HasPatternOrLater(const std::vector<Target>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const Target& target) {
    return target.kind == Target::Kind::Everyone || target.IsDirectory() ||
           target.pattern.find_first_of("*?") != std::string::npos;
  });
}

// Every cell is quoted, so a spreadsheet that reads the file as comma-separated keeps each one
// whole. One set to split on ';' (French settings) or on tabs, or text pasted into it, splits
// inside the quotes all the same, and would run a formula that starts after the separator. So a
// formula's first character is disarmed with an apostrophe at the head of the cell and after
// each separator or line break a spreadsheet may split on, past the spaces and quotes such a
// split leaves in front of it.
std::string CsvCell(const std::string& value) {
  constexpr std::string_view kFormulaStart = "=+-@\t\r";
  constexpr std::string_view kSplitsAt = ",;\t\r\n";
  std::string quoted = "\"";
  bool pieceHead = true;
  for (char c : value) {
    if (pieceHead && c != ' ' && c != '"') {
      if (kFormulaStart.find(c) != std::string_view::npos) quoted.push_back('\'');
      pieceHead = false;
    }
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
    if (kSplitsAt.find(c) != std::string_view::npos) pieceHead = true;
  }
  return quoted + "\"";
}

std::string OptionalTime(const std::optional<TimeMs>& time) {
  return time ? FormatIsoTime(*time) : std::string();
}

// ?limit=N&cursor=C for a newest-first page.
struct PageQuery {
  int limit = 0;
  std::optional<int64_t> cursor;
  std::optional<std::string> state;
};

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
    std::optional<int64_t> number = ParsePositive(value);
    if (paged && key == "limit") {
      if (!number) return std::string("limit must be a positive number");
      page.limit = static_cast<int>(std::min<int64_t>(*number, maxLimit));
    } else if (paged && key == "cursor") {
      if (!number) return "not a cursor: " + value;
      page.cursor = *number;
    } else if (stateFilter && key == "state") {
      if (!ParseRecipientState(value)) return "not a recipient state: " + value;
      page.state = value;
    } else {
      return "unknown parameter \"" + key + "\"";
    }
  }
  return page;
}

// ?state=S&lang=L for an export: S a recipient state or "unread" (every one not acknowledged);
// L, the console's language, asks for a sheet meant for a person (see RecipientsSheetText).
struct ExportQuery {
  std::optional<std::string> state;
  std::optional<std::string> lang;
};

std::variant<ExportQuery, std::string> ParseExportQuery(const std::string& query,
                                                        bool stateFilter) {
  ExportQuery asked;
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
    if (stateFilter && key == "state") {
      if (value != "unread" && !ParseRecipientState(value)) {
        return "not a recipient state: " + value;
      }
      asked.state = value;
    } else if (key == "lang") {
      if (value != "fr" && value != "en") return "not a language: " + value + " (fr or en)";
      asked.lang = value;
    } else {
      return "unknown parameter \"" + key + "\"";
    }
  }
  return asked;
}

bool InStateFilter(const Recipient& recipient, const std::optional<std::string>& state) {
  if (!state) return true;
  if (*state == "unread") return recipient.state != RecipientState::Acknowledged;
  return *state == ToString(recipient.state);
}

// "vigilon-alerte-12-non-lues.csv": the alert and the filter, in the console's language, in
// ASCII so that every browser keeps the name as it is.
std::string SheetFileName(AlertId id, const std::string& lang, const std::string& filter) {
  static const std::map<std::string, std::pair<const char*, const char*>> kFilters = {
      {"queued", {"en-attente", "queued"}},       {"delivered", {"remises", "delivered"}},
      {"acknowledged", {"acquittees", "acknowledged"}}, {"expired", {"expirees", "expired"}},
      {"cancelled", {"annulees", "cancelled"}},   {"unread", {"non-lues", "unread"}},
      {"report", {"rapport", "report"}}};
  const bool fr = lang == "fr";
  std::string name = std::string(fr ? "vigilon-alerte-" : "vigilon-alert-") + std::to_string(id);
  auto it = kFilters.find(filter);
  if (it != kFilters.end()) name += std::string("-") + (fr ? it->second.first : it->second.second);
  return name + ".csv";
}

HttpResponse SheetResponse(std::string body, const std::string& fileName) {
  HttpResponse response{Status::ok, 11};
  response.set(http::field::content_type, "text/csv; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_disposition, "attachment; filename=\"" + fileName + "\"");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  return response;
}

// What an event stream came with, for ending it with that login session or API token.
std::string StreamSessionOf(const std::string& cookie) {
  return "session:" + TokenHashHex(HashToken(cookie));
}
std::string StreamSessionOf(const HttpRequest& request, const Principal& who) {
  if (who.viaSession) return StreamSessionOf(CookieValue(request, kSessionCookie).value_or(""));
  return who.tokenId ? "token:" + std::to_string(*who.tokenId) : std::string("token");
}

// The body of a new alert without "send_at" and "repeat", when it has either: a planned send.
std::optional<std::string> WithoutPlanFields(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || (!doc.contains("send_at") && !doc.contains("repeat"))) return std::nullopt;
  doc.erase("send_at");
  doc.erase("repeat");
  return doc.dump();
}

}  // namespace

HttpResponse JsonResponse(Status status, const json& body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return response;
}

HttpResponse ErrorResponse(Status status, const std::string& message) {
  return JsonResponse(status, json{{"error", message}});
}

HttpResponse ErrorResponse(Status status, const std::string& message, std::string_view code,
                           const json& params) {
  json body{{"error", message}, {"code", code}};
  if (params.is_object()) body["params"] = params;
  return JsonResponse(status, body);
}

std::string RecipientsCsvText(const std::vector<Recipient>& recipients) {
  std::string out;
  auto row = [&out](std::initializer_list<std::string> cells) {
    std::string line;
    for (const std::string& cell : cells) line += (line.empty() ? "" : ",") + CsvCell(cell);
    out += line + "\r\n";
  };
  row({"machine", "login", "state", "delivered_at", "last_written_at", "writes",
       "acknowledged_at"});
  for (const Recipient& r : recipients) {
    row({r.workstation.machine, r.workstation.login, ToString(r.state), OptionalTime(r.deliveredAt),
         OptionalTime(r.lastWrittenAt), std::to_string(r.writes), OptionalTime(r.acknowledgedAt)});
  }
  return out;
}

std::optional<TimeMs> NearestRank(const std::vector<TimeMs>& sorted, int percent) {
  if (sorted.empty()) return std::nullopt;
  const size_t n = sorted.size();
  // ceil(percent * n / 100) in whole numbers, at least the first.
  size_t rank = (static_cast<size_t>(std::clamp(percent, 0, 100)) * n + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

int ServerZoneOffsetSeconds(TimeMs time) {
  time_t t = static_cast<time_t>(time / 1000);
  struct tm parts {};
  localtime_r(&t, &parts);
  return static_cast<int>(parts.tm_gmtoff);
}

namespace {

// The export's texts in the console's two languages.
struct SheetWords {
  const char* fr;
  const char* en;
};
const std::map<std::string, SheetWords, std::less<>>& SheetDictionary() {
  static const std::map<std::string, SheetWords, std::less<>> words = {
      {"machine", {"Poste", "Workstation"}},
      {"login", {"Utilisateur", "User"}},
      {"state", {"État", "State"}},
      {"delivered_at", {"Remise le", "Delivered"}},
      {"last_written_at", {"Dernier envoi", "Last written"}},
      {"writes", {"Envois", "Writes"}},
      {"acknowledged_at", {"Acquittée le", "Acknowledged"}},
      {"queued", {"En attente", "Queued"}},
      {"delivered", {"Remise", "Delivered"}},
      {"acknowledged", {"Acquittée", "Acknowledged"}},
      {"expired", {"Expirée", "Expired"}},
      {"cancelled", {"Annulée", "Cancelled"}},
      {"alert", {"Alerte", "Alert"}},
      {"subject", {"Objet", "Subject"}},
      {"created_at", {"Envoyée le", "Sent"}},
      {"recipients", {"Destinataires", "Recipients"}},
      {"unread", {"Non lues", "Unread"}},
      {"measure", {"Mesure", "Measure"}},
      {"count", {"Nombre", "Count"}},
      {"median", {"Médiane (s)", "Median (s)"}},
      {"p90", {"90e centile (s)", "90th percentile (s)"}},
      {"slowest", {"Plus lente (s)", "Slowest (s)"}},
      {"first_delivery", {"Première remise", "First delivery"}},
      {"acknowledgement", {"Acquittement", "Acknowledgement"}},
      {"target", {"Destination", "Target"}},
      {"unmatched", {"(hors des destinations aujourd’hui)", "(outside the targets now)"}},
  };
  return words;
}

std::string Word(const SheetStyle& style, std::string_view key) {
  const auto& words = SheetDictionary();
  auto it = words.find(key);
  if (it == words.end()) return std::string(key);
  return style.lang == "fr" ? it->second.fr : it->second.en;
}

char SeparatorOf(const SheetStyle& style) { return style.lang == "fr" ? ';' : ','; }

std::string OffsetText(int seconds) {
  char text[16];
  const int minutes = std::abs(seconds) / 60;
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", seconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

int OffsetAt(const SheetStyle& style, TimeMs time) {
  return style.offsetSeconds ? style.offsetSeconds(time) : 0;
}

// "2026-12-15 10:30:00", which spreadsheets in either language read as a date and time.
std::string SheetTime(const std::optional<TimeMs>& time, const SheetStyle& style, int headerOffset) {
  if (!time) return {};
  const int offset = OffsetAt(style, *time);
  std::string iso = FormatIsoTime(*time + TimeMs{offset} * 1000);
  std::string text = iso.substr(0, 10) + " " + iso.substr(11, 8);
  if (offset != headerOffset) text += " " + OffsetText(offset);
  return text;
}

// Seconds with one decimal, in the language's decimal mark.
std::string SheetSeconds(const nlohmann::json& ms, const SheetStyle& style) {
  if (!ms.is_number_integer()) return {};
  const int64_t tenths = (ms.get<int64_t>() + 50) / 100;
  std::string text = std::to_string(tenths / 10) + (style.lang == "fr" ? "," : ".") +
                     std::to_string(tenths % 10);
  return text;
}

class Sheet {
 public:
  explicit Sheet(const SheetStyle& style) : separator_(SeparatorOf(style)) {}
  void Row(std::initializer_list<std::string> cells) {
    std::string line;
    for (const std::string& cell : cells) {
      if (!line.empty()) line.push_back(separator_);
      line += CsvCell(cell);
    }
    text_ += line + "\r\n";
  }
  std::string Text() const { return "\xEF\xBB\xBF" + text_; }

 private:
  char separator_;
  std::string text_;
};

json DurationsJson(std::vector<TimeMs> durations) {
  std::sort(durations.begin(), durations.end());
  const auto value = [](std::optional<TimeMs> ms) { return ms ? json(*ms) : json(nullptr); };
  return json{{"count", durations.size()},
              {"median_ms", value(NearestRank(durations, 50))},
              {"p90_ms", value(NearestRank(durations, 90))},
              {"slowest_ms", value(NearestRank(durations, 100))}};
}

json TargetCountsJson(const std::string& target, int64_t matched, int64_t acknowledged) {
  return json{{"target", target},
              {"recipients", matched},
              {"acknowledged", acknowledged},
              {"unread", matched - acknowledged}};
}

}  // namespace

std::string RecipientsSheetText(const std::vector<Recipient>& recipients, TimeMs alertCreatedAt,
                                const SheetStyle& style) {
  const int offset = OffsetAt(style, alertCreatedAt);
  const std::string zone = " (" + OffsetText(offset) + ")";
  Sheet sheet(style);
  sheet.Row({Word(style, "machine"), Word(style, "login"), Word(style, "state"),
             Word(style, "delivered_at") + zone, Word(style, "last_written_at") + zone,
             Word(style, "writes"), Word(style, "acknowledged_at") + zone});
  for (const Recipient& r : recipients) {
    sheet.Row({r.workstation.machine, r.workstation.login, Word(style, ToString(r.state)),
               SheetTime(r.deliveredAt, style, offset), SheetTime(r.lastWrittenAt, style, offset),
               std::to_string(r.writes), SheetTime(r.acknowledgedAt, style, offset)});
  }
  return sheet.Text();
}

json DeliveryReportJson(const AlertDetail& detail, const std::vector<TargetMatcherFn>& matchers,
                        TimeMs now) {
  const Alert& alert = detail.alert;
  std::vector<TimeMs> delivered;
  std::vector<TimeMs> acknowledged;
  std::map<RecipientState, int64_t> counts;
  for (const Recipient& r : detail.recipients) {
    ++counts[r.state];
    // A clock stepped back between the send and a delivery must not give a negative time.
    if (r.deliveredAt) delivered.push_back(std::max<TimeMs>(*r.deliveredAt - alert.createdAt, 0));
    if (r.state == RecipientState::Acknowledged && r.acknowledgedAt) {
      acknowledged.push_back(std::max<TimeMs>(*r.acknowledgedAt - alert.createdAt, 0));
    }
  }
  const int64_t total = static_cast<int64_t>(detail.recipients.size());
  const int64_t read = counts[RecipientState::Acknowledged];

  json targets = json::array();
  std::vector<bool> matched(detail.recipients.size(), false);
  const std::vector<std::string> origins = SavedGroupOrigins(alert);
  for (size_t t = 0; t < alert.targets.size(); ++t) {
    const TargetMatcherFn& matches = t < matchers.size() ? matchers[t] : TargetMatcherFn();
    int64_t hits = 0;
    int64_t hitsRead = 0;
    for (size_t i = 0; i < detail.recipients.size(); ++i) {
      const Recipient& r = detail.recipients[i];
      if (!(matches ? matches(r.workstation) : alert.targets[t].Matches(r.workstation))) continue;
      matched[i] = true;
      ++hits;
      if (r.state == RecipientState::Acknowledged) ++hitsRead;
    }
    targets.push_back(TargetCountsJson(alert.targets[t].ToString(), hits, hitsRead));
    if (!origins[t].empty()) targets.back()["from"] = origins[t];
  }
  int64_t outside = 0;
  int64_t outsideRead = 0;
  for (size_t i = 0; i < detail.recipients.size(); ++i) {
    if (matched[i]) continue;
    ++outside;
    if (detail.recipients[i].state == RecipientState::Acknowledged) ++outsideRead;
  }

  json byState = json::object();
  for (RecipientState state : {RecipientState::Queued, RecipientState::Delivered,
                               RecipientState::Acknowledged, RecipientState::Expired,
                               RecipientState::Cancelled}) {
    byState[ToString(state)] = counts[state];
  }
  return json{{"id", alert.id},
              {"subject", alert.subject},
              {"created_at", FormatIsoTime(alert.createdAt)},
              {"expires_at", TimeOrNull(alert.expiresAt)},
              {"cancelled_at", TimeOrNull(alert.cancelledAt)},
              {"state", AlertStateName(alert, now)},
              {"complete", total > 0 && read == total},
              {"recipients", total},
              {"acknowledged", read},
              {"unread", total - read},
              {"recipients_by_state", std::move(byState)},
              {"first_delivery", DurationsJson(std::move(delivered))},
              {"acknowledgement", DurationsJson(std::move(acknowledged))},
              {"targets", std::move(targets)},
              {"unmatched", TargetCountsJson("", outside, outsideRead)}};
}

std::string DeliveryReportSheetText(const json& report, const SheetStyle& style) {
  Sheet sheet(style);
  const TimeMs created = ParseIsoTime(report.value("created_at", "")).value_or(0);
  const int offset = OffsetAt(style, created);
  sheet.Row({Word(style, "alert"), std::to_string(report.value("id", int64_t{0}))});
  sheet.Row({Word(style, "subject"), report.value("subject", "")});
  sheet.Row({Word(style, "created_at") + " (" + OffsetText(offset) + ")",
             SheetTime(created, style, offset)});
  sheet.Row({Word(style, "recipients"), std::to_string(report.value("recipients", int64_t{0}))});
  sheet.Row({Word(style, "acknowledged"),
             std::to_string(report.value("acknowledged", int64_t{0}))});
  sheet.Row({Word(style, "unread"), std::to_string(report.value("unread", int64_t{0}))});
  sheet.Row({});
  sheet.Row({Word(style, "measure"), Word(style, "count"), Word(style, "median"),
             Word(style, "p90"), Word(style, "slowest")});
  for (const char* measure : {"first_delivery", "acknowledgement"}) {
    const json& m = report.at(measure);
    sheet.Row({Word(style, measure), std::to_string(m.value("count", int64_t{0})),
               SheetSeconds(m.at("median_ms"), style), SheetSeconds(m.at("p90_ms"), style),
               SheetSeconds(m.at("slowest_ms"), style)});
  }
  sheet.Row({});
  sheet.Row({Word(style, "target"), Word(style, "recipients"), Word(style, "acknowledged"),
             Word(style, "unread")});
  auto targetRow = [&](const json& t, const std::string& name) {
    sheet.Row({name, std::to_string(t.value("recipients", int64_t{0})),
               std::to_string(t.value("acknowledged", int64_t{0})),
               std::to_string(t.value("unread", int64_t{0}))});
  };
  for (const json& t : report.at("targets")) {
    const std::string from = t.value("from", "");
    targetRow(t, (from.empty() ? "" : from + " → ") + t.value("target", ""));
  }
  if (report.at("unmatched").value("recipients", int64_t{0}) > 0) {
    targetRow(report.at("unmatched"), Word(style, "unmatched"));
  }
  return sheet.Text();
}

ApiHandler::ApiHandler(AlertService& service, AccountBook& accounts, ApiSettings settings,
                       EventHub* events)
    : service_(service), accounts_(accounts), settings_(std::move(settings)), events_(events) {
  if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
  if (!settings_.runSlow) {
    settings_.runSlow = [](std::function<void()> work, std::function<void()> done) {
      work();
      done();
    };
  }
  if (!settings_.trustedProxy.empty()) trustedProxy_ = ParseAddress(settings_.trustedProxy);
}

ApiHandler::Client ApiHandler::ClientOf(const HttpRequest& request,
                                        const std::string& peer) const {
  Client client{peer, AddressOf(peer), settings_.secure};
  std::optional<boost::asio::ip::address> from = ParseAddress(AddressOf(peer));
  if (from && trustedProxy_ && *from == *trustedProxy_) {
    // The proxy appends the address it took the connection from; anything before it is
    // whatever the client chose to send.
    if (std::optional<boost::asio::ip::address> forwarded =
            ParseAddress(LastListItem(request, "X-Forwarded-For"))) {
      from = forwarded;
      client.peer = forwarded->to_string() + " (via " + peer + ")";
    }
    if (EqualsNoCase(LastListItem(request, "X-Forwarded-Proto"), "https")) client.secure = true;
  }
  if (from) {
    // One host may hold a whole IPv6 /64, and would otherwise count as countless addresses.
    const boost::asio::ip::address group = wire::AddressGroup(*from);
    client.address = group.to_string() + (group.is_v6() ? "/64" : "");
  }
  return client;
}

bool ApiHandler::KnownHost(const HttpRequest& request) const {
  auto it = request.find(http::field::host);
  if (it == request.end()) return true;  // no browser leaves it out
  const std::string name = HostName(std::string(it->value()));
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  // A page can make a browser send an IP literal or "localhost" only from that very origin.
  if (!ec || name == "localhost") return true;
  return std::find(settings_.hostNames.begin(), settings_.hostNames.end(), name) !=
         settings_.hostNames.end();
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
  const http::verb method = request.method();

  if (path == "/healthz") {
    if (method != http::verb::get) return reply(MethodNotAllowed("GET"));
    return reply(JsonResponse(Status::ok, json{{"status", "ok"}}));
  }
  const Client client = ClientOf(request, peer);
  if (!KnownHost(request)) {
    const std::string host = ShortForLog(HeaderValue(request, http::field::host));
    settings_.log(LogLevel::Warning, "http: " + client.peer + " " +
                                         std::string(request.method_string()) + " " +
                                         ShortForLog(path) + " refused: host name \"" + host +
                                         "\" is not one of this server's (--public-url)");
    return reply(ErrorResponse(Status::misdirected_request,
                               "this server does not answer to the host name \"" + host +
                                   "\"; its administrator names the console's addresses with "
                                   "--public-url",
                               "request.host", json{{"host", host}}));
  }
  if (path != "/metrics" && path.rfind("/api/", 0) != 0) {
    return ServeFile(path, request, client.secure, std::move(reply));
  }
  if (path == "/api/v1/session" && method == http::verb::post) {
    return LogIn(request, client, std::move(reply));
  }

  // Every other API path, known or not, wants a session or a token first: without one nothing
  // is revealed.
  bool bearer = false;
  bool tokenWrong = false;
  std::optional<Principal> who = Authenticate(request, peer, client.secure, &bearer, &tokenWrong);
  if (!who) {
    ++stats_.refusedTokens;
    if (bearer) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " +
                                           std::string(request.method_string()) + " " +
                                           std::string(request.target().substr(0, 200)) +
                                           ": wrong API token");
    }
    HttpResponse response = ErrorResponse(
        Status::unauthorized, bearer ? "the API token is not valid"
                                     : "log in, or give an API token as a bearer token");
    response.set(http::field::www_authenticate,
                 bearer ? std::string(kRealm) + ", error=\"invalid_token\"" : std::string(kRealm));
    return reply(std::move(response));
  }
  // A browser carries its cookie to every request, also one another site makes it send: a
  // change must come from a page of this origin that knows the session's CSRF token.
  const bool safe = method == http::verb::get || method == http::verb::head;
  if (who->viaSession && !safe) {
    const std::string origin = HeaderValue(request, http::field::origin);
    if (!FromThisHost(origin, request, client.secure)) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " + std::string(request.method_string()) +
                                           " " + path + " refused: origin \"" + ShortForLog(origin) +
                                           "\" is not this console");
      return reply(ErrorResponse(Status::forbidden, "the request does not come from this console",
                                 "request.origin"));
    }
    if (!SameSecret(HeaderValue(request, kCsrfHeader), who->csrf)) {
      settings_.log(LogLevel::Warning, "http: " + client.peer + " " + std::string(request.method_string()) +
                                           " " + path + " refused: no valid CSRF token");
      return reply(
          ErrorResponse(Status::forbidden, "the request lacks a valid CSRF token", "request.csrf"));
    }
  }
  Call call{std::move(request), client.peer, std::move(*who), std::move(reply), client.secure};
  Route(call, SplitPath(path), query);
}

std::optional<Principal> ApiHandler::Authenticate(const HttpRequest& request,
                                                  const std::string& peer, bool secure,
                                                  bool* bearer, bool* tokenWrong) {
  (void)peer;
  const std::string header = HeaderValue(request, http::field::authorization);
  std::string_view value(header);
  constexpr std::string_view kScheme = "bearer ";
  *bearer = value.size() > kScheme.size() && EqualsNoCase(value.substr(0, 7), kScheme);
  if (*bearer) {
    std::string_view token = value.substr(kScheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    std::optional<Principal> who;
    if (!token.empty()) who = accounts_.ByToken(HashToken(token));
    if (!who) {
      *tokenWrong = true;
      return std::nullopt;
    }
    if (who->tokenId && accounts_.TokenUsed(*who->tokenId, Now())) {
      service_.RunStoreJob(
          [id = *who->tokenId, at = Now()](Store& db) { db.TouchApiToken(id, at); },
          [](const std::string&) {});
    }
    return who;
  }
  if (std::optional<std::string> cookie =
          CookieValue(request, secure ? kSecureSessionCookie : kSessionCookie)) {
    std::optional<Principal> who = accounts_.BySession(*cookie, Now());
    if (who) {
      if (std::optional<std::string> key = accounts_.SessionUseToStore(*cookie, Now())) {
        service_.RunStoreJob(
            [key = *key, at = Now()](Store& db) { db.TouchConsoleSession(key, at); },
            [](const std::string&) {});
      }
    }
    return who;
  }
  return std::nullopt;
}

bool ApiHandler::Allowed(Call& call, Role needed) {
  if (call.who.role >= needed) return true;
  call.reply(ErrorResponse(Status::forbidden,
                           std::string("this needs the role ") + RoleName(needed) +
                               " or higher; " + call.who.account + " is " +
                               RoleName(call.who.role),
                           needed == Role::Administrator ? "role.administrator" : "role.sender",
                           json{{"account", call.who.account}}));
  return false;
}

void ApiHandler::Audit(const Principal& who, std::string action, std::string subject,
                       std::string detail) {
  AuditEntry entry{0, Now(), who.account, std::move(action), std::move(subject), std::move(detail)};
  settings_.log(LogLevel::Notice, "audit: " + entry.account + " " + entry.action + " " +
                                      entry.subject +
                                      (entry.detail.empty() ? "" : ": " + ShortForLog(entry.detail)));
  service_.RunStoreJob([entry](Store& db) mutable { db.AppendAudit(entry); },
                       [this, action = entry.action](const std::string& error) {
                         if (!error.empty()) {
                           settings_.log(LogLevel::Error,
                                         "audit: recording " + action + " failed: " + error);
                         }
                       });
}

void ApiHandler::AuditLoginFailure(const std::string& account, const std::string& address,
                                   const AccountBook::FailureOutcome& outcome,
                                   const std::string& how) {
  // Only names of accounts are kept (what was typed as a name may be a password), and only the
  // first failure and the lock of a burst: further guesses are counted in the lock's entry.
  const AuthSettings& limits = accounts_.Settings();
  const bool known = !account.empty() && accounts_.FindAccount(account);
  std::vector<AuditEntry> entries;
  if (known && outcome.firstForAccount) {
    entries.push_back({0, Now(), "", "login.failed", "account " + account, how + ", from " + address});
  }
  if (known && outcome.lockedAccount) {
    entries.push_back({0, Now(), "", "login.locked", "account " + account,
                       std::to_string(limits.accountFailures) + " failed attempts in " +
                           std::to_string(limits.failureWindow / 60'000) + " min, the last " +
                           how + ", from " + address});
  }
  if (outcome.lockedAddress) {
    entries.push_back({0, Now(), "", "login.locked", "address " + address,
                       std::to_string(limits.addressFailures) + " failed attempts in " +
                           std::to_string(limits.failureWindow / 60'000) + " min"});
  }
  for (AuditEntry& entry : entries) {
    settings_.log(LogLevel::Notice, "audit: " + entry.action + " " + entry.subject + ": " +
                                        entry.detail);
    service_.RunStoreJob([entry](Store& db) mutable { db.AppendAudit(entry); },
                         [this, action = entry.action](const std::string& error) {
                           if (!error.empty()) {
                             settings_.log(LogLevel::Error,
                                           "audit: recording " + action + " failed: " + error);
                           }
                         });
  }
}

HttpResponse ApiHandler::TooManyAttempts(int64_t wait) {
  HttpResponse response =
      ErrorResponse(Status::too_many_requests,
                    "too many failed attempts; try again in " + std::to_string(wait) + " s",
                    "login.tooMany", json{{"seconds", wait}});
  response.set(http::field::retry_after, std::to_string(wait));
  return response;
}

void ApiHandler::Route(Call& call, const std::vector<std::string>& parts,
                       const std::string& query) {
  const http::verb method = call.request.method();
  const bool get = method == http::verb::get;
  const bool post = method == http::verb::post;
  Reply& reply = call.reply;

  if (parts.size() == 1 && parts[0] == "metrics") {
    if (!get) return reply(MethodNotAllowed("GET"));
    return Metrics(std::move(reply));
  }
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") return reply(NotFound());
  const std::string& area = parts[2];
  const size_t depth = parts.size();

  if (area == "session" && depth == 4 && parts[3] == "password") {
    if (!post) return reply(MethodNotAllowed("POST"));
    return ChangeOwnPassword(call);
  }
  if (area == "session" && depth == 3) {
    if (get) return reply(SessionAnswer(call.who));
    if (method == http::verb::delete_) return LogOut(call);
    return reply(MethodNotAllowed("GET, POST, DELETE"));
  }
  if (area == "workstations" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!query.empty()) return reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
    return Workstations(std::move(reply));
  }
  if (area == "workstations" && depth == 5) {
    if (method != http::verb::delete_) return reply(MethodNotAllowed("DELETE"));
    if (!Allowed(call, Role::Administrator)) return;
    std::optional<std::string> machine = PercentDecoded(parts[3]);
    std::optional<std::string> login = PercentDecoded(parts[4]);
    if (!machine || !login || !IsWorkstationName(*machine) || !IsWorkstationName(*login)) {
      return reply(NotFound("no such workstation", "workstation.notFound",
                            json{{"name", parts[3] + " / " + parts[4]}}));
    }
    return ForgetWorkstation(call, WorkstationKey{*machine, *login});
  }
  if (area == "events" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (events_ == nullptr) return reply(NotFound());
    HttpResponse response{Status::ok, 11};
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-store");
    response.set(kStreamAccountField, call.who.account);
    response.set(kStreamSessionField, StreamSessionOf(call.request, call.who));
    return reply(std::move(response));
  }
  // The date a workstation would show for an alert sent now, in the server's zone (the one the
  // alert text carries), and when it next changes: the console's preview shows this, not the
  // browser's own clock and zone.
  if (area == "clock" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    const TimeMs now = Now();
    constexpr TimeMs kMinute = 60000;
    const TimeMs intoMinute = ((now % kMinute) + kMinute) % kMinute;
    return reply(JsonResponse(Status::ok, json{{"time", FormatIsoTime(now)},
                                               {"workstation_date", FormatAlertDate(now)},
                                               {"next_change_ms", kMinute - intoMinute}}));
  }
  if (area == "alerts") {
    if (depth == 3) {
      if (get) return ListAlerts(query, std::move(reply));
      if (post) {
        if (!Allowed(call, Role::Sender)) return;
        return CreateAlert(call, false);
      }
      return reply(MethodNotAllowed("GET, POST"));
    }
    if (depth == 4 && parts[3] == "preview") {
      if (!post) return reply(MethodNotAllowed("POST"));
      if (!Allowed(call, Role::Sender)) return;
      return CreateAlert(call, true);
    }
    if (depth > 5) return reply(NotFound());
    std::optional<int64_t> id = ParsePositive(parts[3]);
    if (depth == 4) {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return GetAlert(*id, std::move(reply));
    }
    const std::string& action = parts[4];
    if (action == "recipients.csv") {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return RecipientsCsv(*id, query, std::move(reply));
    }
    if (action == "report" || action == "report.csv") {
      if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
      if (!get) return reply(MethodNotAllowed("GET"));
      return DeliveryReport(*id, query, action == "report.csv", std::move(reply));
    }
    if (action != "cancel" && action != "resend") return reply(NotFound());
    if (!id) return reply(NotFound("no such alert", "alert.notFound", json{{"id", parts[3]}}));
    if (!post) return reply(MethodNotAllowed("POST"));
    if (!Allowed(call, Role::Sender)) return;
    return ChangeAlert(call, *id, action == "cancel");
  }
  if (area == "groups") {
    if (depth == 3) {
      if (!get) return reply(MethodNotAllowed("GET"));
      return ListGroups(std::move(reply));
    }
    if (depth != 4) return reply(NotFound());
    std::optional<std::string> name = PercentDecoded(parts[3]);
    if (!name || !IsValidGroupName(*name)) {
      return reply(NotFound("no such group", "group.notFound", json{{"name", parts[3]}}));
    }
    // Whoever sends alerts keeps the lists they are sent to.
    if (method == http::verb::put) {
      if (!Allowed(call, Role::Sender)) return;
      return SaveGroup(call, *name);
    }
    if (method == http::verb::delete_) {
      if (!Allowed(call, Role::Sender)) return;
      return DeleteGroup(call, *name);
    }
    return reply(MethodNotAllowed("PUT, DELETE"));
  }
  if (area == "targets" && depth == 4 && parts[3] == "resolve") {
    if (!post) return reply(MethodNotAllowed("POST"));
    if (!Allowed(call, Role::Sender)) return;
    return ResolveTargets(call);
  }
  if (area == "accounts") {
    if (depth == 3) {
      if (!get && !post) return reply(MethodNotAllowed("GET, POST"));
      if (!Allowed(call, Role::Administrator)) return;
      return get ? ListAccounts(std::move(reply)) : CreateAccount(call);
    }
    if (depth == 5 && parts[4] == "unlock") {
      if (!post) return reply(MethodNotAllowed("POST"));
      if (!Allowed(call, Role::Administrator)) return;
      std::optional<std::string> name = PercentDecoded(parts[3]);
      if (!name || !accounts_.FindAccount(*name)) {
        return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
      }
      return UnlockAccount(call, *name);
    }
    if (depth != 4) return reply(NotFound());
    if (method != http::verb::patch && method != http::verb::delete_) {
      return reply(MethodNotAllowed("PATCH, DELETE"));
    }
    if (!Allowed(call, Role::Administrator)) return;
    // Names may hold '@', which a browser sends as %40.
    std::optional<std::string> name = PercentDecoded(parts[3]);
    if (!name || !accounts_.FindAccount(*name)) {
      return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
    }
    return method == http::verb::patch ? UpdateAccount(call, *name) : DeleteAccount(call, *name);
  }
  if (area == "tokens") {
    if (depth == 3) {
      if (get) return ListTokens(call, query);
      if (post) return CreateToken(call);
      return reply(MethodNotAllowed("GET, POST"));
    }
    if (depth != 4) return reply(NotFound());
    std::optional<int64_t> id = ParsePositive(parts[3]);
    if (method != http::verb::delete_) return reply(MethodNotAllowed("DELETE"));
    if (!id) return reply(ErrorResponse(Status::not_found, "no such token", "token.notFound"));
    return RevokeToken(call, *id);
  }
  if (area == "audit" && depth == 3) {
    if (!get) return reply(MethodNotAllowed("GET"));
    if (!Allowed(call, Role::Administrator)) return;
    return ListAudit(query, std::move(reply));
  }
  if (area == "templates") return RouteTemplates(call, parts);
  if (area == "plans") return RoutePlans(call, parts);
  reply(NotFound());
}

void ApiHandler::ServeFile(const std::string& path, const HttpRequest& request, bool secure,
                           Reply reply) {
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) return reply(MethodNotAllowed("GET, HEAD"));
  std::string name;
  if (path == "/" || path == "/index.html") {
    name = "index.html";
  } else if (path.rfind("/console/", 0) == 0) {
    name = path.substr(9);
  }
  const auto& files = EmbeddedFiles();
  auto file = name.find('/') == std::string::npos ? files.find(name) : files.end();
  Status status = Status::ok;
  if (name.empty() || file == files.end()) {
    // A person who follows a wrong address gets the console, which says so in its own words
    // and leads back; a script (which does not ask for a page) gets the usual JSON answer.
    if (HeaderValue(request, http::field::accept).find("text/html") == std::string::npos) {
      return reply(NotFound());
    }
    name = "index.html";
    file = files.find(name);
    status = Status::not_found;
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".json", "application/json"},          {".png", "image/png"},
      {".ico", "image/x-icon"}};
  const char* type = "application/octet-stream";
  for (const auto& [suffix, mime] : kTypes) {
    const std::string_view ending(suffix);
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      type = mime;
    }
  }
  HttpResponse response{status, 11};
  response.set(http::field::content_type, type);
  // Revalidated at each load, so that a new server's console is never mixed with an old one's.
  response.set(http::field::cache_control, "no-cache");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  if (secure) response.set("Strict-Transport-Security", "max-age=31536000");
  if (!head) response.body().assign(file->second.data(), file->second.size());
  reply(std::move(response));
}

// ---- sessions ----

// With the workstations' code page, so that the console shows an alert as they will.
HttpResponse ApiHandler::SessionAnswer(const Principal& who) {
  const CodePage& page = *settings_.codePage;
  return JsonResponse(Status::ok, json{{"name", who.account},
                                       {"display_name", who.displayName},
                                       {"role", RoleName(who.role)},
                                       {"csrf", who.csrf},
                                       // for the console's warning before the session idles out
                                       {"idle_seconds", accounts_.Settings().sessionIdle / 1000},
                                       {"code_page", {{"number", page.Number()},
                                                      {"characters", page.Characters()}}}});
}

void ApiHandler::LogIn(const HttpRequest& request, const Client& client, Reply reply) {
  const std::string origin = HeaderValue(request, http::field::origin);
  if (!origin.empty() && !FromThisHost(origin, request, client.secure)) {
    return reply(ErrorResponse(Status::forbidden, "the request does not come from this console",
                               "login.origin"));
  }
  auto parsed = ParseObject(request.body(), {"name", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> name = StringField(doc, "name", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return reply(ErrorResponse(Status::bad_request, fault));
  if (!name || !password) {
    return reply(ErrorResponse(Status::bad_request, "\"name\" and \"password\" are required",
                               "login.missing"));
  }
  const std::string& address = client.address;
  const std::string& peer = client.peer;
  const TimeMs now = Now();
  // What was typed in the name field may be a password: only an account's name is logged.
  auto named = [this](const std::string& typed) {
    return accounts_.FindAccount(typed) ? "\"" + typed + "\""
                                        : "an unknown name (" + std::to_string(typed.size()) +
                                              " bytes)";
  };
  // A name no account can have is never a key of the throttle, nor worth a hash.
  const bool possible = IsValidAccountName(*name);
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(possible ? *name : "", address, now)) {
    settings_.log(LogLevel::Warning, "http: " + peer + " login for " + named(*name) +
                                         " refused: too many failed attempts");
    return reply(TooManyAttempts(*wait));
  }
  if (!possible) {
    ++stats_.failedLogins;
    AuditLoginFailure("", address, accounts_.AddressFailed(address, now), "login");
    settings_.log(LogLevel::Warning, "http: " + peer + " login refused for " + named(*name));
    return reply(ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
  }
  // Counted before the hash, which takes a while: guesses sent together meet the limit at once.
  const uint64_t attempt = accounts_.LoginStarted(*name, address, now);
  // An unknown name costs the same hashing as a known one, so that timing does not tell them apart.
  const AccountRecord* account = accounts_.FindAccount(*name);
  std::string hash = account && password->size() <= kMaxPasswordLength
                         ? account->passwordHash
                         : DecoyPasswordHash(settings_.passwordCost);
  auto verified = std::make_shared<bool>(false);
  settings_.runSlow(
      [hash, password = *password, verified] { *verified = VerifyPassword(hash, password); },
      [this, name = *name, hash, address, peer, attempt, named, secure = client.secure, verified,
       reply = std::move(reply)] {
        const AccountRecord* account = accounts_.FindAccount(name);
        // The account may have changed while its password was checked: only the hash that
        // was checked counts.
        if (!*verified || !account || account->passwordHash != hash) {
          ++stats_.failedLogins;
          AuditLoginFailure(name, address, accounts_.LoginFailed(name, address, attempt, Now()),
                            "login");
          settings_.log(LogLevel::Warning, "http: " + peer + " login refused for " + named(name));
          return reply(ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
        }
        accounts_.LoginSucceeded(name, address, attempt);
        AccountBook::OpenedSession session = accounts_.OpenSession(name, Now());
        // Stored before it is handed out, so that a restart keeps every session a browser holds.
        service_.RunStoreJob(
            [record = session.record, evicted = session.evicted](Store& db) {
              if (evicted) db.DeleteConsoleSession(*evicted);
              db.InsertConsoleSession(record);
            },
            [this, name, peer, secure, session,
             reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                accounts_.CloseSession(session.cookie);
                return reply(StorageFailure(error));
              }
              std::optional<Principal> who = accounts_.BySession(session.cookie, Now());
              if (!who) {  // its account went while it was stored
                return reply(
                    ErrorResponse(Status::unauthorized, "wrong name or password", "login.wrong"));
              }
              settings_.log(LogLevel::Notice, "http: " + peer + " " + name + " logged in");
              HttpResponse response = SessionAnswer(*who);
              response.set(http::field::set_cookie,
                           std::string(secure ? kSecureSessionCookie : kSessionCookie) + "=" +
                               session.cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                               (secure ? "; Secure" : ""));
              reply(std::move(response));
            });
      });
}

void ApiHandler::LogOut(Call& call) {
  const char* name = call.secure ? kSecureSessionCookie : kSessionCookie;
  const std::string cookie = CookieValue(call.request, name).value_or("");
  // The store forgets the session before the answer says so, or a restart would bring it back.
  service_.RunStoreJob(
      [key = cookie.empty() ? std::string() : AccountBook::SessionKey(cookie)](Store& db) {
        if (!key.empty()) db.DeleteConsoleSession(key);
      },
      [this, name, cookie, account = call.who.account, secure = call.secure,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (!cookie.empty()) {
          accounts_.CloseSession(cookie);
          if (events_) events_->EndStreams(account, StreamSessionOf(cookie));
        }
        HttpResponse response = JsonResponse(Status::ok, json{{"logged_out", true}});
        response.set(http::field::set_cookie,
                     std::string(name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                         (secure ? "; Secure" : ""));
        reply(std::move(response));
      });
}

// ---- alerts ----

void ApiHandler::ListAlerts(const std::string& query, Reply reply) {
  auto parsed = ParseQuery(query, settings_.defaultPageSize, settings_.maxPageSize, true, false);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const int limit = std::get<PageQuery>(parsed).limit;
  // One alert more than the page tells whether there is a next page.
  service_.ListAlerts(
      std::get<PageQuery>(parsed).cursor, limit + 1,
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

void ApiHandler::CreateAlert(Call& call, bool previewOnly) {
  // With a time to go out, the alert is planned; its preview is the same without the time.
  if (std::optional<std::string> rest = WithoutPlanFields(call.request.body())) {
    if (!previewOnly) return CreatePlan(call, *rest);
    call.request.body() = *rest;
  }
  CodedText coded;
  std::variant<NewAlert, std::string> parsed =
      ParseNewAlert(call.request.body(), [this](const std::string& name) {
        const SavedGroup* group = accounts_.FindGroup(name);
        return group ? std::optional<std::vector<std::string>>(group->members) : std::nullopt;
      }, &coded);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    if (!coded.code.empty()) {
      return call.reply(ErrorResponse(Status::bad_request, *fault, coded.code, json(coded.params)));
    }
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  NewAlert alert = std::move(std::get<NewAlert>(parsed));
  if (previewOnly) {
    RecipientPreview preview = service_.Preview(alert.targets);
    return call.reply(JsonResponse(Status::ok, json{{"online", preview.online},
                                                    {"offline", preview.offline},
                                                    {"patterns", HasPatternOrLater(alert.targets)}}));
  }
  alert.createdBy = call.who.account;
  if (alert.author.empty()) alert.author = call.who.displayName;
  std::string subject = ShortForLog(alert.subject);
  service_.CreateAlert(std::move(alert), [this, peer = call.peer, who = call.who, subject,
                                          reply = std::move(call.reply)](
                                             ServiceResult<CreatedAlert> result) {
    if (!result.ok()) {
      switch (result.failure) {
        case ServiceFailure::BadRequest:
          settings_.log(LogLevel::Notice, "http: " + peer + " alert refused: " + result.error);
          return reply(ServiceRefusal(Status::bad_request, result));
        case ServiceFailure::Unavailable:
          settings_.log(LogLevel::Warning, "http: " + peer + " alert not created: " + result.error);
          return reply(ServiceRefusal(Status::service_unavailable, result));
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
    Audit(who, "alert.send", "alert " + std::to_string(created.id), subject);
    json answer{
        {"id", created.id}, {"recipients", created.recipients}, {"warnings", created.warnings}};
    json warningCodes = json::array();
    for (const CodedText& warning : created.warningCodes) warningCodes.push_back(CodedJson(warning));
    answer["warning_codes"] = std::move(warningCodes);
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
          return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
        }
        const AlertDetail& detail = **result.value;
        reply(JsonResponse(Status::ok, AlertDetailJson(detail, Now(), service_.Standings(
                                                                         id, detail.recipients))));
      });
}

void ApiHandler::RecipientsCsv(AlertId id, const std::string& query, Reply reply) {
  auto parsed = ParseExportQuery(query, true);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  if (std::get<ExportQuery>(parsed).lang) {
    const ExportQuery& asked = std::get<ExportQuery>(parsed);
    return RecipientsSheet(id, asked.state, *asked.lang, std::move(reply));
  }
  std::optional<std::string> state = std::get<ExportQuery>(parsed).state;
  service_.GetAlert(id, [id, state, reply = std::move(reply)](
                            ServiceResult<std::optional<AlertDetail>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
    }
    std::vector<Recipient> rows;
    for (const Recipient& recipient : (*result.value)->recipients) {
      if (InStateFilter(recipient, state)) rows.push_back(recipient);
    }
    std::sort(rows.begin(), rows.end(), [](const Recipient& a, const Recipient& b) {
      return a.workstation.Folded() < b.workstation.Folded();
    });
    HttpResponse response{Status::ok, 11};
    response.set(http::field::content_type, "text/csv; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::content_disposition,
                 "attachment; filename=\"alert-" + std::to_string(id) + "-recipients.csv\"");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = RecipientsCsvText(rows);
    reply(std::move(response));
  });
}

void ApiHandler::RecipientsSheet(AlertId id, const std::optional<std::string>& state,
                                 const std::string& lang, Reply reply) {
  service_.GetAlert(id, [id, state, lang, reply = std::move(reply)](
                            ServiceResult<std::optional<AlertDetail>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
    }
    std::vector<Recipient> rows;
    for (const Recipient& recipient : (*result.value)->recipients) {
      if (InStateFilter(recipient, state)) rows.push_back(recipient);
    }
    std::sort(rows.begin(), rows.end(), [](const Recipient& a, const Recipient& b) {
      return a.workstation.Folded() < b.workstation.Folded();
    });
    const SheetStyle style{lang, ServerZoneOffsetSeconds};
    reply(SheetResponse(RecipientsSheetText(rows, (*result.value)->alert.createdAt, style),
                        SheetFileName(id, lang, state.value_or(""))));
  });
}

void ApiHandler::DeliveryReport(AlertId id, const std::string& query, bool csv, Reply reply) {
  auto parsed = ParseExportQuery(query, false);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const std::string lang = std::get<ExportQuery>(parsed).lang.value_or("en");
  service_.GetAlert(id, [this, id, csv, lang, reply = std::move(reply)](
                            ServiceResult<std::optional<AlertDetail>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
    }
    const AlertDetail& detail = **result.value;
    std::vector<TargetMatcherFn> matchers;
    for (const Target& target : detail.alert.targets) {
      matchers.push_back(service_.TargetMatcher(target));
    }
    json report = DeliveryReportJson(detail, matchers, Now());
    if (!csv) return reply(JsonResponse(Status::ok, report));
    reply(SheetResponse(DeliveryReportSheetText(report, SheetStyle{lang, ServerZoneOffsetSeconds}),
                        SheetFileName(id, lang, "report")));
  });
}

void ApiHandler::ChangeAlert(Call& call, AlertId id, bool cancel) {
  auto done = [this, id, cancel, peer = call.peer, who = call.who,
               reply = std::move(call.reply)](ServiceResult<ChangeOutcome> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    std::string what = cancel ? "cancelled" : "resent";
    switch (*result.value) {
      case ChangeOutcome::Done:
        settings_.log(LogLevel::Notice,
                      "http: " + peer + " " + what + " alert " + std::to_string(id));
        Audit(who, cancel ? "alert.cancel" : "alert.resend", "alert " + std::to_string(id), "");
        return reply(
            JsonResponse(Status::ok, json{{"id", id}, {cancel ? "cancelled" : "resent", true}}));
      case ChangeOutcome::NotFound:
        return reply(
            NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
      case ChangeOutcome::AlreadyEnded:
        return reply(ErrorResponse(Status::conflict,
                                   "alert " + std::to_string(id) +
                                       " has already ended (cancelled or expired)",
                                   "alert.ended", json{{"id", id}}));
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

void ApiHandler::ForgetWorkstation(Call& call, const WorkstationKey& key) {
  const std::string name = key.machine + " / " + key.login;
  service_.ForgetWorkstation(key, [this, key, name, peer = call.peer, who = call.who,
                                   reply = std::move(call.reply)](ServiceResult<bool> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no workstation " + name, "workstation.notFound", json{{"name", name}}));
    }
    settings_.log(LogLevel::Notice, "http: " + peer + " forgot workstation " + ShortForLog(name));
    Audit(who, "workstation.forget", "workstation " + name, "");
    reply(JsonResponse(Status::ok,
                       json{{"machine", key.machine}, {"login", key.login}, {"forgotten", true}}));
  });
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
    Metric(out, "vigilon_store_commits_total", "counter",
           "Transactions committed to the database (a burst of writes shares one).",
           c.storeCommits);
    Metric(out, "vigilon_acknowledgements_doubtful_total", "counter",
           "Acknowledgements that could be for more than one alert: counted for none, the alert "
           "shown again.",
           c.doubtfulAcknowledgements);
    Metric(out, "vigilon_new_workstations_refused_total", "counter",
           "Hellos with new names refused: too many new workstations from one address.",
           c.newWorkstationsRefused);
    Metric(out, "vigilon_unsaved_records", "gauge",
           "Delivery records the database failed to take, kept and written again.",
           c.unsavedRecords);
    Metric(out, "vigilon_held_alert_frames", "gauge",
           "Connections whose alert frame waits for its records to reach the database.",
           c.heldConnections);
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
    Metric(out, "vigilon_http_failed_logins_total", "counter",
           "Console logins refused for a wrong name or password.", stats_.failedLogins);
    Metric(out, "vigilon_log_lines_dropped_total", "counter",
           "Log lines dropped because stderr could not keep up.",
           static_cast<int64_t>(LogLinesDropped()));
    HttpResponse response{Status::ok, 11};
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = out.str();
    reply(std::move(response));
  });
}

// ---- accounts ----

void ApiHandler::ListAccounts(Reply reply) {
  json list = json::array();
  for (const AccountRecord& account : accounts_.Accounts()) {
    json item = AccountJson(account);
    // Seconds until failed logins stop refusing it; null: it may log in.
    const std::optional<int64_t> locked = accounts_.AccountLocked(account.name, Now());
    item["locked_for"] = locked ? json(*locked) : json(nullptr);
    list.push_back(std::move(item));
  }
  reply(JsonResponse(Status::ok, json{{"accounts", std::move(list)}}));
}

void ApiHandler::CreateAccount(Call& call) {
  auto parsed = ParseObject(call.request.body(), {"name", "display_name", "role", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> name = StringField(doc, "name", &fault);
  std::optional<std::string> display = StringField(doc, "display_name", &fault);
  std::optional<std::string> roleText = StringField(doc, "role", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  if (!name || !IsValidAccountName(*name)) {
    return call.reply(ErrorResponse(
        Status::bad_request,
        "\"name\" must be 1 to 64 letters, digits, dots, dashes, underscores or @",
        "account.name"));
  }
  if (display && !display->empty() && !IsPlainText(*display, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"display_name\" must be one line of at most 200 bytes",
                                    "account.displayName"));
  }
  std::optional<Role> role = roleText ? ParseRole(*roleText) : std::nullopt;
  if (!role) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"role\" must be administrator, sender or reader",
                                    "account.role"));
  }
  if (!password || password->size() < kMinPasswordLength ||
      password->size() > kMaxPasswordLength) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  if (accounts_.FindAccount(*name)) {
    return call.reply(ErrorResponse(Status::conflict, "the account " + *name + " exists",
                                    "account.exists", json{{"name", *name}}));
  }
  AccountRecord account{*name, display && !display->empty() ? *display : *name, RoleName(*role),
                        "", Now()};
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hashed, password = *password, cost = settings_.passwordCost] {
        *hashed = HashPassword(password, cost);
      },
      [this, account, hashed, who = call.who, reply = std::move(call.reply)]() mutable {
        if (!*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        account.passwordHash = **hashed;
        // Checked again: another request may have taken the name while this one hashed.
        if (accounts_.FindAccount(account.name)) {
          return reply(ErrorResponse(Status::conflict, "the account " + account.name + " exists",
                                     "account.exists", json{{"name", account.name}}));
        }
        accounts_.PutAccount(account);
        service_.RunStoreJob(
            [account](Store& db) { db.SaveAccount(account); },
            [this, account, who, reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                accounts_.RemoveAccount(account.name);
                return reply(StorageFailure(error));
              }
              Audit(who, "account.create", "account " + account.name, account.role);
              reply(JsonResponse(Status::created, AccountJson(account)));
            });
      });
}

void ApiHandler::UpdateAccount(Call& call, const std::string& name) {
  auto parsed =
      ParseObject(call.request.body(), {"display_name", "role", "password", "end_tokens"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> display = StringField(doc, "display_name", &fault);
  std::optional<std::string> roleText = StringField(doc, "role", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  // A new password is often given because the old one leaked: the tokens made with it may go too.
  auto endTokensField = doc.find("end_tokens");
  if (endTokensField != doc.end() && !endTokensField->is_boolean()) {
    return call.reply(ErrorResponse(Status::bad_request, "\"end_tokens\" must be true or false"));
  }
  const bool endTokens = endTokensField != doc.end() && endTokensField->get<bool>();
  if (display && !IsPlainText(*display, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"display_name\" must be one line of at most 200 bytes",
                                    "account.displayName"));
  }
  std::optional<Role> role = roleText ? ParseRole(*roleText) : std::nullopt;
  if (roleText && !role) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"role\" must be administrator, sender or reader",
                                    "account.role"));
  }
  if (password && (password->size() < kMinPasswordLength || password->size() > kMaxPasswordLength)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hashed, password, cost = settings_.passwordCost] {
        if (password) *hashed = HashPassword(*password, cost);
      },
      [this, name, display, role, changesPassword = password.has_value(), endTokens, hashed,
       who = call.who, reply = std::move(call.reply)]() mutable {
        const AccountRecord* current = accounts_.FindAccount(name);
        if (!current) {
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        if (changesPassword && !*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        AccountRecord account = *current;
        const AccountRecord before = *current;
        if (display) account.displayName = *display;
        if (role) account.role = RoleName(*role);
        if (changesPassword) account.passwordHash = **hashed;
        if (before.role == RoleName(Role::Administrator) && account.role != before.role &&
            accounts_.AdministratorCount() <= 1) {
          return reply(ErrorResponse(Status::conflict, "the last administrator keeps that role",
                                     "account.lastAdministratorRole"));
        }
        accounts_.PutAccount(account);
        // Its sessions ended with the change: their event streams go too.
        if (events_ && (account.role != before.role || changesPassword)) {
          events_->EndStreams(account.name);
        }
        // The check above saw only what this loop knows: a deletion or a demotion already on its
        // way to the store is not in it yet. The store's step has the last word.
        auto change = std::make_shared<AccountChange>(AccountChange::Done);
        // The sessions ended above whatever the store answers: their rows go in any case.
        const bool endsSessions = account.role != before.role || changesPassword;
        service_.RunStoreJob(
            [account, endTokens, endsSessions, change](Store& db) {
              *change = db.UpdateAccountKeepingAnAdministrator(account);
              if (*change == AccountChange::Done && endTokens) db.DeleteApiTokensOf(account.name);
              if (endsSessions) db.DeleteConsoleSessionsOf(account.name);
            },
            [this, account, before, who, changesPassword, endTokens, change,
             reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                accounts_.PutAccount(before);
                return reply(StorageFailure(error));
              }
              if (*change == AccountChange::LastAdministrator) {
                accounts_.PutAccount(before);
                return reply(ErrorResponse(Status::conflict,
                                           "the last administrator keeps that role",
                                           "account.lastAdministratorRole"));
              }
              if (*change == AccountChange::NoSuchAccount) {  // deleted meanwhile
                accounts_.RemoveAccount(account.name);
                return reply(
                    ErrorResponse(Status::not_found, "no such account", "account.notFound"));
              }
              // An administrator's new password is the way back in for an account that its
              // owner's failed attempts (or someone's guesses) locked.
              if (changesPassword) accounts_.Unlock(account.name);
              if (endTokens) accounts_.RemoveTokensOf(account.name);
              if (endTokens && events_) events_->EndStreams(account.name);
              std::string detail;
              if (account.role != before.role) detail += "role " + account.role;
              if (account.displayName != before.displayName) {
                detail += std::string(detail.empty() ? "" : ", ") + "display name";
              }
              if (changesPassword) detail += std::string(detail.empty() ? "" : ", ") + "password";
              if (endTokens) detail += std::string(detail.empty() ? "" : ", ") + "API tokens ended";
              Audit(who, "account.update", "account " + account.name, detail);
              reply(JsonResponse(Status::ok, AccountJson(account)));
            });
      });
}

void ApiHandler::DeleteAccount(Call& call, const std::string& name) {
  const AccountRecord* account = accounts_.FindAccount(name);
  if (account->role == RoleName(Role::Administrator) && accounts_.AdministratorCount() <= 1) {
    return call.reply(ErrorResponse(Status::conflict, "the last administrator cannot be deleted",
                                    "account.lastAdministratorDelete"));
  }
  // Two deletions at once both pass the check above: the store's step decides.
  auto change = std::make_shared<AccountChange>(AccountChange::Done);
  service_.RunStoreJob(
      [name, change](Store& db) { *change = db.DeleteAccountKeepingAnAdministrator(name); },
      [this, name, change, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (*change == AccountChange::LastAdministrator) {
          return reply(ErrorResponse(Status::conflict, "the last administrator cannot be deleted",
                                     "account.lastAdministratorDelete"));
        }
        accounts_.RemoveAccount(name);
        if (*change == AccountChange::NoSuchAccount) {
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        if (events_) events_->EndStreams(name);
        Audit(who, "account.delete", "account " + name, "");
        reply(JsonResponse(Status::ok, json{{"deleted", true}}));
      });
}

void ApiHandler::UnlockAccount(Call& call, const std::string& name) {
  const bool locked = accounts_.AccountLocked(name, Now()).has_value();
  accounts_.Unlock(name);
  if (locked) Audit(call.who, "account.unlock", "account " + name, "");
  call.reply(JsonResponse(Status::ok, json{{"unlocked", locked}}));
}

// Any account changes its own password, a reader's too; the current one is asked, and counts
// as a login attempt, so that a session left open is not a way to take the account over.
void ApiHandler::ChangeOwnPassword(Call& call) {
  auto parsed = ParseObject(call.request.body(), {"current_password", "password", "end_tokens"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  std::string fault;
  std::optional<std::string> current = StringField(doc, "current_password", &fault);
  std::optional<std::string> password = StringField(doc, "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  auto endTokensField = doc.find("end_tokens");
  if (endTokensField != doc.end() && !endTokensField->is_boolean()) {
    return call.reply(ErrorResponse(Status::bad_request, "\"end_tokens\" must be true or false"));
  }
  const bool endTokens = endTokensField != doc.end() && endTokensField->get<bool>();
  const AccountRecord* account = accounts_.FindAccount(call.who.account);
  if (!account) {
    return call.reply(ErrorResponse(Status::conflict,
                                    "the server's token stands for no account: create one "
                                    "with vigilon-server user add",
                                    "token.noAccount"));
  }
  if (!current) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"current_password\": the current password is asked",
                                    "password.currentMissing"));
  }
  if (!password || password->size() < kMinPasswordLength ||
      password->size() > kMaxPasswordLength) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"password\" must have at least " +
                                        std::to_string(kMinPasswordLength) + " characters",
                                    "account.passwordShort",
                                    json{{"count", kMinPasswordLength}}));
  }
  const std::string address = ClientOf(call.request, call.peer).address;
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(call.who.account, address, Now())) {
    return call.reply(TooManyAttempts(*wait));
  }
  const uint64_t attempt = accounts_.LoginStarted(call.who.account, address, Now());
  const std::string hash = current->size() <= kMaxPasswordLength
                               ? account->passwordHash
                               : DecoyPasswordHash(settings_.passwordCost);
  auto verified = std::make_shared<bool>(false);
  auto hashed = std::make_shared<std::optional<std::string>>();
  settings_.runSlow(
      [hash, current = *current, password = *password, verified, hashed,
       cost = settings_.passwordCost] {
        *verified = VerifyPassword(hash, current);
        if (*verified) *hashed = HashPassword(password, cost);
      },
      [this, hash, address, attempt, endTokens, verified, hashed, who = call.who,
       peer = call.peer, secure = call.secure, reply = std::move(call.reply)]() mutable {
        const AccountRecord* found = accounts_.FindAccount(who.account);
        if (!*verified || !found || found->passwordHash != hash) {
          ++stats_.failedLogins;
          AuditLoginFailure(who.account, address,
                            accounts_.LoginFailed(who.account, address, attempt, Now()),
                            "changing the password");
          settings_.log(LogLevel::Warning, "http: " + peer + " password change refused for \"" +
                                               who.account + "\": wrong password");
          // Not 401: the session that asked is still good.
          return reply(ErrorResponse(Status::forbidden, "wrong password", "password.wrong"));
        }
        accounts_.LoginSucceeded(who.account, address, attempt);
        if (!*hashed) {
          return reply(ErrorResponse(Status::service_unavailable, "the password cannot be hashed",
                                     "account.hashFailed"));
        }
        const AccountRecord before = *found;
        AccountRecord account = before;
        account.passwordHash = **hashed;
        // Every session of the account ends, this one too; it gets a fresh one, stored with the
        // change so that a restart keeps it and none of the old ones.
        accounts_.PutAccount(account);
        if (events_) events_->EndStreams(account.name);
        std::optional<AccountBook::OpenedSession> fresh;
        if (who.viaSession) fresh = accounts_.OpenSession(account.name, Now());
        auto change = std::make_shared<AccountChange>(AccountChange::Done);
        service_.RunStoreJob(
            [account, endTokens, change, fresh](Store& db) {
              *change = db.UpdateAccountKeepingAnAdministrator(account);
              if (*change == AccountChange::Done && endTokens) db.DeleteApiTokensOf(account.name);
              db.DeleteConsoleSessionsOf(account.name);
              if (*change == AccountChange::Done && fresh) {
                if (fresh->evicted) db.DeleteConsoleSession(*fresh->evicted);
                db.InsertConsoleSession(fresh->record);
              }
            },
            [this, account, before, who, endTokens, change, secure, fresh,
             reply = std::move(reply)](const std::string& error) {
              if (!error.empty()) {
                if (fresh) accounts_.CloseSession(fresh->cookie);
                accounts_.PutAccount(before);
                return reply(StorageFailure(error));
              }
              if (*change != AccountChange::Done) {  // deleted meanwhile
                accounts_.RemoveAccount(account.name);
                return reply(
                    ErrorResponse(Status::not_found, "no such account", "account.notFound"));
              }
              if (endTokens) accounts_.RemoveTokensOf(account.name);
              Audit(who, "account.password", "account " + account.name,
                    endTokens ? "API tokens ended" : "");
              if (!who.viaSession) {
                return reply(JsonResponse(Status::ok, json{{"changed", true}}));
              }
              std::optional<Principal> renewed = accounts_.BySession(fresh->cookie, Now());
              if (!renewed) {  // changed again meanwhile, which ended it too
                return reply(JsonResponse(Status::ok, json{{"changed", true}}));
              }
              HttpResponse response = SessionAnswer(*renewed);
              response.set(http::field::set_cookie,
                           std::string(secure ? kSecureSessionCookie : kSessionCookie) + "=" +
                               fresh->cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                               (secure ? "; Secure" : ""));
              reply(std::move(response));
            });
      });
}

// ---- API tokens ----

void ApiHandler::ListTokens(Call& call, const std::string& query) {
  // ?all=true: every account's tokens, for an administrator to see what can act on the server.
  const bool all = query == "all=true";
  if (!query.empty() && !all) {
    return call.reply(ErrorResponse(Status::bad_request, "unexpected parameters"));
  }
  if (all && !Allowed(call, Role::Administrator)) return;
  json list = json::array();
  for (const ApiTokenRecord& token :
       all ? accounts_.AllTokens() : accounts_.TokensOf(call.who.account)) {
    json item = TokenJson(token);
    item["command_line"] = accounts_.IsCommandLineToken(token);
    list.push_back(std::move(item));
  }
  call.reply(JsonResponse(Status::ok, json{{"tokens", std::move(list)}}));
}

void ApiHandler::CreateToken(Call& call) {
  auto parsed = ParseObject(call.request.body(), {"label", "password"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  std::string fault;
  std::optional<std::string> label = StringField(std::get<json>(parsed), "label", &fault);
  std::optional<std::string> password = StringField(std::get<json>(parsed), "password", &fault);
  if (!fault.empty()) return call.reply(ErrorResponse(Status::bad_request, fault));
  if (!label || !IsPlainText(*label, 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"label\" must be one line of at most 200 bytes",
                                    "token.label"));
  }
  if (!accounts_.FindAccount(call.who.account)) {
    return call.reply(ErrorResponse(Status::conflict,
                                    "the server's token stands for no account: create one "
                                    "with vigilon-server user add",
                                    "token.noAccount"));
  }
  // A token outlives the session or the token that made it, and revoking those does not end it:
  // whoever holds a stolen cookie or token must not mint keys of their own. So the account's
  // password is asked again, from a script too (in the body), and guesses count as failed logins.
  if (!password) {
    return call.reply(
        ErrorResponse(Status::bad_request,
                      "\"password\": the account's password is asked again to make a token",
                      "token.passwordMissing"));
  }
  const std::string address = ClientOf(call.request, call.peer).address;
  if (std::optional<int64_t> wait = accounts_.LoginBlocked(call.who.account, address, Now())) {
    return call.reply(TooManyAttempts(*wait));
  }
  // Counted from its start, as a login is: guesses sent together meet the limit at once.
  const uint64_t attempt = accounts_.LoginStarted(call.who.account, address, Now());
  const std::string hash = password->size() <= kMaxPasswordLength
                               ? accounts_.FindAccount(call.who.account)->passwordHash
                               : DecoyPasswordHash(settings_.passwordCost);
  auto verified = std::make_shared<bool>(false);
  settings_.runSlow(
      [hash, password = *password, verified] { *verified = VerifyPassword(hash, password); },
      [this, hash, address, attempt, label = *label, verified, who = call.who, peer = call.peer,
       reply = std::move(call.reply)]() mutable {
        const AccountRecord* account = accounts_.FindAccount(who.account);
        if (!*verified || !account || account->passwordHash != hash) {
          ++stats_.failedLogins;
          AuditLoginFailure(who.account, address,
                            accounts_.LoginFailed(who.account, address, attempt, Now()),
                            "making an API token");
          settings_.log(LogLevel::Warning, "http: " + peer + " token refused for \"" + who.account +
                                               "\": wrong password");
          // Not 401: the session that asked is still good.
          return reply(ErrorResponse(Status::forbidden, "wrong password", "token.passwordWrong"));
        }
        accounts_.LoginSucceeded(who.account, address, attempt);
        StoreToken(who, label, std::move(reply));
      });
}

void ApiHandler::StoreToken(const Principal& who, const std::string& label, Reply reply) {
  const std::string token = RandomHexToken();
  auto record = std::make_shared<ApiTokenRecord>(
      ApiTokenRecord{0, who.account, label, TokenHashHex(HashToken(token)), Now(), {}});
  service_.RunStoreJob(
      [record](Store& db) { db.InsertApiToken(*record); },
      [this, record, token, who, reply = std::move(reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (!accounts_.FindAccount(record->account)) {
          // Deleted meanwhile: its tokens went with it in the store.
          return reply(ErrorResponse(Status::not_found, "no such account", "account.notFound"));
        }
        accounts_.AddToken(*record);
        Audit(who, "token.create", "token " + std::to_string(record->id), record->label);
        json answer = TokenJson(*record);
        answer["token"] = token;
        reply(JsonResponse(Status::created, answer));
      });
}

void ApiHandler::RevokeToken(Call& call, int64_t id) {
  const ApiTokenRecord* token = accounts_.FindToken(id);
  // Another account's token is as unknown as one that never was, but to an administrator, who
  // ends any account's tokens.
  if (!token || (token->account != call.who.account && call.who.role != Role::Administrator)) {
    return call.reply(ErrorResponse(Status::not_found, "no such token", "token.notFound"));
  }
  const std::string owner = token->account;
  service_.RunStoreJob(
      [id](Store& db) { db.DeleteApiToken(id); },
      [this, id, owner, who = call.who, reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        accounts_.RemoveToken(id);
        if (events_) events_->EndStreams(owner, "token:" + std::to_string(id));
        Audit(who, "token.revoke", "token " + std::to_string(id),
              owner == who.account ? "" : "of account " + owner);
        reply(JsonResponse(Status::ok, json{{"revoked", true}}));
      });
}

// ---- saved groups ----

void ApiHandler::ListGroups(Reply reply) {
  json list = json::array();
  for (const SavedGroup& group : accounts_.Groups()) list.push_back(GroupJson(group));
  reply(JsonResponse(Status::ok, json{{"groups", std::move(list)}}));
}

void ApiHandler::SaveGroup(Call& call, const std::string& name) {
  auto parsed = ParseObject(call.request.body(), {"members"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  auto members = doc.find("members");
  if (members == doc.end() || !members->is_array() || members->empty() || members->size() > 1000) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"members\" must be an array of 1 to 1000 targets",
                                    "group.members", json{{"max", 1000}}));
  }
  SavedGroup group{name, {}, Now()};
  std::set<std::string> seen;
  for (const json& member : *members) {
    std::optional<Target> target =
        member.is_string() ? Target::Parse(member.get<std::string>()) : std::nullopt;
    if (!target) {
      const std::string shown = member.dump(-1, ' ', false, json::error_handler_t::replace);
      return call.reply(ErrorResponse(
          Status::bad_request,
          "not a target: " + shown +
              " (use \"*\", \"machine:NAME\", \"login:NAME\", \"group:NAME\" or \"ou:DN\")",
          "target.form", json{{"target", member.is_string() ? member.get<std::string>() : shown}}));
    }
    // Refused as a send to it would be, rather than kept to fail every send later.
    if (std::optional<CodedText> refusal = service_.CheckTarget(*target)) {
      return call.reply(ErrorResponse(Status::bad_request, refusal->message, refusal->code,
                                      json(refusal->params)));
    }
    if (seen.insert(target->ToString()).second) group.members.push_back(target->ToString());
  }
  service_.RunStoreJob([group](Store& db) { db.SaveGroup(group); },
                       [this, group, who = call.who,
                        reply = std::move(call.reply)](const std::string& error) {
                         if (!error.empty()) return reply(StorageFailure(error));
                         accounts_.PutGroup(group);
                         std::string detail;
                         for (const std::string& member : group.members) {
                           detail += (detail.empty() ? "" : " ") + member;
                         }
                         Audit(who, "group.save", "group " + group.name, detail);
                         reply(JsonResponse(Status::ok, GroupJson(group)));
                       });
}

void ApiHandler::DeleteGroup(Call& call, const std::string& name) {
  if (!accounts_.FindGroup(name)) {
    return call.reply(NotFound("no such group", "group.notFound", json{{"name", name}}));
  }
  service_.RunStoreJob([name](Store& db) { db.DeleteGroup(name); },
                       [this, name, who = call.who,
                        reply = std::move(call.reply)](const std::string& error) {
                         if (!error.empty()) return reply(StorageFailure(error));
                         accounts_.RemoveGroup(name);
                         Audit(who, "group.delete", "group " + name, "");
                         reply(JsonResponse(Status::ok, json{{"deleted", true}}));
                       });
}

// ---- targets ----

// What each target of a send would reach now, or why the send would refuse it, without sending:
// for the console's confirmation. Each entry is read by the send's own reading (saved groups
// expanded, forms checked), alone, so that each gets its own answer.
void ApiHandler::ResolveTargets(Call& call) {
  auto parsed = ParseObject(call.request.body(), {"to"});
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(ErrorResponse(Status::bad_request, *fault));
  }
  const json& doc = std::get<json>(parsed);
  auto to = doc.find("to");
  if (to == doc.end() || !to->is_array() || to->size() > kMaxTargetsPerAlert ||
      !std::all_of(to->begin(), to->end(), [](const json& entry) { return entry.is_string(); })) {
    return call.reply(ErrorResponse(Status::bad_request, "\"to\" must be an array of targets"));
  }
  auto lookup = [this](const std::string& name) {
    const SavedGroup* group = accounts_.FindGroup(name);
    return group ? std::optional<std::vector<std::string>>(group->members) : std::nullopt;
  };
  json list = json::array();
  for (const json& entry : *to) {
    json item{{"target", entry}};
    CodedText coded;
    std::variant<NewAlert, std::string> one =
        ParseNewAlert(json{{"subject", "-"}, {"to", json::array({entry})}}.dump(), lookup, &coded);
    std::optional<CodedText> refusal;
    if (auto* fault = std::get_if<std::string>(&one)) {
      coded.message = *fault;
      refusal = coded;
    } else {
      for (const Target& target : std::get<NewAlert>(one).targets) {
        if ((refusal = service_.CheckTarget(target))) break;
      }
    }
    if (refusal) {
      item["error"] = refusal->message;
      if (!refusal->code.empty()) {
        item["code"] = refusal->code;
        item["params"] = json(refusal->params);
      }
    } else {
      const std::vector<Target>& targets = std::get<NewAlert>(one).targets;
      RecipientPreview preview = service_.Preview(targets);
      item["online"] = preview.online;
      item["offline"] = preview.offline;
      item["patterns"] = HasPatternOrLater(targets);
    }
    list.push_back(std::move(item));
  }
  call.reply(JsonResponse(Status::ok, json{{"targets", std::move(list)}}));
}

// ---- the audit log ----

void ApiHandler::ListAudit(const std::string& query, Reply reply) {
  auto parsed = ParseQuery(query, settings_.defaultPageSize, settings_.maxPageSize, true, false);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  const PageQuery page = std::get<PageQuery>(parsed);
  auto entries = std::make_shared<std::vector<AuditEntry>>();
  service_.RunStoreJob(
      [entries, page](Store& db) { *entries = db.ListAudit(page.cursor, page.limit + 1); },
      [entries, limit = page.limit, reply = std::move(reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        json list = json::array();
        for (size_t i = 0; i < entries->size() && i < size_t(limit); ++i) {
          const AuditEntry& e = (*entries)[i];
          list.push_back({{"id", e.id},
                          {"at", FormatIsoTime(e.at)},
                          {"account", e.account},
                          {"action", e.action},
                          {"subject", e.subject},
                          {"detail", e.detail}});
        }
        json next = nullptr;
        if (entries->size() > size_t(limit)) next = std::to_string((*entries)[limit - 1].id);
        reply(JsonResponse(Status::ok, json{{"entries", std::move(list)}, {"next", next}}));
      });
}

// ---- templates and planned sends ----

namespace {

json TemplateJson(const AlertTemplate& entry) {
  return {{"id", entry.id},
          {"name", entry.name},
          {"subject", entry.subject},
          {"body", entry.body},
          {"to", entry.targets},
          {"urgent", entry.urgent},
          {"expires_in", entry.expiresInSeconds ? json(*entry.expiresInSeconds) : json(nullptr)},
          {"created_by", entry.createdBy},
          {"updated_at", FormatIsoTime(entry.updatedAt)}};
}

json PlanJson(const PlannedAlert& plan) {
  return {{"id", plan.id},
          {"author", plan.author},
          {"subject", plan.subject},
          {"body", plan.body},
          {"to", plan.targets},
          {"urgent", plan.urgent},
          {"expires_in", plan.expiresInSeconds ? json(*plan.expiresInSeconds) : json(nullptr)},
          {"created_by", plan.createdBy},
          {"created_at", FormatIsoTime(plan.createdAt)},
          {"send_at", FormatIsoTime(plan.nextAt)},
          {"first_at", FormatIsoTime(plan.firstAt)},
          {"repeat", plan.repeat.empty() ? json(nullptr) : json(plan.repeat)}};
}

// The targets as the request wrote them, kept so that a saved group is read when it is used.
std::vector<std::string> TargetTextsOf(const std::string& body) {
  std::vector<std::string> texts;
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("to") || !doc["to"].is_array()) return texts;
  std::set<std::string> seen;
  for (const json& item : doc["to"]) {
    if (item.is_string() && seen.insert(item.get<std::string>()).second) {
      texts.push_back(item.get<std::string>());
    }
  }
  return texts;
}

// "send_at" and "repeat" of a planned send; the answer for a 400 when they are wrong.
struct PlanTime {
  TimeMs at = 0;
  std::string repeat;
};
std::variant<PlanTime, HttpResponse> ReadPlanTime(const std::string& body, TimeMs now) {
  json doc = json::parse(body, nullptr, false);
  PlanTime time;
  auto sendAt = doc.find("send_at");
  auto repeat = doc.find("repeat");
  if (repeat != doc.end() && !repeat->is_null()) {
    if (!repeat->is_string() || !IsRepeatRule(repeat->get<std::string>())) {
      return ErrorResponse(Status::bad_request, "\"repeat\" must be \"weekly\" or \"monthly\"",
                           "plan.badRepeat");
    }
    time.repeat = repeat->get<std::string>();
  }
  std::optional<TimeMs> at;
  if (sendAt != doc.end() && sendAt->is_string()) at = ParseZonedTime(sendAt->get<std::string>());
  if (!at) {
    return ErrorResponse(Status::bad_request,
                         "\"send_at\" must be an ISO 8601 time with its offset, like "
                         "2026-12-15T10:30:00+01:00",
                         "plan.badTime");
  }
  if (*at < now - kPlanGraceMs) {
    return ErrorResponse(Status::bad_request,
                         "\"send_at\" is in the past: " + FormatIsoTime(*at), "plan.past",
                         json{{"at", FormatIsoTime(*at)}});
  }
  if (*at > now + kMaxExpiresInSeconds * 1000) {
    return ErrorResponse(Status::bad_request, "\"send_at\" is more than ten years ahead",
                         "plan.badTime");
  }
  time.at = *at;
  return time;
}

// A sender changes what they made; an administrator, anything.
bool MayChange(const Principal& who, const std::string& createdBy) {
  return who.role == Role::Administrator || who.account == createdBy;
}

HttpResponse TemplateNotFound() {
  return NotFound("no such template", "template.notFound");
}

HttpResponse PlanNotFound() {
  return NotFound("no such planned send", "plan.notFound");
}

// A refusal of what a template or a plan holds, coded as a send's would be.
HttpResponse AlertFieldsRefused(const std::string& fault, const CodedText& coded) {
  if (coded.code.empty()) return ErrorResponse(Status::bad_request, fault);
  return ErrorResponse(Status::bad_request, fault, coded.code, json(coded.params));
}

HttpResponse NotYours(const char* what) {
  return ErrorResponse(Status::forbidden,
                       std::string("only the account that made this ") + what +
                           " or an administrator may change it",
                       "schedule.notYours");
}

}  // namespace

void ApiHandler::RouteTemplates(Call& call, const std::vector<std::string>& parts) {
  const http::verb method = call.request.method();
  if (parts.size() == 3) {
    if (method == http::verb::get) return ListTemplates(std::move(call.reply));
    if (method != http::verb::post) return call.reply(MethodNotAllowed("GET, POST"));
    if (!Allowed(call, Role::Sender)) return;
    return SaveTemplate(call, std::nullopt);
  }
  if (parts.size() != 4) return call.reply(NotFound());
  std::optional<int64_t> id = ParsePositive(parts[3]);
  if (method != http::verb::put && method != http::verb::delete_) {
    return call.reply(MethodNotAllowed("PUT, DELETE"));
  }
  if (!id) return call.reply(TemplateNotFound());
  if (!Allowed(call, Role::Sender)) return;
  if (method == http::verb::put) return SaveTemplate(call, *id);
  DeleteTemplate(call, *id);
}

void ApiHandler::RoutePlans(Call& call, const std::vector<std::string>& parts) {
  const http::verb method = call.request.method();
  if (parts.size() == 3) {
    if (method != http::verb::get) return call.reply(MethodNotAllowed("GET"));
    return ListPlans(std::move(call.reply));
  }
  if (parts.size() != 4) return call.reply(NotFound());
  std::optional<int64_t> id = ParsePositive(parts[3]);
  if (method != http::verb::put && method != http::verb::delete_) {
    return call.reply(MethodNotAllowed("PUT, DELETE"));
  }
  if (!id) return call.reply(PlanNotFound());
  if (!Allowed(call, Role::Sender)) return;
  if (method == http::verb::put) return UpdatePlan(call, *id);
  CancelPlan(call, *id);
}

void ApiHandler::ListTemplates(Reply reply) {
  auto templates = std::make_shared<std::vector<AlertTemplate>>();
  service_.RunStoreJob([templates](Store& db) { *templates = db.LoadTemplates(); },
                       [templates, reply = std::move(reply)](const std::string& error) {
                         if (!error.empty()) return reply(StorageFailure(error));
                         json list = json::array();
                         for (const AlertTemplate& entry : *templates) {
                           list.push_back(TemplateJson(entry));
                         }
                         reply(JsonResponse(Status::ok, json{{"templates", std::move(list)}}));
                       });
}

void ApiHandler::SaveTemplate(Call& call, std::optional<int64_t> id) {
  json doc = json::parse(call.request.body(), nullptr, false);
  if (!doc.is_object()) {
    return call.reply(ErrorResponse(Status::bad_request, "the request body must be a JSON object"));
  }
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string() || !IsPlainText(name->get<std::string>(), 200)) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"name\" must be one line of at most 200 bytes",
                                    "template.badName", json{{"max", 200}}));
  }
  auto entry = std::make_shared<AlertTemplate>();
  entry->name = name->get<std::string>();
  doc.erase("name");
  // The rest is what a new alert takes, checked the same way.
  CodedText coded;
  std::variant<NewAlert, std::string> parsed =
      ParseNewAlert(doc.dump(), [this](const std::string& group) {
        const SavedGroup* saved = accounts_.FindGroup(group);
        return saved ? std::optional<std::vector<std::string>>(saved->members) : std::nullopt;
      }, &coded);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(AlertFieldsRefused(*fault, coded));
  }
  const NewAlert& alert = std::get<NewAlert>(parsed);
  entry->id = id.value_or(0);
  entry->subject = alert.subject;
  entry->body = alert.body;
  entry->targets = TargetTextsOf(call.request.body());
  entry->urgent = alert.urgent;
  entry->expiresInSeconds = alert.expiresInSeconds;
  entry->createdBy = call.who.account;
  entry->updatedAt = Now();
  enum class Outcome { Done, NameTaken, NotFound, NotYours };
  auto outcome = std::make_shared<Outcome>(Outcome::Done);
  service_.RunStoreJob(
      [entry, outcome, who = call.who](Store& db) {
        *outcome = Outcome::Done;
        const AlertTemplate* current = nullptr;
        std::vector<AlertTemplate> all = db.LoadTemplates();
        for (const AlertTemplate& other : all) {
          if (other.id == entry->id) current = &other;
        }
        for (const AlertTemplate& other : all) {
          if (other.name == entry->name && other.id != entry->id) *outcome = Outcome::NameTaken;
        }
        if (entry->id != 0 && !current) *outcome = Outcome::NotFound;
        if (current && !MayChange(who, current->createdBy)) *outcome = Outcome::NotYours;
        if (*outcome != Outcome::Done) return;
        if (current) {
          entry->createdBy = current->createdBy;
          db.UpdateTemplate(*entry);
        } else {
          db.InsertTemplate(*entry);
        }
      },
      [this, entry, outcome, created = !id, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        switch (*outcome) {
          case Outcome::NameTaken:
            return reply(ErrorResponse(Status::conflict,
                                       "a template is already named " + json(entry->name).dump(),
                                       "template.nameTaken", json{{"name", entry->name}}));
          case Outcome::NotFound:
            return reply(TemplateNotFound());
          case Outcome::NotYours:
            return reply(NotYours("template"));
          case Outcome::Done:
            break;
        }
        Audit(who, created ? "template.create" : "template.update",
              "template " + std::to_string(entry->id), entry->name);
        reply(JsonResponse(created ? Status::created : Status::ok, TemplateJson(*entry)));
      });
}

void ApiHandler::DeleteTemplate(Call& call, int64_t id) {
  auto found = std::make_shared<std::optional<AlertTemplate>>();
  auto deleted = std::make_shared<bool>(false);
  service_.RunStoreJob(
      [id, found, deleted, who = call.who](Store& db) {
        found->reset();
        *deleted = false;
        for (const AlertTemplate& entry : db.LoadTemplates()) {
          if (entry.id == id) *found = entry;
        }
        if (*found && MayChange(who, (*found)->createdBy) && !db.DeleteTemplate(id)) found->reset();
        *deleted = found->has_value() && MayChange(who, (*found)->createdBy);
      },
      [this, id, found, deleted, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (!*found) return reply(TemplateNotFound());
        if (!*deleted) return reply(NotYours("template"));
        Audit(who, "template.delete", "template " + std::to_string(id), (*found)->name);
        reply(JsonResponse(Status::ok, json{{"deleted", true}}));
      });
}

void ApiHandler::CreatePlan(Call& call, const std::string& rest) {
  CodedText coded;
  std::variant<NewAlert, std::string> parsed =
      ParseNewAlert(rest, [this](const std::string& group) {
        const SavedGroup* saved = accounts_.FindGroup(group);
        return saved ? std::optional<std::vector<std::string>>(saved->members) : std::nullopt;
      }, &coded);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(AlertFieldsRefused(*fault, coded));
  }
  std::variant<PlanTime, HttpResponse> time = ReadPlanTime(call.request.body(), Now());
  if (auto* refused = std::get_if<HttpResponse>(&time)) return call.reply(std::move(*refused));
  const NewAlert& alert = std::get<NewAlert>(parsed);
  auto plan = std::make_shared<PlannedAlert>();
  plan->author = alert.author.empty() ? call.who.displayName : alert.author;
  plan->subject = alert.subject;
  plan->body = alert.body;
  plan->targets = TargetTextsOf(rest);
  plan->urgent = alert.urgent;
  plan->expiresInSeconds = alert.expiresInSeconds;
  plan->createdBy = call.who.account;
  plan->createdAt = Now();
  plan->firstAt = plan->nextAt = std::get<PlanTime>(time).at;
  plan->repeat = std::get<PlanTime>(time).repeat;
  service_.RunStoreJob(
      [plan](Store& db) { db.InsertPlan(*plan); },
      [this, plan, peer = call.peer, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        settings_.log(LogLevel::Notice, "http: " + peer + " planned \"" +
                                            ShortForLog(plan->subject) + "\" for " +
                                            FormatIsoTime(plan->nextAt) +
                                            (plan->repeat.empty() ? "" : ", " + plan->repeat));
        Audit(who, "plan.create", "plan " + std::to_string(plan->id),
              ShortForLog(plan->subject) + " at " + FormatIsoTime(plan->nextAt) +
                  (plan->repeat.empty() ? "" : ", " + plan->repeat));
        if (settings_.plansChanged) settings_.plansChanged();
        HttpResponse response = JsonResponse(Status::created, PlanJson(*plan));
        response.set(http::field::location, "/api/v1/plans/" + std::to_string(plan->id));
        reply(std::move(response));
      });
}

void ApiHandler::ListPlans(Reply reply) {
  auto plans = std::make_shared<std::vector<PlannedAlert>>();
  service_.RunStoreJob([plans](Store& db) { *plans = db.LoadPlans(); },
                       [plans, reply = std::move(reply)](const std::string& error) {
                         if (!error.empty()) return reply(StorageFailure(error));
                         json list = json::array();
                         for (const PlannedAlert& plan : *plans) list.push_back(PlanJson(plan));
                         reply(JsonResponse(Status::ok, json{{"plans", std::move(list)}}));
                       });
}

void ApiHandler::UpdatePlan(Call& call, int64_t id) {
  std::optional<std::string> rest = WithoutPlanFields(call.request.body());
  if (!rest) {
    return call.reply(ErrorResponse(Status::bad_request,
                                    "\"send_at\" must be an ISO 8601 time with its offset, like "
                                    "2026-12-15T10:30:00+01:00",
                                    "plan.badTime"));
  }
  CodedText coded;
  std::variant<NewAlert, std::string> parsed =
      ParseNewAlert(*rest, [this](const std::string& group) {
        const SavedGroup* saved = accounts_.FindGroup(group);
        return saved ? std::optional<std::vector<std::string>>(saved->members) : std::nullopt;
      }, &coded);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return call.reply(AlertFieldsRefused(*fault, coded));
  }
  std::variant<PlanTime, HttpResponse> time = ReadPlanTime(call.request.body(), Now());
  if (auto* refused = std::get_if<HttpResponse>(&time)) return call.reply(std::move(*refused));
  const NewAlert& alert = std::get<NewAlert>(parsed);
  auto plan = std::make_shared<PlannedAlert>();
  plan->id = id;
  plan->author = alert.author.empty() ? call.who.displayName : alert.author;
  plan->subject = alert.subject;
  plan->body = alert.body;
  plan->targets = TargetTextsOf(*rest);
  plan->urgent = alert.urgent;
  plan->expiresInSeconds = alert.expiresInSeconds;
  plan->firstAt = plan->nextAt = std::get<PlanTime>(time).at;
  plan->repeat = std::get<PlanTime>(time).repeat;
  enum class Outcome { Done, NotFound, NotYours };
  auto outcome = std::make_shared<Outcome>(Outcome::Done);
  service_.RunStoreJob(
      [plan, outcome, who = call.who](Store& db) {
        *outcome = Outcome::NotFound;
        for (const PlannedAlert& current : db.LoadPlans()) {
          if (current.id != plan->id) continue;
          if (!MayChange(who, current.createdBy)) {
            *outcome = Outcome::NotYours;
            return;
          }
          plan->createdBy = current.createdBy;
          plan->createdAt = current.createdAt;
          // Gone out meanwhile: nothing is left to change.
          *outcome = db.UpdatePlan(*plan) ? Outcome::Done : Outcome::NotFound;
        }
      },
      [this, plan, outcome, who = call.who, reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (*outcome == Outcome::NotFound) return reply(PlanNotFound());
        if (*outcome == Outcome::NotYours) return reply(NotYours("planned send"));
        Audit(who, "plan.update", "plan " + std::to_string(plan->id),
              ShortForLog(plan->subject) + " at " + FormatIsoTime(plan->nextAt) +
                  (plan->repeat.empty() ? "" : ", " + plan->repeat));
        if (settings_.plansChanged) settings_.plansChanged();
        reply(JsonResponse(Status::ok, PlanJson(*plan)));
      });
}

void ApiHandler::CancelPlan(Call& call, int64_t id) {
  auto found = std::make_shared<std::optional<PlannedAlert>>();
  auto cancelled = std::make_shared<bool>(false);
  service_.RunStoreJob(
      [id, found, cancelled, who = call.who](Store& db) {
        found->reset();
        *cancelled = false;
        for (const PlannedAlert& plan : db.LoadPlans()) {
          if (plan.id == id) *found = plan;
        }
        // Gone out meanwhile: as unknown as one never made.
        if (*found && MayChange(who, (*found)->createdBy) && !db.DeletePlan(id)) found->reset();
        *cancelled = found->has_value() && MayChange(who, (*found)->createdBy);
      },
      [this, id, found, cancelled, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        if (!*found) return reply(PlanNotFound());
        if (!*cancelled) return reply(NotYours("planned send"));
        Audit(who, "plan.cancel", "plan " + std::to_string(id), ShortForLog((*found)->subject));
        if (settings_.plansChanged) settings_.plansChanged();
        reply(JsonResponse(Status::ok, json{{"cancelled", true}}));
      });
}

}  // namespace vigilon::server
