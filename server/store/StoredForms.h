// How recipient states and alert targets are spelt in the database. Both engines keep the same
// texts, so that a site's history moves from one to the other as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "delivery/Types.h"
#include "store/Store.h"

namespace vigilon::server {

// Throw StoreError on a value the schema does not know.
std::string StateName(RecipientState state);
RecipientState StateFromName(const std::string& name);
// Every state, at zero.
std::map<RecipientState, int64_t> ZeroCounts();

// A JSON array of the targets' text forms ("*", "machine:PC-*", ...).
std::string TargetsToText(const std::vector<Target>& targets);
std::vector<Target> TargetsFromText(const std::string& text, AlertId id);
// A JSON array of {"target": text, "added": count}; "" or "[]" (an alert stored before they were
// kept) reads as none.
std::string TypedTargetsToText(const std::vector<TypedTarget>& targets);
std::vector<TypedTarget> TypedTargetsFromText(const std::string& text, AlertId id);
// The same array for a template or a plan, whose targets are kept as typed; `owner` names it in
// the StoreError of an unreadable one.
std::vector<std::string> TargetTexts(const std::string& text, const std::string& owner);

// A template's and a plan's row, in the column order of both stores' kAllTemplates and kAllPlans.
template <class Row>
AlertTemplate TemplateFromRow(const Row& row) {
  AlertTemplate entry;
  entry.id = row.Int(0);
  entry.name = row.Text(1);
  entry.subject = row.Text(2);
  entry.body = row.Text(3);
  entry.targets = TargetTexts(row.Text(4), "template " + std::to_string(entry.id));
  entry.urgent = row.Int(5) != 0;
  entry.expiresInSeconds = row.OptionalInt(6);
  entry.createdBy = row.Text(7);
  entry.updatedAt = row.Int(8);
  return entry;
}

template <class Row>
PlannedAlert PlanFromRow(const Row& row) {
  PlannedAlert plan;
  plan.id = row.Int(0);
  plan.version = row.Int(1);
  plan.author = row.Text(2);
  plan.subject = row.Text(3);
  plan.body = row.Text(4);
  plan.targets = TargetTexts(row.Text(5), "plan " + std::to_string(plan.id));
  plan.urgent = row.Int(6) != 0;
  plan.expiresInSeconds = row.OptionalInt(7);
  plan.createdBy = row.Text(8);
  plan.createdAt = row.Int(9);
  plan.firstAt = row.Int(10);
  plan.nextAt = row.Int(11);
  plan.repeat = row.Text(12);
  return plan;
}

// A session or a token with its account, in the column order of both stores' kFindSession and
// kFindToken.
template <class Row>
std::pair<ConsoleSessionRecord, AccountRecord> SessionAndAccountFromRow(const Row& row) {
  return {ConsoleSessionRecord{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)},
          AccountRecord{row.Text(5), row.Text(6), row.Text(7), row.Text(8), row.Int(9)}};
}

template <class Row>
std::pair<ApiTokenRecord, AccountRecord> TokenAndAccountFromRow(const Row& row) {
  return {ApiTokenRecord{row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4),
                         row.OptionalInt(5)},
          AccountRecord{row.Text(6), row.Text(7), row.Text(8), row.Text(9), row.Int(10)}};
}

}  // namespace vigilon::server
