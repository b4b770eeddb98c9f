/*
 * Serves the HTTP endpoints for alerts, workstations, cluster nodes and metrics on ApiHandler.
 * Each handler checks its query or body first and answers a bad request without touching the
 * service. Otherwise it calls service_ with a callback that takes over the reply and answers once
 * the result arrives. A failed service result becomes a storage-failure 503 unless the handler
 * maps refusals itself, and a missing alert becomes a 404 coded alert.notFound. The recipient
 * exports and the delivery report share the query parser, the state filter, the workstation sort
 * and the CSV response defined in the anonymous namespace.
 */
#include "http/ApiHandler.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "http/ApiCommon.h"
#include "http/ApiJson.h"

namespace vigilon::server {

using namespace api;

namespace {

// A refusal of the alert service, with its code when it has one.
template <class T>
HttpResponse ServiceRefusal(Status status, const ServiceResult<T>& result) {
  // Without a code the refusal is a plain error; with one, the params go along too, and
  // ErrorResponse keeps them only if they form a JSON object.
  if (result.code.empty()) return ErrorResponse(status, result.error);
  return ErrorResponse(status, result.error, result.code, json(result.params));
}

json CodedJson(const CodedText& text) {
  // Each warning becomes {"code": ..., "params": ...}, the same pair an error answer carries.
  return {{"code", text.code}, {"params", json(text.params)}};
}

void Metric(std::ostringstream& out, const char* name, const char* type, const char* help,
            int64_t value) {
  // Writes one sample in the Prometheus text format: name x, type gauge, help H and value 3 give
  // "# HELP x H", "# TYPE x gauge" and "x 3", each on its own line.
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
      << name << ' ' << value << '\n';
}

// ?state=S&lang=L for an export: S a recipient state or "unread" (every one not acknowledged);
// L, the console's language, asks for a sheet meant for a person (see RecipientsSheetText).
struct ExportQuery {
  // Kept as text, either a recipient state name or "unread"; absent means every recipient.
  std::optional<std::string> state;
  // Only "fr" or "en" get through the parser; its presence selects the person-facing sheet over
  // the raw CSV.
  std::optional<std::string> lang;
};

// Splits on '&' and then on the first '='; values are used as they stand, with no
// percent-decoding. Empty pairs, as in "a&&b", are skipped, and a key without '=' gets an empty
// value. A repeated key keeps its last value, and any key not accepted here rejects the whole
// query with a message.
std::variant<ExportQuery, std::string> ParseExportQuery(const std::string& query,
                                                        bool stateFilter) {
  ExportQuery asked;
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    // After the last pair this moves one past the end, which ends the loop.
    at = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    // Without stateFilter, as for the delivery report, "state" falls through to the
    // unknown-parameter error.
    if (stateFilter && key == "state") {
      // "unread" is not a stored state, so it is allowed apart from the names ParseRecipientState
      // knows.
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

// No filter keeps everyone. "unread" keeps every state but Acknowledged (Queued, Delivered,
// Expired and Cancelled recipients), and any other value must equal the state's text exactly.
bool InStateFilter(const Recipient& recipient, const std::optional<std::string>& state) {
  if (!state) return true;
  if (*state == "unread") return recipient.state != RecipientState::Acknowledged;
  return *state == ToString(recipient.state);
}

// "vigilon-alerte-12-non-lues.csv": the alert and the filter, in the console's language, in
// ASCII so that every browser keeps the name as it is.
std::string SheetFileName(AlertId id, const std::string& lang, const std::string& filter) {
  // Each filter maps to its French and English suffix. A filter missing here, such as the empty
  // one, adds no suffix: alert 12 in English with no filter gives "vigilon-alert-12.csv".
  static const std::map<std::string, std::pair<const char*, const char*>> kFilters = {
      {"queued", {"en-attente", "queued"}},       {"delivered", {"remises", "delivered"}},
      {"acknowledged", {"acquittees", "acknowledged"}}, {"expired", {"expirees", "expired"}},
      {"cancelled", {"annulees", "cancelled"}},   {"unread", {"non-lues", "unread"}},
      {"report", {"rapport", "report"}}};
  // Any language other than "fr" gets the English words.
  const bool fr = lang == "fr";
  std::string name = std::string(fr ? "vigilon-alerte-" : "vigilon-alert-") + std::to_string(id);
  auto it = kFilters.find(filter);
  if (it != kFilters.end()) name += std::string("-") + (fr ? it->second.first : it->second.second);
  return name + ".csv";
}

// The recipients an export lists: those in the asked state, by workstation.
std::vector<Recipient> RecipientsInState(const std::vector<Recipient>& recipients,
                                         const std::optional<std::string>& state) {
  std::vector<Recipient> rows;
  for (const Recipient& recipient : recipients) {
    if (InStateFilter(recipient, state)) rows.push_back(recipient);
  }
  // Rows are ordered by their Folded() keys; std::sort is not stable, so rows whose folded keys
  // are equal come out in no set order.
  std::sort(rows.begin(), rows.end(), [](const Recipient& a, const Recipient& b) {
    return a.workstation.Folded() < b.workstation.Folded();
  });
  return rows;
}

HttpResponse SheetResponse(std::string body, const std::string& fileName) {
  // HTTP/1.1 (the 11). The attachment disposition makes a browser save the body under fileName
  // instead of showing it.
  HttpResponse response{Status::ok, 11};
  response.set(http::field::content_type, "text/csv; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_disposition, "attachment; filename=\"" + fileName + "\"");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  return response;
}

}  // namespace

// ---- alerts ----

void ApiHandler::ListAlerts(const std::string& query, Reply reply) {
  // Paged without a state filter, so limit and cursor are the only parameters accepted.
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
        // One clock reading serves every row, so all alerts on the page use the same instant.
        TimeMs now = Now();
        json list = json::array();
        // Only the first limit alerts are answered; the extra one fetched is never shown.
        for (size_t i = 0; i < alerts.size() && i < size_t(limit); ++i) {
          list.push_back(AlertJson(alerts[i].alert, alerts[i].counts, now));
        }
        json next = nullptr;
        // Example: with limit 20 and 21 alerts back, rows 0 to 19 are listed and next is the id of
        // alerts[19], the last one shown. With 20 or fewer back, next stays null.
        if (alerts.size() > size_t(limit)) {
          next = std::to_string(alerts[limit - 1].alert.id);
        }
        reply(JsonResponse(Status::ok, json{{"alerts", std::move(list)}, {"next", next}}));
      });
}

// Serves both creation and preview. With previewOnly the answer comes from service_.Preview and
// nothing is created. Otherwise the alert goes to the service and a 201 with a Location header
// comes back.
void ApiHandler::CreateAlert(Call& call, bool previewOnly) {
  // With a time to go out, the alert is planned; its preview is the same without the time.
  if (std::optional<std::string> rest = WithoutPlanFields(call.request.body())) {
    // A planned alert is handed whole to CreatePlan, with the plan fields taken out of the body;
    // nothing below runs for it.
    if (!previewOnly) return CreatePlan(call, *rest);
    // The request body is replaced in place, so the parser below sees the alert without send_at
    // and repeat.
    call.request.body() = *rest;
  }
  // The parser fills this with a code and params when its fault has them; an empty code means a
  // plain 400.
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
    // online and offline come from service_.Preview. patterns is true when any target is everyone,
    // a directory target, or holds * or ?.
    RecipientPreview preview = service_.Preview(alert.targets);
    return call.reply(JsonResponse(Status::ok, json{{"online", preview.online},
                                                    {"offline", preview.offline},
                                                    {"patterns", HasPatternOrLater(alert.targets)}}));
  }
  // The account always comes from the caller and overwrites whatever the body held. The author
  // falls back to the caller's display name only when the body left it empty.
  alert.createdBy = call.who.account;
  if (alert.author.empty()) alert.author = call.who.displayName;
  // Taken before alert is moved into the service call, because the callback still needs the
  // subject for the log and the audit.
  std::string subject = ShortForLog(alert.subject);
  service_.CreateAlert(std::move(alert), [this, peer = call.peer, who = call.who, subject,
                                          reply = std::move(call.reply)](
                                             ServiceResult<CreatedAlert> result) {
    if (!result.ok()) {
      // A bad request is logged at Notice and answered 400; unavailability is logged at Warning
      // and answered 503, both with the service's code when it has one. A storage failure breaks
      // out to the Error log and the generic 503 below.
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
    // directory appears only when the service returned counts, and the cache age only when one was
    // reported; otherwise both keys are absent, not null.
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
    // Location carries /api/v1/alerts/<id> for the new alert.
    response.set(http::field::location, "/api/v1/alerts/" + std::to_string(created.id));
    reply(std::move(response));
  });
}

void ApiHandler::GetAlert(AlertId id, Reply reply) {
  service_.GetAlert(
      id, [this, id, reply = std::move(reply)](ServiceResult<std::optional<AlertDetail>> result) {
        if (!result.ok()) return reply(StorageFailure(result.error));
        // An empty inner optional means no such alert, which answers 404 rather than a storage
        // error.
        if (!*result.value) {
          return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
        }
        const AlertDetail& detail = **result.value;
        // Standings is called on service_ inside the callback, with the recipients just read, and
        // its result goes into the detail JSON.
        reply(JsonResponse(Status::ok, AlertDetailJson(detail, Now(), service_.Standings(
                                                                         id, detail.recipients))));
      });
}

void ApiHandler::RecipientsCsv(AlertId id, const std::string& query, Reply reply) {
  auto parsed = ParseExportQuery(query, true);
  if (auto* fault = std::get_if<std::string>(&parsed)) {
    return reply(ErrorResponse(Status::bad_request, *fault));
  }
  // A lang parameter switches to the person-facing sheet. Without it the rows go out as
  // RecipientsCsvText under the fixed name "alert-<id>-recipients.csv".
  if (std::get<ExportQuery>(parsed).lang) {
    const ExportQuery& asked = std::get<ExportQuery>(parsed);
    return RecipientsSheet(id, asked.state, *asked.lang, std::move(reply));
  }
  std::optional<std::string> state = std::get<ExportQuery>(parsed).state;
  // The callback needs nothing from this, so it captures only copied values.
  service_.GetAlert(id, [id, state, reply = std::move(reply)](
                            ServiceResult<std::optional<AlertDetail>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
    }
    const std::vector<Recipient> rows = RecipientsInState((*result.value)->recipients, state);
    reply(SheetResponse(RecipientsCsvText(rows), "alert-" + std::to_string(id) + "-recipients.csv"));
  });
}

void ApiHandler::RecipientsSheet(AlertId id, const std::optional<std::string>& state,
                                 const std::string& lang, Reply reply) {
  // state and lang are captured by copy because in RecipientsCsv they refer into the parsed query,
  // which is gone once that function returns and before the service answers.
  service_.GetAlert(id, [id, state, lang, reply = std::move(reply)](
                            ServiceResult<std::optional<AlertDetail>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    if (!*result.value) {
      return reply(NotFound("no alert " + std::to_string(id), "alert.notFound", json{{"id", id}}));
    }
    const std::vector<Recipient> rows = RecipientsInState((*result.value)->recipients, state);
    const SheetStyle style{lang, ServerZoneOffsetSeconds};
    // An empty state gives the file name no filter suffix, e.g. "vigilon-alerte-12.csv" in French.
    reply(SheetResponse(RecipientsSheetText(rows, (*result.value)->alert.createdAt, style),
                        SheetFileName(id, lang, state.value_or(""))));
  });
}

void ApiHandler::DeliveryReport(AlertId id, const std::string& query, bool csv, Reply reply) {
  // No state parameter is allowed here, so the report covers every recipient. lang only shapes the
  // CSV and its file name, and defaults to English.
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
    // One matcher per target, in the order of the alert's targets, each made by service_ for
    // DeliveryReportJson.
    std::vector<TargetMatcherFn> matchers;
    for (const Target& target : detail.alert.targets) {
      matchers.push_back(service_.TargetMatcher(target));
    }
    json report = DeliveryReportJson(detail, matchers, Now());
    if (!csv) return reply(JsonResponse(Status::ok, report));
    // The CSV is rendered from the JSON report, so both forms carry the same figures. The "report"
    // filter names the file, e.g. "vigilon-alert-12-report.csv".
    reply(SheetResponse(DeliveryReportSheetText(report, SheetStyle{lang, ServerZoneOffsetSeconds}),
                        SheetFileName(id, lang, "report")));
  });
}

// One callback serves both cancel and resend. call.reply is moved into it, so it must not be used
// afterwards.
void ApiHandler::ChangeAlert(Call& call, AlertId id, bool cancel) {
  auto done = [this, id, cancel, peer = call.peer, who = call.who,
               reply = std::move(call.reply)](ServiceResult<ChangeOutcome> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    std::string what = cancel ? "cancelled" : "resent";
    // Done logs, audits and answers 200 with "cancelled" or "resent" set true. NotFound answers
    // 404, and AlreadyEnded answers 409 coded alert.ended.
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
  // With other servers on the database, each workstation is listed with the node holding it,
  // wherever that is.
  const bool nodes = !service_.NodeName().empty();
  // nodes is read once, before the call, so the callback needs nothing from this.
  service_.HeldWorkstations([nodes, reply = std::move(reply)](
                                ServiceResult<std::vector<HeldWorkstation>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    std::vector<HeldWorkstation>& held = *result.value;
    std::sort(held.begin(), held.end(), [](const HeldWorkstation& a, const HeldWorkstation& b) {
      return a.view.workstation.key.Folded() < b.view.workstation.key.Folded();
    });
    json list = json::array();
    for (const HeldWorkstation& entry : held) {
      list.push_back(WorkstationJson(entry.view));
      // When nodes is set, node is null for a workstation no node holds; without nodes the key is
      // left out entirely.
      if (nodes) list.back()["node"] = entry.node.empty() ? json(nullptr) : json(entry.node);
    }
    reply(JsonResponse(Status::ok, json{{"workstations", std::move(list)}}));
  });
}

void ApiHandler::Nodes(Reply reply) {
  service_.ListNodes([reply = std::move(reply)](ServiceResult<std::vector<NodeStatus>> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    json list = json::array();
    for (const NodeStatus& node : *result.value) {
      // Times go out as ISO text. claims, live and self come from NodeStatus, beside the stored
      // record.
      list.push_back(json{{"name", node.record.name},
                          {"address", node.record.address},
                          {"started_at", FormatIsoTime(node.record.startedAt)},
                          {"last_heard", FormatIsoTime(node.record.lastHeard)},
                          {"links", node.record.links},
                          {"claims", node.claims},
                          {"live", node.live},
                          {"self", node.self}});
    }
    reply(JsonResponse(Status::ok, json{{"nodes", std::move(list)}}));
  });
}

void ApiHandler::ForgetWorkstation(Call& call, const WorkstationKey& key) {
  // The "machine / login" text labels the 404, the log and the audit; the success answer gives
  // machine and login apart.
  const std::string name = key.machine + " / " + key.login;
  service_.ForgetWorkstation(key, [this, key, name, peer = call.peer, who = call.who,
                                   reply = std::move(call.reply)](ServiceResult<bool> result) {
    if (!result.ok()) return reply(StorageFailure(result.error));
    // false means no such workstation was known, answered 404 coded workstation.notFound.
    if (!*result.value) {
      return reply(NotFound("no workstation " + name, "workstation.notFound", json{{"name", name}}));
    }
    // ShortForLog replaces control characters and caps the length, so a machine or login holding
    // newlines cannot split the log line.
    settings_.log(LogLevel::Notice, "http: " + peer + " forgot workstation " + ShortForLog(name));
    Audit(who, "workstation.forget", "workstation " + name, "");
    reply(JsonResponse(Status::ok,
                       json{{"machine", key.machine}, {"login", key.login}, {"forgotten", true}}));
  });
}

void ApiHandler::Metrics(Reply reply) {
  // Service counters come with the callback, while stats_ and the dropped log lines are read when
  // it runs, so the two sets are close but not taken at one instant.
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
    // The per-state series is written by hand because it carries a label. Every state is emitted,
    // with 0 when absent, so each series appears in every scrape.
    out << "# HELP vigilon_recipients Recipients of stored alerts, by delivery state.\n"
        << "# TYPE vigilon_recipients gauge\n";
    for (RecipientState state :
         {RecipientState::Queued, RecipientState::Delivered, RecipientState::Acknowledged,
          RecipientState::Expired, RecipientState::Cancelled}) {
      auto it = c.recipientsByState.find(state);
      out << "vigilon_recipients{state=\"" << ToString(state) << "\"} "
          << (it == c.recipientsByState.end() ? 0 : it->second) << '\n';
    }
    // Cluster figures are optional, and their metrics are left out entirely when the service has
    // none.
    if (c.clusterLinks) {
      Metric(out, "vigilon_cluster_links", "gauge",
             "Workstations' links held by the live nodes, as their last heartbeats said.",
             *c.clusterLinks);
    }
    if (c.clusterNodesLive) {
      Metric(out, "vigilon_cluster_nodes_live", "gauge",
             "Nodes sharing the database that were heard from recently.", *c.clusterNodesLive);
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
    // version=0.0.4 names the Prometheus text exposition format.
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = out.str();
    reply(std::move(response));
  });
}
}  // namespace vigilon::server
