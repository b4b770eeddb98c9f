/*
 * Serves the API's saved groups and its target check: listing, saving and deleting named lists of
 * targets, and previewing what each target of a send would reach. A save or a delete writes to the
 * store first through service_.RunStoreJob. Only that job's completion changes the in-memory
 * accounts_ book, and only when the store reported no error, so a failed write leaves the book as
 * it was. Each handler moves the Call's reply into that completion, so nothing of the call may be
 * used once the job is started.
 */
#include "http/ApiHandler.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "http/ApiCommon.h"
#include "http/ApiJson.h"

namespace vigilon::server {

using namespace api;

namespace {

// One group in the form every answer uses, both the list and the save's answer; updated_at is the
// save time in milliseconds, formatted by FormatIsoTime.
json GroupJson(const SavedGroup& group) {
  return {{"name", group.name},
          {"members", group.members},
          {"updated_at", FormatIsoTime(group.updatedAt)}};
}

}  // namespace

// ---- saved groups ----

void ApiHandler::ListGroups(Reply reply) {
  // Read straight from the in-memory book, in the order Groups() yields, with no store read; an
  // empty book answers {"groups": []}.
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
  // An empty array is refused as well, so no group is ever saved without members; 1000 is the
  // bound named in both the message and its params.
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
      // A compact dump with non-ASCII left as it is; error_handler_t::replace substitutes invalid
      // UTF-8 instead of throwing, so any member can be echoed in the message.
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
    // Duplicates are dropped by their canonical text, and the first position is kept:
    // ["machine:A", "machine:A"] saves one member. Every entry is still parsed and checked above,
    // duplicates included.
    if (seen.insert(target->ToString()).second) group.members.push_back(target->ToString());
  }
  // The group is copied into both lambdas. The book is updated and the audit entry written only
  // after a clean store write; its detail is the members joined by single spaces.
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
  // Existence is judged from the in-memory book, so an unknown name answers 404 without starting a
  // store job.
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
  // An empty "to" passes and answers an empty list, while a single non-string entry refuses the
  // whole request rather than one item.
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
    // A minimal alert body around this one entry, so the send's own parser reads it, expanding
    // groups through lookup. On failure coded may carry a code and params, and the message comes
    // from the variant.
    std::variant<NewAlert, std::string> one =
        ParseNewAlert(json{{"subject", "-"}, {"to", json::array({entry})}}.dump(), lookup, &coded);
    std::optional<CodedText> refusal;
    if (auto* fault = std::get_if<std::string>(&one)) {
      coded.message = *fault;
      refusal = coded;
    } else {
      // A group entry can expand to several targets; the first one CheckTarget refuses answers for
      // the whole entry.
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
}  // namespace vigilon::server
