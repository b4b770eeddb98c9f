// The API's JSON: how alerts, recipients and workstations look on the wire, and how a new alert
// is read from a request. Times are ISO 8601 UTC with milliseconds ("2026-12-15T09:30:00.000Z").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/Engine.h"
#include "delivery/Types.h"
#include "http/AlertService.h"
#include "store/Store.h"

namespace vigilon::server {

// The default lifetime of an alert whose request names none.
constexpr int64_t kDefaultExpiresInSeconds = 24 * 3600;
// Beyond ten years an expiry is a mistake, and far beyond it the time overflows.
constexpr int64_t kMaxExpiresInSeconds = 10LL * 366 * 24 * 3600;
// Different targets one alert may name, saved groups' members included: as many as a saved
// group may hold.
constexpr size_t kMaxTargetsPerAlert = 1000;

std::string FormatIsoTime(TimeMs time);
// Accepts what FormatIsoTime writes, with or without the milliseconds.
std::optional<TimeMs> ParseIsoTime(std::string_view text);

nlohmann::json TimeOrNull(const std::optional<TimeMs>& time);

// "open", "cancelled" or "expired" at `now`.
const char* AlertStateName(const Alert& alert, TimeMs now);

// For each of the alert's targets, the saved group it came from ("saved:NAME"), or "" for one
// named as it is or an alert that kept no typed targets.
std::vector<std::string> SavedGroupOrigins(const Alert& alert);

// "to" lists the targets a send reaches (saved groups by their members), "to_typed" the entries
// as the sender gave them.
nlohmann::json AlertJson(const Alert& alert, const std::map<RecipientState, int64_t>& counts,
                         TimeMs now);
nlohmann::json RecipientJson(const Recipient& recipient);
// With `standings` (one per recipient, see AlertService::Standings) each recipient also says
// whether its workstation is online and what alert it waits behind.
nlohmann::json AlertDetailJson(const AlertDetail& detail, TimeMs now,
                               const std::vector<std::optional<RecipientStanding>>& standings = {});
nlohmann::json WorkstationJson(const WorkstationView& view);

// Reads the body of POST /api/v1/alerts. On a fault returns the message for a 400 answer.
// An absent or empty author is left empty for the caller to fill in.
// A "saved:NAME" target stands for the members of the console's saved group NAME: `savedGroup`
// gives them (nullopt: no such group); without it the form is refused like any unknown one.
using SavedGroupLookup =
    std::function<std::optional<std::vector<std::string>>(const std::string& name)>;
// A fault of the targets also fills `coded` (when given) with its code for the console.
std::variant<NewAlert, std::string> ParseNewAlert(std::string_view body,
                                                  const SavedGroupLookup& savedGroup = nullptr,
                                                  CodedText* coded = nullptr);

}  // namespace vigilon::server
