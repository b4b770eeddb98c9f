/*
 * Turns an alert's recipients and its delivery report into downloadable text: a plain
 * comma-separated export, a localized sheet export, and the report as JSON from which the report
 * sheet is then built. DeliveryReportJson counts recipients by state, per target and outside every
 * target, and ranks delays with NearestRank. DeliveryReportSheetText reads those same JSON keys
 * back, so the two must keep their key names in step. The localized exports go through Sheet,
 * Word, SheetTime and SheetSeconds, which all take separator, labels, local times and decimal
 * marks from one SheetStyle. Every cell of every export passes through CsvCell.
 */
#include "http/ApiHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "http/ApiJson.h"

namespace vigilon::server {

using nlohmann::json;

namespace {

// Every cell is quoted, so a spreadsheet that reads the file as comma-separated keeps each one
// whole. One set to split on ';' (French settings) or on tabs, or text pasted into it, splits
// inside the quotes all the same, and would run a formula that starts after the separator. So a
// formula's first character is disarmed with an apostrophe at the head of the cell and after
// each separator or line break a spreadsheet may split on, past the spaces and quotes such a
// split leaves in front of it.
std::string CsvCell(const std::string& value) {
  // Tab and carriage return are in both sets, so such a character at a piece head is itself
  // disarmed and then makes the next character a piece head as well.
  constexpr std::string_view kFormulaStart = "=+-@\t\r";
  constexpr std::string_view kSplitsAt = ",;\t\r\n";
  std::string quoted = "\"";
  // True at the start and after each separator, and it stays true over spaces and quotes: the
  // value a, "=1 becomes "a, ""'=1" with the apostrophe right before the equals sign.
  bool pieceHead = true;
  for (char c : value) {
    if (pieceHead && c != ' ' && c != '"') {
      if (kFormulaStart.find(c) != std::string_view::npos) quoted.push_back('\'');
      pieceHead = false;
    }
    // A quote inside the value is doubled, which keeps it inside the quoted cell.
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
    // Example: a,=1 becomes "a,'=1", because the comma makes the equals sign a piece head.
    if (kSplitsAt.find(c) != std::string_view::npos) pieceHead = true;
  }
  return quoted + "\"";
}

// An absent time gives an empty cell rather than a formatted zero.
std::string OptionalTime(const std::optional<TimeMs>& time) {
  return time ? FormatIsoTime(*time) : std::string();
}

}  // namespace

// The plain export: comma-separated, the header row is the raw field names, the state is its
// ToString name, times are in FormatIsoTime's form, and there is no prefix ahead of the rows,
// unlike Sheet::Text.
std::string RecipientsCsvText(const std::vector<Recipient>& recipients) {
  std::string out;
  auto row = [&out](std::initializer_list<std::string> cells) {
    std::string line;
    for (const std::string& cell : cells) line += (line.empty() ? "" : ",") + CsvCell(cell);
    out += line + "\r\n";
  };
  row({"machine", "login", "state", "delivered_at", "last_written_at", "writes",
       "acknowledged_at"});
  for (const Recipient& r : recipients) {
    row({r.workstation.machine, r.workstation.login, ToString(r.state), OptionalTime(r.deliveredAt),
         OptionalTime(r.lastWrittenAt), std::to_string(r.writes), OptionalTime(r.acknowledgedAt)});
  }
  return out;
}

// Nearest-rank percentile of an ascending list: the smallest value that at least percent of the
// values do not exceed, with percent clamped to 0..100 and nullopt for an empty list. For 10
// values and 90, rank is (900 + 99) / 100 = 9, giving sorted[8]; 100 gives the last value, and 0
// gives rank 0, raised to 1, so the first.
std::optional<TimeMs> NearestRank(const std::vector<TimeMs>& sorted, int percent) {
  if (sorted.empty()) return std::nullopt;
  const size_t n = sorted.size();
  // ceil(percent * n / 100) in whole numbers, at least the first.
  size_t rank = (static_cast<size_t>(std::clamp(percent, 0, 100)) * n + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

// Seconds east of UTC for the server's local zone at that instant, so a daylight-saving offset in
// force then is included; tm_gmtoff is a non-standard struct tm field that glibc and the BSDs fill
// in.
int ServerZoneOffsetSeconds(TimeMs time) {
  time_t t = static_cast<time_t>(time / 1000);
  struct tm parts {};
  localtime_r(&t, &parts);
  return static_cast<int>(parts.tm_gmtoff);
}

namespace {

// The export's texts in the console's two languages.
struct SheetWords {
  const char* fr;
  const char* en;
};
// Keyed by the report's JSON names and by ToString of a recipient state; the transparent
// comparator lets Word look up a string_view without building a string.
const std::map<std::string, SheetWords, std::less<>>& SheetDictionary() {
  static const std::map<std::string, SheetWords, std::less<>> words = {
      {"machine", {"Poste", "Workstation"}},
      {"login", {"Utilisateur", "User"}},
      {"state", {"État", "State"}},
      {"delivered_at", {"Remise le", "Delivered"}},
      {"last_written_at", {"Dernier envoi", "Last written"}},
      {"writes", {"Envois", "Writes"}},
      {"acknowledged_at", {"Acquittée le", "Acknowledged"}},
      {"queued", {"En attente", "Queued"}},
      {"delivered", {"Remise", "Delivered"}},
      {"acknowledged", {"Acquittée", "Acknowledged"}},
      {"expired", {"Expirée", "Expired"}},
      {"cancelled", {"Annulée", "Cancelled"}},
      {"alert", {"Alerte", "Alert"}},
      {"subject", {"Objet", "Subject"}},
      {"created_at", {"Envoyée le", "Sent"}},
      {"recipients", {"Destinataires", "Recipients"}},
      {"unread", {"Non lues", "Unread"}},
      {"measure", {"Mesure", "Measure"}},
      {"count", {"Nombre", "Count"}},
      {"median", {"Médiane (s)", "Median (s)"}},
      {"p90", {"90e centile (s)", "90th percentile (s)"}},
      {"slowest", {"Plus lente (s)", "Slowest (s)"}},
      {"first_delivery", {"Première remise", "First delivery"}},
      {"acknowledgement", {"Acquittement", "Acknowledgement"}},
      {"target", {"Destination", "Target"}},
      {"unmatched", {"(hors des destinations aujourd’hui)", "(outside the targets now)"}},
  };
  return words;
}

// French only when lang is exactly "fr", English for any other value, and the key itself when the
// dictionary has no entry for it.
std::string Word(const SheetStyle& style, std::string_view key) {
  const auto& words = SheetDictionary();
  auto it = words.find(key);
  if (it == words.end()) return std::string(key);
  return style.lang == "fr" ? it->second.fr : it->second.en;
}

// French sheets use ';' because SheetSeconds writes the French decimal mark, a comma, into their
// cells.
char SeparatorOf(const SheetStyle& style) { return style.lang == "fr" ? ';' : ','; }

// 7200 gives UTC+02:00; -12600 gives 210 minutes and so UTC-03:30; seconds short of a whole minute
// are dropped.
std::string OffsetText(int seconds) {
  char text[16];
  const int minutes = std::abs(seconds) / 60;
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", seconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

int OffsetAt(const SheetStyle& style, TimeMs time) {
  // Zero, so UTC, when the style carries no offset function.
  return style.offsetSeconds ? style.offsetSeconds(time) : 0;
}

// "2026-12-15 10:30:00", which spreadsheets in either language read as a date and time.
std::string SheetTime(const std::optional<TimeMs>& time, const SheetStyle& style, int headerOffset) {
  if (!time) return {};
  const int offset = OffsetAt(style, *time);
  // Shifting the instant by the offset makes FormatIsoTime's UTC digits read as local time; the
  // date is taken as the first 10 characters and the time as the 8 after the separator at position
  // 10.
  std::string iso = FormatIsoTime(*time + TimeMs{offset} * 1000);
  std::string text = iso.substr(0, 10) + " " + iso.substr(11, 8);
  // Only a time whose offset differs from the one in the column header carries its own, for
  // example a cell ending UTC+02:00 under a UTC+01:00 header after a daylight-saving change.
  if (offset != headerOffset) text += " " + OffsetText(offset);
  return text;
}

// Seconds with one decimal, in the language's decimal mark.
std::string SheetSeconds(const nlohmann::json& ms, const SheetStyle& style) {
  // Null, which DurationsJson gives when there are no durations, and any non-integer give an empty
  // cell.
  if (!ms.is_number_integer()) return {};
  // Rounds to the nearest tenth of a second: 1234 ms gives (1234 + 50) / 100 = 12 tenths, written
  // 1.2 or 1,2; 1250 gives 13, so 1.3.
  const int64_t tenths = (ms.get<int64_t>() + 50) / 100;
  std::string text = std::to_string(tenths / 10) + (style.lang == "fr" ? "," : ".") +
                     std::to_string(tenths % 10);
  return text;
}

// Accumulates rows with the style's separator, each cell through CsvCell and each row ending in
// carriage return and line feed; an empty cell list gives the blank line used between sections.
class Sheet {
 public:
  explicit Sheet(const SheetStyle& style) : separator_(SeparatorOf(style)) {}
  void Row(std::initializer_list<std::string> cells) {
    std::string line;
    for (const std::string& cell : cells) {
      if (!line.empty()) line.push_back(separator_);
      line += CsvCell(cell);
    }
    text_ += line + "\r\n";
  }
  // The rows are returned behind a fixed three-byte prefix, so call this only once every row is
  // added.
  std::string Text() const { return "\xEF\xBB\xBF" + text_; }

 private:
  char separator_;
  std::string text_;
};

// Taken by value, so the sort leaves the caller's list alone; each rank is null when the list is
// empty.
json DurationsJson(std::vector<TimeMs> durations) {
  std::sort(durations.begin(), durations.end());
  const auto value = [](std::optional<TimeMs> ms) { return ms ? json(*ms) : json(nullptr); };
  return json{{"count", durations.size()},
              {"median_ms", value(NearestRank(durations, 50))},
              {"p90_ms", value(NearestRank(durations, 90))},
              {"slowest_ms", value(NearestRank(durations, 100))}};
}

// unread is derived, not counted: 5 matched and 3 acknowledged give 2.
json TargetCountsJson(const std::string& target, int64_t matched, int64_t acknowledged) {
  return json{{"target", target},
              {"recipients", matched},
              {"acknowledged", acknowledged},
              {"unread", matched - acknowledged}};
}

}  // namespace

// Labels come in the style's language, each time column is headed with the zone offset at the
// alert's creation, and times are written as local date and time.
std::string RecipientsSheetText(const std::vector<Recipient>& recipients, TimeMs alertCreatedAt,
                                const SheetStyle& style) {
  // One offset for the whole sheet, taken at creation; a cell differs from it only across a change
  // of offset.
  const int offset = OffsetAt(style, alertCreatedAt);
  const std::string zone = " (" + OffsetText(offset) + ")";
  Sheet sheet(style);
  sheet.Row({Word(style, "machine"), Word(style, "login"), Word(style, "state"),
             Word(style, "delivered_at") + zone, Word(style, "last_written_at") + zone,
             Word(style, "writes"), Word(style, "acknowledged_at") + zone});
  for (const Recipient& r : recipients) {
    sheet.Row({r.workstation.machine, r.workstation.login, Word(style, ToString(r.state)),
               SheetTime(r.deliveredAt, style, offset), SheetTime(r.lastWrittenAt, style, offset),
               std::to_string(r.writes), SheetTime(r.acknowledgedAt, style, offset)});
  }
  return sheet.Text();
}

// Delivery delay is measured for every recipient that has a delivery time, whatever its state;
// acknowledgement delay only for those acknowledged with a time.
json DeliveryReportJson(const AlertDetail& detail, const std::vector<TargetMatcherFn>& matchers,
                        TimeMs now) {
  const Alert& alert = detail.alert;
  std::vector<TimeMs> delivered;
  std::vector<TimeMs> acknowledged;
  std::map<RecipientState, int64_t> counts;
  for (const Recipient& r : detail.recipients) {
    // operator[] starts a state's count at zero the first time it is seen.
    ++counts[r.state];
    // A clock stepped back between the send and a delivery must not give a negative time.
    if (r.deliveredAt) delivered.push_back(std::max<TimeMs>(*r.deliveredAt - alert.createdAt, 0));
    if (r.state == RecipientState::Acknowledged && r.acknowledgedAt) {
      acknowledged.push_back(std::max<TimeMs>(*r.acknowledgedAt - alert.createdAt, 0));
    }
  }
  const int64_t total = static_cast<int64_t>(detail.recipients.size());
  const int64_t read = counts[RecipientState::Acknowledged];

  json targets = json::array();
  // Set for each recipient any target matches; a recipient can match several targets, so
  // per-target counts may add up to more than the total.
  std::vector<bool> matched(detail.recipients.size(), false);
  const std::vector<std::string> origins = SavedGroupOrigins(alert);
  for (size_t t = 0; t < alert.targets.size(); ++t) {
    // The matcher at the same index is used when present and non-empty, otherwise the target's own
    // Matches; the conditional yields a temporary that the const reference keeps alive through the
    // inner loop.
    const TargetMatcherFn& matches = t < matchers.size() ? matchers[t] : TargetMatcherFn();
    int64_t hits = 0;
    int64_t hitsRead = 0;
    for (size_t i = 0; i < detail.recipients.size(); ++i) {
      const Recipient& r = detail.recipients[i];
      if (!(matches ? matches(r.workstation) : alert.targets[t].Matches(r.workstation))) continue;
      matched[i] = true;
      ++hits;
      if (r.state == RecipientState::Acknowledged) ++hitsRead;
    }
    targets.push_back(TargetCountsJson(alert.targets[t].ToString(), hits, hitsRead));
    // A non-empty origin from SavedGroupOrigins is added as from; otherwise the field is absent.
    if (!origins[t].empty()) targets.back()["from"] = origins[t];
  }
  int64_t outside = 0;
  int64_t outsideRead = 0;
  // Recipients that no target matches now, reported as the unmatched row.
  for (size_t i = 0; i < detail.recipients.size(); ++i) {
    if (matched[i]) continue;
    ++outside;
    if (detail.recipients[i].state == RecipientState::Acknowledged) ++outsideRead;
  }

  json byState = json::object();
  // All five states are listed, zeros included, so the keys are the same whatever the recipients.
  for (RecipientState state : {RecipientState::Queued, RecipientState::Delivered,
                               RecipientState::Acknowledged, RecipientState::Expired,
                               RecipientState::Cancelled}) {
    byState[ToString(state)] = counts[state];
  }
  // complete needs at least one recipient, so an alert with none is never complete.
  return json{{"id", alert.id},
              {"subject", alert.subject},
              {"created_at", FormatIsoTime(alert.createdAt)},
              {"expires_at", TimeOrNull(alert.expiresAt)},
              {"cancelled_at", TimeOrNull(alert.cancelledAt)},
              {"state", AlertStateName(alert, now)},
              {"complete", total > 0 && read == total},
              {"recipients", total},
              {"acknowledged", read},
              {"unread", total - read},
              {"recipients_by_state", std::move(byState)},
              {"first_delivery", DurationsJson(std::move(delivered))},
              {"acknowledgement", DurationsJson(std::move(acknowledged))},
              {"targets", std::move(targets)},
              {"unmatched", TargetCountsJson("", outside, outsideRead)}};
}

// Missing scalar fields fall back to zero or empty text, but at() throws when first_delivery,
// acknowledgement, targets, unmatched or a rank field is missing.
std::string DeliveryReportSheetText(const json& report, const SheetStyle& style) {
  Sheet sheet(style);
  // A created_at that does not parse gives instant 0, and the offset and time shown are those of
  // that instant.
  const TimeMs created = ParseIsoTime(report.value("created_at", "")).value_or(0);
  const int offset = OffsetAt(style, created);
  sheet.Row({Word(style, "alert"), std::to_string(report.value("id", int64_t{0}))});
  sheet.Row({Word(style, "subject"), report.value("subject", "")});
  sheet.Row({Word(style, "created_at") + " (" + OffsetText(offset) + ")",
             SheetTime(created, style, offset)});
  sheet.Row({Word(style, "recipients"), std::to_string(report.value("recipients", int64_t{0}))});
  sheet.Row({Word(style, "acknowledged"),
             std::to_string(report.value("acknowledged", int64_t{0}))});
  sheet.Row({Word(style, "unread"), std::to_string(report.value("unread", int64_t{0}))});
  // An empty row separates the blocks.
  sheet.Row({});
  sheet.Row({Word(style, "measure"), Word(style, "count"), Word(style, "median"),
             Word(style, "p90"), Word(style, "slowest")});
  for (const char* measure : {"first_delivery", "acknowledgement"}) {
    const json& m = report.at(measure);
    sheet.Row({Word(style, measure), std::to_string(m.value("count", int64_t{0})),
               SheetSeconds(m.at("median_ms"), style), SheetSeconds(m.at("p90_ms"), style),
               SheetSeconds(m.at("slowest_ms"), style)});
  }
  sheet.Row({});
  sheet.Row({Word(style, "target"), Word(style, "recipients"), Word(style, "acknowledged"),
             Word(style, "unread")});
  auto targetRow = [&](const json& t, const std::string& name) {
    sheet.Row({name, std::to_string(t.value("recipients", int64_t{0})),
               std::to_string(t.value("acknowledged", int64_t{0})),
               std::to_string(t.value("unread", int64_t{0}))});
  };
  for (const json& t : report.at("targets")) {
    const std::string from = t.value("from", "");
    // A target that came from a saved group reads as origin → target.
    targetRow(t, (from.empty() ? "" : from + " → ") + t.value("target", ""));
  }
  // The row for recipients outside every target appears only when there are any.
  if (report.at("unmatched").value("recipients", int64_t{0}) > 0) {
    targetRow(report.at("unmatched"), Word(style, "unmatched"));
  }
  return sheet.Text();
}
}  // namespace vigilon::server
