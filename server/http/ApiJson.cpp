/*
 * Converts the server's alerts, recipients and workstations to the JSON the API sends, and reads a
 * new alert from a request body. Times go out as UTC ISO 8601 text with milliseconds and are read
 * back only in that same strict form. ParseNewAlert checks the body field by field and returns
 * either the built NewAlert or the first fault as English text, also filling `coded` with a code
 * and params for target faults. Saved groups are expanded through the caller's lookup, targets are
 * deduplicated on folded names and capped at kMaxTargetsPerAlert, and each typed entry keeps the
 * count of targets it added, which SavedGroupOrigins later maps back onto the expanded targets.
 */
#include "http/ApiJson.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

namespace vigilon::server {
namespace {

using nlohmann::json;

// Lists every state once, in the order CountsJson writes the keys.
constexpr RecipientState kAllStates[] = {RecipientState::Queued, RecipientState::Delivered,
                                         RecipientState::Acknowledged, RecipientState::Expired,
                                         RecipientState::Cancelled};

// Every state gets a key, so a client always sees the same keys: counts holding only Delivered=3
// give 3 under that state's name and 0 under each of the other four.
json CountsJson(const std::map<RecipientState, int64_t>& counts) {
  json out = json::object();
  for (RecipientState state : kAllStates) {
    auto it = counts.find(state);
    out[ToString(state)] = it == counts.end() ? 0 : it->second;
  }
  return out;
}

// Empty text counts as blank too, so both "" and " \t" are refused as a subject.
bool IsBlank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// Writes the text as a JSON string literal, with quotes and escapes, so a key or target holding
// quotes or control characters shows unambiguously in an error message.
std::string Quoted(const std::string& text) {
  return json(text).dump();
}

}  // namespace

// Division truncates toward zero, so a time before the epoch must borrow: -1 ms gives seconds 0
// and millis -1, corrected to seconds -1 and millis 999, the last millisecond before the epoch.
std::string FormatIsoTime(TimeMs time) {
  TimeMs seconds = time / 1000;
  TimeMs millis = time % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

// Exactly four year digits, two for each other field, an optional '.' with exactly three digits,
// then 'Z' as the last character; any other offset, fraction length or trailing text gives
// nullopt.
std::optional<TimeMs> ParseIsoTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.mmm]Z
  auto digits = [&](size_t at, size_t count, int* out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
  };
  // Checks the bound first, so a text cut short fails instead of being read past its end.
  auto is = [&](size_t at, char c) { return at < text.size() && text[at] == c; };
  int year, month, day, hour, minute, second, millis = 0;
  if (!digits(0, 4, &year) || !is(4, '-') || !digits(5, 2, &month) || !is(7, '-') ||
      !digits(8, 2, &day) || !is(10, 'T') || !digits(11, 2, &hour) || !is(13, ':') ||
      !digits(14, 2, &minute) || !is(16, ':') || !digits(17, 2, &second)) {
    return std::nullopt;
  }
  size_t at = 19;
  if (is(at, '.')) {
    if (!digits(at + 1, 3, &millis)) return std::nullopt;
    at += 4;
  }
  if (!is(at, 'Z') || at + 1 != text.size()) return std::nullopt;
  // Each field is checked only against its own range: second 60 passes for a leap second, and a
  // day past the month's length passes and is carried into the next month by timegm.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC, unlike mktime, so the server's zone never shifts the result.
  return static_cast<TimeMs>(timegm(&parts)) * 1000 + millis;
}

json TimeOrNull(const std::optional<TimeMs>& time) {
  return time ? json(FormatIsoTime(*time)) : json(nullptr);
}

// Cancellation wins over expiry, expiry starts at exactly expiresAt, and an alert with no
// expiresAt stays open until cancelled.
const char* AlertStateName(const Alert& alert, TimeMs now) {
  if (alert.cancelledAt) return "cancelled";
  if (alert.expiresAt && now >= *alert.expiresAt) return "expired";
  return "open";
}

// One slot per expanded target, holding the "saved:NAME" entry that added it or staying empty.
// This relies on typedTargets being in order, each `added` counting consecutive targets: entries
// saved:ops (added 2) and machine:A (added 1) give origins saved:ops, saved:ops and empty. The
// `next` bound stops early if the counts exceed the targets.
std::vector<std::string> SavedGroupOrigins(const Alert& alert) {
  std::vector<std::string> origins(alert.targets.size());
  size_t next = 0;
  for (const TypedTarget& typed : alert.typedTargets) {
    const bool saved = typed.text.compare(0, 6, "saved:") == 0;
    for (size_t i = 0; i < typed.added && next < origins.size(); ++i, ++next) {
      if (saved) origins[next] = typed.text;
    }
  }
  return origins;
}

// Braced-list elements are evaluated left to right, so "to" is copied before `to` is moved into
// "to_typed"; with no typed entries recorded, "to_typed" repeats the expanded targets.
json AlertJson(const Alert& alert, const std::map<RecipientState, int64_t>& counts, TimeMs now) {
  json to = json::array();
  for (const Target& target : alert.targets) to.push_back(target.ToString());
  json typed = json::array();
  for (const TypedTarget& target : alert.typedTargets) typed.push_back(target.text);
  return json{{"id", alert.id},
              {"author", alert.author},
              {"subject", alert.subject},
              {"body", alert.body},
              {"to", to},
              {"to_typed", alert.typedTargets.empty() ? std::move(to) : std::move(typed)},
              {"urgent", alert.urgent},
              {"created_at", FormatIsoTime(alert.createdAt)},
              {"created_by", alert.createdBy},
              {"expires_at", TimeOrNull(alert.expiresAt)},
              {"cancelled_at", TimeOrNull(alert.cancelledAt)},
              {"state", AlertStateName(alert, now)},
              {"recipients_by_state", CountsJson(counts)}};
}

json RecipientJson(const Recipient& recipient) {
  return json{{"machine", recipient.workstation.machine},
              {"login", recipient.workstation.login},
              {"state", ToString(recipient.state)},
              {"delivered_at", TimeOrNull(recipient.deliveredAt)},
              {"last_written_at", TimeOrNull(recipient.lastWrittenAt)},
              {"writes", recipient.writes},
              {"acknowledged_at", TimeOrNull(recipient.acknowledgedAt)}};
}

// `standings` is read by index beside the recipients; a shorter list or an empty entry only leaves
// out "online" and "waiting_behind". The per-state counts are tallied from the recipients given
// here.
json AlertDetailJson(const AlertDetail& detail, TimeMs now,
                     const std::vector<std::optional<RecipientStanding>>& standings) {
  std::map<RecipientState, int64_t> counts;
  json recipients = json::array();
  for (size_t i = 0; i < detail.recipients.size(); ++i) {
    const Recipient& recipient = detail.recipients[i];
    ++counts[recipient.state];
    recipients.push_back(RecipientJson(recipient));
    if (i < standings.size() && standings[i]) {
      recipients.back()["online"] = standings[i]->online;
      recipients.back()["waiting_behind"] =
          standings[i]->behind ? json(*standings[i]->behind) : json(nullptr);
    }
  }
  json out = AlertJson(detail.alert, counts, now);
  out["recipients"] = std::move(recipients);
  return out;
}

json WorkstationJson(const WorkstationView& view) {
  const Workstation& ws = view.workstation;
  // Several PCs may share the names (cloned machines, a shared login): each link is listed.
  json connections = json::array();
  for (const LinkView& link : view.links) {
    connections.push_back(
        json{{"address", link.address}, {"connected_since", FormatIsoTime(link.connectedSince)}});
  }
  // "connected_since" is null while offline, even if a past connection time is held; each link is
  // still listed.
  return json{{"machine", ws.key.machine},
              {"login", ws.key.login},
              {"online", view.online},
              {"address", ws.address},
              {"connected_since", view.online ? TimeOrNull(view.connectedSince) : json(nullptr)},
              {"connections", std::move(connections)},
              {"first_seen", FormatIsoTime(ws.firstSeen)},
              {"last_seen", FormatIsoTime(ws.lastSeen)}};
}

// Checks run in this order and the first fault is returned: unknown keys, subject, body, author,
// NUL characters, to, expires_in, urgent.
std::variant<NewAlert, std::string> ParseNewAlert(std::string_view body,
                                                  const SavedGroupLookup& savedGroup,
                                                  CodedText* coded) {
  auto codedAs = [coded](std::string code, std::map<std::string, std::string> params) {
    if (coded) *coded = CodedText{std::move(code), "", std::move(params)};
  };
  // With exceptions off, malformed JSON yields a discarded value rather than a throw.
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("the request body is not valid JSON");
  if (!doc.is_object()) return std::string("the request body must be a JSON object");

  // An unknown key is refused, so a misspelt field cannot be silently ignored.
  static const std::set<std::string> kFields = {"subject", "body",       "author",
                                                "to",      "expires_in", "urgent"};
  for (const auto& item : doc.items()) {
    if (!kFields.count(item.key())) return "unknown field " + Quoted(item.key());
  }

  NewAlert alert;
  // Absent or null leaves `out` untouched; a fault is returned as text, success as nullopt.
  auto optionalString = [&](const char* name, std::string* out) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string("\"") + name + "\" must be a string";
    *out = it->get<std::string>();
    return std::nullopt;
  };

  auto subject = doc.find("subject");
  if (subject == doc.end() || subject->is_null()) return std::string("missing \"subject\"");
  if (!subject->is_string()) return std::string("\"subject\" must be a string");
  alert.subject = subject->get<std::string>();
  if (IsBlank(alert.subject)) return std::string("empty \"subject\"");
  if (auto fault = optionalString("body", &alert.body)) return *fault;
  if (auto fault = optionalString("author", &alert.author)) return *fault;
  if (IsBlank(alert.author)) alert.author.clear();
  // JSON may carry "\u0000", which neither the workstation's text nor a PostgreSQL text column
  // can hold: refused here rather than stored on one engine and failed on the other.
  using Field = std::pair<const char*, const std::string*>;
  for (const auto& [name, text] :
       {Field{"subject", &alert.subject}, Field{"body", &alert.body},
        Field{"author", &alert.author}}) {
    if (text->find('\0') != std::string::npos) {
      return std::string("\"") + name + "\" must not contain a NUL character";
    }
  }

  auto to = doc.find("to");
  if (to == doc.end() || to->is_null()) return std::string("missing \"to\"");
  if (!to->is_array()) return std::string("\"to\" must be an array of targets");
  if (to->empty()) return std::string("\"to\" names no target");
  // Targets are taken once each, however they are spelt or reached (a saved group and a name
  // given beside it, two saved groups that share members), then bounded: every target is matched
  // against every known workstation, on the loop that also answers the workstations.
  std::set<std::string> seen;
  std::set<std::string> savedSeen;
  std::optional<std::string> fault;
  // Returns false after setting `fault`. A target already seen after folding returns true and adds
  // nothing; that check comes before the cap, so repeats never count toward it. The stored target
  // keeps its spelling; only the key in `seen` is folded.
  auto take = [&](const std::string& text) {
    std::optional<Target> target = Target::Parse(text);
    if (!target) {
      fault = "unknown target form " + Quoted(text) +
              " (use \"*\", \"machine:NAME\", \"login:NAME\", \"group:NAME\" or \"ou:DN\")";
      codedAs("target.form", {{"target", text}});
      return false;
    }
    Target folded = *target;
    folded.pattern = FoldName(folded.pattern);
    if (!seen.insert(folded.ToString()).second) return true;
    // Refused when a new target would go past the cap, not when the cap is merely reached.
    if (alert.targets.size() == kMaxTargetsPerAlert) {
      fault = "\"to\" names more than " + std::to_string(kMaxTargetsPerAlert) +
              " different targets (a saved group counts its members)";
      codedAs("target.tooMany", {{"max", std::to_string(kMaxTargetsPerAlert)}});
      return false;
    }
    alert.targets.push_back(std::move(*target));
    return true;
  };
  // The entries as given are kept beside their expansion, each with the count of targets it
  // added: a saved group's name is what the sender chose, and what a list of alerts shows.
  std::set<std::string> typedSeen;
  for (const json& entry : *to) {
    if (!entry.is_string()) return std::string("\"to\" must be an array of strings");
    const std::string text = entry.get<std::string>();
    const size_t before = alert.targets.size();
    constexpr std::string_view kSaved = "saved:";
    // Only with a lookup given; without one, "saved:..." goes to Target::Parse like any other
    // text. A saved group named twice is skipped whole, and members already reached another way
    // add nothing, so its count may be 0.
    if (savedGroup && text.compare(0, kSaved.size(), kSaved) == 0) {
      const std::string name = text.substr(kSaved.size());
      if (!savedSeen.insert(name).second) continue;
      std::optional<std::vector<std::string>> members = savedGroup(name);
      if (!members) {
        codedAs("target.noSavedGroup", {{"name", name}});
        return "no saved group " + Quoted(name);
      }
      for (const std::string& member : *members) {
        if (!take(member)) return *fault;
      }
      alert.typedTargets.push_back({text, alert.targets.size() - before});
    } else {
      if (!take(text)) return *fault;
      // Parse cannot fail here because take already parsed the same text. A plain entry repeated
      // after folding is left out of typedTargets, but one that only repeats a saved group's
      // member is kept with a count of 0.
      Target typed = *Target::Parse(text);
      Target folded = typed;
      folded.pattern = FoldName(folded.pattern);
      if (!typedSeen.insert(folded.ToString()).second) continue;
      alert.typedTargets.push_back({typed.ToString(), alert.targets.size() - before});
    }
  }

  // The default applies when the key is absent; an explicit null means the alert never expires.
  alert.expiresInSeconds = kDefaultExpiresInSeconds;
  auto expires = doc.find("expires_in");
  if (expires != doc.end()) {
    if (expires->is_null()) {
      alert.expiresInSeconds.reset();
    } else if (!expires->is_number_integer()) {
      return std::string("\"expires_in\" must be a whole number of seconds or null");
    } else if (!(expires->is_number_unsigned()
                     ? expires->get<uint64_t>() >= 1 &&
                           expires->get<uint64_t>() <= uint64_t{kMaxExpiresInSeconds}
                     : expires->get<int64_t>() >= 1 &&
                           expires->get<int64_t>() <= kMaxExpiresInSeconds)) {
      return "\"expires_in\" must be between 1 and " + std::to_string(kMaxExpiresInSeconds) +
             " seconds, or null for never";
    } else {
      alert.expiresInSeconds = expires->get<int64_t>();
    }
  }

  auto urgent = doc.find("urgent");
  // Absent or null keeps NewAlert's own default for urgent.
  if (urgent != doc.end() && !urgent->is_null()) {
    if (!urgent->is_boolean()) return std::string("\"urgent\" must be true or false");
    alert.urgent = urgent->get<bool>();
  }
  return alert;
}

}  // namespace vigilon::server
