// The HTTP side of the server: the console's files, the JSON API under /api/v1, /healthz and
// /metrics. It authenticates each request (a browser session or an API token), checks the
// account's role and, for a browser, the origin and CSRF token of every change, then calls the
// AlertService. It sees whole requests and answers each through a callback on the event loop, so
// the connection that carries a request never waits on the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "auth/AccountBook.h"
#include "auth/Password.h"
#include "delivery/Types.h"
#include "http/AlertService.h"
#include "http/ApiToken.h"
#include "text/CodePage.h"
#include "wire/Log.h"

namespace vigilon::server {

class EventHub;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using LogFunction = std::function<void(LogLevel level, const std::string& line)>;

constexpr const char* kSessionCookie = "vigilon_session";
// Over HTTPS: a cookie by this name is taken by browsers only from a secure page of this very
// host, with no Domain, so that neither a plain HTTP page nor a sibling host can plant one.
constexpr const char* kSecureSessionCookie = "__Host-vigilon_session";
constexpr const char* kCsrfHeader = "X-CSRF-Token";

struct ApiSettings {
  int defaultPageSize = 50;
  int maxPageSize = 500;          // a larger ?limit= is cut to this
  std::function<TimeMs()> clock;  // empty: the system clock
  LogFunction log = Log;
  // Runs `work` away from the event loop and then `done` on it: password hashing takes a
  // fraction of a second of CPU. Empty: both run at once on the caller's thread (tests).
  std::function<void(std::function<void()> work, std::function<void()> done)> runSlow;
  PasswordCost passwordCost = PasswordCost::Interactive();
  // Served over TLS: cookies are marked Secure and browsers' origins are https ones.
  bool secure = false;
  // The workstations' code page, which the console's preview follows.
  std::shared_ptr<const CodePage> codePage = CodePage::Windows1252();
  // The numeric address of a TLS reverse proxy in front. From it alone, the last address of
  // X-Forwarded-For is the client's (the one the login throttle counts), and
  // X-Forwarded-Proto: https makes the request an HTTPS one. Empty: both headers are ignored.
  std::string trustedProxy;
  // The host names, lowercase, that the console is served under. IP literals and "localhost"
  // are always taken; a request for another Host is refused, so that a page of another site
  // whose name is made to resolve to this server (DNS rebinding) cannot reach the console.
  std::vector<std::string> hostNames;
  // Told when a planned send was made, changed or cancelled here (the scheduler looks again).
  std::function<void()> plansChanged;
};

// What the HTTP side counts for /metrics; the HTTP server updates the connection figures.
struct HttpStats {
  int64_t openConnections = 0;
  int64_t connectionsTotal = 0;
  int64_t requestsTotal = 0;
  int64_t refusedTokens = 0;
  int64_t failedLogins = 0;
};

class ApiHandler {
 public:
  using Reply = std::function<void(HttpResponse)>;

  // `events` serves /api/v1/events; without it that path answers 404.
  ApiHandler(AlertService& service, AccountBook& accounts, ApiSettings settings = {},
             EventHub* events = nullptr);

  // Answers `request` through `reply`, exactly once, on the event loop (possibly before
  // returning). `peer` is "ip:port" (or "[ip]:port"), for the log and the login throttle. An
  // answer with the content type text/event-stream asks the connection to subscribe to Events().
  void Handle(HttpRequest request, const std::string& peer, Reply reply);

  // What another server changed in the accounts, tokens, groups and sessions, read from the
  // shared database (AlertService::OnAuthChanges).
  void ApplyAuthChanges(const AuthReload& reload);

  HttpStats& Stats() { return stats_; }
  EventHub* Events() { return events_; }

 private:
  struct Call;  // one request on its way: the request, who makes it, the reply

  // Who sent a request, as far as this server can tell.
  struct Client {
    std::string peer;     // for the log: "ip:port", or "ip (via ip:port)" through the proxy
    std::string address;  // what the login throttle counts: an IPv4 address or an IPv6 /64
    bool secure = false;  // reached over HTTPS, here or at the trusted proxy
  };
  Client ClientOf(const HttpRequest& request, const std::string& peer) const;
  bool KnownHost(const HttpRequest& request) const;

  TimeMs Now() const;
  // Nobody when the session or token is not known here: then `unknownKey` names it for LookUp
  // ("s:" or "t:" and its key in the store).
  std::optional<Principal> Authenticate(const HttpRequest& request, const std::string& peer,
                                        bool secure, bool* bearer, bool* tokenWrong,
                                        std::string* unknownKey);
  // Reads a session or token another server made into the book, then `then`.
  void LookUp(const std::string& key, std::function<void()> then, int tries = 0);
  // The rest of Handle, once it is known who makes the request.
  void Admit(HttpRequest request, const Client& client, std::optional<Principal> who, bool bearer,
             const std::string& path, const std::string& query, Reply reply);
  bool Allowed(Call& call, Role needed);
  void Audit(const Principal& who, std::string action, std::string subject, std::string detail);
  // Failed logins and lockouts, by no one known: `how` says which password was asked.
  void AuditLoginFailure(const std::string& account, const std::string& address,
                         const AccountBook::FailureOutcome& outcome, const std::string& how);
  HttpResponse TooManyAttempts(int64_t wait);

  void Route(Call& call, const std::vector<std::string>& parts, const std::string& query);
  void ServeFile(const std::string& path, const HttpRequest& request, bool secure, Reply reply);

  // Sessions.
  void LogIn(const HttpRequest& request, const Client& client, Reply reply);
  void LogOut(Call& call);
  HttpResponse SessionAnswer(const Principal& who);

  // Alerts.
  void ListAlerts(const std::string& query, Reply reply);
  void CreateAlert(Call& call, bool previewOnly);
  void GetAlert(AlertId id, Reply reply);
  void RecipientsCsv(AlertId id, const std::string& query, Reply reply);
  void RecipientsSheet(AlertId id, const std::optional<std::string>& state,
                       const std::string& lang, Reply reply);
  void DeliveryReport(AlertId id, const std::string& query, bool csv, Reply reply);
  void ChangeAlert(Call& call, AlertId id, bool cancel);
  void Workstations(Reply reply);
  void Nodes(Reply reply);
  void ForgetWorkstation(Call& call, const WorkstationKey& key);
  void Metrics(Reply reply);

  // Accounts, tokens, groups, the audit log.
  void ListAccounts(Reply reply);
  void CreateAccount(Call& call);
  void UpdateAccount(Call& call, const std::string& name);
  void DeleteAccount(Call& call, const std::string& name);
  void UnlockAccount(Call& call, const std::string& name);
  void ChangeOwnPassword(Call& call);
  void ListTokens(Call& call, const std::string& query);
  void CreateToken(Call& call);
  void StoreToken(const Principal& who, const std::string& label, Reply reply);
  void RevokeToken(Call& call, int64_t id);
  void ListGroups(Reply reply);
  void SaveGroup(Call& call, const std::string& name);
  void ResolveTargets(Call& call);
  void DeleteGroup(Call& call, const std::string& name);
  void ListAudit(const std::string& query, Reply reply);

  // Templates and planned sends.
  void ListTemplates(Reply reply);
  void SaveTemplate(Call& call, std::optional<int64_t> id);
  void DeleteTemplate(Call& call, int64_t id);
  void CreatePlan(Call& call, const std::string& body);
  void ListPlans(Reply reply);
  void UpdatePlan(Call& call, int64_t id);
  void CancelPlan(Call& call, int64_t id);
  void RoutePlans(Call& call, const std::vector<std::string>& parts);
  void RouteTemplates(Call& call, const std::vector<std::string>& parts);

  AlertService& service_;
  AccountBook& accounts_;
  ApiSettings settings_;
  EventHub* events_;
  HttpStats stats_;
  std::optional<boost::asio::ip::address> trustedProxy_;
};

// A JSON answer, and the {"error": "..."} form every failure takes. A failure that a person
// reads on the console also carries a stable "code" (and the "params" its text needs), which
// the console shows in its own language; scripts keep reading the English "error".
HttpResponse JsonResponse(boost::beast::http::status status, const nlohmann::json& body);
HttpResponse ErrorResponse(boost::beast::http::status status, const std::string& message);
HttpResponse ErrorResponse(boost::beast::http::status status, const std::string& message,
                           std::string_view code, const nlohmann::json& params = nullptr);

// The rows of a recipients export: RFC 4180, with cells that a spreadsheet would take for a
// formula made inert.
std::string RecipientsCsvText(const std::vector<Recipient>& recipients);

// The nearest-rank percentile of `sorted` (ascending): the value of rank ceil(percent/100 * n),
// counted from 1, so that the answer is always one of the values measured (the 50th of 4
// values is the 2nd, the 90th of 4 is the 4th, the 100th is the slowest); nullopt for none.
std::optional<TimeMs> NearestRank(const std::vector<TimeMs>& sorted, int percent);

// How an export meant for a person's spreadsheet is written: in the console's language, and
// with times in the server's zone (the offset in seconds east of UTC at that time).
struct SheetStyle {
  std::string lang = "en";  // "fr" or "en"
  std::function<int(TimeMs)> offsetSeconds;
};
// The server's zone, as the C library's localtime has it (TZ).
int ServerZoneOffsetSeconds(TimeMs time);

// The recipients for a spreadsheet: a UTF-8 byte-order mark, then rows separated by ';' in
// French (where ',' is the decimal comma, French Excel splits on ';') and ',' in English, with
// headers and states in that language and times in the server's zone (the offset at the
// alert's creation in the headers; a time at another offset, past a change of summer time,
// carries its own). Cells stay quoted and disarmed as in RecipientsCsvText.
std::string RecipientsSheetText(const std::vector<Recipient>& recipients, TimeMs alertCreatedAt,
                                const SheetStyle& style);

// Matches a workstation against one of the alert's targets (AlertService::TargetMatcher).
using TargetMatcherFn = std::function<bool(const WorkstationKey&)>;

// An alert's delivery report: times from the alert's creation to each recipient's first
// delivery and to its acknowledgement (median, 90th percentile and slowest, nearest rank, in
// ms), the recipients still unread (every one that has not acknowledged, whatever ended it),
// and, for each target, how many recipients it matches now, acknowledged and unread. A
// recipient may be counted under several targets, or under none when it left the group that
// made it one: "unmatched" counts those.
nlohmann::json DeliveryReportJson(const AlertDetail& detail,
                                  const std::vector<TargetMatcherFn>& matchers, TimeMs now);
// The report for a spreadsheet, written as RecipientsSheetText writes.
std::string DeliveryReportSheetText(const nlohmann::json& report, const SheetStyle& style);

}  // namespace vigilon::server
