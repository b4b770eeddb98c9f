// The administrators' HTTP API: the real server on loopback over a stand-in service; the token
// file; the JSON forms.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ApiTestServer.h"
#include "http/ApiJson.h"
#include "http/ApiToken.h"
#include "http/Schedule.h"

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::ApiTestServer;
using testing::kTestNow;
using testing::QuietHttpSettings;

// Pairs a parsed response with its numeric status. Json() parses the body on every call and, being
// nlohmann's parse, throws on a body that is not JSON, so tests that call it also check that the
// answer is JSON. Header() returns an empty string when the field is absent, which is Beast's
// behaviour for a missing field.
struct Answer {
  int status = 0;
  http::response<http::string_body> message;
  json Json() const { return json::parse(message.body()); }
  std::string Header(http::field field) const { return std::string(message[field]); }
};

// Makes a blocking connection to the loopback address. No error_code is passed, so a refused
// connection throws and fails the test at once.
tcp::socket Connect(asio::io_context& io, uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Good sends the test server's bearer token, None sends no Authorization header, Wrong sends a
// bearer with another value, and Basic sends a non-bearer scheme so the server must refuse the
// scheme itself.
enum class Auth { Good, None, Wrong, Basic };

// Sends one request on a fresh connection and io_context, then reads exactly one response. Nothing
// is reused between calls, so every call shows up as a new HTTP connection in the server's
// counters. The socket closes when it leaves scope. The version value 11 means HTTP/1.1.
Answer Call(uint16_t port, http::verb method, const std::string& target,
            const std::string& body = "", Auth auth = Auth::Good) {
  asio::io_context io;
  tcp::socket socket = Connect(io, port);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (auth == Auth::Good)
    request.set(http::field::authorization, std::string("Bearer ") + ApiTestServer::kToken);
  if (auth == Auth::Wrong) request.set(http::field::authorization, "Bearer not-the-token");
  if (auth == Auth::Basic) request.set(http::field::authorization, "Basic YWRtaW46YWRtaW4=");
  // A POST always announces JSON, even with an empty body. That is why the "empty body" error case
  // expects the JSON parse message rather than a content-type complaint.
  if (!body.empty() || method == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Sets Content-Length from the body, so an empty POST carries a length of zero and the server
  // does not wait for more bytes.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  Answer answer;
  // Reads one whole response into a local buffer. Any bytes after it are dropped with the buffer,
  // which is harmless because only one request was sent.
  http::read(socket, buffer, answer.message);
  answer.status = static_cast<int>(answer.message.result_int());
  return answer;
}

// Thin wrappers over Call. They are kept so the tables and assertions read as method plus path.
Answer Get(uint16_t port, const std::string& target, Auth auth = Auth::Good) {
  return Call(port, http::verb::get, target, "", auth);
}
Answer Post(uint16_t port, const std::string& target, const std::string& body = "",
            Auth auth = Auth::Good) {
  return Call(port, http::verb::post, target, body, auth);
}

// True when the socket has something to read (or has been closed) within `ms`.
bool Readable(tcp::socket& socket, int ms) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  return ::poll(&fd, 1, ms) > 0;
}

// Reads until the peer closes; false if it stays open for `ms` without a byte.
bool ReadsToEnd(tcp::socket& socket, int ms) {
  // Each pass waits up to `ms` for the next bytes, so a peer that keeps sending keeps the loop
  // going. Any read error, including EOF or a reset, counts as the end. False comes only when `ms`
  // passes in silence.
  char buffer[4096];
  while (Readable(socket, ms)) {
    boost::system::error_code ec;
    socket.read_some(asio::buffer(buffer), ec);
    if (ec) return true;
  }
  return false;
}

// Builds a raw request text so tests can pipeline several requests in one write, send partial
// requests, or add headers that Beast would set itself. `extra` must end each header with CRLF.
// Content-Length is added only for a non-empty body, so callers that send the body later pass
// their own length in `extra` together with an empty body.
std::string RequestText(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& extra = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     ApiTestServer::kToken + "\r\n" + extra;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The bare CRLF ends the header block; the body follows right after it.
  return text + "\r\n" + body;
}

// Reads into the caller's buffer, so bytes of later pipelined answers that arrive in the same read
// stay there for the next call. An interim "100 Continue" parses as a complete bodiless message
// with status 100.
Answer ReadAnswer(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  Answer answer;
  http::read(socket, buffer, answer.message);
  answer.status = static_cast<int>(answer.message.result_int());
  return answer;
}

// A fixture alert created one hour before kTestNow and expiring one hour after it, so it counts as
// open at kTestNow. Its two targets are parsed from the same text forms the API takes in "to".
Alert MakeAlert(AlertId id, std::string subject) {
  Alert alert;
  alert.id = id;
  alert.author = "Service info";
  alert.subject = std::move(subject);
  alert.body = "line 1\nline 2";
  alert.createdAt = kTestNow - 3600'000;
  alert.createdBy = "admin";
  alert.targets = {*Target::Parse("machine:PC-COMPTA-*"), *Target::Parse("login:jdupont")};
  alert.expiresAt = kTestNow + 3600'000;
  return alert;
}

// --- Errors ---------------------------------------------------------------------------------

struct ErrorCase {
  // Used in failure messages through SCOPED_TRACE.
  const char* name;
  http::verb method;
  std::string target;
  std::string body;
  Auth auth;
  int status;
  // A substring that the JSON "error" text must contain. The whole message is not compared.
  const char* errorHas;
};

// Each case opens its own connection and checks the status, the JSON content type, a string
// "error" field, the Bearer challenge on 401 and the Allow header on 405. Alert 7 exists but is
// ended, so it serves both the 409 cases and the wrong-method cases.
TEST(ApiErrors, EveryFaultHasItsStatusAndAJsonError) {
  ApiTestServer server;
  server.service.alerts[7].alert = MakeAlert(7, "ended");
  // Cancelled one second before kTestNow, which makes alert 7 "already ended" for resend and
  // cancel.
  server.service.alerts[7].alert.cancelledAt = kTestNow - 1000;
  // The two required fields without braces, so each case can append exactly one faulty field to an
  // otherwise valid alert.
  const std::string good = R"("subject":"s","to":["*"])";
  const http::verb P = http::verb::post, G = http::verb::get;
  // The table runs through body validation, authentication, routing, id lookups, state conflicts,
  // methods and query parameters. Among the edge cases: expires_in at the largest unsigned 64-bit
  // value must be refused rather than wrap. An id too long for 64 bits is a 404, not a 400. Twenty
  // thousand nested brackets must still end in an ordinary 400. Console paths need no token, yet
  // unknown or ".."-escaping ones are 404.
  const std::vector<ErrorCase> cases = {
      {"bad json", P, "/api/v1/alerts", "{\"subject\": ", Auth::Good, 400, "not valid JSON"},
      {"not an object", P, "/api/v1/alerts", "[1,2]", Auth::Good, 400, "JSON object"},
      {"empty body", P, "/api/v1/alerts", "", Auth::Good, 400, "not valid JSON"},
      {"missing subject", P, "/api/v1/alerts", R"({"to":["*"]})", Auth::Good, 400, "subject"},
      {"empty subject", P, "/api/v1/alerts", R"({"subject":"","to":["*"]})", Auth::Good, 400,
       "empty"},
      {"blank subject", P, "/api/v1/alerts", R"({"subject":" \t","to":["*"]})", Auth::Good, 400,
       "empty"},
      {"subject not a string", P, "/api/v1/alerts", R"({"subject":5,"to":["*"]})", Auth::Good, 400,
       "string"},
      {"NUL in the body", P, "/api/v1/alerts", R"({"subject":"s","body":"a\u0000b","to":["*"]})",
       Auth::Good, 400, "NUL"},
      {"NUL in the subject", P, "/api/v1/alerts", R"({"subject":"\u0000","to":["*"]})",
       Auth::Good, 400, "NUL"},
      {"missing to", P, "/api/v1/alerts", R"({"subject":"s"})", Auth::Good, 400, "\"to\""},
      {"to not an array", P, "/api/v1/alerts", R"({"subject":"s","to":"*"})", Auth::Good, 400,
       "array"},
      {"to empty", P, "/api/v1/alerts", R"({"subject":"s","to":[]})", Auth::Good, 400, "no target"},
      {"target not a string", P, "/api/v1/alerts", R"({"subject":"s","to":[1]})", Auth::Good, 400,
       "strings"},
      {"unknown target form", P, "/api/v1/alerts", R"({"subject":"s","to":["pc:PC-1"]})",
       Auth::Good, 400, "unknown target form \"pc:PC-1\""},
      {"target with empty name", P, "/api/v1/alerts", R"({"subject":"s","to":["machine:"]})",
       Auth::Good, 400, "unknown target form"},
      {"body not a string", P, "/api/v1/alerts", "{" + good + R"(,"body":["x"]})", Auth::Good, 400,
       "\"body\""},
      {"author not a string", P, "/api/v1/alerts", "{" + good + R"(,"author":true})", Auth::Good,
       400, "\"author\""},
      {"urgent not a bool", P, "/api/v1/alerts", "{" + good + R"(,"urgent":"yes"})", Auth::Good,
       400, "\"urgent\""},
      {"expires_in text", P, "/api/v1/alerts", "{" + good + R"(,"expires_in":"1h"})", Auth::Good,
       400, "\"expires_in\""},
      {"expires_in fraction", P, "/api/v1/alerts", "{" + good + R"(,"expires_in":1.5})", Auth::Good,
       400, "\"expires_in\""},
      {"expires_in zero", P, "/api/v1/alerts", "{" + good + R"(,"expires_in":0})", Auth::Good, 400,
       "\"expires_in\""},
      {"expires_in negative", P, "/api/v1/alerts", "{" + good + R"(,"expires_in":-60})", Auth::Good,
       400, "\"expires_in\""},
      {"expires_in overflowing", P, "/api/v1/alerts",
       "{" + good + R"(,"expires_in":18446744073709551615})", Auth::Good, 400, "\"expires_in\""},
      {"unknown field", P, "/api/v1/alerts", "{" + good + R"(,"priority":1})", Auth::Good, 400,
       "unknown field \"priority\""},
      {"bad UTF-8", P, "/api/v1/alerts", "{\"subject\":\"caf\xE9\",\"to\":[\"*\"]}", Auth::Good,
       400, "not valid JSON"},
      {"deep nesting", P, "/api/v1/alerts", std::string(20000, '[') + std::string(20000, ']'),
       Auth::Good, 400, "JSON object"},
      {"no token", P, "/api/v1/alerts", "{" + good + "}", Auth::None, 401, "bearer token"},
      {"wrong token", P, "/api/v1/alerts", "{" + good + "}", Auth::Wrong, 401, "not valid"},
      {"basic scheme", G, "/api/v1/alerts", "", Auth::Basic, 401, "bearer token"},
      {"metrics without token", G, "/metrics", "", Auth::None, 401, "bearer token"},
      {"unknown route without token", G, "/api/v1/nothing", "", Auth::None, 401, "token"},
      {"unknown route", G, "/api/v1/nothing", "", Auth::Good, 404, "no such"},
      {"other version", G, "/api/v2/alerts", "", Auth::Good, 404, "no such"},
      {"unknown console file", G, "/console/nothing.js", "", Auth::None, 404, "no such"},
      {"console path escaping", G, "/console/../index.html", "", Auth::None, 404, "no such"},
      {"unknown action", P, "/api/v1/alerts/7/archive", "", Auth::Good, 404, "no such"},
      {"too deep", G, "/api/v1/alerts/7/cancel/x", "", Auth::Good, 404, "no such"},
      {"unknown alert", G, "/api/v1/alerts/999", "", Auth::Good, 404, "no alert 999"},
      {"id not a number", G, "/api/v1/alerts/abc", "", Auth::Good, 404, "no such alert"},
      {"id zero", G, "/api/v1/alerts/0", "", Auth::Good, 404, "no such alert"},
      {"id too long", G, "/api/v1/alerts/99999999999999999999999", "", Auth::Good, 404,
       "no such alert"},
      {"cancel unknown", P, "/api/v1/alerts/999/cancel", "", Auth::Good, 404, "no alert 999"},
      {"resend unknown", P, "/api/v1/alerts/999/resend", "", Auth::Good, 404, "no alert 999"},
      {"resend ended", P, "/api/v1/alerts/7/resend", "", Auth::Good, 409, "already ended"},
      {"cancel ended", P, "/api/v1/alerts/7/cancel", "", Auth::Good, 409, "already ended"},
      {"delete alert", http::verb::delete_, "/api/v1/alerts/7", "", Auth::Good, 405, "method"},
      {"get cancel", G, "/api/v1/alerts/7/cancel", "", Auth::Good, 405, "method"},
      {"put alerts", http::verb::put, "/api/v1/alerts", "{}", Auth::Good, 405, "method"},
      {"post workstations", P, "/api/v1/workstations", "", Auth::Good, 405, "method"},
      {"post healthz", P, "/healthz", "", Auth::None, 405, "method"},
      {"limit zero", G, "/api/v1/alerts?limit=0", "", Auth::Good, 400, "limit"},
      {"limit text", G, "/api/v1/alerts?limit=ten", "", Auth::Good, 400, "limit"},
      {"bad cursor", G, "/api/v1/alerts?cursor=-3", "", Auth::Good, 400, "cursor"},
      {"unknown parameter", G, "/api/v1/alerts?state=open", "", Auth::Good, 400, "parameter"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection, so a case that makes the server close does not affect the
    // next one.
    Answer answer = Call(server.Port(), c.method, c.target, c.body, c.auth);
    EXPECT_EQ(answer.status, c.status);
    // Even refusals from routing, authentication and method checks must answer in JSON.
    EXPECT_EQ(answer.Header(http::field::content_type), "application/json");
    json body = answer.Json();
    ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << answer.message.body();
    EXPECT_NE(body["error"].get<std::string>().find(c.errorHas), std::string::npos)
        << body["error"];
    if (c.status == 401) {
      // rfind with position 0 tests for a prefix: the challenge must begin with the Bearer scheme
      // and a realm.
      EXPECT_EQ(answer.Header(http::field::www_authenticate).rfind("Bearer realm=", 0), 0u);
    }
    // A 405 must name the methods the path does take.
    if (c.status == 405) EXPECT_FALSE(answer.Header(http::field::allow).empty());
  }
  // Nothing that failed validation or authentication reached the service.
  EXPECT_TRUE(server.service.created.empty());
  // Exactly five cases are answered 401: no token, wrong token, Basic, metrics without a token,
  // and an unknown API route without a token. The tokenless console and healthz cases are not
  // counted, since those routes need no token.
  EXPECT_EQ(server.Stats().refusedTokens, 5);
}

TEST(ApiErrors, StorageFailureIs503AndHealthStaysUp) {
  ApiTestServer server;
  server.service.alerts[3].alert = MakeAlert(3, "open");
  server.service.storageError = "disk I/O error";
  const std::vector<std::pair<http::verb, std::string>> calls = {
      {http::verb::post, "/api/v1/alerts"},          {http::verb::get, "/api/v1/alerts"},
      {http::verb::get, "/api/v1/alerts/3"},         {http::verb::post, "/api/v1/alerts/3/cancel"},
      {http::verb::post, "/api/v1/alerts/3/resend"}, {http::verb::get, "/metrics"}};
  for (const auto& [method, target] : calls) {
    SCOPED_TRACE(target);
    // POSTs get a valid body, so a 503 can only come from the storage failure and not from
    // validation.
    Answer answer = Call(server.Port(), method, target,
                         method == http::verb::post ? R"({"subject":"s","to":["*"]})" : "");
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.Json()["error"].get<std::string>().find("disk I/O error"), std::string::npos);
  }
  EXPECT_EQ(Get(server.Port(), "/healthz", Auth::None).status, 200);
  EXPECT_EQ(Get(server.Port(), "/api/v1/workstations").status, 200);
}

// --- Answers --------------------------------------------------------------------------------

TEST(ApiAlerts, CreateReadsEveryFieldAndAnswers201) {
  ApiTestServer server;
  server.service.recipientsForNew = 3;
  server.service.warningsForNew = {"the subject has characters the workstations cannot show"};
  Answer answer = Post(server.Port(), "/api/v1/alerts", R"({
      "subject": "Coupure réseau", "body": "Ligne 1\nLigne 2", "author": "Service informatique",
      "to": ["*", "machine:PC-COMPTA-*", "login:jdupont"], "expires_in": 3600, "urgent": true})");
  ASSERT_EQ(answer.status, 201) << answer.message.body();
  EXPECT_EQ(answer.Json(), json::parse(R"({"id": 1, "recipients": 3, "warning_codes": [], "warnings":
                ["the subject has characters the workstations cannot show"]})"));
  EXPECT_EQ(answer.Header(http::field::location), "/api/v1/alerts/1");

  ASSERT_EQ(server.service.created.size(), 1u);
  const NewAlert& alert = server.service.created[0];
  EXPECT_EQ(alert.subject, "Coupure réseau");
  EXPECT_EQ(alert.body, "Ligne 1\nLigne 2");
  EXPECT_EQ(alert.author, "Service informatique");
  // createdBy is not part of the request body. The server fills it in for the caller that the
  // token identifies.
  EXPECT_EQ(alert.createdBy, "admin");
  ASSERT_EQ(alert.targets.size(), 3u);
  EXPECT_EQ(alert.targets[0].kind, Target::Kind::Everyone);
  EXPECT_EQ(alert.targets[1].kind, Target::Kind::Machine);
  EXPECT_EQ(alert.targets[1].pattern, "PC-COMPTA-*");
  EXPECT_EQ(alert.targets[2].kind, Target::Kind::Login);
  EXPECT_EQ(alert.targets[2].pattern, "jdupont");
  // expires_in is passed to the service as seconds, unchanged.
  EXPECT_EQ(alert.expiresInSeconds, std::optional<int64_t>(3600));
  EXPECT_TRUE(alert.urgent);
}

// Missing and null optional fields take their defaults, and a blank author falls back to the
// caller's name. expires_in is the one field where null differs from absent: absent means 24 hours
// (86,400 s), while null means the alert never expires.
TEST(ApiAlerts, CreateDefaults) {
  struct Case {
    const char* name;
    std::string body;
    std::string author;
    std::optional<int64_t> expires;
  };
  const std::vector<Case> cases = {
      {"nothing optional", R"({"subject":"s","to":["*"]})", "admin", 24 * 3600},
      {"nulls", R"({"subject":"s","to":["*"],"author":null,"body":null,"urgent":null})", "admin",
       24 * 3600},
      {"blank author", R"({"subject":"s","to":["*"],"author":"  "})", "admin", 24 * 3600},
      {"never expires", R"({"subject":"s","to":["*"],"expires_in":null})", "admin", std::nullopt},
  };
  // One server for all cases; created.back() is always the alert made in the current pass.
  ApiTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Post(server.Port(), "/api/v1/alerts", c.body).status, 201);
    const NewAlert& alert = server.service.created.back();
    EXPECT_EQ(alert.author, c.author);
    EXPECT_EQ(alert.body, "");
    EXPECT_FALSE(alert.urgent);
    EXPECT_EQ(alert.expiresInSeconds, c.expires);
  }
}

TEST(ApiAlerts, ListIsNewestFirstWithACursor) {
  ApiTestServer server;
  // Ids 1 to 5 are set up so the newest-first pages of two are {5,4}, {3,2} and {1}.
  for (AlertId id = 1; id <= 5; ++id) {
    server.service.alerts[id].alert = MakeAlert(id, "alert " + std::to_string(id));
  }
  server.service.alerts[4].alert.cancelledAt = kTestNow - 60'000;
  // Expired one millisecond before kTestNow, so alert 3 must be listed as "expired".
  server.service.alerts[3].alert.expiresAt = kTestNow - 1;
  // Alert 5 never expires, which must show as a null expires_at.
  server.service.alerts[5].alert.expiresAt.reset();
  server.service.alerts[5].recipients = {{5, {"PC-1", "a"}, RecipientState::Acknowledged},
                                         {5, {"PC-2", "b"}, RecipientState::Delivered},
                                         {5, {"PC-3", "c"}, RecipientState::Delivered}};

  Answer first = Get(server.Port(), "/api/v1/alerts?limit=2");
  ASSERT_EQ(first.status, 200);
  json page = first.Json();
  ASSERT_EQ(page["alerts"].size(), 2u);
  EXPECT_EQ(page["alerts"][0]["id"], 5);
  EXPECT_EQ(page["alerts"][1]["id"], 4);
  // "next" is the last id shown, as a string. The following page starts below it, so the cursor is
  // exclusive.
  EXPECT_EQ(page["next"], "4");
  // The page asks one more than it shows, to know whether a next page exists.
  EXPECT_EQ(server.service.listCalls.back(), std::make_pair(std::optional<AlertId>(), 3));

  const json& newest = page["alerts"][0];
  EXPECT_EQ(newest["state"], "open");
  EXPECT_EQ(newest["expires_at"], nullptr);
  EXPECT_EQ(newest["cancelled_at"], nullptr);
  // One hour before kTestNow, formatted in UTC with milliseconds.
  EXPECT_EQ(newest["created_at"], "2026-12-15T08:30:00.000Z");
  EXPECT_EQ(newest["to"], json::parse(R"(["machine:PC-COMPTA-*","login:jdupont"])"));
  EXPECT_EQ(newest["to_typed"], newest["to"]) << "an alert that kept no typed targets";
  // Every state appears, with zero where there are no recipients. The two Delivered and one
  // Acknowledged recipients give 2 and 1.
  EXPECT_EQ(newest["recipients_by_state"],
            json::parse(R"({"queued":0,"delivered":2,"acknowledged":1,"expired":0,
                            "cancelled":0})"));
  EXPECT_EQ(page["alerts"][1]["state"], "cancelled");
  EXPECT_EQ(page["alerts"][1]["cancelled_at"], "2026-12-15T09:29:00.000Z");

  json second = Get(server.Port(), "/api/v1/alerts?limit=2&cursor=4").Json();
  // cursor=4 reaches the service as AlertId 4, still with limit+1, which is 3.
  EXPECT_EQ(server.service.listCalls.back(), std::make_pair(std::optional<AlertId>(4), 3));
  ASSERT_EQ(second["alerts"].size(), 2u);
  EXPECT_EQ(second["alerts"][0]["id"], 3);
  EXPECT_EQ(second["alerts"][0]["state"], "expired");
  EXPECT_EQ(second["next"], "2");
  // Parameter order does not matter. Only alert 1 is left, so the service returns fewer than
  // limit+1 rows and "next" becomes null.
  json last = Get(server.Port(), "/api/v1/alerts?cursor=2&limit=2").Json();
  ASSERT_EQ(last["alerts"].size(), 1u);
  EXPECT_EQ(last["next"], nullptr);

  // No limit: the default page; a huge one: cut to the maximum.
  Get(server.Port(), "/api/v1/alerts");
  // The default page is 50 alerts, asked as 51. A limit of a million is cut to 500 and asked as
  // 501.
  EXPECT_EQ(server.service.listCalls.back().second, 51);
  Get(server.Port(), "/api/v1/alerts?limit=1000000");
  EXPECT_EQ(server.service.listCalls.back().second, 501);
}

TEST(ApiAlerts, OneAlertWithItsRecipients) {
  ApiTestServer server;
  AlertDetail& detail = server.service.alerts[12];
  detail.alert = MakeAlert(12, "Coupure");
  Recipient acknowledged{12, {"PC-COMPTA-1", "jdupont"}, RecipientState::Acknowledged};
  // The times are relative to kTestNow: delivered two minutes before, last written one minute
  // before, acknowledged 30.5 s before. The half second makes the ".500" milliseconds in the
  // expected text.
  acknowledged.deliveredAt = kTestNow - 120'000;
  acknowledged.lastWrittenAt = kTestNow - 60'000;
  acknowledged.writes = 2;
  acknowledged.acknowledgedAt = kTestNow - 30'500;
  Recipient queued{12, {"PC-COMPTA-2", "mmartin"}, RecipientState::Queued};
  detail.recipients = {acknowledged, queued};

  Answer answer = Get(server.Port(), "/api/v1/alerts/12");
  ASSERT_EQ(answer.status, 200);
  json alert = answer.Json();
  EXPECT_EQ(alert["id"], 12);
  EXPECT_EQ(alert["subject"], "Coupure");
  EXPECT_EQ(alert["author"], "Service info");
  EXPECT_EQ(alert["body"], "line 1\nline 2");
  EXPECT_EQ(alert["created_by"], "admin");
  EXPECT_EQ(alert["expires_at"], "2026-12-15T10:30:00.000Z");
  EXPECT_EQ(alert["urgent"], false);
  // A queued recipient shows null for every time it has not reached yet, and zero writes.
  EXPECT_EQ(alert["recipients"], json::parse(R"([
      {"machine":"PC-COMPTA-1","login":"jdupont","state":"acknowledged",
       "delivered_at":"2026-12-15T09:28:00.000Z","last_written_at":"2026-12-15T09:29:00.000Z",
       "writes":2,"acknowledged_at":"2026-12-15T09:29:29.500Z"},
      {"machine":"PC-COMPTA-2","login":"mmartin","state":"queued","delivered_at":null,
       "last_written_at":null,"writes":0,"acknowledged_at":null}])"));
  EXPECT_EQ(alert["recipients_by_state"]["acknowledged"], 1);
  EXPECT_EQ(alert["recipients_by_state"]["queued"], 1);
}

TEST(ApiAlerts, CancelAndResend) {
  ApiTestServer server;
  server.service.alerts[2].alert = MakeAlert(2, "a");
  // Resend, cancel, then resend again. The third call is refused with 409 because the alert has
  // ended.
  Answer resent = Post(server.Port(), "/api/v1/alerts/2/resend");
  EXPECT_EQ(resent.status, 200);
  EXPECT_EQ(resent.Json(), json::parse(R"({"id":2,"resent":true})"));
  Answer cancelled = Post(server.Port(), "/api/v1/alerts/2/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.Json(), json::parse(R"({"id":2,"cancelled":true})"));
  EXPECT_EQ(Post(server.Port(), "/api/v1/alerts/2/resend").status, 409);
  EXPECT_EQ(server.service.resendCalls, (std::vector<AlertId>{2, 2}));
  EXPECT_EQ(server.service.cancelCalls, (std::vector<AlertId>{2}));
}

// Input order is PC-2 then pc-1, and the answer lists pc-1 first. In plain byte order "PC-2" would
// come first, since capitals sort before small letters, so names are compared without regard to
// case.
TEST(ApiWorkstations, ListedByNameWithTheirConnectionState) {
  ApiTestServer server;
  WorkstationView online;
  // First seen one day (86,400,000 ms) and last seen 5 s before kTestNow. The address reappears as
  // "address" in the answer.
  online.workstation = {
      {"PC-2", "mmartin"}, kTestNow - 86'400'000, kTestNow - 5'000, "10.0.0.12:50122", 4};
  online.online = true;
  online.connection = 9;
  online.connectedSince = kTestNow - 600'000;
  // Each link becomes an entry in "connections" with its address and connected_since. The offline
  // workstation has none and shows an empty array.
  online.links = {{9, "10.0.0.12:50122", kTestNow - 600'000}};
  WorkstationView offline;
  offline.workstation = {{"pc-1", "jdupont"},
                         kTestNow - 172'800'000,
                         kTestNow - 7'200'000,
                         "10.0.0.11:49800",
                         std::nullopt};
  server.service.workstations = {online, offline};

  Answer answer = Get(server.Port(), "/api/v1/workstations");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Json(), json::parse(R"({"workstations":[
      {"machine":"pc-1","login":"jdupont","online":false,"address":"10.0.0.11:49800",
       "connected_since":null,"connections":[],"first_seen":"2026-12-13T09:30:00.000Z",
       "last_seen":"2026-12-15T07:30:00.000Z"},
      {"machine":"PC-2","login":"mmartin","online":true,"address":"10.0.0.12:50122",
       "connected_since":"2026-12-15T09:20:00.000Z",
       "connections":[{"address":"10.0.0.12:50122",
                       "connected_since":"2026-12-15T09:20:00.000Z"}],
       "first_seen":"2026-12-14T09:30:00.000Z",
       "last_seen":"2026-12-15T09:29:55.000Z"}]})"));
}

// Health answers without a token. Metrics need the token and must follow the Prometheus text
// exposition format, checked line by line below.
TEST(ApiHealthAndMetrics, HealthNeedsNoTokenAndMetricsFollowTheTextFormat) {
  ApiTestServer server;
  Answer health = Get(server.Port(), "/healthz", Auth::None);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Json(), json::parse(R"({"status":"ok"})"));

  ServerCounters& counters = server.service.counters;
  counters.connections = 12;
  counters.online = 11;
  counters.framesIn = 345;
  counters.framesOut = 678;
  counters.acknowledgements = 9;
  counters.badPeers = 1;
  counters.storeCommits = 23;
  counters.recipientsByState = {{RecipientState::Delivered, 4}, {RecipientState::Acknowledged, 7}};
  Answer answer = Get(server.Port(), "/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header(http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");

  // Every sample belongs to a family announced by HELP then TYPE, and parses.
  const std::regex help(R"(# HELP ([a-z_]+) \S.*)");
  const std::regex type(R"(# TYPE ([a-z_]+) (gauge|counter))");
  // A sample may carry only a state label and must hold an integer value.
  const std::regex sample(R"(([a-z_]+)(\{state="[a-z]+"\})? (-?[0-9]+))");
  std::map<std::string, std::string> types;
  std::map<std::string, int64_t> values;
  std::string helped;
  std::istringstream lines(answer.message.body());
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, help)) {
      // A family may be announced only once. `helped` remembers the last HELP name so that the
      // TYPE line can be matched against it.
      EXPECT_EQ(types.count(m[1]), 0u) << "family announced twice: " << line;
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], helped) << line;
      types[m[1]] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      ASSERT_TRUE(types.count(m[1])) << "sample before its TYPE: " << line;
      if (types[m[1]] == "counter") {
        // Counter families must end in "_total"; the last six characters are compared.
        EXPECT_EQ(std::string(m[1]).substr(std::string(m[1]).size() - 6), "_total");
      }
      // The key keeps the label text, so each state of vigilon_recipients is stored as its own
      // entry.
      values[std::string(m[1]) + std::string(m[2])] = std::stoll(m[3]);
    } else {
      ADD_FAILURE() << "not exposition format: \"" << line << "\"";
    }
  }
  EXPECT_EQ(values["vigilon_workstation_connections"], 12);
  EXPECT_EQ(values["vigilon_workstations_online"], 11);
  EXPECT_EQ(values["vigilon_frames_received_total"], 345);
  EXPECT_EQ(values["vigilon_frames_sent_total"], 678);
  EXPECT_EQ(values["vigilon_acknowledgements_total"], 9);
  EXPECT_EQ(values["vigilon_bad_peers_total"], 1);
  EXPECT_EQ(values["vigilon_store_commits_total"], 23);
  EXPECT_EQ(values["vigilon_recipients{state=\"delivered\"}"], 4);
  EXPECT_EQ(values["vigilon_recipients{state=\"acknowledged\"}"], 7);
  EXPECT_EQ(values["vigilon_recipients{state=\"queued\"}"], 0);
  EXPECT_GE(values["vigilon_http_connections"], 1);  // this request's own at least
  // Two requests so far, each on its own connection: the /healthz above and this /metrics.
  EXPECT_EQ(values["vigilon_http_requests_total"], 2);
}

// --- The connection: limits, keep-alive, timeouts ------------------------------------------

// A body of exactly `size` bytes that is a valid alert.
std::string AlertBodyOfSize(size_t size) {
  std::string body = R"({"subject":"s","to":["*"],"body":")";
  const std::string tail = "\"}";
  body += std::string(size - body.size() - tail.size(), 'x');
  return body + tail;
}

TEST(ApiConnection, BodyLimitIs64KiB) {
  ApiTestServer server;
  // A body of exactly 65,536 bytes is still taken.
  EXPECT_EQ(Post(server.Port(), "/api/v1/alerts", AlertBodyOfSize(64 * 1024)).status, 201);

  // One byte more, announced by Content-Length: 413, and the connection ends cleanly (the
  // answer arrives although the body was never read).
  asio::io_context io;
  {
    tcp::socket socket = Connect(io, server.Port());
    // Sent as raw text so the server sees a Content-Length one byte over the limit before the
    // body. It can then answer 413 from the headers alone.
    asio::write(socket, asio::buffer(
                            RequestText("POST", "/api/v1/alerts", AlertBodyOfSize(64 * 1024 + 1))));
    boost::beast::flat_buffer buffer;
    Answer answer = ReadAnswer(socket, buffer);
    EXPECT_EQ(answer.status, 413);
    // The error names the limit in bytes.
    EXPECT_NE(answer.Json()["error"].get<std::string>().find("65536"), std::string::npos);
    // The answer announces the close, and the server must then actually end the connection.
    EXPECT_FALSE(answer.message.keep_alive());
    EXPECT_TRUE(ReadsToEnd(socket, 10'000));
  }
  // Sent in chunks, with no length announced.
  {
    tcp::socket socket = Connect(io, server.Port());
    std::string text = "POST /api/v1/alerts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       std::string(ApiTestServer::kToken) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Seventeen chunks of 0x1000 (4,096) bytes make 69,632 bytes, more than 65,536. With no length
    // announced, the limit has to be enforced while the body arrives.
    for (int i = 0; i < 17; ++i) text += "1000\r\n" + std::string(4096, ' ') + "\r\n";
    text += "0\r\n\r\n";
    asio::write(socket, asio::buffer(text));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(ReadAnswer(socket, buffer).status, 413);
  }
  // Only the exact-size alert was created; neither oversized body reached the service.
  EXPECT_EQ(server.service.created.size(), 1u);
}

TEST(ApiConnection, KeepAlivePipeliningAndContinue) {
  ApiTestServer server;
  asio::io_context io;
  tcp::socket socket = Connect(io, server.Port());
  boost::beast::flat_buffer buffer;
  // Three requests in one write: three answers, in order, on the same connection.
  asio::write(socket,
              asio::buffer(RequestText("GET", "/healthz", "") +
                           RequestText("POST", "/api/v1/alerts", R"({"subject":"s","to":["*"]})") +
                           RequestText("GET", "/api/v1/alerts/1", "")));
  EXPECT_EQ(ReadAnswer(socket, buffer).status, 200);
  EXPECT_EQ(ReadAnswer(socket, buffer).status, 201);
  Answer third = ReadAnswer(socket, buffer);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.Json()["subject"], "s");
  // After three requests the connection is still kept alive.
  EXPECT_TRUE(third.message.keep_alive());

  // A client that waits for "100 Continue" (curl does for larger bodies) gets it.
  std::string body = R"({"subject":"later","to":["*"]})";
  // Only the headers go out here, with the length in `extra` and an empty body, so the server must
  // send the interim answer before the body arrives.
  asio::write(socket, asio::buffer(RequestText("POST", "/api/v1/alerts", "",
                                               "Expect: 100-continue\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n")));
  Answer interim = ReadAnswer(socket, buffer);
  EXPECT_EQ(interim.status, 100);
  asio::write(socket, asio::buffer(body));
  EXPECT_EQ(ReadAnswer(socket, buffer).status, 201);
  EXPECT_EQ(server.service.created.back().subject, "later");

  // "Connection: close" is honoured.
  asio::write(socket, asio::buffer(RequestText("GET", "/healthz", "", "Connection: close\r\n")));
  EXPECT_FALSE(ReadAnswer(socket, buffer).message.keep_alive());
  EXPECT_TRUE(ReadsToEnd(socket, 10'000));
  // Everything in this test used one connection, so the server counted exactly one.
  EXPECT_EQ(server.Stats().connectionsTotal, 1);
}

TEST(ApiConnection, MalformedRequestsAreAnsweredAndClosed) {
  ApiTestServer server;
  struct Case {
    const char* name;
    std::string text;
    int status;
  };
  // Each case is a single bad request. The server must answer it with a status and then close. A
  // 9,000-byte header value is beyond the server's header limit and gets 431.
  const std::vector<Case> cases = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET /healthz HTTP/9\r\n\r\n", 400},
      {"bad content length", "POST /api/v1/alerts HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"header too large",
       "GET /healthz HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect(io, server.Port());
    asio::write(socket, asio::buffer(c.text));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(ReadAnswer(socket, buffer).status, c.status);
    EXPECT_TRUE(ReadsToEnd(socket, 10'000));
  }
  // The server still serves new connections after the bad ones.
  EXPECT_EQ(Get(server.Port(), "/healthz", Auth::None).status, 200);
}

TEST(ApiConnection, IdleAndSlowClientsAreClosed) {
  HttpSettings settings = QuietHttpSettings();
  // Both timeouts are 300 ms. The 60 s waits below only bound how long the test lets the server
  // take.
  settings.idleTimeout = std::chrono::milliseconds(300);
  settings.ioTimeout = std::chrono::milliseconds(300);
  ApiTestServer server(settings);
  asio::io_context io;
  struct Case {
    const char* name;
    std::string sent;
  };
  // The cases are: silent from the start, stopped inside the headers, and stopped 90-odd bytes
  // short of a promised 100-byte body.
  const std::vector<Case> cases = {
      {"says nothing", ""},
      {"half a header", "GET /healthz HTTP/1.1\r\nHost: x\r\n"},
      {"half a body",
       RequestText("POST", "/api/v1/alerts", "", "Content-Length: 100\r\n") + "{\"subject\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect(io, server.Port());
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    // The server ends the connection by itself (60 s is only how long the test waits).
    EXPECT_TRUE(ReadsToEnd(socket, 60'000));
  }
  // Idle between two requests on a kept-alive connection too.
  tcp::socket socket = Connect(io, server.Port());
  asio::write(socket, asio::buffer(RequestText("GET", "/healthz", "")));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(ReadAnswer(socket, buffer).status, 200);
  EXPECT_TRUE(ReadsToEnd(socket, 60'000));
  // The half-sent alert never reached the service.
  EXPECT_TRUE(server.service.created.empty());
}

TEST(ApiConnection, ConcurrentConnectionsAreBounded) {
  HttpSettings settings = QuietHttpSettings();
  // With a limit of two, a third client's TCP connection still completes in the kernel's backlog,
  // but the server does not take it on.
  settings.maxConnections = 2;
  ApiTestServer server(settings);
  asio::io_context io;
  tcp::socket first = Connect(io, server.Port());
  tcp::socket second = Connect(io, server.Port());
  boost::beast::flat_buffer buffer1, buffer2, buffer3;
  for (tcp::socket* s : {&first, &second}) {
    asio::write(*s, asio::buffer(RequestText("GET", "/healthz", "")));
  }
  EXPECT_EQ(ReadAnswer(first, buffer1).status, 200);
  EXPECT_EQ(ReadAnswer(second, buffer2).status, 200);

  // Both slots are held: a third client waits in the backlog, unanswered...
  tcp::socket third = Connect(io, server.Port());
  asio::write(third, asio::buffer(RequestText("GET", "/healthz", "")));
  // No answer comes within 300 ms, and connectionsTotal stays at 2, so the third connection has
  // not been accepted.
  EXPECT_FALSE(Readable(third, 300));
  EXPECT_EQ(server.Stats().connectionsTotal, 2);
  // ...until a slot frees.
  first.close();
  // Closing the first connection frees a slot. The third is then accepted and its waiting request
  // answered.
  EXPECT_EQ(ReadAnswer(third, buffer3).status, 200);
}

// --- The token -------------------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array. It creates a
  // new directory only its owner can enter.
  TempDir() {
    char pattern[] = "/tmp/vigilon-api-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Removes the directory and everything the test wrote into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins a name under the directory; the name may hold further path parts.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads the whole file as bytes. A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ApiToken, FirstStartWritesA256BitTokenReadableByItsOwnerOnly) {
  TempDir dir;
  // The "state" subdirectory does not exist yet, so the loader must create it.
  const std::string path = dir / "state/api-token";  // the directory is created too
  std::string error;
  std::optional<ServerToken> first = LoadOrCreateTokenFile(path, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(first->looseMode);

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Only the owner may read or write the token file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string content = ReadFile(path);
  // 64 hex digits encode 32 bytes, which is 256 bits, followed by one newline.
  EXPECT_TRUE(std::regex_match(content, std::regex("[0-9a-f]{64}\n"))) << content;
  // The hash is of the token text without its newline.
  EXPECT_TRUE(SameTokenHash(first->hash, HashToken(content.substr(0, 64))));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "state"), {}), 1);

  // The next start reads it and changes nothing.
  std::optional<ServerToken> second = LoadOrCreateTokenFile(path, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_FALSE(second->created);
  EXPECT_TRUE(SameTokenHash(first->hash, second->hash));
  EXPECT_EQ(ReadFile(path), content);

  // Two new tokens differ (the random source is live).
  EXPECT_NE(*NewApiToken(&error), *NewApiToken(&error));
}

TEST(ApiToken, AnExistingFileIsUsedAsItIsNeverReplaced) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool usable;
    std::string token;
  };
  // Whitespace around the token, including CR LF, is trimmed. Loose permissions still work but are
  // flagged. Empty, blank, two-word or control-character content is refused. The control-character
  // literal is split in two so the hex escape \x01 does not swallow the 'e' that follows.
  const std::vector<Case> cases = {
      {"administrator's own", "  my-own-token\r\n", 0600, true, "my-own-token"},
      {"readable by others", "shared-token\n", 0644, true, "shared-token"},
      {"empty", "", 0600, false, ""},
      {"blank", " \n\n", 0600, false, ""},
      {"two words", "two words\n", 0600, false, ""},
      {"control character",
       "tok\x01"
       "en\n",
       0600, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    { std::ofstream(path, std::ios::binary) << c.content; }
    chmod(path.c_str(), c.mode);
    std::string error;
    std::optional<ServerToken> token = LoadOrCreateTokenFile(path, &error);
    EXPECT_EQ(token.has_value(), c.usable) << error;
    if (token) {
      EXPECT_FALSE(token->created);
      EXPECT_TRUE(SameTokenHash(token->hash, HashToken(c.token)));
      // looseMode is set when any group or other bit is on. For example 0644 & 077 is 044, which
      // is not zero.
      EXPECT_EQ(token->looseMode, (c.mode & 077) != 0);
    } else {
      // A refusal names the file so the administrator knows which one to fix.
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    // The file is never rewritten, whether it was used or refused.
    EXPECT_EQ(ReadFile(path), c.content);
  }
  std::string error;
  // /proc/version is a file, so nothing can be created under it, and the loader must fail with an
  // error message.
  EXPECT_FALSE(LoadOrCreateTokenFile("/proc/version/api-token", &error));
  EXPECT_FALSE(error.empty());
}

TEST(ApiToken, OnlyTheRightTokenMatches) {
  TokenHash hash = HashToken("secret-token");
  EXPECT_TRUE(SameTokenHash(hash, HashToken("secret-token")));
  // Each near miss must fail: the empty string, a prefix, a trailing space, a change of case, and
  // one extra character.
  for (const char* other : {"", "secret-toke", "secret-token ", "Secret-token", "secret-tokenx"}) {
    EXPECT_FALSE(SameTokenHash(hash, HashToken(other))) << other;
  }
}

// --- Times -----------------------------------------------------------------------------------

TEST(ApiJson, IsoTimes) {
  // Each pair must round-trip: format gives the text and parsing gives back the number. 86,399,001
  // ms is a full day less 999 ms, so it lands on the last second of the day plus 1 ms. -1 shows
  // that negative times are floored to the millisecond before the epoch, not truncated toward
  // zero.
  const std::vector<std::pair<TimeMs, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kTestNow, "2026-12-15T09:30:00.000Z"},
      {kTestNow + 999, "2026-12-15T09:30:00.999Z"},
      {951782400000 + 86'399'001, "2000-02-29T23:59:59.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(FormatIsoTime(time), text);
    EXPECT_EQ(ParseIsoTime(text), std::optional<TimeMs>(time)) << text;
  }
  // Seconds without a fraction are accepted. A fraction must have exactly three digits, so ".5" is
  // refused, as are a missing Z, month 13 and trailing text.
  EXPECT_EQ(ParseIsoTime("2026-12-15T09:30:00Z"), std::optional<TimeMs>(kTestNow));
  for (const char* bad : {"", "2026-12-15", "2026-12-15T09:30:00", "2026-13-15T09:30:00Z",
                          "2026-12-15T09:30:00.5Z", "2026-12-15T09:30:00.000Zx"}) {
    EXPECT_FALSE(ParseIsoTime(bad)) << bad;
  }
}

// --- Templates and planned sends ----------------------------------------------------------------

TimeMs Iso(const char* text) { return ParseZonedTime(text).value(); }

// The server's zone for one test: the repetitions keep the wall-clock time of that zone.
class ZoneForTest {
 public:
  // Saves any current TZ, sets the new zone and calls tzset, so the C library's local-time
  // conversions use it straight away.
  explicit ZoneForTest(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the saved zone, or removes TZ if there was none. tzset makes the change take effect.
  ~ZoneForTest() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it rather than setting an empty value.
  std::optional<std::string> old_;
};

TEST(ApiSchedule, ZonedTimes) {
  // Offsets are applied: 10:30+01:00 and 04:00-05:30 are both 09:30Z. Seconds are optional. Unlike
  // ParseIsoTime, a two-digit fraction is taken, with ".25" giving 250 ms.
  const std::vector<std::pair<const char*, TimeMs>> good = {
      {"2026-12-15T09:30:00Z", kTestNow},
      {"2026-12-15T09:30:00.000Z", kTestNow},
      {"2026-12-15T10:30+01:00", kTestNow},
      {"2026-12-15T04:00:00.25-05:30", kTestNow + 250},
  };
  for (const auto& [text, time] : good) EXPECT_EQ(ParseZonedTime(text), std::optional(time)) << text;
  // Refused: no offset, a space instead of T, a day the month lacks, hour 24, a one-digit offset
  // hour, trailing text, and free words.
  for (const char* bad : {"", "2026-12-15T09:30:00", "2026-12-15 09:30Z", "2026-02-30T09:30Z",
                          "2026-12-15T24:00Z", "2026-12-15T09:30+1:00", "2026-12-15T09:30Zx",
                          "tomorrow"}) {
    EXPECT_FALSE(ParseZonedTime(bad)) << bad;
  }
}

TEST(ApiSchedule, RepetitionsKeepTheWallClockTimeAndTheDayOfTheMonth) {
  ZoneForTest zone("Europe/Paris");
  struct Case {
    const char* first;
    const char* repeat;
    const char* after;
    const char* next;
  };
  // Each case asks for the first planned time strictly after `after`. An `after` equal to a send
  // time yields the following one. A monthly plan keeps the day of its first send: from the 30th
  // it stays on the 30th even in a month that has a 31st.
  const Case cases[] = {
      // Weekly: the same weekday and time; the change to summer time on 28 March 2027 keeps 09:00
      // in Paris (08:00 UTC, no longer 08:00 + 1 h).
      {"2027-03-22T09:00+01:00", "weekly", "2027-03-22T09:00+01:00", "2027-03-29T09:00+02:00"},
      {"2027-03-22T09:00+01:00", "weekly", "2027-03-23T00:00+01:00", "2027-03-29T09:00+02:00"},
      // Missed times (a server stopped for weeks) are skipped: the next one after now.
      {"2027-01-04T09:00+01:00", "weekly", "2027-02-02T12:00+01:00", "2027-02-08T09:00+01:00"},
      // Monthly on the 31st: the last day of shorter months, and the 31st again when there is one.
      {"2027-01-31T10:00+01:00", "monthly", "2027-01-31T10:00+01:00", "2027-02-28T10:00+01:00"},
      {"2027-01-31T10:00+01:00", "monthly", "2027-02-28T10:00+01:00", "2027-03-31T10:00+02:00"},
      {"2027-01-31T10:00+01:00", "monthly", "2027-04-01T00:00+02:00", "2027-04-30T10:00+02:00"},
      {"2027-01-31T10:00+01:00", "monthly", "2028-02-01T00:00+01:00", "2028-02-29T10:00+01:00"},
      {"2027-11-30T10:00+01:00", "monthly", "2027-12-01T00:00+01:00", "2027-12-30T10:00+01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextPlannedTime(Iso(c.first), c.repeat, Iso(c.after)), std::optional(Iso(c.next)))
        << c.first << " " << c.repeat << " after " << c.after;
  }
  // An empty repeat is a one-off, so after its time there is no next one.
  EXPECT_EQ(NextPlannedTime(kTestNow, "", kTestNow), std::nullopt);
}

TEST(ApiSchedule, PlansAreMadeListedChangedAndCancelledThroughTheApi) {
  ApiTestServer server;
  const uint16_t port = server.Port();
  // Refused: malformed, past beyond the grace, an unknown repetition, a time without offset.
  struct Refusal {
    const char* fields;
    const char* code;
  };
  // Refused: a time without an offset, a number, a repeat without send_at, a time two minutes
  // past, and an unknown repetition. Each refusal carries a machine-readable "code".
  for (const Refusal& refusal : {Refusal{R"("send_at": "2026-12-15T09:30:00")", "plan.badTime"},
                                 Refusal{R"("send_at": 12)", "plan.badTime"},
                                 Refusal{R"("repeat": "weekly")", "plan.badTime"},
                                 Refusal{R"("send_at": "2026-12-15T09:28:00Z")", "plan.past"},
                                 Refusal{R"("send_at": "2026-12-16T09:00Z", "repeat": "daily")",
                                         "plan.badRepeat"}}) {
    Answer answer = Post(port, "/api/v1/alerts",
                         std::string(R"({"subject": "s", "to": ["*"], )") + refusal.fields + "}");
    EXPECT_EQ(answer.status, 400) << refusal.fields;
    EXPECT_EQ(answer.Json().value("code", ""), refusal.code) << refusal.fields;
  }
  // Within the grace: taken, and due at once.
  Answer late = Post(port, "/api/v1/alerts",
                     R"({"subject": "late", "to": ["*"], "send_at": "2026-12-15T09:29:30Z"})");
  EXPECT_EQ(late.status, 201) << late.message.body();

  Answer made = Post(port, "/api/v1/alerts", R"({
      "subject": "Exercice", "body": "Sortez", "to": ["*", "login:jdupont"], "urgent": true,
      "expires_in": 600, "send_at": "2026-12-18T10:00+01:00", "repeat": "monthly"})");
  ASSERT_EQ(made.status, 201) << made.message.body();
  json plan = made.Json();
  // send_at is stored and shown in UTC: 10:00+01:00 becomes 09:00Z.
  EXPECT_EQ(plan["send_at"], "2026-12-18T09:00:00.000Z");
  EXPECT_EQ(plan["repeat"], "monthly");
  EXPECT_EQ(plan["created_by"], "admin");
  EXPECT_EQ(plan["to"], json::parse(R"(["*", "login:jdupont"])"));
  // A planned alert gets a plan id and a Location under /plans, not under /alerts.
  EXPECT_EQ(made.Header(http::field::location), "/api/v1/plans/" + plan["id"].dump());
  EXPECT_TRUE(server.service.created.empty());  // nothing goes now

  const std::string path = "/api/v1/plans/" + plan["id"].dump();
  // PUT replaces the whole plan. "repeat" is left out here, so the plan becomes a one-off, as the
  // null below shows.
  Answer edited = Call(port, http::verb::put, path,
                       R"({"subject": "Exercice modifié", "to": ["*"], "send_at": "2026-12-19T10:00+01:00"})");
  ASSERT_EQ(edited.status, 200) << edited.message.body();
  EXPECT_EQ(edited.Json()["repeat"], nullptr);
  json list = Get(port, "/api/v1/plans").Json()["plans"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["subject"], "late");  // soonest first
  EXPECT_EQ(list[1]["subject"], "Exercice modifié");
  EXPECT_EQ(list[1]["send_at"], "2026-12-19T09:00:00.000Z");

  // A deleted plan is gone: a second delete and an update both answer 404.
  EXPECT_EQ(Call(port, http::verb::delete_, path).status, 200);
  EXPECT_EQ(Call(port, http::verb::delete_, path).status, 404);
  EXPECT_EQ(Call(port, http::verb::put, path,
                 R"({"subject": "s", "to": ["*"], "send_at": "2026-12-19T10:00Z"})").status, 404);
  // Only the "late" plan is left.
  EXPECT_EQ(Get(port, "/api/v1/plans").Json()["plans"].size(), 1u);

  std::vector<std::string> actions;
  const json audit = Get(port, "/api/v1/audit").Json();
  for (const json& entry : audit["entries"]) {
    actions.push_back(entry["action"].get<std::string>() + " " + entry["subject"].get<std::string>());
  }
  const std::string id = plan["id"].dump();
  // The audit is listed newest first. The refused posts left no entries. "plan 1" is the late
  // plan, created before the monthly one.
  EXPECT_EQ(actions, (std::vector<std::string>{"plan.cancel plan " + id, "plan.update plan " + id,
                                               "plan.create plan " + id, "plan.create plan 1"}));
}

// While a plan has no repetitions left before it, an edit that keeps its next time keeps firstAt,
// so a monthly plan begun on the 31st goes on falling on the last day of shorter months. An edit
// that moves the time starts the count again from the new time.
TEST(ApiSchedule, AnEditThatKeepsTheTimeKeepsTheDayTheRepetitionsCountFrom) {
  ZoneForTest zone("Europe/Paris");
  ApiTestServer server;
  const uint16_t port = server.Port();
  // A monthly plan made for 31 January, gone out then, and now due on 28 February.
  PlannedAlert plan;
  plan.author = "Ada";
  plan.subject = "Exercice";
  plan.targets = {"*"};
  plan.createdBy = "admin";
  plan.createdAt = kTestNow;
  plan.firstAt = Iso("2027-01-31T10:00+01:00");
  plan.nextAt = Iso("2027-02-28T10:00+01:00");
  plan.repeat = "monthly";
  // Inserted on the server's own loop inside a transaction. plan.id is read on the next line, so
  // it comes from this insert.
  server.OnLoop([&] {
    server.service.Db().Begin();
    server.service.Db().InsertPlan(plan);
    server.service.Db().Commit();
  });
  const std::string path = "/api/v1/plans/" + std::to_string(plan.id);
  struct Edit {
    const char* sendAt;
    const char* firstAt;  // as the API then shows it
  };
  // The first edit keeps the current next time and firstAt stays at the original 31st. The second
  // moves it, and firstAt becomes the new time. Both are shown in UTC.
  for (const Edit& edit : {Edit{"2027-02-28T10:00+01:00", "2027-01-31T09:00:00.000Z"},
                           Edit{"2027-03-01T10:00+01:00", "2027-03-01T09:00:00.000Z"}}) {
    Answer edited = Call(port, http::verb::put, path,
                         std::string(R"({"subject": "Exercice modifié", "to": ["*"], "send_at": ")") +
                             edit.sendAt + R"(", "repeat": "monthly"})");
    ASSERT_EQ(edited.status, 200) << edited.message.body();
    EXPECT_EQ(edited.Json()["first_at"], edit.firstAt) << edit.sendAt;
  }
}

TEST(ApiSchedule, TemplatesAreListedMadeAndKeptApartByName) {
  ApiTestServer server;
  const uint16_t port = server.Port();
  // The server starts with three template seeds.
  json seeds = Get(port, "/api/v1/templates").Json()["templates"];
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[1]["name"], "Exercice d'évacuation");
  EXPECT_EQ(seeds[1]["urgent"], true);

  Answer made = Post(port, "/api/v1/templates", R"({"name": "Panne", "subject": "Panne",
      "body": "Le courant est coupé", "to": ["machine:PC-*"], "expires_in": null})");
  ASSERT_EQ(made.status, 201) << made.message.body();
  EXPECT_EQ(made.Json()["expires_in"], nullptr);
  EXPECT_EQ(made.Json()["to"], json::parse(R"(["machine:PC-*"])"));
  // Template names are unique: a second "Panne" is refused with 409 and a code. A target in an
  // unknown form is refused with 400.
  Answer twin = Post(port, "/api/v1/templates", R"({"name": "Panne", "subject": "x", "to": ["*"]})");
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(twin.Json()["code"], "template.nameTaken");
  EXPECT_EQ(Post(port, "/api/v1/templates", R"({"name": "x", "subject": "x", "to": ["nobody"]})")
                .status,
            400);

  const std::string path = "/api/v1/templates/" + made.Json()["id"].dump();
  Answer renamed = Call(port, http::verb::put, path,
                        R"({"name": "Panne de courant", "subject": "Panne", "to": ["*"]})");
  ASSERT_EQ(renamed.status, 200) << renamed.message.body();
  // Renaming a seed to a name already in use is refused with 409, just like creating one.
  EXPECT_EQ(Call(port, http::verb::put, "/api/v1/templates/" + seeds[0]["id"].dump(),
                 R"({"name": "Panne de courant", "subject": "x", "to": ["*"]})").status,
            409);
  EXPECT_EQ(Call(port, http::verb::delete_, path).status, 200);
  EXPECT_EQ(Call(port, http::verb::delete_, path).status, 404);
  // Back to the three seeds after the created template is deleted.
  EXPECT_EQ(Get(port, "/api/v1/templates").Json()["templates"].size(), 3u);
}

// The scheduler on its own loop and a fake clock, over the stand-in service and its store.
struct SchedulerRig {
  asio::io_context io;
  testing::FakeAlertService service{io};
  // The fake clock. Tests move it by assigning this field, and every scheduler made by the rig
  // reads it.
  TimeMs now = kTestNow;
  std::string log;

  // Each scheduler made here shares the rig's service, store, loop and clock, which is what lets
  // two of them compete over one plan.
  std::unique_ptr<Scheduler> Make() {
    ScheduleSettings settings;
    settings.clock = [this] { return now; };
    settings.log = [this](LogLevel, const std::string& line) { log += line + "\n"; };
    return std::make_unique<Scheduler>(service, io.get_executor(), settings);
  }
  // One look, run to its end: the time of the next look it wants.
  TimeMs Look(Scheduler& scheduler) {
    std::optional<TimeMs> next;
    scheduler.Check([&next](TimeMs at) { next = at; });
    io.restart();
    while (!next && io.run_one() > 0) {
    }
    io.restart();
    io.poll();
    return next.value();
  }
  // Inserts a plan due at `at`, with its first and next times both set to `at`, created now by
  // "ada" with a 600 s lifetime.
  PlannedAlert Plan(const std::string& subject, TimeMs at, const std::string& repeat) {
    PlannedAlert plan;
    plan.author = "Ada";
    plan.subject = subject;
    plan.targets = {"*"};
    plan.expiresInSeconds = 600;
    plan.createdBy = "ada";
    plan.createdAt = now;
    plan.firstAt = plan.nextAt = at;
    plan.repeat = repeat;
    service.Db().Begin();
    service.Db().InsertPlan(plan);
    service.Db().Commit();
    return plan;
  }
};

TEST(ApiSchedule, TheSchedulerSendsWhatIsDueOnItsClockOnceInTheNameOfWhoPlannedIt) {
  ZoneForTest zone("UTC");
  SchedulerRig rig;
  std::unique_ptr<Scheduler> scheduler = rig.Make();
  // The one-off plan is due 10 s after now, and the weekly plan one second after that.
  const TimeMs at = kTestNow + 10'000;
  rig.Plan("once", at, "");
  PlannedAlert weekly = rig.Plan("weekly", at + 1000, "weekly");

  // Not yet due: nothing goes, and the next look is at the soonest plan.
  EXPECT_EQ(rig.Look(*scheduler), at);
  EXPECT_TRUE(rig.service.created.empty());

  // Both plans are now due and go out in a single check.
  rig.now = at + 1000;
  rig.Look(*scheduler);
  ASSERT_EQ(rig.service.created.size(), 2u);
  EXPECT_EQ(rig.service.created[0].subject, "once");
  EXPECT_EQ(rig.service.created[0].createdBy, "ada");
  EXPECT_EQ(rig.service.created[0].author, "Ada");
  // Sent alerts take author, creator and lifetime from the plan, not from the scheduler.
  EXPECT_EQ(rig.service.created[0].expiresInSeconds, std::optional<int64_t>(600));
  std::vector<PlannedAlert> left = rig.service.Db().LoadPlans();
  ASSERT_EQ(left.size(), 1u);
  // The one-off plan is gone. The weekly plan moves ahead by seven days (604,800,000 ms) from its
  // first time.
  EXPECT_EQ(left[0].nextAt, weekly.firstAt + 7LL * 24 * 3600 * 1000);
  std::vector<AuditEntry> audit = rig.service.Db().ListAudit(std::nullopt, 10);
  ASSERT_EQ(audit.size(), 2u);
  // The audit is newest first, so entry 1 is the earlier send, alert 1. It is recorded under the
  // account that planned it.
  EXPECT_EQ(audit[1].account, "ada");
  EXPECT_EQ(audit[1].action, "alert.send");
  EXPECT_EQ(audit[1].subject, "alert 1");

  // Looked at again at once: the repetition is not due, nothing goes twice; the next look is
  // within the longest wait, for plans another server makes.
  EXPECT_EQ(rig.Look(*scheduler), rig.now + 30'000);
  EXPECT_EQ(rig.service.created.size(), 2u);
}

TEST(ApiSchedule, TwoSchedulersOnOneDatabaseSendAPlanOnce) {
  SchedulerRig rig;
  std::unique_ptr<Scheduler> first = rig.Make();
  std::unique_ptr<Scheduler> second = rig.Make();
  // Due 5 s before the rig's clock, so both schedulers find it due on their first look.
  rig.Plan("drill", kTestNow - 5000, "monthly");
  // Both read the plan before either sends it.
  std::optional<TimeMs> a, b;
  // Both checks are queued before the loop runs, so both read the plan before either has sent it.
  first->Check([&a](TimeMs at) { a = at; });
  second->Check([&b](TimeMs at) { b = at; });
  rig.io.restart();
  while ((!a || !b) && rig.io.run_one() > 0) {
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rig.service.created.size(), 1u);
  // A monthly plan is kept and moved on rather than deleted. With both checks done, exactly one
  // alert went out and the plan reads version 2.
  EXPECT_EQ(rig.service.Db().LoadPlans().at(0).version, 2);
}

}  // namespace
}  // namespace vigilon::server
