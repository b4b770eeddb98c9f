// Arbitrary bytes as what a client sends the HTTP port: read by Beast's request parser with the
// server's limits, request after request while the connection stays open, each handled by the
// real ApiHandler over a stand-in service and real accounts (a SQLite store whose changes are
// rolled back after each input). Every request gets exactly one answer, and every answer is a
// well-formed response; an /api/ answer carries JSON (a recipients export aside).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "ServerFuzzChecks.h"
#include "auth/AccountBook.h"
#include "auth/Password.h"
#include "http/AlertService.h"
#include "http/ApiHandler.h"
#include "http/ApiToken.h"
#include "http/HttpServer.h"
#include "store/SqliteStore.h"

namespace {

using namespace vigilon::server;
using fuzzing::Require;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// A fixed instant that every clock read by the handler returns, so alert times, token ages and
// expiries come out the same on every run.
constexpr TimeMs kNow = 1797327000000;  // 2026-12-15T09:30:00Z
// Requests read from one input at most: a keep-alive connection's worth.
constexpr int kMaxRequests = 8;

// Builds an alert created an hour before kNow and expiring an hour after it, with one default
// target; only the id, subject and cancellation vary between callers.
Alert MakeAlert(AlertId id, const char* subject, std::optional<TimeMs> cancelledAt) {
  Alert alert;
  alert.id = id;
  alert.author = "Ana";
  alert.subject = subject;
  alert.body = "line one\nline two";
  alert.createdAt = kNow - 3600'000;
  alert.createdBy = "ana";
  alert.targets = {Target{}};
  alert.expiresAt = kNow + 3600'000;
  alert.cancelledAt = cancelledAt;
  return alert;
}

// Answers from two fixed alerts and two workstations, always through the event loop as the real
// core does. A new alert's subject can ask for a failure, so that every kind is reached.
class FuzzService final : public AlertService {
 public:
  FuzzService(asio::io_context& io, Store& store) : io_(io), store_(store) {
    alerts_.push_back({MakeAlert(1, "Coupure r\xC3\xA9seau", std::nullopt), {}});
    alerts_.push_back({MakeAlert(2, "=cmd|' /C calc'!A0", kNow - 60'000), {}});
    for (const char* machine : {"PC-01", "=PC,\"02\""}) {
      Recipient r;
      r.alertId = 1;
      r.workstation = {machine, "marie"};
      r.state = RecipientState::Delivered;
      r.deliveredAt = kNow - 1000;
      r.lastWrittenAt = kNow - 1000;
      r.writes = 1;
      alerts_[0].recipients.push_back(r);
      WorkstationView view;
      view.workstation = {r.workstation, kNow - 86400'000, kNow, "10.0.0.7:50000", 1};
      // Only the first name starts with 'P', so "PC-01" is online and the second workstation is
      // offline, giving both states to the listing.
      view.online = machine[0] == 'P';
      workstations_.push_back(view);
    }
  }

  // Three exact subjects pick a failure: none set gives a plain error, then BadRequest, then
  // Unavailable; any other subject is stored as a new alert.
  void CreateAlert(NewAlert alert, std::function<void(ServiceResult<CreatedAlert>)> done) override {
    ServiceResult<CreatedAlert> result;
    if (alert.subject == "storage failure") {
      result.error = "disk I/O error";
    } else if (alert.subject == "unknown group") {
      result.failure = ServiceFailure::BadRequest;
      result.error = "unknown group \"x\"";
    } else if (alert.subject == "directory down") {
      result.failure = ServiceFailure::Unavailable;
      result.error = "the directory cannot be reached";
    } else {
      // Ids follow positions: with the two fixed alerts, the first created alert gets id 3 and
      // sits at index 2, which is how GetAlert and Change find it with id - 1.
      AlertDetail detail{MakeAlert(static_cast<AlertId>(alerts_.size() + 1), "", std::nullopt), {}};
      detail.alert.author = alert.author;
      detail.alert.subject = alert.subject;
      detail.alert.body = alert.body;
      detail.alert.targets = alert.targets;
      detail.alert.urgent = alert.urgent;
      result.value = CreatedAlert{detail.alert.id, 2, {"a warning"}, {{"group:x", 3, 4}}, 120};
      alerts_.push_back(std::move(detail));
    }
    Finish(std::move(done), std::move(result));
  }
  void CancelAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    Finish(std::move(done), Change(id));
  }
  void ResendAlert(AlertId id, std::function<void(ServiceResult<ChangeOutcome>)> done) override {
    Finish(std::move(done), Change(id));
  }
  // Walks newest first; `before` skips ids at or above it, and `limit` caps the count. For
  // example, with three alerts, before = 3 and limit = 1 yield only alert 2, and a limit of zero
  // or less yields an empty list.
  void ListAlerts(std::optional<AlertId> before, int limit,
                  std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) override {
    ServiceResult<std::vector<AlertSummary>> result;
    result.value.emplace();
    for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it) {
      if (static_cast<int>(result.value->size()) >= limit) break;
      if (before && it->alert.id >= *before) continue;
      AlertSummary summary{it->alert, {}};
      for (const Recipient& r : it->recipients) ++summary.counts[r.state];
      result.value->push_back(std::move(summary));
    }
    Finish(std::move(done), std::move(result));
  }
  void GetAlert(AlertId id,
                std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) override {
    ServiceResult<std::optional<AlertDetail>> result;
    result.value.emplace();
    // An id outside 1..size leaves the optional empty, a found-nothing answer rather than an
    // error.
    if (id >= 1 && id <= static_cast<AlertId>(alerts_.size())) *result.value = alerts_[id - 1];
    Finish(std::move(done), std::move(result));
  }
  std::vector<WorkstationView> Workstations() const override { return workstations_; }
  void ForgetWorkstation(const WorkstationKey& key,
                         std::function<void(ServiceResult<bool>)> done) override {
    ServiceResult<bool> result;
    // Reports whether the key is known without removing it, so the same key can be forgotten again
    // by a later request.
    result.value =
        std::any_of(workstations_.begin(), workstations_.end(),
                    [&key](const WorkstationView& view) { return view.workstation.key == key; });
    Finish(std::move(done), std::move(result));
  }
  void Counters(std::function<void(ServiceResult<ServerCounters>)> done) override {
    ServiceResult<ServerCounters> result;
    result.value.emplace();
    result.value->connections = 3;
    result.value->online = 1;
    result.value->recipientsByState[RecipientState::Delivered] = 2;
    Finish(std::move(done), std::move(result));
  }
  RecipientPreview Preview(const std::vector<Target>& targets) const override {
    return {static_cast<int64_t>(targets.size()), 2};
  }
  // On the store at once, inside the input's transaction.
  void RunStoreJob(std::function<void(Store&)> job,
                   std::function<void(const std::string& error)> done) override {
    // An exception from the job becomes the error text; an empty string means it succeeded.
    std::string error;
    try {
      job(store_);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Posted rather than called, so `done` runs only inside io.run(), as the other answers do.
    asio::post(io_, [done = std::move(done), error] { done(error); });
  }
  void OnChanges(std::function<void(const ServiceChanges&)>) override {}

 private:
  // Reads state without changing it: ids outside 1..size give NotFound, alert 2 (cancelled) gives
  // AlreadyEnded, and any other known id gives Done, however often it is asked.
  ServiceResult<ChangeOutcome> Change(AlertId id) {
    ServiceResult<ChangeOutcome> result;
    if (id < 1 || id > static_cast<AlertId>(alerts_.size())) {
      result.value = ChangeOutcome::NotFound;
    } else {
      result.value = alerts_[id - 1].alert.cancelledAt ? ChangeOutcome::AlreadyEnded
                                                       : ChangeOutcome::Done;
    }
    return result;
  }
  template <class T>
  void Finish(std::function<void(ServiceResult<T>)> done, ServiceResult<T> result) {
    // Every answer goes through the event loop, so the handler never sees its callback run inside
    // its own call; `mutable` lets the result be moved out.
    asio::post(io_, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

  asio::io_context& io_;
  Store& store_;
  std::vector<AlertDetail> alerts_;
  std::vector<WorkstationView> workstations_;
};

// The accounts every input starts from: one per role, each with a password
// ("correct horse battery") and an API token ("<role>-token"), and one saved group.
struct Fixture {
  // The process id in the folder name keeps fuzzing processes that run side by side from opening
  // one database.
  Fixture() {
    folder = std::filesystem::temp_directory_path() /
             ("vigilon-fuzz-api-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The fixture lives as long as the process: its folder goes when the fuzzer exits.
    static const std::filesystem::path made = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    std::string error;
    store = SqliteStore::Open((folder / "fuzz.db").string(), &error);
    Require(store != nullptr, "the store opens");
    // The minimal cost keeps each password check cheap enough to run for every input.
    const std::string hash = *HashPassword("correct horse battery", PasswordCost::Minimal());
    int64_t id = 0;
    // Accounts, tokens and the group are written in one transaction, committed before any input
    // runs.
    store->Begin();
    for (const char* role : {"administrator", "sender", "reader"}) {
      // Login names are the role's first three letters: "adm", "sen" and "rea".
      const std::string name = std::string(role).substr(0, 3);
      accounts.push_back({name, std::string(role) + " " + name, role, hash, kNow - 86400'000});
      store->SaveAccount(accounts.back());
      // Only the token's hash is stored, as bytes in a string; a request must present the plain
      // "<role>-token".
      const TokenHash token = HashToken(std::string(role) + "-token");
      ApiTokenRecord record{++id, name, "script", std::string(token.begin(), token.end()),
                            kNow - 86400'000, std::nullopt};
      store->InsertApiToken(record);
      tokens.push_back(record);
    }
    groups.push_back({"Compta", {"machine:PC-COMPTA-*", "login:marie"}, kNow - 86400'000});
    store->SaveGroup(groups.back());
    store->Commit();
  }

  asio::io_context io;
  std::filesystem::path folder;
  std::unique_ptr<SqliteStore> store;
  std::vector<AccountRecord> accounts;
  std::vector<ApiTokenRecord> tokens;
  std::vector<SavedGroup> groups;
};

bool IsJsonAnswer(const HttpResponse& response) {
  auto it = response.find(http::field::content_type);
  // Exact match: a content type with a charset parameter would not count as JSON here.
  return it != response.end() && it->value() == "application/json";
}

void CheckAnswer(const HttpResponse& answer, const std::string& path, http::verb method) {
  Require(answer.result_int() >= 100 && answer.result_int() <= 599, "a status of 100 to 599");
  for (const auto& field : answer) {
    const std::string_view value(field.value().data(), field.value().size());
    Require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
            "no line break nor NUL in a header value");
  }
  // rfind at position 0 tests for the "/api/" prefix.
  if (path.rfind("/api/", 0) == 0 || path == "/healthz") {
    // Only a 200 answer to a path ending in ".csv" may be something other than JSON; a
    // "/api/x.csv" refused with 404 must still be JSON.
    const bool csv = answer.result() == http::status::ok && path.size() > 4 &&
                     path.compare(path.size() - 4, 4, ".csv") == 0;
    if (!csv) Require(IsJsonAnswer(answer), "an API answer is JSON");
  }
  if (IsJsonAnswer(answer)) {
    // Parsing without exceptions marks bad input as discarded instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(answer.body(), nullptr, false);
    Require(!body.is_discarded(), "a JSON body that parses");
    if (answer.result_int() >= 400) {
      Require(body.is_object() && body.contains("error") && body["error"].is_string(),
              "a refusal says why");
    }
  }

  // Written as the connection writes it, and read back whole.
  HttpResponse written = answer;
  // The Server field and a Content-Length from prepare_payload, so the bytes match what goes out
  // on a connection.
  written.set(http::field::server, "vigilon-server");
  written.prepare_payload();
  std::ostringstream wire;
  wire << written;
  const std::string bytes = wire.str();
  http::response_parser<http::string_body> parser;
  // An answer to HEAD carries a Content-Length but no body, so the parser must not wait for one.
  parser.skip(method == http::verb::head);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(asio::buffer(bytes), ec);
  // A response with no length ends where the connection closes; put_eof stands for that close.
  if (ec == http::error::need_more) parser.put_eof(ec);
  Require(!ec && parser.is_done(), "a response that reads back");
  Require(parser.get().result_int() == answer.result_int(), "the status read back");
  if (method != http::verb::head) Require(parser.get().body() == answer.body(), "the body read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never freed, so the fixture and its database outlive every input.
  static Fixture& f = *new Fixture;
  std::string_view rest(reinterpret_cast<const char*>(data), size);

  // Everything the handler writes to the store is undone by the Rollback below, so each input
  // starts from the fixture's accounts.
  f.store->Begin();
  {
    // Loaded afresh for each input, so changes made in memory by one input do not reach the next.
    AccountBook accounts;
    accounts.Load(f.accounts, f.tokens, f.groups);
    FuzzService service(f.io, *f.store);
    ApiSettings settings;
    settings.clock = [] { return kNow; };
    settings.log = [](LogLevel, const std::string&) {};
    settings.passwordCost = PasswordCost::Minimal();
    ApiHandler handler(service, accounts, settings);
    const HttpSettings limits;

    for (int n = 0; n < kMaxRequests && !rest.empty(); ++n) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(limits.headerLimit));
      parser.body_limit(limits.bodyLimit);
      parser.eager(true);
      boost::beast::error_code ec;
      while (!parser.is_done() && !ec) {
        // An input that ends here ends the connection: the request is cut short.
        if (rest.empty()) {
          parser.put_eof(ec);
          break;
        }
        // The parser is given all that remains; it takes only what belongs to this request, and
        // the rest waits for the next request.
        const size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (ec == http::error::need_more) {
          ec = {};
          // Nothing was taken though more is wanted, and the whole remainder was offered, so no
          // more bytes can come: emptying `rest` makes the next pass end the connection.
          if (used == 0) rest = {};  // the rest does not hold the whole header
        } else if (used == 0 && !ec) {
          break;  // the parser takes nothing more: leave it unfinished
        }
      }
      if (ec || !parser.is_done()) break;  // the connection answers or ends, no handler call

      HttpRequest request = parser.release();
      const std::string target(request.target());
      // The query string is dropped, so "/api/alerts?limit=5" is checked as "/api/alerts".
      const std::string path = target.substr(0, target.find('?'));
      const http::verb method = request.method();
      const bool keepAlive = request.keep_alive();
      int answers = 0;
      HttpResponse answer;
      handler.Handle(std::move(request), "127.0.0.1:50000", [&](HttpResponse response) {
        ++answers;
        answer = std::move(response);
      });
      // run() leaves the context stopped once it runs out of work, so restart() is needed before
      // each request's callbacks can run.
      f.io.restart();
      f.io.run();
      Require(answers == 1, "exactly one answer per request");
      CheckAnswer(answer, path, method);
      // A request that does not keep the connection alive ends it; any bytes left are not read.
      if (!keepAlive) break;
    }
  }
  // Rolled back only after the handler, service and accounts are gone, so none of them holds work
  // for the store any longer.
  f.store->Rollback();
  return 0;
}
