/*
 * Serves the template and planned-send parts of the API: routing by path length and method, JSON
 * bodies checked through ParseNewAlert, and store work run through service_.RunStoreJob. Each
 * store job fills shared_ptr slots (results or an Outcome) that its completion callback reads once
 * the job ends; that callback gets an error string, empty on success, and it alone answers the
 * call. Targets are stored as the request wrote them, so a "saved:NAME" entry is expanded only
 * when the template or plan is used. Changes are allowed to the creating account or an
 * administrator, and each success is audited.
 */
#include "http/ApiHandler.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/ApiCommon.h"
#include "http/ApiJson.h"
#include "http/Schedule.h"

namespace vigilon::server {

using namespace api;

// ---- templates and planned sends ----

namespace {

// An absent expiresInSeconds is written as JSON null, not left out, so every template has the same
// keys.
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

// "send_at" is the next due time (nextAt), while "first_at" keeps the time that repetitions count
// from; an empty repeat rule is written as null.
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
  // Parse faults give an empty list instead of an error, because the body has already passed
  // ParseNewAlert by the time this runs.
  std::vector<std::string> texts;
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("to") || !doc["to"].is_array()) return texts;
  // Keeps only the first copy of each string, in request order: ["a","saved:x","a"] gives
  // ["a","saved:x"]. Entries that are not strings are skipped.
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
// "repeat" is checked before "send_at", so a body with both wrong gets the plan.badRepeat answer.
// A null or absent "repeat" means a single send.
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
  // A "send_at" that is absent or not a string leaves `at` empty and gets the same plan.badTime
  // answer as one that fails to parse.
  if (sendAt != doc.end() && sendAt->is_string()) at = ParseZonedTime(sendAt->get<std::string>());
  if (!at) {
    return ErrorResponse(Status::bad_request,
                         "\"send_at\" must be an ISO 8601 time with its offset, like "
                         "2026-12-15T10:30:00+01:00",
                         "plan.badTime");
  }
  // Times up to kPlanGraceMs before `now` are still accepted; anything earlier is refused with the
  // formatted time in the params.
  if (*at < now - kPlanGraceMs) {
    return ErrorResponse(Status::bad_request,
                         "\"send_at\" is in the past: " + FormatIsoTime(*at), "plan.past",
                         json{{"at", FormatIsoTime(*at)}});
  }
  // The upper bound reuses the alert expiry limit, 10 × 366 days in seconds, turned into
  // milliseconds to match TimeMs.
  if (*at > now + kMaxExpiresInSeconds * 1000) {
    return ErrorResponse(Status::bad_request, "\"send_at\" is more than ten years ahead",
                         "plan.badTime");
  }
  time.at = *at;
  return time;
}

// A sender changes what they made; an administrator, anything.
bool MayChange(const Principal& who, const std::string& createdBy) {
  // The role check comes first, so an administrator may change entries whose createdBy is any
  // account.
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
  // With no code the console gets only the plain message; otherwise the code and its params go
  // along so the refusal reads like one for a direct send.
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

// Three path parts name the collection and four name one entry. Any other count is a 404.
void ApiHandler::RouteTemplates(Call& call, const std::vector<std::string>& parts) {
  const http::verb method = call.request.method();
  if (parts.size() == 3) {
    if (method == http::verb::get) return ListTemplates(std::move(call.reply));
    if (method != http::verb::post) return call.reply(MethodNotAllowed("GET, POST"));
    // Only creating needs the Sender role here; listing with GET has no Allowed check on this
    // path.
    if (!Allowed(call, Role::Sender)) return;
    return SaveTemplate(call, std::nullopt);
  }
  if (parts.size() != 4) return call.reply(NotFound());
  // The method is checked before the id, so a wrong method on a malformed id gets 405. A valid
  // method with an id that is not positive gets this resource's own 404.
  std::optional<int64_t> id = ParsePositive(parts[3]);
  if (method != http::verb::put && method != http::verb::delete_) {
    return call.reply(MethodNotAllowed("PUT, DELETE"));
  }
  if (!id) return call.reply(TemplateNotFound());
  if (!Allowed(call, Role::Sender)) return;
  if (method == http::verb::put) return SaveTemplate(call, *id);
  DeleteTemplate(call, *id);
}

// The collection accepts only GET here, so this router never creates a plan; items accept PUT and
// DELETE with the same order of checks as templates.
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
  // The vector is shared because the store job fills it and the completion callback reads it
  // later.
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
  // A body that fails to parse is discarded, which gives a non-object value and so the same 400 as
  // valid JSON that is not an object.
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
  // "name" is removed so that what is left is checked exactly as a new alert's body would be.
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
  // Id 0 marks a new template, because id is nullopt only on POST.
  entry->id = id.value_or(0);
  entry->subject = alert.subject;
  entry->body = alert.body;
  // Targets come from the raw body rather than the parsed alert, so saved group names stay as
  // written.
  entry->targets = TargetTextsOf(call.request.body());
  entry->urgent = alert.urgent;
  entry->expiresInSeconds = alert.expiresInSeconds;
  entry->createdBy = call.who.account;
  // createdBy is set to the caller here, but for an existing template it is replaced inside the
  // store job by the stored creator.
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
        // Another template with the same name and a different id is a conflict. For a new template
        // (id 0) every existing template with that name counts.
        for (const AlertTemplate& other : all) {
          if (other.name == entry->name && other.id != entry->id) *outcome = Outcome::NameTaken;
        }
        // Later checks overwrite earlier ones: NotFound or NotYours take precedence over
        // NameTaken, and a failed name check alone yields 409.
        if (entry->id != 0 && !current) *outcome = Outcome::NotFound;
        if (current && !MayChange(who, current->createdBy)) *outcome = Outcome::NotYours;
        // Nothing is written unless every check passed.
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
  // `found` holds the template as it was before deletion, so its name is still available for the
  // audit record.
  auto found = std::make_shared<std::optional<AlertTemplate>>();
  auto deleted = std::make_shared<bool>(false);
  service_.RunStoreJob(
      [id, found, deleted, who = call.who](Store& db) {
        found->reset();
        *deleted = false;
        for (const AlertTemplate& entry : db.LoadTemplates()) {
          if (entry.id == id) *found = entry;
        }
        // A template that is found but cannot be deleted is treated as not found. When the caller
        // may not change it, delete is never attempted.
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

// `rest` is checked as the alert fields and the full request body is read for "send_at" and
// "repeat". Alert faults are reported before time faults.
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
  // An empty author falls back to the caller's display name, as ParseNewAlert leaves it empty for
  // the caller to fill in.
  plan->author = alert.author.empty() ? call.who.displayName : alert.author;
  plan->subject = alert.subject;
  plan->body = alert.body;
  plan->targets = TargetTextsOf(rest);
  plan->urgent = alert.urgent;
  plan->expiresInSeconds = alert.expiresInSeconds;
  plan->createdBy = call.who.account;
  plan->createdAt = Now();
  // A new plan counts its repetitions from its first due time, so firstAt and nextAt start out
  // equal.
  plan->firstAt = plan->nextAt = std::get<PlanTime>(time).at;
  plan->repeat = std::get<PlanTime>(time).repeat;
  service_.RunStoreJob(
      [plan](Store& db) { db.InsertPlan(*plan); },
      [this, plan, peer = call.peer, who = call.who,
       reply = std::move(call.reply)](const std::string& error) {
        if (!error.empty()) return reply(StorageFailure(error));
        // The subject is shortened with ShortForLog before it goes into the log and audit text;
        // the repeat rule is added only when there is one.
        settings_.log(LogLevel::Notice, "http: " + peer + " planned \"" +
                                            ShortForLog(plan->subject) + "\" for " +
                                            FormatIsoTime(plan->nextAt) +
                                            (plan->repeat.empty() ? "" : ", " + plan->repeat));
        Audit(who, "plan.create", "plan " + std::to_string(plan->id),
              ShortForLog(plan->subject) + " at " + FormatIsoTime(plan->nextAt) +
                  (plan->repeat.empty() ? "" : ", " + plan->repeat));
        // plansChanged is optional; when set, it is told of each created, updated or cancelled
        // plan.
        if (settings_.plansChanged) settings_.plansChanged();
        HttpResponse response = JsonResponse(Status::created, PlanJson(*plan));
        // The Location header points at the new plan's item path, the one this file routes PUT and
        // DELETE to.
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
  // A nullopt here is answered with the same plan.badTime refusal that ReadPlanTime gives for a
  // bad "send_at".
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
  // An update replaces every field taken from the request, the author included. Only createdBy,
  // createdAt and possibly firstAt come from the stored plan.
  plan->author = alert.author.empty() ? call.who.displayName : alert.author;
  plan->subject = alert.subject;
  plan->body = alert.body;
  plan->targets = TargetTextsOf(*rest);
  plan->urgent = alert.urgent;
  plan->expiresInSeconds = alert.expiresInSeconds;
  // A changed time or repeat rule restarts the counting from the new time; the store job may put
  // back the old firstAt.
  plan->firstAt = plan->nextAt = std::get<PlanTime>(time).at;
  plan->repeat = std::get<PlanTime>(time).repeat;
  enum class Outcome { Done, NotFound, NotYours };
  auto outcome = std::make_shared<Outcome>(Outcome::Done);
  service_.RunStoreJob(
      [plan, outcome, who = call.who](Store& db) {
        *outcome = Outcome::NotFound;
        for (const PlannedAlert& current : db.LoadPlans()) {
          if (current.id != plan->id) continue;
          // The stored creator decides ownership, not the caller who sends the edit.
          if (!MayChange(who, current.createdBy)) {
            *outcome = Outcome::NotYours;
            return;
          }
          plan->createdBy = current.createdBy;
          plan->createdAt = current.createdAt;
          // An edit that leaves the time and the repetition as they were keeps the first time
          // the repetitions count from: a monthly plan on the 31st, now due on 28 February, must
          // not move to the 28th of every month for a changed subject.
          if (plan->nextAt == current.nextAt && plan->repeat == current.repeat) {
            plan->firstAt = current.firstAt;
          }
          // Gone out meanwhile: nothing is left to change.
          *outcome = db.UpdatePlan(*plan) ? Outcome::Done : Outcome::NotFound;
        }
      },
      [this, plan, outcome, who = call.who, reply = std::move(call.reply)](const std::string& error) {
        // The response shows the plan as written, with the firstAt the store job chose.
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
  // Works like DeleteTemplate: the plan is copied before deletion so the audit can name its
  // subject.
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
        // Listeners are told only after a successful cancel; refusals and storage failures return
        // before this.
        if (settings_.plansChanged) settings_.plansChanged();
        reply(JsonResponse(Status::ok, json{{"cancelled", true}}));
      });
}
}  // namespace vigilon::server
