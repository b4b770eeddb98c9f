// send, status, workstations and forget: one request to a running server each. Whatever goes wrong
// is one line on stderr and exit code 1, so a script can test for it.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/ApiClient.h"
#include "app/Commands.h"
#include "http/ApiJson.h"
#include "http/ApiToken.h"
#include "http/Schedule.h"

namespace vigilon::server {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;

// Replaces carriage returns, line feeds and tabs with spaces, so text from the server or the user
// cannot break a one-line message or a table row.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

// Shared failure path of every command: one prefixed line on stderr, then exit code 1.
int Fail(const std::string& message) {
  std::cerr << "vigilon-server: " << OneLine(message) << std::endl;
  return 1;
}

// client stays empty until Connect succeeds, and Exchange dereferences it, so Exchange must only
// follow a Connect that returned true.
struct Connection {
  std::optional<ApiClient> client;
  std::string tokenSource;  // for the message when the server refuses the token
};

// VIGILON_TOKEN is used only when it is set, not empty, and no --token-file was given; otherwise
// the token comes from the token file, default or given. On failure the parsers' message is kept,
// with a hint added when the user named no file.
bool Connect(const ClientOptions& options, Connection* connection, std::string* error) {
  std::optional<ServerUrl> url = ParseServerUrl(options.server, error);
  if (!url) return false;
  std::string token;
  const char* fromEnvironment = std::getenv("VIGILON_TOKEN");
  if (!options.tokenFileGiven && fromEnvironment && *fromEnvironment) {
    token = fromEnvironment;
    connection->tokenSource = "VIGILON_TOKEN";
  } else {
    std::optional<std::string> fromFile = ReadTokenFile(options.tokenFile, error);
    if (!fromFile) {
      if (!options.tokenFileGiven) *error += " (give --token-file or set VIGILON_TOKEN)";
      return false;
    }
    token = std::move(*fromFile);
    connection->tokenSource = options.tokenFile;
  }
  // The client gets the default 30-second time limit.
  connection->client.emplace(std::move(*url), std::move(token));
  return true;
}

// The JSON of a successful answer, or the one-line reason it is not one.
std::optional<json> Exchange(const Connection& connection, http::verb method,
                             const std::string& path, const std::string& body, int expected,
                             std::string* error) {
  std::optional<ApiAnswer> answer = connection.client->Call(method, path, body, error);
  if (!answer) return std::nullopt;
  // Parsed without exceptions. A body that is not JSON becomes a discarded value, which is an
  // error only when the status is the expected one, so an error status with a plain-text body is
  // still reported by its text.
  json doc = json::parse(answer->body, nullptr, false);
  // Checked before the expected status, so the message names where the token came from.
  if (answer->status == 401) {
    *error = "the server refused the API token from " + connection.tokenSource;
    return std::nullopt;
  }
  if (answer->status != expected) {
    // Uses the server's "error" string when the body has one, otherwise the first 200 bytes of the
    // raw body.
    std::string reason = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                             ? doc["error"].get<std::string>()
                             : answer->body.substr(0, 200);
    *error = "the server answered " + std::to_string(answer->status) + ": " + reason;
    return std::nullopt;
  }
  if (doc.is_discarded()) {
    *error = "the server's answer is not JSON";
    return std::nullopt;
  }
  return doc;
}

std::string StringOr(const json& value, const std::string& fallback = "-") {
  return value.is_string() ? value.get<std::string>() : fallback;
}

// An API time in the local time zone, to the minute.
std::string LocalTime(const json& value) {
  if (!value.is_string()) return "-";
  // A string ParseIsoTime cannot read is shown as it is rather than dropped.
  std::optional<TimeMs> time = ParseIsoTime(value.get<std::string>());
  if (!time) return value.get<std::string>();
  // TimeMs is in milliseconds, and the division drops them: 1700000000999 becomes 1700000000
  // seconds.
  time_t seconds = static_cast<time_t>(*time / 1000);
  struct tm parts {};
  localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return text;
}

// Characters on screen, not bytes, so that accented names keep the columns straight.
size_t Width(const std::string& text) {
  size_t width = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per code
  // point: "é" is two bytes and width 1.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

// Cuts a line wider than width to width-3 characters plus "...", never splitting a UTF-8 sequence.
// With width 60, a 70-character subject keeps its first 57 characters, each with its continuation
// bytes.
std::string Shorten(const std::string& text, size_t width) {
  std::string line = OneLine(text);
  if (Width(line) <= width) return line;
  std::string out;
  size_t seen = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = line[i];
    if ((c & 0xC0) != 0x80 && ++seen > width - 3) break;
    out += line[i];
  }
  return out + "...";
}

// Works in two passes. The first finds the widest cell of each column over all rows, header
// included. The second pads each cell to that width plus two spaces. A row's last cell is not
// padded, so lines end without blanks, and rows may differ in length.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    std::cout << line << '\n';
  }
}

bool ValidUtf8(const std::string& text) {
  try {
    // nlohmann's dump throws on invalid UTF-8 under its default error handler, and this test
    // relies on that.
    json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// A name as one segment of a URL's path: all but the unreserved characters %-escaped.
std::string PathSegment(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // The unreserved characters of RFC 3986. Everything else, including '/' and each byte of a
    // multi-byte character, becomes %XX: "a b" gives "a%20b", and a name holding '/' stays one
    // segment.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// --at's TIME for the API: with its offset as it is; without one, read in this machine's zone.
std::optional<std::string> PlanTimeText(const std::string& text) {
  // A time that already carries an offset goes to the server unchanged.
  if (ParseZonedTime(text)) return text;
  // Tries four layouts in order: space or T between date and time, with or without seconds. A
  // layout counts only if it consumes the whole text.
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S",
                             "%Y-%m-%dT%H:%M"}) {
    struct tm parts {};
    const char* end = strptime(text.c_str(), format, &parts);
    if (end == nullptr || *end != '\0') continue;
    // -1 lets mktime decide whether daylight saving applies on that date in the local zone.
    parts.tm_isdst = -1;
    const time_t seconds = mktime(&parts);
    if (seconds == -1) return std::nullopt;
    // The local wall time becomes an instant in milliseconds, so the server receives the zone
    // already applied.
    return FormatIsoTime(static_cast<TimeMs>(seconds) * 1000);
  }
  return std::nullopt;
}

void TrimLineBreaks(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

int RunSend(const ClientOptions& client, const SendOptions& options) {
  // subject, to and urgent are always sent; author and expires_in only when given.
  json request{{"subject", options.subject}, {"to", options.to}, {"urgent", options.urgent}};
  if (options.author) request["author"] = *options.author;
  if (options.expires) {
    std::optional<std::optional<int64_t>> seconds = ParseDuration(*options.expires);
    if (!seconds)
      return Fail("not a duration: \"" + *options.expires + "\" (like 30m, 2h, 1d, never)");
    // The inner nullopt from ParseDuration means "never" and is sent as JSON null; otherwise the
    // value is seconds, so "2h" sends 7200.
    request["expires_in"] = *seconds ? json(**seconds) : json(nullptr);
  }
  std::string body;
  // Body sources in order: --body text, then --body-file, then standard input, with the prompt
  // shown only when stdin is a terminal.
  if (options.body) {
    body = *options.body;
  } else if (options.bodyFile) {
    std::ifstream in(*options.bodyFile, std::ios::binary);
    if (!in) return Fail("cannot read the body file " + *options.bodyFile);
    body.assign(std::istreambuf_iterator<char>(in), {});
    // bad() after the read catches an error partway through the file; reaching end of file is not
    // an error.
    if (in.bad()) return Fail("cannot read the body file " + *options.bodyFile);
  } else {
    if (isatty(STDIN_FILENO)) std::cerr << "Type the body, then Ctrl-D:" << std::endl;
    body.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  // A file or a pipe ends with a line break that is not part of the message.
  TrimLineBreaks(body);
  request["body"] = body;
  // send_at and repeat are sent only with --at, so a repeat given without --at is dropped here.
  if (options.at) {
    std::optional<std::string> at = PlanTimeText(*options.at);
    if (!at) {
      return Fail("not a time: \"" + *options.at +
                  "\" (like 2026-12-15T10:30+01:00 or \"2026-12-15 10:30\")");
    }
    request["send_at"] = *at;
    if (options.repeat) request["repeat"] = *options.repeat;
  }
  // Checked before connecting, so bad encoding fails without a request and without request.dump()
  // throwing below.
  for (const char* field : {"subject", "body", "author"}) {
    if (request.contains(field) && !ValidUtf8(request[field].get<std::string>())) {
      return Fail(std::string("the ") + field + " is not UTF-8 text");
    }
  }

  Connection connection;
  std::string error;
  if (!Connect(client, &connection, &error)) return Fail(error);
  std::optional<json> answer =
      Exchange(connection, http::verb::post, "/api/v1/alerts", request.dump(), 201, &error);
  if (!answer) return Fail(error);
  if (options.at) {
    // A plan: its id on stdout for scripts, when it goes for the operator.
    if (!(*answer)["id"].is_number_integer()) return Fail("the server's answer has no plan id");
    const json& repeat = (*answer)["repeat"];
    // The plan's confirmation, with the local time and the repeat rule, goes to stderr, leaving
    // stdout to the id alone.
    std::cerr << "vigilon-server: planned for " << LocalTime((*answer)["send_at"])
              << (repeat.is_string() ? ", " + repeat.get<std::string>() : std::string()) << '\n';
    std::cout << (*answer)["id"].get<int64_t>() << std::endl;
    return 0;
  }
  if (!(*answer)["id"].is_number_integer()) return Fail("the server's answer has no alert id");
  // Warnings are printed but leave the exit code at 0.
  if ((*answer)["warnings"].is_array()) {
    for (json& warning : (*answer)["warnings"]) {
      std::cerr << "vigilon-server: warning: " << OneLine(StringOr(warning, "")) << '\n';
    }
  }
  // What each group or OU holds, for the operator; stdout keeps the id alone for scripts.
  if ((*answer)["directory"].is_array()) {
    // A count that is missing or not an integer shows as "?" instead of failing the command.
    const auto number = [](json& value) {
      return value.is_number_integer() ? std::to_string(value.get<int64_t>()) : "?";
    };
    for (json& count : (*answer)["directory"]) {
      if (!count.is_object()) continue;
      std::cerr << "vigilon-server: " << OneLine(StringOr(count["target"], "?")) << ": "
                << number(count["logins"]) << " login(s), " << number(count["machines"])
                << " machine(s) in the directory\n";
    }
  }
  std::cout << (*answer)["id"].get<int64_t>() << std::endl;
  return 0;
}

int RunStatus(const ClientOptions& client, std::optional<int64_t> id, bool asJson, int limit) {
  Connection connection;
  std::string error;
  if (!Connect(client, &connection, &error)) return Fail(error);
  // With an id, the path asks for one alert's details; without one, for the latest alerts up to
  // limit.
  std::string path = id ? "/api/v1/alerts/" + std::to_string(*id)
                        : "/api/v1/alerts?limit=" + std::to_string(limit);
  std::optional<json> answer = Exchange(connection, http::verb::get, path, "", 200, &error);
  if (!answer) return Fail(error);
  if (asJson) {
    std::cout << answer->dump(2) << std::endl;
    return 0;
  }
  if (!id) {
    std::vector<std::vector<std::string>> rows = {{"ID", "CREATED", "STATE", "READ", "SUBJECT"}};
    // recipients_by_state maps each state to a count, and their sum is the number of recipients.
    // READ shows acknowledged over that sum, for example 3/10.
    for (json& alert : (*answer)["alerts"]) {
      json& counts = alert["recipients_by_state"];
      int64_t total = 0;
      for (const auto& item : counts.items()) total += item.value().get<int64_t>();
      std::string state = StringOr(alert["state"]);
      // Compared with true, so a missing or non-boolean urgent reads as not urgent.
      if (alert["urgent"] == true) state += " urgent";
      rows.push_back(
          {std::to_string(alert["id"].get<int64_t>()), LocalTime(alert["created_at"]), state,
           std::to_string(counts.value("acknowledged", int64_t{0})) + "/" + std::to_string(total),
           Shorten(StringOr(alert["subject"]), 60)});
    }
    PrintTable(rows);
    return 0;
  }
  json& alert = *answer;
  std::string to;
  // Targets are joined with commas, and a target that is not a string shows as "-".
  for (json& target : alert["to"]) to += (to.empty() ? "" : ", ") + StringOr(target);
  std::string state = StringOr(alert["state"]) + (alert["urgent"] == true ? ", urgent" : "");
  std::cout << "Alert " << alert["id"].get<int64_t>() << ": " << OneLine(StringOr(alert["subject"]))
            << '\n';
  PrintTable(
      {{"  author", StringOr(alert["author"])},
       {"  created", LocalTime(alert["created_at"]) + " by " + StringOr(alert["created_by"])},
       {"  expires", alert["expires_at"].is_null() ? "never" : LocalTime(alert["expires_at"])},
       {"  state", state},
       {"  to", to}});
  // Prints the body line by line. Each line after the first is indented to the column where the
  // table's values start.
  std::istringstream bodyLines(StringOr(alert["body"], ""));
  std::string line;
  bool first = true;
  while (std::getline(bodyLines, line)) {
    // Under the values of the table above ("  created" and two blanks).
    std::cout << (first ? "  body     " : "           ") << line << '\n';
    first = false;
  }
  std::cout << '\n';
  std::vector<std::vector<std::string>> rows = {
      {"MACHINE", "LOGIN", "STATE", "DELIVERED", "WRITES", "ACKNOWLEDGED"}};
  for (json& r : alert["recipients"]) {
    rows.push_back({StringOr(r["machine"]), StringOr(r["login"]), StringOr(r["state"]),
                    LocalTime(r["delivered_at"]), std::to_string(r.value("writes", 0)),
                    LocalTime(r["acknowledged_at"])});
  }
  // A table holding only its header means no recipient was listed.
  if (rows.size() == 1) {
    std::cout << "No workstation has been given this alert yet.\n";
  } else {
    PrintTable(rows);
  }
  // Rows end with '\n' rather than endl, so one flush at the end sends them.
  std::cout.flush();
  return 0;
}

int RunWorkstations(const ClientOptions& client, bool asJson) {
  Connection connection;
  std::string error;
  if (!Connect(client, &connection, &error)) return Fail(error);
  std::optional<json> answer =
      Exchange(connection, http::verb::get, "/api/v1/workstations", "", 200, &error);
  if (!answer) return Fail(error);
  if (asJson) {
    std::cout << answer->dump(2) << std::endl;
    return 0;
  }
  // The node column only where servers share the database: a lone server's table is as ever.
  bool nodes = false;
  // One workstation with a node field turns the column on for every row; rows without the field
  // show "-".
  for (json& ws : (*answer)["workstations"]) nodes = nodes || ws.contains("node");
  std::vector<std::vector<std::string>> rows = {
      {"MACHINE", "LOGIN", "ONLINE", "ADDRESS", "CONNECTED SINCE", "LAST SEEN"}};
  if (nodes) rows[0].push_back("NODE");
  for (json& ws : (*answer)["workstations"]) {
    rows.push_back({StringOr(ws["machine"]), StringOr(ws["login"]),
                    ws["online"] == true ? "yes" : "no", StringOr(ws["address"]),
                    LocalTime(ws["connected_since"]), LocalTime(ws["last_seen"])});
    if (nodes) rows.back().push_back(StringOr(ws["node"]));
  }
  PrintTable(rows);
  std::cout.flush();
  return 0;
}

int RunNodes(const ClientOptions& client, bool asJson) {
  Connection connection;
  std::string error;
  if (!Connect(client, &connection, &error)) return Fail(error);
  std::optional<json> answer =
      Exchange(connection, http::verb::get, "/api/v1/nodes", "", 200, &error);
  if (!answer) return Fail(error);
  if (asJson) {
    std::cout << answer->dump(2) << std::endl;
    return 0;
  }
  // A missing "nodes" field reads as null, which is empty, so it is reported the same way as an
  // empty list.
  if ((*answer)["nodes"].empty()) {
    std::cout << "this server is alone on its database (SQLite)" << std::endl;
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"NODE", "LIVE", "LINKS", "CLAIMS", "ADDRESS", "STARTED", "LAST HEARD"}};
  for (json& node : (*answer)["nodes"]) {
    // self marks the node that answered this request.
    const std::string name = StringOr(node["name"]) + (node["self"] == true ? " (this one)" : "");
    rows.push_back({name, node["live"] == true ? "yes" : "no",
                    std::to_string(node.value("links", int64_t{0})),
                    std::to_string(node.value("claims", int64_t{0})), StringOr(node["address"]),
                    LocalTime(node["started_at"]), LocalTime(node["last_heard"])});
  }
  PrintTable(rows);
  std::cout.flush();
  return 0;
}

int RunForget(const ClientOptions& client, const std::string& machine, const std::string& login) {
  // Both names must be UTF-8 text before they are escaped into the path.
  if (!ValidUtf8(machine) || !ValidUtf8(login)) return Fail("the names are not UTF-8 text");
  Connection connection;
  std::string error;
  if (!Connect(client, &connection, &error)) return Fail(error);
  const std::string path =
      "/api/v1/workstations/" + PathSegment(machine) + "/" + PathSegment(login);
  // 200 is the expected status; the JSON of the answer is not used.
  if (!Exchange(connection, http::verb::delete_, path, "", 200, &error)) return Fail(error);
  std::cout << "workstation " << OneLine(machine) << " / " << OneLine(login) << " forgotten"
            << std::endl;
  return 0;
}

}  // namespace vigilon::server
