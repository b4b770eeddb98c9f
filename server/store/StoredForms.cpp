/*
 * Converts recipient states and alert target lists between their in-memory types and the texts
 * kept in database columns. States map both ways through the kStateNames table, and a value or
 * text missing from it throws StoreError. Target lists are written as JSON arrays. The readers
 * parse without exceptions and turn malformed text, a non-array or a wrong item type into a
 * StoreError naming the alert or owner.
 */
#include "store/StoredForms.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/Store.h"

namespace vigilon::server {
namespace {

// The stored names of the states. They belong to the schema: renaming one takes a migration.
constexpr std::pair<RecipientState, const char*> kStateNames[] = {
    {RecipientState::Queued, "queued"},
    {RecipientState::Delivered, "delivered"},
    {RecipientState::Acknowledged, "acknowledged"},
    {RecipientState::Expired, "expired"},
    {RecipientState::Cancelled, "cancelled"},
};

}  // namespace

// Linear scan of the five-entry table; a state cast from an integer outside it, such as 7, throws
// with that number in the message.
std::string StateName(RecipientState state) {
  for (const auto& [value, name] : kStateNames) {
    if (value == state) return name;
  }
  throw StoreError("unknown recipient state " + std::to_string(static_cast<int>(state)));
}

// The match is exact and case-sensitive: "Queued" with a capital letter throws as unknown.
RecipientState StateFromName(const std::string& name) {
  for (const auto& [value, text] : kStateNames) {
    if (name == text) return value;
  }
  throw StoreError("unknown recipient state '" + name + "' in the database");
}

// Seeding every state means a state with no recipients still reports 0 rather than leaving its key
// out of the map.
std::map<RecipientState, int64_t> ZeroCounts() {
  std::map<RecipientState, int64_t> counts;
  for (const auto& entry : kStateNames) counts[entry.first] = 0;
  return counts;
}

std::string TargetsToText(const std::vector<Target>& targets) {
  nlohmann::json list = nlohmann::json::array();
  for (const Target& target : targets) list.push_back(target.ToString());
  // An empty vector is written as "[]".
  return list.dump();
}

std::vector<Target> TargetsFromText(const std::string& text, AlertId id) {
  const auto bad = [id] {
    return StoreError("alert " + std::to_string(id) + ": unreadable targets");
  };
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so it
  // reaches the same StoreError as a wrong type.
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) throw bad();
  std::vector<Target> targets;
  for (const auto& item : list) {
    if (!item.is_string()) throw bad();
    // Each text must also parse as a Target; one bad entry rejects the whole list.
    std::optional<Target> target = Target::Parse(item.get<std::string>());
    if (!target) throw bad();
    targets.push_back(*target);
  }
  return targets;
}

std::string TypedTargetsToText(const std::vector<TypedTarget>& targets) {
  nlohmann::json list = nlohmann::json::array();
  for (const TypedTarget& target : targets) {
    list.push_back({{"target", target.text}, {"added", target.added}});
  }
  return list.dump();
}

std::vector<TypedTarget> TypedTargetsFromText(const std::string& text, AlertId id) {
  std::vector<TypedTarget> targets;
  // An empty column means none and is read without parsing; "[]" reaches the same empty result
  // through the loop.
  if (text.empty()) return targets;
  const auto bad = [id] {
    return StoreError("alert " + std::to_string(id) + ": unreadable typed targets");
  };
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) throw bad();
  for (const auto& item : list) {
    if (!item.is_object()) throw bad();
    auto target = item.find("target");
    auto added = item.find("added");
    // added must be an unsigned JSON number, so -1 or 2.5 is rejected.
    if (target == item.end() || !target->is_string() || added == item.end() ||
        !added->is_number_unsigned()) {
      throw bad();
    }
    targets.push_back({target->get<std::string>(), added->get<size_t>()});
  }
  return targets;
}

// Unlike TargetsFromText, items stay as raw strings and are not checked with Target::Parse.
std::vector<std::string> TargetTexts(const std::string& text, const std::string& owner) {
  nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> targets;
  if (!list.is_array()) throw StoreError(owner + ": targets unreadable");
  for (const nlohmann::json& item : list) {
    if (!item.is_string()) throw StoreError(owner + ": bad target");
    targets.push_back(item.get<std::string>());
  }
  return targets;
}

}  // namespace vigilon::server
