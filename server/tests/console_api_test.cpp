// The console's side of the HTTP API: accounts and roles, sessions with their cookie, CSRF token
// and origin check, the login throttle, API tokens per account, saved groups, the audit log, the
// CSV export, the live events, the console's files and TLS. The real HTTP server on loopback
// over a stand-in service whose console records go to a real SQLite file.
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "ApiTestServer.h"
#include "auth/AccountBook.h"
#include "http/ApiJson.h"

namespace vigilon::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::ApiTestServer;
using testing::kTestNow;
using testing::QuietHttpSettings;

// Each account made in SetUp gets this password, and LogIn, SessionOf and TokenBody default to it.
// Its 21 characters pass the 12-character minimum that the account tests expect, so a shorter
// value would break the session helpers.
constexpr const char* kPassword = "correct horse battery";

// The server's reply to one request. Json() parses the body again on every call and throws on a
// body that is not JSON, so tests call it only where the reply is expected to be JSON. Header()
// gives an empty string when the field is absent.
struct Answer {
  int status = 0;
  http::response<http::string_body> message;
  json Json() const { return json::parse(message.body()); }
  std::string Header(http::field field) const { return std::string(message[field]); }
};

// A browser's or a script's credentials: a session (cookie and CSRF token) or a bearer token.
struct Credentials {
  // Only the 64 hex digits of the session cookie's value; Request adds the cookie's name from
  // kSessionCookie.
  std::string cookie;
  // The CSRF token returned with a login. Request sends it only with a cookie and only while
  // sendCsrf holds.
  std::string csrf;
  // An API token. Request sends it as "Authorization: Bearer ..." whether or not a cookie is
  // present.
  std::string bearer;
  // Cleared by tests that check a session refused for leaving out its CSRF header while it keeps
  // the cookie and Origin.
  bool sendCsrf = true;
  std::string origin;  // empty: the server's own
};

// Script credentials with no cookie, so Request sends neither a CSRF header nor an Origin for
// them.
Credentials Bearer(const std::string& token) {
  Credentials script;
  script.bearer = token;
  return script;
}

// Each call opens a new loopback TCP connection, sends one HTTP/1.1 request and reads one reply,
// so no keep-alive state carries from one call to the next. The Host header names the loopback
// address and port. Cookie, CSRF and Origin are added only for a session.
Answer Request(uint16_t port, http::verb method, const std::string& target,
               const std::string& body = "", const Credentials& who = {},
               const std::map<std::string, std::string>& extra = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{method, target, 11};
  const std::string host = "127.0.0.1:" + std::to_string(port);
  request.set(http::field::host, host);
  if (!who.cookie.empty()) {
    request.set(http::field::cookie, std::string(kSessionCookie) + "=" + who.cookie);
    if (who.sendCsrf) request.set(kCsrfHeader, who.csrf);
    request.set(http::field::origin, who.origin.empty() ? "http://" + host : who.origin);
  }
  // The bearer header is independent of the cookie. A request may carry both, though the tests
  // here send one or the other.
  if (!who.bearer.empty()) request.set(http::field::authorization, "Bearer " + who.bearer);
  // Extra headers are set last, so they replace Host, Origin or Cookie set above. The host, proxy
  // and origin tests depend on this override.
  for (const auto& [name, value] : extra) request.set(name, value);
  // Content-Type is set only when a body is given. Empty-body POSTs such as cancel, resend and
  // unlock go without it.
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Sets Content-Length from the body, 0 for an empty one, so the server knows where the request
  // ends.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  Answer answer;
  // The throwing form of http::read: a connection closed before a full reply ends the test with an
  // exception rather than an empty Answer.
  http::read(socket, buffer, answer.message);
  answer.status = static_cast<int>(answer.message.result_int());
  return answer;
}

// Logs in with no cookie, so Request adds no Origin of its own. Tests that check the origin rule
// on login pass one through extra.
Answer LogIn(uint16_t port, const std::string& name, const std::string& password,
             const std::map<std::string, std::string>& extra = {}) {
  return Request(port, http::verb::post, "/api/v1/session",
                 json{{"name", name}, {"password", password}}.dump(), {}, extra);
}

// Logs in and returns a usable session. If the login or the cookie match fails, the failure is
// recorded and the cookie comes back empty, so later requests with it go out with no session at
// all.
Credentials SessionOf(uint16_t port, const std::string& name) {
  Answer answer = LogIn(port, name, kPassword);
  EXPECT_EQ(answer.status, 200) << answer.message.body();
  std::smatch match;
  const std::string cookie = answer.Header(http::field::set_cookie);
  // The value must be exactly 64 lowercase hex digits followed by ';', so a cookie with no
  // attributes after its value would not match.
  std::regex pattern(std::string(kSessionCookie) + "=([0-9a-f]{64});");
  EXPECT_TRUE(std::regex_search(cookie, match, pattern)) << cookie;
  Credentials session;
  session.cookie = match[1];
  // value() gives "" when the login reply has no csrf field, which later shows up as a CSRF
  // refusal.
  session.csrf = answer.Json().value("csrf", "");
  return session;
}

// A new token's label and the account's password, which making one asks again.
std::string TokenBody(const std::string& label, const std::string& password = kPassword) {
  // Making a token asks the password again; the default password is the right one for every
  // fixture account.
  return json{{"label", label}, {"password", password}}.dump();
}

// An alert to every workstation ("*"), created a minute before the test clock's now. The
// dereference of Target::Parse relies on "*" parsing.
Alert OpenAlert(AlertId id) {
  Alert alert;
  alert.id = id;
  alert.author = "Service info";
  alert.subject = "alert " + std::to_string(id);
  alert.createdAt = kTestNow - 60'000;
  alert.createdBy = "admin";
  alert.targets = {*Target::Parse("*")};
  return alert;
}

// Every test of this fixture gets a fresh server with one account per role, all sharing kPassword,
// and twenty open alerts, so state from one test never reaches another.
class ConsoleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddAccount("ada", Role::Administrator, kPassword);
    server.AddAccount("sam", Role::Sender, kPassword);
    server.AddAccount("rita", Role::Reader, kPassword);
    // Twenty ids leave room for the endpoint test, which resends or cancels a different alert on
    // each call and uses ids 1 to 12.
    for (AlertId id = 1; id <= 20; ++id) server.service.alerts[id].alert = OpenAlert(id);
  }
  uint16_t Port() const { return server.Port(); }

  ApiTestServer server;
};

// Every endpoint against every kind of caller: nobody, each role by session, each role by API
// token, and a session that leaves out its CSRF token.
TEST_F(ConsoleApi, EveryEndpointChecksWhoCallsAndTheirRole) {
  // One route and the least role it needs. A caller passes when its role compares at or above
  // needs.
  struct Endpoint {
    http::verb method;
    std::string target;
    std::string body;
    Role needs;
  };
  const std::string alert = R"({"subject":"s","to":["*"]})";
  const http::verb G = http::verb::get, P = http::verb::post, D = http::verb::delete_;
  int next = 0;  // a fresh alert for each change, so that none has ended before its turn
  auto fresh = [&next] { return std::to_string(++next); };
  // Placeholders in this table are replaced for each call: {resend} and {cancel} by a fresh alert
  // id, and {n} by the account counter. Replacing them keeps one role's call from ending or
  // clashing with what another role's call needs.
  std::vector<Endpoint> endpoints = {
      {G, "/api/v1/alerts", "", Role::Reader},
      {G, "/api/v1/alerts/1", "", Role::Reader},
      {G, "/api/v1/alerts/1/recipients.csv", "", Role::Reader},
      {G, "/api/v1/alerts/1/report", "", Role::Reader},
      {G, "/api/v1/alerts/1/report.csv?lang=fr", "", Role::Reader},
      {G, "/api/v1/workstations", "", Role::Reader},
      {G, "/api/v1/groups", "", Role::Reader},
      {G, "/api/v1/tokens", "", Role::Reader},
      {P, "/api/v1/tokens", R"({"label":"cron","password":"correct horse battery"})", Role::Reader},
      {D, "/api/v1/tokens/999", "", Role::Reader},
      {G, "/api/v1/session", "", Role::Reader},
      {G, "/metrics", "", Role::Reader},
      {P, "/api/v1/alerts", alert, Role::Sender},
      {P, "/api/v1/alerts/preview", alert, Role::Sender},
      {P, "/api/v1/alerts/{resend}/resend", "", Role::Sender},
      {P, "/api/v1/alerts/{cancel}/cancel", "", Role::Sender},
      {G, "/api/v1/accounts", "", Role::Administrator},
      {P, "/api/v1/accounts", R"({"name":"new{n}","role":"reader","password":"twelve chars!"})",
       Role::Administrator},
      {http::verb::patch, "/api/v1/accounts/rita", R"({"display_name":"Rita"})", Role::Administrator},
      {D, "/api/v1/accounts/gone{n}", "", Role::Administrator},
      {http::verb::put, "/api/v1/groups/Compta", R"({"members":["machine:PC-COMPTA-*"]})",
       Role::Sender},
      {D, "/api/v1/groups/Compta", "", Role::Sender},
      {P, "/api/v1/targets/resolve", R"({"to":["machine:PC-COMPTA-*"]})", Role::Sender},
      {G, "/api/v1/audit", "", Role::Administrator},
      {D, "/api/v1/workstations/PC-9/nobody", "", Role::Administrator},
  };
  // A map keyed by Role, so the loops below visit the roles in Role's order. The role >= needs
  // check relies on that order ranking Reader below Sender below Administrator, as the expected
  // refusals show.
  std::map<Role, Credentials> sessions = {{Role::Administrator, SessionOf(Port(), "ada")},
                                          {Role::Sender, SessionOf(Port(), "sam")},
                                          {Role::Reader, SessionOf(Port(), "rita")}};
  std::map<Role, Credentials> tokens;
  // Each role's token is made through its own session, so the token carries that account's role.
  // The token body includes the password, which making a token requires.
  for (auto& [role, session] : sessions) {
    Answer made = Request(Port(), P, "/api/v1/tokens", TokenBody("script"), session);
    ASSERT_EQ(made.status, 201) << made.message.body();
    tokens[role].bearer = made.Json()["token"];
  }
  // {n} in a body takes the next count, while {n} in a target reads the current count without
  // moving it. Six POSTs to /accounts make new1 to new6; every DELETE of gone{n} afterwards reads
  // 6 and targets gone6, which no account has.
  int accounts = 0;
  for (const Endpoint& endpoint : endpoints) {
    for (const auto& [role, session] : sessions) {
      for (bool byToken : {false, true}) {
        // Fresh copies for each call, so a replaced placeholder does not carry over to the next
        // role or way.
        std::string target = endpoint.target, body = endpoint.body;
        // fresh() runs only when a mark is found. The resend row comes first in the table and
        // takes ids 1 to 6 over three roles by two ways; the cancel row takes 7 to 12.
        for (const char* mark : {"{resend}", "{cancel}"}) {
          if (auto at = target.find(mark); at != std::string::npos)
            target.replace(at, std::string(mark).size(), fresh());
        }
        if (auto at = body.find("{n}"); at != std::string::npos)
          body.replace(at, 3, std::to_string(++accounts));
        if (auto at = target.find("{n}"); at != std::string::npos)
          target.replace(at, 3, std::to_string(accounts));
        SCOPED_TRACE(std::string(http::to_string(endpoint.method)) + " " + target + " as " +
                     RoleName(role) + (byToken ? " by token" : " by session"));
        Answer answer =
            Request(Port(), endpoint.method, target, body, byToken ? tokens[role] : session);
        // An allowed caller may still get another 4xx, such as 404 for gone6 or 409. The test asks
        // only that the refusal is not about who calls or their role, and that nothing fails with
        // a 5xx.
        if (role >= endpoint.needs) {
          EXPECT_NE(answer.status, 401);
          EXPECT_NE(answer.status, 403) << answer.message.body();
          EXPECT_LT(answer.status, 500) << answer.message.body();
        } else {
          // A refused caller gets 403, and the error text names the role that was missing, as
          // produced by RoleName.
          EXPECT_EQ(answer.status, 403) << answer.message.body();
          EXPECT_NE(answer.Json()["error"].get<std::string>().find(RoleName(endpoint.needs)),
                    std::string::npos);
        }
      }
    }
    // This trace covers the two checks below, which run once for each endpoint rather than for
    // each role.
    SCOPED_TRACE(endpoint.target);
    // With no credentials every route answers 401. The target still carries its placeholders here
    // and 401 is expected even so.
    EXPECT_EQ(Request(Port(), endpoint.method, endpoint.target, endpoint.body).status, 401);
    // Only changing methods are checked for CSRF; GET requests with a session pass without the
    // header.
    if (endpoint.method != G) {
      // The administrator passes every role check, so the 403 can come only from the missing CSRF
      // header, and its body names CSRF.
      Credentials noCsrf = sessions[Role::Administrator];
      noCsrf.sendCsrf = false;
      Answer refused = Request(Port(), endpoint.method, endpoint.target, endpoint.body, noCsrf);
      EXPECT_EQ(refused.status, 403);
      EXPECT_NE(refused.message.body().find("CSRF"), std::string::npos);
    }
  }
  // Only the senders' and the administrator's sends reached the service: 2 roles x 2 ways.
  EXPECT_EQ(server.service.created.size(), 4u);
}

TEST_F(ConsoleApi, SessionCookieCsrfAndOrigin) {
  Answer login = LogIn(Port(), "sam", kPassword);
  ASSERT_EQ(login.status, 200);
  const std::string cookie = login.Header(http::field::set_cookie);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // Over plain HTTP the cookie carries no Secure flag; the TLS and proxy tests check the opposite
  // case.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP on loopback
  EXPECT_EQ(login.Json()["role"], "sender");
  EXPECT_EQ(login.Json()["display_name"], "Name of sam");
  // The console's preview shows an alert in the workstations' code page, 1252 unless told.
  EXPECT_EQ(login.Json()["code_page"]["number"], 1252);
  EXPECT_EQ(login.Json()["code_page"]["characters"], CodePage::Windows1252()->Characters());
  Credentials sam = SessionOf(Port(), "sam");
  const std::string alert = R"({"subject":"s","to":["*"]})";

  Credentials wrongCsrf = sam;
  // Changes the first character to another one while keeping the length, so the token is wrong
  // rather than missing.
  wrongCsrf.csrf[0] = wrongCsrf.csrf[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(Request(Port(), http::verb::post, "/api/v1/alerts", alert, wrongCsrf).status, 403);
  Credentials otherSite = sam;
  otherSite.origin = "http://evil.example";
  EXPECT_EQ(Request(Port(), http::verb::post, "/api/v1/alerts", alert, otherSite).status, 403);
  // Login too is refused from another site's origin, even though it has no session yet.
  EXPECT_EQ(LogIn(Port(), "sam", kPassword, {{"Origin", "http://evil.example"}}).status, 403);
  // None of the three refused requests reached the service.
  EXPECT_TRUE(server.service.created.empty());

  Answer sent = Request(Port(), http::verb::post, "/api/v1/alerts", alert, sam);
  ASSERT_EQ(sent.status, 201);
  // The page of a TLS proxy in front of this host is this console too.
  Credentials proxied = sam;
  // The https form of this host and port is accepted as the console's origin as well, which the
  // 201 shows.
  proxied.origin = "https://127.0.0.1:" + std::to_string(Port());
  EXPECT_EQ(Request(Port(), http::verb::post, "/api/v1/alerts", alert, proxied).status, 201);
  // The author defaults to the account's display name, the creator is the account.
  EXPECT_EQ(server.service.created.front().author, "Name of sam");
  EXPECT_EQ(server.service.created.front().createdBy, "sam");

  // Idle too long: the session is gone. A fresh one lives while it is used.
  Credentials kept = SessionOf(Port(), "rita");
  server.Advance(29 * 60 * 1000);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", kept).status, 200);
  server.Advance(29 * 60 * 1000);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", kept).status, 200);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", sam).status, 401);

  // Logging out ends the session at the server, whatever the browser keeps.
  Answer out = Request(Port(), http::verb::delete_, "/api/v1/session", "", kept);
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 asks the browser to drop the cookie; the 401 below shows the session is also gone at
  // the server.
  EXPECT_NE(out.Header(http::field::set_cookie).find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", kept).status, 401);
}

TEST_F(ConsoleApi, LoginsAreThrottledPerAccountAndPerAddress) {
  // Five wrong passwords for one account lock it, with the same message as an unknown name.
  for (int i = 0; i < 5; ++i) {
    Answer wrong = LogIn(Port(), "rita", "not the password");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.Json()["error"], "wrong name or password");
  }
  // The right password no longer gets in, and says for how long.
  Answer blocked = LogIn(Port(), "rita", kPassword);
  EXPECT_EQ(blocked.status, 429);
  // Retry-After is in seconds: 15 minutes is 900.
  EXPECT_EQ(blocked.Header(http::field::retry_after), std::to_string(15 * 60));
  // Other accounts still log in from here.
  EXPECT_EQ(LogIn(Port(), "sam", kPassword).status, 200);
  // Advancing exactly the window lets the account in again; the earlier failures have aged out.
  server.Advance(15 * 60 * 1000);
  EXPECT_EQ(LogIn(Port(), "rita", kPassword).status, 200);

  // An unknown name answers like a wrong password; many names from one address stop it.
  EXPECT_EQ(LogIn(Port(), "nobody", kPassword).Json()["error"], "wrong name or password");
  // With the unknown name just before, these make twenty failures from this address within the
  // window, which locks the address for every name.
  for (int i = 0; i < 19; ++i) LogIn(Port(), "guess" + std::to_string(i), "x");
  EXPECT_EQ(LogIn(Port(), "ada", kPassword).status, 429);
  // 25 = 5 for rita, 1 for nobody and 19 guesses. The two 429 answers are not counted as failed
  // logins.
  EXPECT_EQ(server.Stats().failedLogins, 25);
}

// Successes do not count as failures; a name no account can have (60 KB of it, say) is
// refused without a hash and kept nowhere, only its address counts.
TEST_F(ConsoleApi, ThrottleCountsNeitherSuccessesNorImpossibleNames) {
  // Twenty-five successes, more than both lock limits, leave the next refusals unlocked;
  // successful logins are not counted.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(LogIn(Port(), "sam", kPassword).status, 200) << i;
  const std::string huge(60 * 1024, 'n');
  for (int i = 0; i < 20; ++i) {
    // Twenty distinct huge names, each refused as a wrong name; the suffix keeps them distinct.
    Answer wrong = LogIn(Port(), huge + std::to_string(i), kPassword);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.Json()["error"], "wrong name or password");
  }
  // The twenty-first attempt from this address is refused with 429, whatever the name.
  EXPECT_EQ(LogIn(Port(), huge, kPassword).status, 429);
  EXPECT_EQ(LogIn(Port(), "ada", kPassword).status, 429);
  // Only the address's entry remains in the throttle; no entry was kept for any of the huge names.
  // OnLoop runs the count on the server's loop and returns its result.
  EXPECT_EQ(server.OnLoop([this] { return server.accounts.ThrottleEntries(); }), 1u);
}

// What was typed in the name field may be a password: the log names accounts only.
TEST_F(ConsoleApi, FailedLoginsLogUnknownNamesByTheirLength) {
  EXPECT_EQ(LogIn(Port(), "rita", "not the password").status, 401);
  // Eleven bytes long, as the log line below expects.
  EXPECT_EQ(LogIn(Port(), "Tr0ub4dor&3", "x").status, 401);       // no account's name
  EXPECT_EQ(LogIn(Port(), "correcthorse42", "x").status, 401);    // could be, is not
  // These later attempts hit the address lock, so the log line for a throttled unknown name also
  // appears, still with the name's length only (14 bytes).
  for (int i = 0; i < 20; ++i) LogIn(Port(), "correcthorse42", "x");  // and when throttled
  const std::string log = server.ApiLog();
  EXPECT_NE(log.find("login refused for \"rita\""), std::string::npos) << log;
  EXPECT_NE(log.find("login refused for an unknown name (11 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("login for an unknown name (14 bytes) refused: too many"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos) << log;
  EXPECT_EQ(log.find("correcthorse"), std::string::npos) << log;
}

TEST(LoginThrottle, CountsAttemptsFromTheirStartAndForgetsThemWithAge) {
  AuthSettings settings;
  // An AccountBook used directly, with default settings and no server around it.
  AccountBook book(settings);
  const TimeMs start = kTestNow;
  // Five guesses still being checked hold the name, from any address.
  for (int i = 0; i < 5; ++i) book.LoginStarted("ada", "192.0.2.1", start);
  EXPECT_TRUE(book.LoginBlocked("ada", "192.0.2.2", start));
  for (int i = 0; i < 300; ++i) {
    book.LoginStarted("name" + std::to_string(i), "198.51.100." + std::to_string(i % 200), start);
  }
  // 502 = ada's entry, the first address's, 300 names and 200 addresses (i % 200 repeats the
  // addresses).
  EXPECT_EQ(book.ThrottleEntries(), 502u);
  // A window later, the next attempt sweeps out everything that aged out.
  const TimeMs later = start + settings.failureWindow;
  EXPECT_FALSE(book.LoginBlocked("ada", "192.0.2.2", later));
  book.LoginStarted("late", "203.0.113.1", later);
  // All 502 aged-out entries are swept, and the new attempt adds its own name and address: 2.
  EXPECT_EQ(book.ThrottleEntries(), 2u);
}

TEST_F(ConsoleApi, ApiTokensAreShownOnceStoredHashedAndRevocable) {
  Credentials sam = SessionOf(Port(), "sam");
  Answer made = Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("cron"), sam);
  ASSERT_EQ(made.status, 201);
  const std::string token = made.Json()["token"];
  const int64_t id = made.Json()["id"];
  // A new token is 64 characters long, and this reply is the only place its text appears.
  EXPECT_EQ(token.size(), 64u);
  Answer listed = Request(Port(), http::verb::get, "/api/v1/tokens", "", sam);
  ASSERT_EQ(listed.Json()["tokens"].size(), 1u);
  // The list reply never contains the token's text.
  EXPECT_EQ(listed.message.body().find(token), std::string::npos);
  std::vector<ApiTokenRecord> stored = server.OnLoop([&] { return server.service.Db().LoadApiTokens(); });
  ASSERT_EQ(stored.size(), 1u);
  // The database row holds the hex of the token's hash, which must equal what HashToken gives for
  // the token shown once.
  EXPECT_EQ(stored[0].hash, TokenHashHex(HashToken(token)));

  // It acts with its account's role, and no further.
  Credentials script = Bearer(token);
  EXPECT_EQ(Request(Port(), http::verb::post, "/api/v1/alerts", R"({"subject":"s","to":["*"]})",
                    script).status, 201);
  // A sender's token cannot reach an administrator's route, so the token has no more rights than
  // its account.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/accounts", "", script).status, 403);
  // Another account cannot revoke it; its owner can.
  Credentials rita = SessionOf(Port(), "rita");
  // Another account's attempt to revoke the token answers 404, as if no token with that id
  // existed.
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/tokens/" + std::to_string(id), "", rita).status, 404);
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/tokens/" + std::to_string(id), "", sam).status, 200);
  // Once revoked, the token fails with 401, as a token unknown to the server does.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", script).status, 401);

  // Deleting an account ends its tokens and sessions.
  Answer again = Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("b"), sam);
  Credentials second = Bearer(again.Json()["token"]);
  Credentials ada = SessionOf(Port(), "ada");
  // Deleting sam ends the second token and the session made at the start of this test.
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/sam", "", ada).status, 200);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", second).status, 401);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", sam).status, 401);
}

TEST_F(ConsoleApi, FirstStartTokenServesOnlyUntilAccountsExist) {
  // A separate server with no accounts, unlike the fixture's own. ApiTestServer::kToken is
  // accepted as a bearer only while the account list is empty.
  ApiTestServer fresh;
  Credentials first = Bearer(ApiTestServer::kToken);
  EXPECT_EQ(Request(fresh.Port(), http::verb::get, "/api/v1/accounts", "", first).status, 200);
  // It cannot log in to the console, and it holds no tokens of its own.
  EXPECT_EQ(LogIn(fresh.Port(), "admin", ApiTestServer::kToken).status, 401);
  // 409: the first-start token belongs to no account, so it cannot own a token.
  EXPECT_EQ(Request(fresh.Port(), http::verb::post, "/api/v1/tokens", R"({"label":"x"})", first).status, 409);
  Answer made = Request(fresh.Port(), http::verb::post, "/api/v1/accounts",
                        R"({"name":"ada","role":"administrator","password":"twelve chars!"})", first);
  ASSERT_EQ(made.status, 201) << made.message.body();
  // Creating the first account turns the first-start token off.
  EXPECT_EQ(Request(fresh.Port(), http::verb::get, "/api/v1/accounts", "", first).status, 401);
  EXPECT_EQ(LogIn(fresh.Port(), "ada", "twelve chars!").status, 200);
}

TEST_F(ConsoleApi, AccountsAreCheckedAndTheLastAdministratorStays) {
  Credentials ada = SessionOf(Port(), "ada");
  const http::verb P = http::verb::post;
  struct Case {
    std::string body;
    int status;
    std::string errorHas;
  };
  // Each bad body and the part of the error text it must produce: a space in the name, an unknown
  // role, a short or missing password, an unknown field, a taken name, a line break in the display
  // name, and a body that is not JSON.
  const std::vector<Case> cases = {
      {R"({"name":"a b","role":"reader","password":"twelve chars!"})", 400, "\"name\""},
      {R"({"name":"x","role":"god","password":"twelve chars!"})", 400, "\"role\""},
      {R"({"name":"x","role":"reader","password":"short"})", 400, "at least 12"},
      {R"({"name":"x","role":"reader"})", 400, "\"password\""},
      {R"({"name":"x","role":"reader","password":"twelve chars!","admin":true})", 400,
       "unknown field \"admin\""},
      {R"({"name":"sam","role":"reader","password":"twelve chars!"})", 409, "exists"},
      {R"({"name":"x","display_name":"two\nlines","role":"reader","password":"twelve chars!"})",
       400, "display_name"},
      {"not json", 400, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer answer = Request(Port(), P, "/api/v1/accounts", c.body, ada);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.Json()["error"].get<std::string>().find(c.errorHas), std::string::npos)
        << answer.message.body();
  }
  // ada is the fixture's only administrator, so demoting her or deleting her answers 409.
  Answer demote = Request(Port(), http::verb::patch, "/api/v1/accounts/ada", R"({"role":"reader"})", ada);
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/ada", "", ada).status, 409);

  // A new password works at once and ends the account's sessions.
  Credentials rita = SessionOf(Port(), "rita");
  Answer changed = Request(Port(), http::verb::patch, "/api/v1/accounts/rita",
                           R"({"password":"a brand new one"})", ada);
  EXPECT_EQ(changed.status, 200);
  // The new password ends rita's open session at once, and the old password stops working.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", rita).status, 401);
  EXPECT_EQ(LogIn(Port(), "rita", kPassword).status, 401);
  EXPECT_EQ(LogIn(Port(), "rita", "a brand new one").status, 200);
  // The store holds the Argon2id hash, never the password.
  std::vector<AccountRecord> stored = server.OnLoop([&] { return server.service.Db().LoadAccounts(); });
  for (const AccountRecord& account : stored) {
    // rfind at position 0 is a prefix test: the stored hash must begin with the Argon2id marker.
    EXPECT_EQ(account.passwordHash.rfind("$argon2id$", 0), 0u) << account.name;
    EXPECT_EQ(account.passwordHash.find("brand new"), std::string::npos);
  }
}

// An alert's targets are taken once each, however spelt or reached, and bounded: a saved group
// holds up to the bound, and one more different target is refused, in a send as in a preview.
TEST_F(ConsoleApi, AnAlertsTargetsAreTakenOnceAndBounded) {
  Credentials ada = SessionOf(Port(), "ada");
  json members = json::array(), others = json::array();
  // %04d gives four digits, PC-0000 to PC-0999 and u0000 to u0999, so each group holds exactly
  // 1000 different targets.
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "machine:PC-%04d", i);
    members.push_back(name);
    std::snprintf(name, sizeof name, "login:u%04d", i);
    others.push_back(name);
  }
  ASSERT_EQ(Request(Port(), http::verb::put, "/api/v1/groups/Mille",
                    json{{"members", members}}.dump(), ada).status, 200);
  ASSERT_EQ(Request(Port(), http::verb::put, "/api/v1/groups/Autres",
                    json{{"members", others}}.dump(), ada).status, 200);
  Answer sent = Request(Port(), http::verb::post, "/api/v1/alerts",
                        R"({"subject":"s","to":["saved:Mille","machine:pc-0005","saved:Mille","machine:PC-0999"]})", ada);
  ASSERT_EQ(sent.status, 201) << sent.message.body();
  // 1000, not 1002: the repeated group adds nothing, and machine:pc-0005 matches PC-0005 whatever
  // the letter case.
  EXPECT_EQ(server.service.created.back().targets.size(), 1000u);
  // As given, once each: the names the group held already add nothing.
  std::vector<std::pair<std::string, size_t>> typed;
  for (const TypedTarget& entry : server.service.created.back().typedTargets) {
    typed.emplace_back(entry.text, entry.added);
  }
  // added counts the targets each typed entry brought in: the group 1000, and the two machines it
  // already held 0.
  EXPECT_EQ(typed, (std::vector<std::pair<std::string, size_t>>{
                       {"saved:Mille", 1000}, {"machine:pc-0005", 0}, {"machine:PC-0999", 0}}));

  // Both the send and the preview must apply the same bound.
  for (const char* path : {"/api/v1/alerts", "/api/v1/alerts/preview"}) {
    // The group plus one new machine makes 1001 different targets, and the two groups together
    // make 2000; both go past the bound of 1000.
    for (const char* to : {R"(["saved:Mille","machine:PC-X"])", R"(["saved:Mille","saved:Autres"])"}) {
      Answer refused = Request(Port(), http::verb::post, path,
                               std::string(R"({"subject":"s","to":)") + to + "}", ada);
      EXPECT_EQ(refused.status, 400) << path << " " << to;
      EXPECT_NE(refused.message.body().find("more than 1000 different targets"), std::string::npos)
          << refused.message.body();
    }
  }
  // Only the first send above was created; every refused request left the service untouched.
  EXPECT_EQ(server.service.created.size(), 1u);
}

TEST_F(ConsoleApi, MakingATokenAsksThePasswordAgain) {
  Credentials sam = SessionOf(Port(), "sam");
  const std::string path = "/api/v1/tokens";
  Answer first = Request(Port(), http::verb::post, path, TokenBody("first"), sam);
  ASSERT_EQ(first.status, 201) << first.message.body();
  // A script gives it in the body as well: a stolen token alone makes no other.
  Credentials script = Bearer(first.Json()["token"]);
  struct Case {
    std::string body;
    bool byToken;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"label":"x"})", false, 400},
      {TokenBody("x", "not the password"), false, 403},
      {TokenBody("x", "not the password"), true, 403},
      {TokenBody("by script"), true, 201},
      {TokenBody("by session"), false, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.byToken ? " by token" : " by session"));
    Answer answer = Request(Port(), http::verb::post, path, c.body, c.byToken ? script : sam);
    EXPECT_EQ(answer.status, c.status) << answer.message.body();
  }
  // A wrong password leaves the session that asked as it was.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", sam).status, 200);
  // Three tokens: the first one, and the two made with the right password in the cases above.
  EXPECT_EQ(Request(Port(), http::verb::get, path, "", sam).Json()["tokens"].size(), 3u);

  // Its guesses count with the failed logins (a right password, as a login, clears those before
  // it): the throttle stops them, and the logins too.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request(Port(), http::verb::post, path, TokenBody("x", "guess"), script).status, 403);
  }
  Answer blocked = Request(Port(), http::verb::post, path, TokenBody("x"), script);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.Header(http::field::retry_after).empty());
  // The same lock blocks the account's logins too.
  EXPECT_EQ(LogIn(Port(), "sam", kPassword).status, 429);
}

TEST_F(ConsoleApi, AdministratorsListAndRevokeAnyAccountsTokens) {
  Credentials sam = SessionOf(Port(), "sam");
  Credentials ada = SessionOf(Port(), "ada");
  Credentials rita = SessionOf(Port(), "rita");
  Answer made = Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("cron"), sam);
  ASSERT_EQ(made.status, 201);
  const int64_t id = made.Json()["id"];
  Credentials script = Bearer(made.Json()["token"]);
  ASSERT_EQ(Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("mine"), ada).status,
            201);

  // One's own list stays one's own; ?all=true is every account's, for administrators only.
  const json own = Request(Port(), http::verb::get, "/api/v1/tokens", "", ada).Json()["tokens"];
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["account"], "ada");
  const json all =
      Request(Port(), http::verb::get, "/api/v1/tokens?all=true", "", ada).Json()["tokens"];
  // With ?all, every account's token is listed: sam's first, since it was made first, then ada's.
  // rita has no tokens.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["account"], "sam");
  EXPECT_EQ(all[0]["label"], "cron");
  EXPECT_EQ(all[0].count("token"), 0u);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/tokens?all=true", "", sam).status, 403);
  // An unknown query parameter answers 400.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/tokens?mine=1", "", ada).status, 400);

  const std::string target = "/api/v1/tokens/" + std::to_string(id);
  // rita is not the owner and not an administrator, so the token is answered as absent.
  EXPECT_EQ(Request(Port(), http::verb::delete_, target, "", rita).status, 404);
  EXPECT_EQ(Request(Port(), http::verb::delete_, target, "", ada).status, 200);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", script).status, 401);
  const json entries = Request(Port(), http::verb::get, "/api/v1/audit", "", ada).Json()["entries"];
  ASSERT_FALSE(entries.empty());
  // The audit log is newest first, so the revocation by ada is entry 0, and its detail names the
  // owner.
  EXPECT_EQ(entries[0]["action"], "token.revoke");
  EXPECT_EQ(entries[0]["detail"], "of account sam");
}

TEST_F(ConsoleApi, APasswordChangeMayEndTheAccountsTokens) {
  Credentials ada = SessionOf(Port(), "ada");
  Credentials rita = SessionOf(Port(), "rita");
  std::vector<Credentials> scripts;
  for (const char* label : {"a", "b"}) {
    Answer made = Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody(label), rita);
    ASSERT_EQ(made.status, 201);
    scripts.push_back(Bearer(made.Json()["token"]));
  }
  const std::string path = "/api/v1/accounts/rita";
  // end_tokens must be a JSON boolean; the string "yes" answers 400.
  EXPECT_EQ(Request(Port(), http::verb::patch, path,
                    R"({"password":"a brand new one","end_tokens":"yes"})", ada)
                .status,
            400);
  // Without asking, the tokens go on.
  EXPECT_EQ(
      Request(Port(), http::verb::patch, path, R"({"password":"a brand new one"})", ada).status,
      200);
  // A password change without end_tokens leaves the account's tokens working.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", scripts[0]).status, 200);
  EXPECT_EQ(Request(Port(), http::verb::patch, path,
                    R"({"password":"another new one","end_tokens":true})", ada)
                .status,
            200);
  for (const Credentials& script : scripts) {
    EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", script).status, 401);
  }
  std::vector<ApiTokenRecord> stored =
      server.OnLoop([&] { return server.service.Db().LoadApiTokens(); });
  // With end_tokens true, both tokens stop working and their rows leave the database.
  EXPECT_TRUE(stored.empty());
}

TEST_F(ConsoleApi, NamesWithAnAtAreEditedAndDeletedByTheirEncodedPath) {
  server.AddAccount("marie@site", Role::Sender, kPassword);
  Credentials ada = SessionOf(Port(), "ada");
  // %40 decodes to '@', so the path names the account marie@site; the reply carries the decoded
  // name.
  Answer changed = Request(Port(), http::verb::patch, "/api/v1/accounts/marie%40site",
                           R"({"display_name":"Marie"})", ada);
  ASSERT_EQ(changed.status, 200) << changed.message.body();
  EXPECT_EQ(changed.Json()["name"], "marie@site");
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/marie%40site", "", ada).status,
            200);
  EXPECT_EQ(server.OnLoop([&] { return server.accounts.FindAccount("marie@site"); }), nullptr);
  // A broken escape with one hex digit matches no account and answers 404.
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/marie%4", "", ada).status, 404);
}

// The audit entries about failed logins, oldest first.
std::vector<json> LoginEntries(uint16_t port, const Credentials& admin) {
  Answer audit = Request(port, http::verb::get, "/api/v1/audit?limit=500", "", admin);
  EXPECT_EQ(audit.status, 200) << audit.message.body();
  const json body = audit.Json();
  std::vector<json> found;
  for (const json& entry : body["entries"]) {
    // rfind at position 0 keeps actions that begin with "login.".
    if (entry["action"].get<std::string>().rfind("login.", 0) == 0) found.insert(found.begin(), entry);
  }
  return found;
}

// A burst of guesses leaves a bounded trace: the account's first failure and its lock, and the
// lock of the address; never what was typed, never a name that is no account's.
TEST_F(ConsoleApi, FailedLoginsAndLockoutsReachTheAuditLogBounded) {
  Credentials ada = SessionOf(Port(), "ada");
  // Five wrong guesses lock rita, and the fifty attempts after that are refused with 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LogIn(Port(), "rita", "guess-" + std::to_string(i)).status, 401);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(LogIn(Port(), "rita", "later-guess").status, 429);
  std::vector<json> entries = LoginEntries(Port(), ada);
  // Fifty-five attempts leave two entries: the first failure and the lock.
  ASSERT_EQ(entries.size(), 2u) << json(entries).dump();
  EXPECT_EQ(entries[0]["action"], "login.failed");
  EXPECT_EQ(entries[0]["subject"], "account rita");
  // The account field names who acted; a failed login has no signed-in actor, so it is empty.
  EXPECT_EQ(entries[0]["account"], "");
  EXPECT_EQ(entries[0]["detail"], "login, from 127.0.0.1");
  EXPECT_EQ(entries[1]["action"], "login.locked");
  EXPECT_EQ(entries[1]["subject"], "account rita");
  EXPECT_EQ(entries[1]["detail"], "5 failed attempts in 15 min, the last login, from 127.0.0.1");

  // Made-up names count against the address only, which its lock records once.
  for (int i = 0; i < 15; ++i) LogIn(Port(), "ghost" + std::to_string(i), "Tr0ub4dor&3");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(LogIn(Port(), "ghost", "x").status, 429);
  entries = LoginEntries(Port(), ada);
  // The ten attempts after the lock add one entry, the address's lock, and made-up names add no
  // failure entries.
  ASSERT_EQ(entries.size(), 3u) << json(entries).dump();
  EXPECT_EQ(entries[2]["action"], "login.locked");
  EXPECT_EQ(entries[2]["subject"], "address 127.0.0.1");
  const std::string all = Request(Port(), http::verb::get, "/api/v1/audit", "", ada).message.body();
  // Neither the typed passwords nor the made-up names appear anywhere in the audit reply.
  for (const char* secret : {"guess", "ghost", "Tr0ub4dor"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }

  // A window later the account may fail again: a new burst, a new first failure.
  server.Advance(15 * 60 * 1000);
  EXPECT_EQ(LogIn(Port(), "sam", "wrong").status, 401);
  EXPECT_EQ(LogIn(Port(), "sam", "wrong again").status, 401);
  entries = LoginEntries(Port(), ada);
  ASSERT_EQ(entries.size(), 4u) << json(entries).dump();
  EXPECT_EQ(entries[3]["subject"], "account sam");
}

TEST_F(ConsoleApi, AnAdministratorOrANewPasswordUnlocksAnAccount) {
  Credentials ada = SessionOf(Port(), "ada");
  Credentials sam = SessionOf(Port(), "sam");
  // Locks rita with five wrong passwords and checks that the right one is then refused. ASSERT
  // inside a lambda only returns from the lambda.
  auto lock = [this] {
    for (int i = 0; i < 5; ++i) LogIn(Port(), "rita", "not the password");
    ASSERT_EQ(LogIn(Port(), "rita", kPassword).status, 429);
  };
  // Returns locked_for from the account list: seconds left, or null when not locked. The string is
  // returned when the name is missing, so that it can equal neither.
  auto lockedFor = [&](const std::string& name) {
    const json listed = Request(Port(), http::verb::get, "/api/v1/accounts", "", ada).Json();
    for (const json& account : listed["accounts"]) {
      if (account["name"] == name) return account["locked_for"];
    }
    return json("no such account");
  };
  lock();
  // A fresh lock shows the full window, 900 seconds.
  EXPECT_EQ(lockedFor("rita"), 15 * 60);
  EXPECT_EQ(lockedFor("sam"), nullptr);
  const std::string unlock = "/api/v1/accounts/rita/unlock";
  EXPECT_EQ(Request(Port(), http::verb::post, unlock, "", sam).status, 403);
  // The unlock route accepts POST only; GET answers 405.
  EXPECT_EQ(Request(Port(), http::verb::get, unlock, "", ada).status, 405);
  Answer missing = Request(Port(), http::verb::post, "/api/v1/accounts/nobody/unlock", "", ada);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["code"], "account.notFound");
  Answer unlocked = Request(Port(), http::verb::post, unlock, "", ada);
  ASSERT_EQ(unlocked.status, 200) << unlocked.message.body();
  EXPECT_EQ(unlocked.Json()["unlocked"], true);
  EXPECT_EQ(lockedFor("rita"), nullptr);
  EXPECT_EQ(LogIn(Port(), "rita", kPassword).status, 200);
  // Unlocking an account that is not locked succeeds but reports false.
  EXPECT_EQ(Request(Port(), http::verb::post, unlock, "", ada).Json()["unlocked"], false);
  Answer audit = Request(Port(), http::verb::get, "/api/v1/audit?limit=1", "", ada);
  EXPECT_EQ(audit.Json()["entries"][0]["action"], "account.unlock");

  // An administrator's new password lets the account in at once.
  lock();
  // A new password set by an administrator lifts the lock as well.
  ASSERT_EQ(Request(Port(), http::verb::patch, "/api/v1/accounts/rita",
                    R"({"password":"a brand new one"})", ada).status, 200);
  EXPECT_EQ(LogIn(Port(), "rita", "a brand new one").status, 200);
}

// Any account, a reader too, changes its own password given the current one; its other sessions
// end, the one that asked gets a fresh one.
TEST_F(ConsoleApi, EveryAccountChangesItsOwnPassword) {
  Credentials rita = SessionOf(Port(), "rita");
  Credentials elsewhere = SessionOf(Port(), "rita");
  const std::string path = "/api/v1/session/password";
  auto body = [](const std::string& current, const std::string& fresh) {
    return json{{"current_password", current}, {"password", fresh}}.dump();
  };
  // A wrong current password answers 403 with a code and changes nothing; the session check
  // further on shows it is still open.
  Answer wrong = Request(Port(), http::verb::post, path, body("not it", "a brand new one"), rita);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.Json()["code"], "password.wrong");
  Answer shortOne = Request(Port(), http::verb::post, path, body(kPassword, "short"), rita);
  EXPECT_EQ(shortOne.status, 400);
  EXPECT_EQ(shortOne.Json()["code"], "account.passwordShort");
  // params carries the minimum length, 12, for the console to show.
  EXPECT_EQ(shortOne.Json()["params"]["count"], 12);
  Credentials noCsrf = rita;
  noCsrf.sendCsrf = false;
  // The account's own password change needs the CSRF token like any other change made with a
  // session.
  EXPECT_EQ(Request(Port(), http::verb::post, path, body(kPassword, "a brand new one"), noCsrf).status, 403);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", rita).status, 200);

  // On success the reply sets a new session cookie and returns a new CSRF token. The old session
  // and the account's other sessions end.
  Answer changed = Request(Port(), http::verb::post, path, body(kPassword, "a brand new one"), rita);
  ASSERT_EQ(changed.status, 200) << changed.message.body();
  std::smatch match;
  const std::string cookie = changed.Header(http::field::set_cookie);
  ASSERT_TRUE(std::regex_search(cookie, match, std::regex(std::string(kSessionCookie) + "=([0-9a-f]{64});")));
  Credentials renewed;
  renewed.cookie = match[1];
  renewed.csrf = changed.Json()["csrf"];
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", renewed).status, 200);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", rita).status, 401);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/session", "", elsewhere).status, 401);
  EXPECT_EQ(LogIn(Port(), "rita", kPassword).status, 401);
  EXPECT_EQ(LogIn(Port(), "rita", "a brand new one").status, 200);

  // From a script: the token may end with it.
  Credentials sam = SessionOf(Port(), "sam");
  Credentials script = Bearer(
      Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("cron"), sam).Json()["token"]);
  // A script changes its account's password with its token and the current password. end_tokens
  // true also ends the token that asked.
  Answer byScript = Request(Port(), http::verb::post, path,
                            json{{"current_password", kPassword}, {"password", "sam's new one"},
                                 {"end_tokens", true}}.dump(),
                            script);
  ASSERT_EQ(byScript.status, 200) << byScript.message.body();
  EXPECT_EQ(byScript.Json()["changed"], true);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts", "", script).status, 401);
}

// The store follows the sessions as they open and end, by the cookie's hash, and their last use
// at most once a minute.
TEST_F(ConsoleApi, SessionsAreStoredAsTheyOpenAndEnd) {
  // Reads the stored session rows into a map from session key to account and last use.
  auto stored = [this] {
    const TimeMs forever = std::numeric_limits<TimeMs>::max() / 2;
    std::map<std::string, std::pair<std::string, TimeMs>> rows;  // key: account, last use
    for (const ConsoleSessionRecord& row : server.service.Db().LoadConsoleSessions(0, forever, forever)) {
      rows[row.key] = {row.account, row.lastUsedAt};
    }
    return rows;
  };
  using Rows = std::map<std::string, std::pair<std::string, TimeMs>>;
  // Rows are keyed by AccountBook::SessionKey of the cookie, not by the cookie itself.
  auto key = [](const Credentials& who) { return AccountBook::SessionKey(who.cookie); };
  auto get = [this](const Credentials& who) {
    return Request(Port(), http::verb::get, "/api/v1/session", "", who).status;
  };

  Credentials ada = SessionOf(Port(), "ada");
  EXPECT_EQ(stored(), (Rows{{key(ada), {"ada", kTestNow}}}));
  // 59,999 ms after the login the use is still within the minute, so the row keeps its first time.
  server.Advance(59'999);
  ASSERT_EQ(get(ada), 200);
  EXPECT_EQ(stored(), (Rows{{key(ada), {"ada", kTestNow}}}));
  // One more millisecond makes a full minute, and this use is written: kTestNow + 60,000.
  server.Advance(1);
  ASSERT_EQ(get(ada), 200);
  EXPECT_EQ(stored(), (Rows{{key(ada), {"ada", kTestNow + 60'000}}}));
  server.Advance(30'000);
  ASSERT_EQ(get(ada), 200);
  // The row stays at +60,000 since only 30 s passed, while the clock now reads +90,000. The
  // renewed session below is stored at this time, since the clock does not move again.
  const TimeMs at = kTestNow + 90'000;
  EXPECT_EQ(stored(), (Rows{{key(ada), {"ada", kTestNow + 60'000}}}));

  // A role's change ends the account's sessions, a deletion too, with their rows.
  Credentials sam = SessionOf(Port(), "sam"), samAgain = SessionOf(Port(), "sam");
  Credentials rita = SessionOf(Port(), "rita");
  // Four rows: ada, sam twice and rita.
  EXPECT_EQ(stored().size(), 4u);
  ASSERT_EQ(Request(Port(), http::verb::patch, "/api/v1/accounts/sam",
                    json{{"role", "reader"}}.dump(), ada)
                .status,
            200);
  ASSERT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/rita", "", ada).status, 200);
  // The role change removed both of sam's rows and the deletion removed rita's; ada's row is
  // untouched.
  EXPECT_EQ(stored(), (Rows{{key(ada), {"ada", kTestNow + 60'000}}}));

  // A new password of one's own ends the others and stores the fresh one instead.
  Credentials other = SessionOf(Port(), "ada");
  Answer changed = Request(Port(), http::verb::post, "/api/v1/session/password",
                           json{{"current_password", kPassword}, {"password", "another long one"}}
                               .dump(),
                           ada);
  ASSERT_EQ(changed.status, 200) << changed.message.body();
  std::smatch match;
  const std::string cookie = changed.Header(http::field::set_cookie);
  ASSERT_TRUE(std::regex_search(cookie, match,
                                std::regex(std::string(kSessionCookie) + "=([0-9a-f]{64});")));
  Credentials renewed;
  renewed.cookie = match[1];
  renewed.csrf = changed.Json()["csrf"];
  // The password change replaced both of ada's rows with a single row for the fresh session.
  EXPECT_EQ(stored(), (Rows{{key(renewed), {"ada", at}}}));
  EXPECT_EQ(get(other), 401);

  ASSERT_EQ(Request(Port(), http::verb::delete_, "/api/v1/session", "", renewed).status, 200);
  // Logging out removes the last row.
  EXPECT_TRUE(stored().empty());
}

// What a person reads on the console comes with a code it shows in the person's language.
TEST_F(ConsoleApi, LoginAccountAndTokenRefusalsCarryStableCodes) {
  Credentials ada = SessionOf(Port(), "ada");
  const http::verb P = http::verb::post, D = http::verb::delete_, PA = http::verb::patch;
  struct Case {
    http::verb method;
    std::string target, body, code;
    json params;
  };
  // Each refusal's stable code, with params where the message needs a value. A case without params
  // expects none in the reply.
  const std::vector<Case> cases = {
      {P, "/api/v1/accounts", R"({"name":"a b","role":"reader","password":"twelve chars!"})",
       "account.name", nullptr},
      {P, "/api/v1/accounts", R"({"name":"x","role":"god","password":"twelve chars!"})",
       "account.role", nullptr},
      {P, "/api/v1/accounts", R"({"name":"x","role":"reader","password":"short"})",
       "account.passwordShort", {{"count", 12}}},
      {P, "/api/v1/accounts", R"({"name":"sam","role":"reader","password":"twelve chars!"})",
       "account.exists", {{"name", "sam"}}},
      {PA, "/api/v1/accounts/ada", R"({"role":"reader"})", "account.lastAdministratorRole", nullptr},
      {D, "/api/v1/accounts/ada", "", "account.lastAdministratorDelete", nullptr},
      {D, "/api/v1/accounts/nobody", "", "account.notFound", nullptr},
      {P, "/api/v1/tokens", R"({"label":"two\nlines","password":"x"})", "token.label", nullptr},
      {P, "/api/v1/tokens", R"({"label":"cron"})", "token.passwordMissing", nullptr},
      {P, "/api/v1/tokens", R"({"label":"cron","password":"wrong"})", "token.passwordWrong", nullptr},
      {D, "/api/v1/tokens/999", "", "token.notFound", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Answer answer = Request(Port(), c.method, c.target, c.body, ada);
    EXPECT_GE(answer.status, 400);
    EXPECT_EQ(answer.Json().value("code", ""), c.code) << answer.message.body();
    // value() gives null when params is absent, which matches the cases' nullptr.
    EXPECT_EQ(answer.Json().value("params", json()), c.params);
  }
  EXPECT_EQ(LogIn(Port(), "rita", "wrong").Json()["code"], "login.wrong");
  // A refused origin is not a wrong password, so it is not counted toward the lock below.
  EXPECT_EQ(LogIn(Port(), "rita", kPassword, {{"Origin", "http://evil.example"}}).Json()["code"],
            "login.origin");
  // The wrong login just above plus these four make five, which locks rita; the lock's params give
  // its 900 seconds.
  for (int i = 0; i < 4; ++i) LogIn(Port(), "rita", "wrong");
  Answer blocked = LogIn(Port(), "rita", kPassword);
  EXPECT_EQ(blocked.Json()["code"], "login.tooMany");
  EXPECT_EQ(blocked.Json()["params"]["seconds"], 15 * 60);
}

// Two changes that each leave an administrator, sent together, must not leave none: the store
// thread holds the first while the second arrives, as a busy one does.
TEST(ConsoleAccounts, TwoChangesAtOnceLeaveAnAdministrator) {
  struct Change {
    http::verb method;
    std::string target;
    std::string body;
  };
  // Each race pairs two changes that would each be allowed alone with two administrators, ada and
  // bob, but that would leave none if both went through.
  const Change deleteAda{http::verb::delete_, "/api/v1/accounts/ada", ""};
  const Change deleteBob{http::verb::delete_, "/api/v1/accounts/bob", ""};
  const Change demoteAda{http::verb::patch, "/api/v1/accounts/ada", R"({"role":"sender"})"};
  const std::pair<Change, Change> races[] = {{deleteAda, deleteBob}, {deleteBob, demoteAda}};
  for (const auto& [first, second] : races) {
    SCOPED_TRACE(first.target + " then " + second.target);
    // A new server for each race, so the first race leaves nothing in the second.
    ApiTestServer server;
    server.AddAccount("ada", Role::Administrator, kPassword);
    server.AddAccount("bob", Role::Administrator, kPassword);
    Credentials ada = SessionOf(server.Port(), "ada");
    // Store jobs are held from here on, so each change's job waits in the store while the next
    // request arrives.
    server.service.HoldStoreJobs();
    std::vector<std::future<Answer>> answers;
    // The requests run on their own threads. After each one the loop waits, for up to 1000 × 10
    // ms, until the store holds one more job. That makes the first change wait in the store before
    // the second starts.
    for (const Change* change : {&first, &second}) {
      answers.push_back(std::async(std::launch::async, [&server, &ada, change] {
        return Request(server.Port(), change->method, change->target, change->body, ada);
      }));
      for (int i = 0; i < 1000 && server.service.HeldStoreJobs() < answers.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(server.service.HeldStoreJobs(), answers.size());
    }
    // Released together, one change must succeed and the other answer 409. Which one wins is not
    // asserted.
    server.service.ReleaseStoreJobs();
    std::multiset<int> statuses;
    for (auto& answer : answers) statuses.insert(answer.get().status);
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
    std::vector<AccountRecord> stored =
        server.OnLoop([&] { return server.service.Db().LoadAccounts(); });
    // Both the stored rows and the in-memory count must show exactly one administrator.
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [](const AccountRecord& a) { return a.role == "administrator"; }),
              1);
    EXPECT_EQ(server.OnLoop([&] { return server.accounts.AdministratorCount(); }), 1u);
  }
}

TEST_F(ConsoleApi, SavedGroupsExpandIntoTheirMembers) {
  Credentials ada = SessionOf(Port(), "ada");
  const http::verb PUT = http::verb::put;
  // %C3%A9 is the UTF-8 escape in the path; the listed name comes back decoded.
  EXPECT_EQ(Request(Port(), PUT, "/api/v1/groups/Comptabilit%C3%A9",
                    R"({"members":["machine:PC-COMPTA-*","login:jdupont"]})", ada).status, 200);
  // An unknown target kind and an empty member list are each refused with 400.
  EXPECT_EQ(Request(Port(), PUT, "/api/v1/groups/Bad", R"({"members":["pc:x"]})", ada).status, 400);
  EXPECT_EQ(Request(Port(), PUT, "/api/v1/groups/Bad", R"({"members":[]})", ada).status, 400);
  // %2F decodes to '/', which a group name in a path cannot hold; the answer is 404.
  EXPECT_EQ(Request(Port(), PUT, "/api/v1/groups/a%2Fb", R"({"members":["*"]})", ada).status, 404);
  Answer groups = Request(Port(), http::verb::get, "/api/v1/groups", "", ada);
  ASSERT_EQ(groups.Json()["groups"].size(), 1u);
  EXPECT_EQ(groups.Json()["groups"][0]["name"], "Comptabilité");

  Answer sent = Request(Port(), http::verb::post, "/api/v1/alerts",
                        R"({"subject":"s","to":["saved:Comptabilité","login:jdupont","machine:PC-9"]})", ada);
  ASSERT_EQ(sent.status, 201) << sent.message.body();
  std::vector<std::string> targets;
  for (const Target& target : server.service.created.back().targets) targets.push_back(target.ToString());
  // Targets are the group's members in the group's order, followed by the other targets.
  // login:jdupont, already in the group, appears once.
  EXPECT_EQ(targets, (std::vector<std::string>{"machine:PC-COMPTA-*", "login:jdupont", "machine:PC-9"}));
  // The alert also keeps its targets as they were given, which lists and reports show.
  const std::string path = "/api/v1/alerts/" + sent.Json()["id"].dump();
  const json typed = json::array({"saved:Comptabilité", "login:jdupont", "machine:PC-9"});
  const json shown = Request(Port(), http::verb::get, path, "", ada).Json();
  // "to" is the expanded list and "to_typed" keeps the targets as given; the single view and the
  // list both show the typed form.
  EXPECT_EQ(shown["to"], json::array({"machine:PC-COMPTA-*", "login:jdupont", "machine:PC-9"}));
  EXPECT_EQ(shown["to_typed"], typed);
  json listedAs;
  const json list = Request(Port(), http::verb::get, "/api/v1/alerts", "", ada).Json();
  for (const json& listed : list["alerts"]) {
    if (listed["id"] == sent.Json()["id"]) listedAs = listed["to_typed"];
  }
  EXPECT_EQ(listedAs, typed);
  std::vector<std::string> reported;
  const json report = Request(Port(), http::verb::get, path + "/report", "", ada).Json();
  for (const json& line : report["targets"]) {
    reported.push_back(line.value("from", "") + " > " + line.value("target", ""));
  }
  // Each report line names the typed entry it came from; a target typed directly has an empty
  // "from".
  EXPECT_EQ(reported, (std::vector<std::string>{"saved:Comptabilité > machine:PC-COMPTA-*",
                                                "saved:Comptabilité > login:jdupont",
                                                " > machine:PC-9"}));
  Answer unknown = Request(Port(), http::verb::post, "/api/v1/alerts",
                           R"({"subject":"s","to":["saved:Nope"]})", ada);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.Json()["error"].get<std::string>().find("no saved group \"Nope\""), std::string::npos);

  // The preview counts what the targets hold now and says whether later ones may join.
  server.service.preview = {3, 2};
  Answer preview = Request(Port(), http::verb::post, "/api/v1/alerts/preview",
                           R"({"subject":"s","to":["saved:Comptabilité"]})", ada);
  EXPECT_EQ(preview.Json(), (json{{"online", 3}, {"offline", 2}, {"patterns", true}}));
  preview = Request(Port(), http::verb::post, "/api/v1/alerts/preview",
                    R"({"subject":"s","to":["machine:PC-1"]})", ada);
  EXPECT_EQ(preview.Json()["patterns"], false);
  EXPECT_EQ(server.service.created.size(), 1u);  // a preview creates nothing
}

TEST_F(ConsoleApi, AuditLogSaysWhoDidWhatNewestFirst) {
  Credentials ada = SessionOf(Port(), "ada");
  Credentials sam = SessionOf(Port(), "sam");
  // Four actions in order: a send, a cancel, a resend and a role change. The audit log returns
  // them newest first.
  Request(Port(), http::verb::post, "/api/v1/alerts", R"({"subject":"Coupure","to":["*"]})", sam);
  Request(Port(), http::verb::post, "/api/v1/alerts/3/cancel", "", sam);
  Request(Port(), http::verb::post, "/api/v1/alerts/4/resend", "", ada);
  Request(Port(), http::verb::patch, "/api/v1/accounts/rita", R"({"role":"sender"})", ada);
  // limit=3 gives the three newest, and next is the cursor for the rest.
  Answer audit = Request(Port(), http::verb::get, "/api/v1/audit?limit=3", "", ada);
  ASSERT_EQ(audit.status, 200);
  const json entries = audit.Json()["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["action"], "account.update");
  EXPECT_EQ(entries[0]["subject"], "account rita");
  EXPECT_EQ(entries[0]["detail"], "role sender");
  EXPECT_EQ(entries[1]["action"], "alert.resend");
  EXPECT_EQ(entries[1]["account"], "ada");
  EXPECT_EQ(entries[2]["action"], "alert.cancel");
  EXPECT_EQ(entries[2]["account"], "sam");
  Answer rest = Request(Port(), http::verb::get,
                        "/api/v1/audit?cursor=" + audit.Json()["next"].get<std::string>(), "", ada);
  ASSERT_EQ(rest.Json()["entries"].size(), 1u);
  EXPECT_EQ(rest.Json()["entries"][0]["action"], "alert.send");
  EXPECT_EQ(rest.Json()["entries"][0]["detail"], "Coupure");
  // The last page has no next cursor.
  EXPECT_TRUE(rest.Json()["next"].is_null());
}

TEST_F(ConsoleApi, AdministratorsForgetWorkstations) {
  WorkstationView elodie;
  // The stored workstation's login is written in another letter case than the path's JEAN DUPONT;
  // the path must still find it.
  elodie.workstation = {
      {"PC-\xC3\x89LODIE", "Jean Dupont"}, kTestNow, kTestNow, "10.0.0.5:50000", std::nullopt};
  WorkstationView other;
  other.workstation = {{"PC-2", "mmartin"}, kTestNow, kTestNow, "10.0.0.6:50000", std::nullopt};
  server.service.workstations = {elodie, other};
  Credentials ada = SessionOf(Port(), "ada");
  const std::string target = "/api/v1/workstations/pc-%C3%A9lodie/JEAN%20DUPONT";

  for (const char* name : {"sam", "rita"}) {
    EXPECT_EQ(Request(Port(), http::verb::delete_, target, "", SessionOf(Port(), name)).status,
              403);
  }
  // Names that no hello can give, and a broken escape, are unknown without asking the service.
  for (const char* bad : {"/api/v1/workstations/PC%ZZ/x", "/api/v1/workstations/PC-2/mm%0Aartin",
                          "/api/v1/workstations/PC-2/mm%00artin"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Request(Port(), http::verb::delete_, bad, "", ada).status, 404);
  }
  EXPECT_TRUE(server.service.forgetCalls.empty());
  Answer get = Request(Port(), http::verb::get, target, "", ada);
  // A GET on a workstation path answers 405, and Allow names DELETE as the only method.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header(http::field::allow), "DELETE");

  Answer forgot = Request(Port(), http::verb::delete_, target, "", ada);
  ASSERT_EQ(forgot.status, 200) << forgot.message.body();
  // The reply echoes the machine and login as the path gave them after decoding, not as they were
  // stored.
  EXPECT_EQ(forgot.Json(),
            (json{{"machine", "pc-\xC3\xA9lodie"}, {"login", "JEAN DUPONT"}, {"forgotten", true}}));
  ASSERT_EQ(server.service.forgetCalls.size(), 1u);
  EXPECT_EQ(server.service.forgetCalls[0].machine, "pc-\xC3\xA9lodie");
  EXPECT_EQ(server.service.forgetCalls[0].login, "JEAN DUPONT");
  const json list = Request(Port(), http::verb::get, "/api/v1/workstations", "", ada).Json();
  ASSERT_EQ(list["workstations"].size(), 1u);
  EXPECT_EQ(list["workstations"][0]["machine"], "PC-2");

  // A workstation already forgotten answers 404, with the names in the error text.
  Answer again = Request(Port(), http::verb::delete_, target, "", ada);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Json()["error"], "no workstation pc-\xC3\xA9lodie / JEAN DUPONT");
  // A storage error is answered 503 with the store's message, and no audit entry is written for
  // it.
  server.service.storageError = "disk I/O error";
  Answer failed =
      Request(Port(), http::verb::delete_, "/api/v1/workstations/PC-2/mmartin", "", ada);
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.Json()["error"].get<std::string>().find("disk I/O error"), std::string::npos);
  server.service.storageError.clear();

  // Only what was done is in the audit log.
  const json entries = Request(Port(), http::verb::get, "/api/v1/audit", "", ada).Json()["entries"];
  // Only the one successful forget reached the audit log, not the refused or failed ones.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "workstation.forget");
  EXPECT_EQ(entries[0]["subject"], "workstation pc-\xC3\xA9lodie / JEAN DUPONT");
  EXPECT_EQ(entries[0]["account"], "ada");
}

TEST(ConsoleCsv, QuotesAndDisarmsCells) {
  Recipient plain;
  plain.workstation = {"PC-1", "jdupont"};
  plain.state = RecipientState::Acknowledged;
  plain.deliveredAt = kTestNow;
  plain.acknowledgedAt = kTestNow + 1500;
  plain.writes = 1;
  // Every cell is quoted, rows end with CRLF, times are UTC with milliseconds, and an unset time
  // is an empty cell.
  EXPECT_EQ(RecipientsCsvText({plain}),
            "\"machine\",\"login\",\"state\",\"delivered_at\",\"last_written_at\",\"writes\","
            "\"acknowledged_at\"\r\n"
            "\"PC-1\",\"jdupont\",\"acknowledged\",\"2026-12-15T09:30:00.000Z\",\"\",\"1\","
            "\"2026-12-15T09:30:01.500Z\"\r\n");

  // A name as a workstation gives it, and its cell: a spreadsheet splitting on any of , ; TAB
  // or a line break finds no piece that starts like a formula.
  const std::pair<std::string, std::string> cells[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"a,b", "\"a,b\""},
      {"x;=1+1", "\"x;'=1+1\""},
      {"x,+33 1 23", "\"x,'+33 1 23\""},
      {"x\t-2", "\"x\t'-2\""},
      {"x; @SUM(A1)", "\"x; '@SUM(A1)\""},
      {"x;\"=1\"", "\"x;\"\"'=1\"\"\""},
      {"x\n=1", "\"x\n'=1\""},
      {" =1", "\" '=1\""},
      {"\t=1", "\"'\t'=1\""},
      {"x;\r=1", "\"x;'\r'=1\""},
      {"PC-1;jean-marc", "\"PC-1;jean-marc\""},
      {"", "\"\""},
  };
  for (const auto& [name, cell] : cells) {
    SCOPED_TRACE(name);
    Recipient odd;
    odd.workstation = {name, "u"};
    const std::string text = RecipientsCsvText({odd});
    // Drops the header row, which ends at the first CRLF.
    const std::string row = text.substr(text.find("\r\n") + 2);
    // A default Recipient is queued, with empty times and 0 writes.
    EXPECT_EQ(row, cell + ",\"u\",\"queued\",\"\",\"\",\"0\",\"\"\r\n");
  }
}

TEST_F(ConsoleApi, CsvExportFiltersByState) {
  AlertDetail& detail = server.service.alerts[1];
  // Stored with the two delivered recipients around an acknowledged one, so the filter has
  // something to leave out.
  for (auto [machine, state] : {std::pair{"PC-2", RecipientState::Delivered},
                                {"PC-1", RecipientState::Acknowledged},
                                {"PC-3", RecipientState::Delivered}}) {
    Recipient r;
    r.alertId = 1;
    r.workstation = {machine, "u"};
    r.state = state;
    detail.recipients.push_back(r);
  }
  Credentials rita = SessionOf(Port(), "rita");
  Answer all = Request(Port(), http::verb::get, "/api/v1/alerts/1/recipients.csv", "", rita);
  EXPECT_EQ(all.Header(http::field::content_type), "text/csv; charset=utf-8");
  EXPECT_EQ(all.Header(http::field::content_disposition),
            "attachment; filename=\"alert-1-recipients.csv\"");
  EXPECT_NE(all.message.body().find("\"PC-1\",\"u\",\"acknowledged\""), std::string::npos);
  // The delivered filter keeps PC-2 and PC-3, in the order they were stored.
  Answer waiting = Request(Port(), http::verb::get, "/api/v1/alerts/1/recipients.csv?state=delivered", "", rita);
  EXPECT_EQ(waiting.message.body(),
            "\"machine\",\"login\",\"state\",\"delivered_at\",\"last_written_at\",\"writes\","
            "\"acknowledged_at\"\r\n"
            "\"PC-2\",\"u\",\"delivered\",\"\",\"\",\"0\",\"\"\r\n"
            "\"PC-3\",\"u\",\"delivered\",\"\",\"\",\"0\",\"\"\r\n");
  // A state name the filter does not know answers 400; an alert that does not exist answers 404.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts/1/recipients.csv?state=read", "", rita).status, 400);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts/99/recipients.csv", "", rita).status, 404);
}

TEST(DeliveryReport, NearestRankPercentiles) {
  struct Case {
    std::vector<TimeMs> sorted;
    int percent;
    std::optional<TimeMs> value;
  };
  // The cases fit a rank of ceil(percent × n / 100), raised to 1 at least. For {1,2,3,4} at 90,
  // 3.6 rounds up to rank 4, value 4; for ten values at 91, 9.1 gives rank 10; at 0, the rank is
  // raised to 1. An empty list gives no value.
  const Case cases[] = {
      {{}, 50, std::nullopt},          {{700}, 50, 700},          {{700}, 90, 700},
      {{700}, 100, 700},               {{1, 2, 3, 4}, 50, 2},      {{1, 2, 3, 4}, 90, 4},
      {{1, 2}, 50, 1},                 {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 91, 10}, {{1, 2, 3}, 0, 1}, {{1, 2, 3}, 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sorted.size() << " values, " << c.percent << "%");
    EXPECT_EQ(NearestRank(c.sorted, c.percent), c.value);
  }
}

// A recipient of an alert created at kTestNow - 60 s: delivered and acknowledged so many ms
// after the creation (negative: not).
Recipient Timed(const std::string& machine, TimeMs deliveredAfter, TimeMs acknowledgedAfter,
                RecipientState state) {
  // The same creation time as OpenAlert, so these offsets are measured from the alert's start.
  const TimeMs created = kTestNow - 60'000;
  Recipient r;
  r.alertId = 1;
  r.workstation = {machine, "u-" + machine};
  r.state = state;
  // A delivered recipient also counts one write at the same time; a negative offset leaves the
  // time unset.
  if (deliveredAfter >= 0) {
    r.deliveredAt = created + deliveredAfter;
    r.lastWrittenAt = r.deliveredAt;
    r.writes = 1;
  }
  if (acknowledgedAfter >= 0) r.acknowledgedAt = created + acknowledgedAfter;
  return r;
}

TEST(DeliveryReport, FiguresForNoneOneSomeAndAll) {
  using S = RecipientState;
  struct Case {
    const char* name;
    std::vector<Recipient> recipients;
    json firstDelivery;  // count, median, p90, slowest
    json acknowledgement;
    int64_t unread;
    bool complete;
  };
  // count 0 and no timings: a figure with no samples has no median, p90 or slowest.
  const json none = {0, nullptr, nullptr, nullptr};
  // Traces: "none acknowledged" sorts its deliveries to 100, 200, 300, so the median is rank 2 =
  // 200 and p90 is rank 3 = 300, while unread counts all four. "all acknowledged" has
  // acknowledgements 1,000, 2,000, 4,000 and 95,000, giving median 2,000 and p90 95,000.
  const Case cases[] = {
      {"no recipients", {}, none, none, 0, false},
      {"one, acknowledged", {Timed("A", 400, 5'000, S::Acknowledged)}, {1, 400, 400, 400},
       {1, 5'000, 5'000, 5'000}, 0, true},
      {"one, never shown", {Timed("A", -1, -1, S::Queued)}, none, none, 1, false},
      {"none acknowledged",
       {Timed("A", 100, -1, S::Delivered), Timed("B", 300, -1, S::Delivered),
        Timed("C", 200, -1, S::Expired), Timed("D", -1, -1, S::Expired)},
       {3, 200, 300, 300}, none, 4, false},
      {"all acknowledged",
       {Timed("A", 100, 1'000, S::Acknowledged), Timed("B", 200, 4'000, S::Acknowledged),
        Timed("C", 300, 2'000, S::Acknowledged), Timed("D", 90'000, 95'000, S::Acknowledged)},
       {4, 200, 90'000, 90'000}, {4, 2'000, 95'000, 95'000}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertDetail detail{OpenAlert(1), c.recipients};
    const json report = DeliveryReportJson(detail, {}, kTestNow);
    // Reduces a figure object to the four values in the order the cases list them.
    auto figures = [](const json& m) {
      return json{m["count"], m["median_ms"], m["p90_ms"], m["slowest_ms"]};
    };
    EXPECT_EQ(figures(report["first_delivery"]), c.firstDelivery);
    EXPECT_EQ(figures(report["acknowledgement"]), c.acknowledgement);
    EXPECT_EQ(report["recipients"], c.recipients.size());
    EXPECT_EQ(report["unread"], c.unread);
    // complete needs at least one recipient and every one acknowledged, so "no recipients" is
    // false.
    EXPECT_EQ(report["complete"], c.complete);
  }
}

// The report over a small fleet with known timings, by the API and as the console exports it.
TEST_F(ConsoleApi, DeliveryReportByTargetAndItsSheet) {
  using S = RecipientState;
  AlertDetail& detail = server.service.alerts[1];
  // The wildcard and PC-COMPTA-01 both match PC-COMPTA-01, so that recipient counts under two
  // targets. typedTargets names the group the wildcard came from.
  detail.alert.targets = {*Target::Parse("machine:PC-COMPTA-*"), *Target::Parse("login:u-PC-RH-1"),
                          *Target::Parse("machine:PC-COMPTA-01")};
  detail.alert.typedTargets = {{"saved:Compta", 1}, {"login:u-PC-RH-1", 1},
                               {"machine:PC-COMPTA-01", 1}};
  detail.recipients = {Timed("PC-COMPTA-01", 200, 3'000, S::Acknowledged),
                       Timed("PC-COMPTA-02", 600, -1, S::Delivered),
                       Timed("PC-COMPTA-03", -1, -1, S::Queued),
                       Timed("PC-RH-1", 1'000, 61'500, S::Acknowledged),
                       // Was in a group when the alert went out, and is in none of its targets now.
                       Timed("PC-GONE", 2'000, -1, S::Delivered)};
  Credentials rita = SessionOf(Port(), "rita");

  Answer answer = Request(Port(), http::verb::get, "/api/v1/alerts/1/report", "", rita);
  ASSERT_EQ(answer.status, 200) << answer.message.body();
  const json report = answer.Json();
  EXPECT_EQ(report["recipients"], 5);
  EXPECT_EQ(report["acknowledged"], 2);
  EXPECT_EQ(report["unread"], 3);
  EXPECT_EQ(report["complete"], false);
  // Deliveries at 200, 600, 1,000 and 2,000 ms; the median is rank 2 = 600 and p90 is rank 4 =
  // 2,000. The queued recipient has no delivery.
  EXPECT_EQ(report["first_delivery"],
            (json{{"count", 4}, {"median_ms", 600}, {"p90_ms", 2'000}, {"slowest_ms", 2'000}}));
  // Acknowledgements at 3,000 and 61,500 ms: the median is rank 1 and p90 rank 2.
  EXPECT_EQ(report["acknowledgement"],
            (json{{"count", 2}, {"median_ms", 3'000}, {"p90_ms", 61'500}, {"slowest_ms", 61'500}}));
  const json expectedTargets = json::array(
      {{{"target", "machine:PC-COMPTA-*"}, {"recipients", 3}, {"acknowledged", 1}, {"unread", 2},
        {"from", "saved:Compta"}},
       {{"target", "login:u-PC-RH-1"}, {"recipients", 1}, {"acknowledged", 1}, {"unread", 0}},
       {{"target", "machine:PC-COMPTA-01"}, {"recipients", 1}, {"acknowledged", 1}, {"unread", 0}}});
  EXPECT_EQ(report["targets"], expectedTargets);
  // PC-GONE matches none of the alert's current targets, so it is counted as unmatched.
  EXPECT_EQ(report["unmatched"]["recipients"], 1);
  EXPECT_EQ(report["unmatched"]["unread"], 1);

  Answer sheet = Request(Port(), http::verb::get, "/api/v1/alerts/1/report.csv?lang=fr", "", rita);
  ASSERT_EQ(sheet.status, 200) << sheet.message.body();
  EXPECT_EQ(sheet.Header(http::field::content_disposition),
            "attachment; filename=\"vigilon-alerte-1-rapport.csv\"");
  const std::string& text = sheet.message.body();
  // The French sheet uses ';' and a decimal comma, with seconds to one decimal: 600 ms is "0,6"
  // and 61,500 ms is "61,5". The group's line joins the typed name and the target with an arrow.
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF") << "a byte-order mark, for Excel to read UTF-8";
  for (const char* line : {"\"Destinataires\";\"5\"\r\n", "\"Non lues\";\"3\"\r\n",
                           "\"Première remise\";\"4\";\"0,6\";\"2,0\";\"2,0\"\r\n",
                           "\"Acquittement\";\"2\";\"3,0\";\"61,5\";\"61,5\"\r\n",
                           "\"saved:Compta → machine:PC-COMPTA-*\";\"3\";\"1\";\"2\"\r\n",
                           "\"login:u-PC-RH-1\";\"1\";\"1\";\"0\"\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  Answer english = Request(Port(), http::verb::get, "/api/v1/alerts/1/report.csv", "", rita);
  // Without lang, English: ',' separators and a decimal point.
  EXPECT_NE(english.message.body().find("\"Acknowledgement\",\"2\",\"3.0\",\"61.5\",\"61.5\"\r\n"),
            std::string::npos)
      << english.message.body();
  // A language the sheet does not know answers 400.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts/1/report.csv?lang=de", "", rita).status,
            400);
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts/99/report", "", rita).status, 404);
}

TEST_F(ConsoleApi, RecipientsSheetInTheConsolesLanguage) {
  using S = RecipientState;
  // The server's zone is the process's: UTC here, whatever the machine's.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AlertDetail& detail = server.service.alerts[1];
  detail.recipients = {Timed("PC-2", 200, -1, S::Delivered), Timed("PC-1", 200, 3'000, S::Acknowledged),
                       Timed("PC-3", -1, -1, S::Queued)};
  Credentials rita = SessionOf(Port(), "rita");
  struct Case {
    std::string query;
    std::string fileName;
    std::string header;
    std::vector<std::string> machines;
    std::string state;  // of the first row
  };
  // unread keeps the delivered and the queued recipients and leaves out the acknowledged one. The
  // file name and the headers follow the language and the filter; the machines come in an order
  // other than the one they were stored in.
  const Case cases[] = {
      {"lang=fr&state=unread", "vigilon-alerte-1-non-lues.csv",
       "\"Poste\";\"Utilisateur\";\"État\";\"Remise le (UTC+00:00)\"", {"PC-2", "PC-3"}, "Remise"},
      {"lang=fr", "vigilon-alerte-1.csv", "\"Poste\";\"Utilisateur\";\"État\"",
       {"PC-1", "PC-2", "PC-3"}, "Acquittée"},
      {"state=acknowledged&lang=en", "vigilon-alert-1-acknowledged.csv",
       "\"Workstation\",\"User\",\"State\",\"Delivered (UTC+00:00)\"", {"PC-1"}, "Acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer answer = Request(Port(), http::verb::get, "/api/v1/alerts/1/recipients.csv?" + c.query, "", rita);
    ASSERT_EQ(answer.status, 200) << answer.message.body();
    EXPECT_EQ(answer.Header(http::field::content_disposition),
              "attachment; filename=\"" + c.fileName + "\"");
    const std::string& text = answer.message.body();
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.compare(3, c.header.size(), c.header), 0) << text;
    std::vector<std::string> machines;
    std::string firstState;
    // Skips the BOM and header row. The parser assumes every cell is quoted and holds no
    // separator: "\"PC-1\";..." cuts at 6, and substr(1, 4) gives PC-1.
    size_t at = text.find("\r\n") + 2;
    const char separator = c.query.find("lang=fr") != std::string::npos ? ';' : ',';
    while (at < text.size()) {
      const size_t end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      std::vector<std::string> cells;
      size_t from = 0;
      for (size_t cut; (cut = line.find(separator, from)) != std::string::npos; from = cut + 1) {
        cells.push_back(line.substr(from + 1, cut - from - 2));
      }
      cells.push_back(line.substr(from + 1, line.size() - from - 2));
      // Seven columns: machine, user, state, three times and writes.
      ASSERT_EQ(cells.size(), 7u) << line;
      machines.push_back(cells[0]);
      if (firstState.empty()) firstState = cells[2];
      at = end + 2;
    }
    EXPECT_EQ(machines, c.machines);
    EXPECT_EQ(firstState, c.state);
  }
  // With no lang the export is in the scripts' format, and the unread filter still leaves out
  // PC-1.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/alerts/1/recipients.csv?state=unread", "", rita)
                .message.body()
                .find("\"PC-1\""),
            std::string::npos)
      << "unread leaves out the acknowledged in the scripts' format too";
}

// Times in the server's zone: the offset at the alert's creation in the headers, and beside a
// time that a change of summer time put at another.
TEST(ConsoleCsv, SheetTimesInTheServersZone) {
  const TimeMs created = kTestNow;  // 09:30:00 UTC
  const TimeMs change = kTestNow + 3'600'000;
  // The offset for a time: one hour before the change, two hours after it.
  SheetStyle style{"fr", [change](TimeMs t) { return t < change ? 3600 : 7200; }};
  Recipient r;
  r.workstation = {"PC-1", "=1+1"};
  r.state = RecipientState::Acknowledged;
  r.deliveredAt = created + 1'500;
  r.lastWrittenAt = created + 1'500;
  r.writes = 1;
  r.acknowledgedAt = change + 60'000;
  // Headers show the offset at creation, +01:00. Delivery at 09:30:01.5 UTC shows as 10:30:01, the
  // fraction dropped. The acknowledgement falls after the change, so it carries its own offset.
  // The login =1+1 is disarmed with an apostrophe.
  EXPECT_EQ(RecipientsSheetText({r}, created, style),
            "\xEF\xBB\xBF\"Poste\";\"Utilisateur\";\"État\";\"Remise le (UTC+01:00)\";"
            "\"Dernier envoi (UTC+01:00)\";\"Envois\";\"Acquittée le (UTC+01:00)\"\r\n"
            "\"PC-1\";\"'=1+1\";\"Acquittée\";\"2026-12-15 10:30:01\";\"2026-12-15 10:30:01\";\"1\";"
            "\"2026-12-15 12:31:00 UTC+02:00\"\r\n");
  style.offsetSeconds = [](TimeMs) { return -(3 * 3600 + 30 * 60); };
  style.lang = "en";
  const std::string text = RecipientsSheetText({r}, created, style);
  EXPECT_NE(text.find("\"Delivered (UTC-03:30)\""), std::string::npos) << text;
  // At -03:30 the same delivery shows as 06:00:01, and English uses ',' between cells.
  EXPECT_NE(text.find(",\"2026-12-15 06:00:01\","), std::string::npos) << text;
}

// Reads from a raw socket until `text` has come, or gives up after `ms` without a byte.
bool ReadUntil(tcp::socket& socket, std::string& seen, const std::string& text, int ms = 10'000) {
  // Checks everything received so far on each pass, so text that has already arrived returns true
  // at once.
  while (seen.find(text) == std::string::npos) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    // Gives up on a timeout or a poll error, after ms without any readable data.
    if (::poll(&fd, 1, ms) <= 0) return false;
    char buffer[4096];
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer), ec);
    // A closed connection or a read error ends the wait as false.
    if (ec) return false;
    seen.append(buffer, n);
  }
  return true;
}

TEST_F(ConsoleApi, LiveEventsStreamGatheredChanges) {
  Credentials rita = SessionOf(Port(), "rita");
  // A raw socket, because the stream sends no Content-Length and http::read would wait for an end
  // that does not come.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              std::string(kSessionCookie) + "=" + rita.cookie + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string seen;
  ASSERT_TRUE(ReadUntil(socket, seen, "\r\n\r\n"));
  EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(seen.find("Content-Length"), std::string::npos);
  // A new stream starts with the current workstation figures.
  ASSERT_TRUE(ReadUntil(socket, seen, "event: workstations\ndata: {\"known\":5,\"online\":3}\n\n"));

  // Three changes in a row come as one event naming each alert once, and one event of the
  // workstation figures as they are then.
  server.Announce({{{4, 2}, false}, {{2}, true}, {{9}, true}});
  ASSERT_TRUE(ReadUntil(socket, seen, "event: alerts\ndata: {\"ids\":[2,4,9]}\n\n")) << seen;
  const size_t figuresAt = seen.find("event: alerts");
  ASSERT_TRUE(ReadUntil(socket, seen, "}\n\nevent: workstations\ndata: {\"known\":5,\"online\":3}\n\n"));
  // Searches past the first workstations event after the alerts event; no second one may have
  // come, since one event covers the three changes.
  EXPECT_EQ(seen.find("event: workstations", seen.find("event: workstations", figuresAt) + 1),
            std::string::npos)
      << seen;

  // Without a session there is no stream.
  EXPECT_EQ(Request(Port(), http::verb::get, "/api/v1/events").status, 401);
}

// Waits until the server closes `socket` (what it sent before is kept in *seen); false when it
// is still open after `ms` without a byte.
bool WaitClosed(tcp::socket& socket, std::string* seen = nullptr, int ms = 10'000) {
  for (;;) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0) return false;
    char buffer[4096];
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return true;
    if (seen) seen->append(buffer, n);
  }
}

// An event stream opened on a raw socket with a session or a token; *status is the answer's.
std::unique_ptr<tcp::socket> OpenStream(asio::io_context& io, uint16_t port,
                                        const Credentials& who, int* status) {
  // On a socket of its own, kept open by the caller through the returned pointer.
  auto socket = std::make_unique<tcp::socket>(io);
  socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!who.cookie.empty()) request += "Cookie: " + std::string(kSessionCookie) + "=" + who.cookie + "\r\n";
  if (!who.bearer.empty()) request += "Authorization: Bearer " + who.bearer + "\r\n";
  asio::write(*socket, asio::buffer(request + "\r\n"));
  std::string seen;
  *status = ReadUntil(*socket, seen, "\r\n\r\n") && seen.size() > 12 ? std::stoi(seen.substr(9, 3)) : 0;
  // On success the header block must lack the named header, and the first workstations event must
  // arrive before the stream counts as live.
  if (*status == 200) {
    EXPECT_EQ(seen.find("Vigilon-Stream"), std::string::npos) << seen;
    EXPECT_TRUE(ReadUntil(*socket, seen, "event: workstations")) << seen;
  }
  return socket;
}

// A reader cannot take every connection with event streams: an account holds a handful.
TEST_F(ConsoleApi, EventStreamsAreBoundedPerAccount) {
  Credentials rita = SessionOf(Port(), "rita");
  asio::io_context io;
  // The sockets stay in this vector, so every stream remains open while the next one is tried.
  std::vector<std::unique_ptr<tcp::socket>> held;
  int status = 0;
  // Eight streams for one account are accepted, and the ninth is refused with 429.
  for (int i = 0; i < 8; ++i) {
    held.push_back(OpenStream(io, Port(), rita, &status));
    ASSERT_EQ(status, 200) << i;
  }
  auto refused = OpenStream(io, Port(), rita, &status);
  EXPECT_EQ(status, 429);
  // Another session of hers counts as well; another account does not.
  auto second = OpenStream(io, Port(), SessionOf(Port(), "rita"), &status);
  EXPECT_EQ(status, 429);
  auto sams = OpenStream(io, Port(), SessionOf(Port(), "sam"), &status);
  EXPECT_EQ(status, 200);
}

// A stream ends with the session it came with; the account's other sessions keep theirs.
TEST_F(ConsoleApi, EventStreamsEndWithTheirSession) {
  Credentials ada = SessionOf(Port(), "ada");
  struct Case {
    const char* name;
    bool otherSessionKeepsItsStream;
    // Ends the stream's session in one way: through the stream's own session, or through an
    // administrator's change to the account.
    std::function<void(const std::string& account, const Credentials& own)> end;
  };
  const std::vector<Case> cases = {
      {"logout", true,
       [&](const std::string&, const Credentials& own) {
         EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/session", "", own).status, 200);
       }},
      {"password", false,
       [&](const std::string& account, const Credentials&) {
         EXPECT_EQ(Request(Port(), http::verb::patch, "/api/v1/accounts/" + account,
                           R"({"password":"another long password"})", ada)
                       .status,
                   200);
       }},
      {"role", false,
       [&](const std::string& account, const Credentials&) {
         EXPECT_EQ(Request(Port(), http::verb::patch, "/api/v1/accounts/" + account,
                           R"({"role":"sender"})", ada)
                       .status,
                   200);
       }},
      {"deleted", false,
       [&](const std::string& account, const Credentials&) {
         EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/accounts/" + account, "", ada)
                       .status,
                   200);
       }},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    // A fresh reader account for each case, so earlier cases leave no sessions or streams on it.
    const std::string account = std::string("gone-") + c.name;
    server.AddAccount(account, Role::Reader, kPassword);
    Credentials own = SessionOf(Port(), account), other = SessionOf(Port(), account);
    int status = 0;
    auto ending = OpenStream(io, Port(), own, &status);
    ASSERT_EQ(status, 200) << c.name;
    auto staying = OpenStream(io, Port(), other, &status);
    ASSERT_EQ(status, 200) << c.name;
    std::string seen;
    c.end(account, own);
    EXPECT_TRUE(WaitClosed(*ending)) << c.name;
    // A logout ends only its own session. The surviving stream is shown alive by an announced
    // change arriving on it.
    if (c.otherSessionKeepsItsStream) {
      server.Announce({{{7}, false}});
      EXPECT_TRUE(ReadUntil(*staying, seen, "event: alerts")) << c.name << seen;
    } else {
      // A password change, a role change or a deletion ends every session of the account, so both
      // streams close.
      EXPECT_TRUE(WaitClosed(*staying)) << c.name;
    }
  }

  // A revoked API token's stream ends too.
  Answer made = Request(Port(), http::verb::post, "/api/v1/tokens", TokenBody("wall"), ada);
  ASSERT_EQ(made.status, 201);
  int status = 0;
  // A stream opened with a token, which the revocation below must close.
  auto byToken = OpenStream(io, Port(), Bearer(made.Json()["token"]), &status);
  ASSERT_EQ(status, 200);
  const std::string id = std::to_string(made.Json()["id"].get<int64_t>());
  EXPECT_EQ(Request(Port(), http::verb::delete_, "/api/v1/tokens/" + id, "", ada).status, 200);
  EXPECT_TRUE(WaitClosed(*byToken));
}

TEST_F(ConsoleApi, ConsoleFilesComeWithTheirSecurityHeaders) {
  Answer page = Request(Port(), http::verb::get, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_NE(page.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(std::string(page.message["X-Content-Type-Options"]), "nosniff");
  EXPECT_EQ(std::string(page.message["X-Frame-Options"]), "DENY");
  EXPECT_NE(page.message.body().find("<html"), std::string::npos);
  // The page answers POST with 405.
  EXPECT_EQ(Request(Port(), http::verb::post, "/").status, 405);
  EXPECT_EQ(Request(Port(), http::verb::get, "/console/app.js").Header(http::field::content_type),
            "text/javascript; charset=utf-8");
}

// Behind a TLS proxy on this machine: the client is the last address the proxy added to
// X-Forwarded-For, an IPv6 client counts by its /64, and X-Forwarded-Proto: https makes the
// exchange an HTTPS one. From any other peer both headers are the client's word, and ignored.
TEST(ConsoleProxy, OnlyTheTrustedProxySaysWhoTheClientIs) {
  // The loopback address is the test's own peer, so only the first loop trusts the forwarded
  // headers. The second names another proxy and so falls back to the peer.
  for (const char* proxy : {"127.0.0.1", "192.0.2.80"}) {
    SCOPED_TRACE(std::string("trusted proxy ") + proxy);
    const bool trusted = std::string(proxy) == "127.0.0.1";
    ApiTestServer server(QuietHttpSettings(), {},
                         [proxy](ApiSettings& api) { api.trustedProxy = proxy; });
    server.AddAccount("ada", Role::Administrator, kPassword);
    const uint16_t port = server.Port();
    auto from = [](const std::string& forwarded) {
      return std::map<std::string, std::string>{{"X-Forwarded-For", forwarded}};
    };
    // Twenty failures whose last forwarded entries share one IPv6 /64, which is what a trusted
    // proxy's client counts as.
    for (int i = 1; i <= 20; ++i) {
      // What the client put before the proxy's own entry changes nothing.
      const std::string n = std::to_string(i);
      EXPECT_EQ(LogIn(port, "guess" + n, "x", from("203.0.113." + n + ", 2001:db8:1:2::" + n))
                    .status,
                401);
    }
    // Another address in the same /64 is locked as well.
    EXPECT_EQ(LogIn(port, "ada", kPassword, from("2001:db8:1:2:ffff::1")).status, 429);
    // A different /64 gets in only when trusted; untrusted, every attempt came from the one
    // loopback peer, which is locked.
    EXPECT_EQ(LogIn(port, "ada", kPassword, from("2001:db8:1:3::1")).status, trusted ? 200 : 429);

    // A new server, so the locks above do not block this login.
    ApiTestServer fresh(QuietHttpSettings(), {},
                        [proxy](ApiSettings& api) { api.trustedProxy = proxy; });
    fresh.AddAccount("ada", Role::Administrator, kPassword);
    const std::string self = "127.0.0.1:" + std::to_string(fresh.Port());
    std::map<std::string, std::string> https = {{"X-Forwarded-Proto", "https"},
                                                {"Origin", "https://" + self}};
    Answer login = LogIn(fresh.Port(), "ada", kPassword, https);
    ASSERT_EQ(login.status, 200) << login.message.body();
    const std::string cookie = login.Header(http::field::set_cookie);
    // Over HTTPS the cookie name gets the __Host- prefix and the Secure flag; untrusted, the
    // forwarded header changes nothing.
    EXPECT_EQ(cookie.rfind(trusted ? "__Host-vigilon_session=" : "vigilon_session=", 0), 0u)
        << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, trusted) << cookie;
    // The cookie's name=value goes through extra, since Request's own cookie path would use the
    // plain name.
    https["Cookie"] = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(Request(fresh.Port(), http::verb::get, "/api/v1/session", "", {}, https).status, 200);
    Answer page = Request(fresh.Port(), http::verb::get, "/", "", {}, https);
    // Strict-Transport-Security is present only when the exchange counts as HTTPS.
    EXPECT_EQ(page.Header(http::field::strict_transport_security).empty(), !trusted);
    // Over HTTPS a plain http page is not this console.
    EXPECT_EQ(LogIn(fresh.Port(), "ada", kPassword,
                    {{"X-Forwarded-Proto", "https"}, {"Origin", "http://" + self}})
                  .status,
              trusted ? 403 : 200);
  }
}

// Another site's name made to resolve to this server (DNS rebinding) reaches nothing; the
// console's own names, IP literals and localhost do, as the command line's requests do.
TEST(ConsoleHosts, RequestsForAnotherHostNameAreRefused) {
  ApiTestServer server(QuietHttpSettings(), {},
                       [](ApiSettings& api) { api.hostNames = {"alerts.example.com"}; });
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string host;
    int status;
  };
  // IP literals, localhost and the configured name are accepted, with any letter case, a trailing
  // dot or any port. Other names answer 421, including names that only end in or begin with an
  // accepted one.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},        {"localhost:" + port, 200},
      {"[::1]:" + port, 200},            {"ALERTS.Example.com.", 200},
      {"alerts.example.com:8443", 200},  {"evil.example:" + port, 421},
      {"alerts.example.com.evil.example", 421}, {"127.0.0.1.nip.io:" + port, 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::map<std::string, std::string> host = {{"Host", c.host}};
    // The same rule covers the page, a bearer request and a login.
    EXPECT_EQ(Request(server.Port(), http::verb::get, "/", "", {}, host).status, c.status);
    EXPECT_EQ(Request(server.Port(), http::verb::get, "/api/v1/alerts", "",
                      Bearer(ApiTestServer::kToken), host)
                  .status,
              c.status);
    // No account yet: a login that passes the check is a wrong name.
    Answer login = LogIn(server.Port(), "ada", kPassword, host);
    // With no accounts a login that passes the host check is a wrong name, 401.
    EXPECT_EQ(login.status, c.status == 200 ? 401 : 421);
    if (c.status == 421) {
      // The 421 error text points to the --public-url option.
      EXPECT_NE(login.Json()["error"].get<std::string>().find("--public-url"), std::string::npos);
    }
  }
}

TEST(ConsoleAddresses, OnlyTheMachinesOwnAddressesAreLoopback) {
  for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  }
  // The unspecified addresses, a private address, a mapped private address, a host name and an
  // empty string do not.
  for (const char* address : {"0.0.0.0", "::", "192.168.1.10", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
  }
}

// A certificate made for the test by openssl, and the whole exchange over TLS.
TEST(ConsoleTls, ServesOverTlsWithSecureCookies) {
  char pattern[] = "/tmp/vigilon-tls-XXXXXX";
  // mkdtemp replaces the X's to make a fresh folder.
  const std::string folder = ::mkdtemp(pattern);
  const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
  // A self-signed certificate valid for two days, whose subjectAltName lists the loopback IP the
  // client connects to, so verification against the certificate itself succeeds.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                              " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  HttpSettings settings = QuietHttpSettings();
  settings.tlsCertFile = cert;
  settings.tlsKeyFile = key;
  ApiTestServer server(settings);
  server.AddAccount("ada", Role::Administrator, kPassword);

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(cert);
  // The client checks the server's certificate against the file it loaded, so the handshake fails
  // if the server offers any other certificate.
  tls.set_verify_mode(asio::ssl::verify_peer);
  // Each exchange makes a new TLS connection and handshake and sends one request.
  auto exchange = [&](http::request<http::string_body> request) {
    beast::ssl_stream<tcp::socket> stream(io, tls);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    stream.handshake(asio::ssl::stream_base::client);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(server.Port()));
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
  };
  http::request<http::string_body> login{http::verb::post, "/api/v1/session", 11};
  login.set(http::field::origin, "https://127.0.0.1:" + std::to_string(server.Port()));
  login.body() = json{{"name", "ada"}, {"password", kPassword}}.dump();
  auto answer = exchange(login);
  EXPECT_EQ(answer.result_int(), 200u) << answer.body();
  const std::string cookie(answer[http::field::set_cookie]);
  // Under TLS the cookie is Secure and uses the __Host- name.
  EXPECT_NE(cookie.find("; Secure"), std::string::npos);
  EXPECT_EQ(cookie.rfind("__Host-vigilon_session=", 0), 0u) << cookie;
  // Under TLS the page must be an https one too.
  login.set(http::field::origin, "http://127.0.0.1:" + std::to_string(server.Port()));
  // The same login with an http origin is refused with 403.
  EXPECT_EQ(exchange(login).result_int(), 403u);
  auto page = exchange({http::verb::get, "/", 11});
  EXPECT_NE(std::string(page["Strict-Transport-Security"]).find("max-age="), std::string::npos);

  // A plain HTTP client gets nothing from it.
  asio::io_context plainIo;
  tcp::socket plain(plainIo);
  plain.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string seen;
  // A plain request gets no HTTP 200 from the TLS port, whether the read times out or the
  // connection closes.
  EXPECT_FALSE(ReadUntil(plain, seen, "HTTP/1.1 200"));
  std::filesystem::remove_all(folder);
}

// A self-signed certificate for 127.0.0.1 of the given key type ("rsa:2048", or "ec" with
// "-pkeyopt ec_paramgen_curve:P-256"), made by openssl in a fresh folder.
struct TestCertificate {
  std::string folder, cert, key;
  // The key type string is placed into the openssl command as given.
  explicit TestCertificate(const std::string& keyType) {
    char pattern[] = "/tmp/vigilon-tls-XXXXXX";
    folder = ::mkdtemp(pattern);
    cert = folder + "/cert.pem";
    key = folder + "/key.pem";
    const std::string command = "openssl req -x509 -newkey " + keyType +
                                " -nodes -days 2 -subj /CN=localhost "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
                                cert + " 2>/dev/null";
    // ok records whether openssl exited with 0; callers assert it before using the files.
    ok = std::system(command.c_str()) == 0;
  }
  // Removes the folder with both files when the object goes out of scope.
  ~TestCertificate() { std::filesystem::remove_all(folder); }
  // Its default applies before the constructor body, which then sets it.
  bool ok = false;
};

// What a client that offers only `ciphers` at TLS 1.2 (or, with an empty list, anything up to
// TLS 1.3) gets: the version and suite agreed, or "refused".
std::string TlsHandshake(uint16_t port, const std::string& ciphers) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // With a list, the client is capped at TLS 1.2 and offers those suites only; an empty list
  // leaves the client's defaults, up to TLS 1.3.
  if (!ciphers.empty()) {
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // SSL_CTX_set_cipher_list returns 1 when it accepts at least one name from the list.
    if (SSL_CTX_set_cipher_list(tls.native_handle(), ciphers.c_str()) != 1) return "bad list";
  }
  beast::ssl_stream<tcp::socket> stream(io, tls);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  // Any handshake failure is reported as "refused".
  if (ec) return "refused";
  return std::string(SSL_get_version(stream.native_handle())) + " " +
         SSL_get_cipher_name(stream.native_handle());
}

// Only suites with forward secrecy at TLS 1.2, for RSA and ECDSA keys, and TLS 1.3 by choice.
TEST(ConsoleTls, OffersOnlyForwardSecrecy) {
  struct Case {
    const char* offered;  // at TLS 1.2; empty: a current client
    const char* agreed;
  };
  // Suites without ECDHE are refused, and so is ECDHE with CBC and SHA-1. The accepted TLS 1.2
  // suites are ECDHE with GCM or ChaCha20-Poly1305. A default client settles on TLS 1.3 with
  // AES-256-GCM.
  const std::vector<std::pair<std::string, std::vector<Case>>> byKey = {
      {"rsa:2048",
       {{"AES128-GCM-SHA256", "refused"},
        {"AES256-SHA256:AES128-SHA", "refused"},
        {"ECDHE-RSA-AES128-SHA", "refused"},
        {"ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
        {"", "TLSv1.3 TLS_AES_256_GCM_SHA384"}}},
      {"ec -pkeyopt ec_paramgen_curve:P-256",
       {{"AES128-GCM-SHA256", "refused"},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"}}},
  };
  for (const auto& [keyType, cases] : byKey) {
    TestCertificate certificate(keyType);
    ASSERT_TRUE(certificate.ok) << keyType;
    HttpSettings settings = QuietHttpSettings();
    settings.tlsCertFile = certificate.cert;
    settings.tlsKeyFile = certificate.key;
    ApiTestServer server(settings);
    for (const Case& c : cases) {
      EXPECT_EQ(TlsHandshake(server.Port(), c.offered), c.agreed) << keyType << " " << c.offered;
    }
  }
}

// A client that is slow to shake hands or to send a request's header is cut after the header
// time, not the idle time (30 s here): it holds a connection for moments only.
TEST(ConsoleLimits, SlowHandshakesAndHeadersAreCut) {
  TestCertificate certificate("rsa:2048");
  ASSERT_TRUE(certificate.ok);
  HttpSettings plainSettings = QuietHttpSettings();
  // A 100 ms limit on the handshake and on a request's header.
  plainSettings.headerTimeout = std::chrono::milliseconds(100);
  HttpSettings tlsSettings = plainSettings;
  tlsSettings.tlsCertFile = certificate.cert;
  tlsSettings.tlsKeyFile = certificate.key;
  ApiTestServer plain(plainSettings), tls(tlsSettings);
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    ApiTestServer& server;
    std::string first;  // sent at once
    std::string then;   // sent once the first request is answered
  };
  // Each case must see the server close the connection: silence, a partial header, a partial
  // second request on a kept-alive connection, and on TLS silence or a partial hello.
  const Case cases[] = {
      {"plain, silent", plain, "", ""},
      {"plain, half a header", plain, "GET /healthz HTTP/1.1\r\nHost: x\r\n", ""},
      {"plain, kept alive, then half a header", plain, healthz, "GET /hea"},
      {"TLS, silent", tls, "", ""},
      {"TLS, half a hello", tls, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.server.Port()));
    if (!c.first.empty()) asio::write(socket, asio::buffer(c.first));
    std::string seen;
    // The first request must be answered before the partial one is sent, so the cut happens on a
    // connection that is being kept alive.
    if (!c.then.empty()) {
      ASSERT_TRUE(ReadUntil(socket, seen, "{\"status\":\"ok\"}")) << c.name;
      asio::write(socket, asio::buffer(c.then));
    }
    EXPECT_TRUE(WaitClosed(socket)) << c.name;
  }

  // A kept-alive connection waiting for its next request is idle, not slow: it stays.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain.Port()));
  asio::write(socket, asio::buffer(healthz));
  std::string seen;
  ASSERT_TRUE(ReadUntil(socket, seen, "{\"status\":\"ok\"}"));
  // 500 ms, five header times, spent waiting between requests, which the server treats as idle
  // rather than slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five header times
  asio::write(socket, asio::buffer(healthz));
  seen.clear();
  EXPECT_TRUE(ReadUntil(socket, seen, "{\"status\":\"ok\"}"));
}

// Templates and planned sends: readers see them; a sender changes what they made; an
// administrator changes anything, the first-start templates included.
TEST_F(ConsoleApi, TemplatesAndPlansAreChangedByTheirAuthorOrAnAdministrator) {
  const uint16_t port = Port();
  const Credentials ada = SessionOf(port, "ada"), sam = SessionOf(port, "sam"),
                    rita = SessionOf(port, "rita");
  const http::verb G = http::verb::get, P = http::verb::post, U = http::verb::put,
                   D = http::verb::delete_;
  // Three templates exist before anyone makes one.
  const json seeds = Request(port, G, "/api/v1/templates", "", rita).Json()["templates"];
  ASSERT_EQ(seeds.size(), 3u);
  const std::string seed = "/api/v1/templates/" + seeds[0]["id"].dump();
  const std::string templateBody = R"({"name": "Mine", "subject": "s", "to": ["*"]})";
  const std::string planBody =
      R"({"subject": "Exercice", "to": ["*"], "send_at": "2026-12-20T10:00+01:00"})";

  // A reader can neither make a template nor plan a send, but can list plans.
  EXPECT_EQ(Request(port, P, "/api/v1/templates", templateBody, rita).status, 403);
  EXPECT_EQ(Request(port, P, "/api/v1/alerts", planBody, rita).status, 403);
  EXPECT_EQ(Request(port, G, "/api/v1/plans", "", rita).status, 200);

  Answer mine = Request(port, P, "/api/v1/templates", templateBody, sam);
  ASSERT_EQ(mine.status, 201) << mine.message.body();
  EXPECT_EQ(mine.Json()["created_by"], "sam");
  const std::string minePath = "/api/v1/templates/" + mine.Json()["id"].dump();
  // A sender cannot change or delete a template they did not make, and the refusal carries a code.
  Answer refused = Request(port, U, seed, templateBody, sam);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["code"], "schedule.notYours");
  EXPECT_EQ(Request(port, D, seed, "", sam).status, 403);
  EXPECT_EQ(Request(port, U, minePath, R"({"name": "Mine", "subject": "t", "to": ["*"]})", sam)
                .status,
            200);
  // An administrator deletes a template made at first start and sam's template alike.
  EXPECT_EQ(Request(port, D, seed, "", ada).status, 200);
  EXPECT_EQ(Request(port, D, minePath, "", ada).status, 200);

  // A send with send_at becomes a plan and keeps the author's display name.
  Answer samsPlan = Request(port, P, "/api/v1/alerts", planBody, sam);
  ASSERT_EQ(samsPlan.status, 201) << samsPlan.message.body();
  EXPECT_EQ(samsPlan.Json()["author"], "Name of sam");
  Answer adasPlan = Request(port, P, "/api/v1/alerts", planBody, ada);
  ASSERT_EQ(adasPlan.status, 201);
  const std::string adasPath = "/api/v1/plans/" + adasPlan.Json()["id"].dump();
  // A sender cannot change or delete an administrator's plan, and a reader cannot delete it.
  EXPECT_EQ(Request(port, U, adasPath, planBody, sam).status, 403);
  EXPECT_EQ(Request(port, D, adasPath, "", sam).status, 403);
  EXPECT_EQ(Request(port, D, adasPath, "", rita).status, 403);
  EXPECT_EQ(Request(port, D, "/api/v1/plans/" + samsPlan.Json()["id"].dump(), "", ada).status,
            200);
  EXPECT_EQ(Request(port, G, "/api/v1/plans", "", rita).Json()["plans"].size(), 1u);

  // Gone meanwhile, misnamed, or naming a saved group there is not: coded for the console.
  struct Refusal {
    http::verb method;
    std::string path, body;
    int status;
    std::string code;
  };
  const std::string samsPath = "/api/v1/plans/" + samsPlan.Json()["id"].dump();
  // Each refusal's status and code: sam's template and plan were already deleted above, a name has
  // a line break, and a target names a group that does not exist.
  for (const Refusal& r : std::vector<Refusal>{
           {D, minePath, "", 404, "template.notFound"},
           {U, minePath, templateBody, 404, "template.notFound"},
           {D, samsPath, "", 404, "plan.notFound"},
           {U, samsPath, planBody, 404, "plan.notFound"},
           {P, "/api/v1/templates", R"({"name": "a\nb", "subject": "s", "to": ["*"]})", 400,
            "template.badName"},
           {P, "/api/v1/templates", R"({"name": "G", "subject": "s", "to": ["saved:Nope"]})", 400,
            "target.noSavedGroup"},
           {P, "/api/v1/alerts",
            R"({"subject": "s", "to": ["saved:Nope"], "send_at": "2026-12-20T10:00+01:00"})", 400,
            "target.noSavedGroup"}}) {
    Answer refused = Request(port, r.method, r.path, r.body, sam);
    EXPECT_EQ(refused.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(refused.Json().value("code", ""), r.code) << r.path << " " << r.body;
  }

  std::vector<std::string> done;
  // The six newest entries are listed newest first. sam's template creation is the seventh,
  // refusals write none, and ada's deletion of sam's plan is recorded as plan.cancel.
  const json audit = Request(port, G, "/api/v1/audit?limit=6", "", ada).Json();
  for (const json& entry : audit["entries"]) {
    done.push_back(entry["account"].get<std::string>() + " " + entry["action"].get<std::string>());
  }
  EXPECT_EQ(done, (std::vector<std::string>{"ada plan.cancel", "ada plan.create", "sam plan.create",
                                            "ada template.delete", "ada template.delete",
                                            "sam template.update"}));
}

}  // namespace
}  // namespace vigilon::server
