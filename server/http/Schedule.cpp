/*
 * Turns plans kept in the Store into alerts at their due times, and works out when a repeating
 * plan goes next. ParseZonedTime reads an API time with its offset into UTC milliseconds.
 * NextPlannedTime steps a plan's first time forward on the server's local wall clock. The
 * Scheduler runs rounds: Check loads every plan through the AlertService's store jobs, and Send or
 * Skip handles each plan that is due. Finish is called once per answer; it closes the round when
 * the pending count reaches zero and arms the timer for the soonest next look. Rounds never
 * overlap: checking_ and again_ queue one look asked for meanwhile, and the shared alive_ flag
 * makes callbacks that run after destruction do nothing.
 */
#include "http/Schedule.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

namespace vigilon::server {

namespace {

using nlohmann::json;

// One week in milliseconds, the step used to estimate how many weekly repetitions have already
// passed.
constexpr TimeMs kWeekMs = 7LL * 24 * 3600 * 1000;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month /* 0-11 */) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is month 1 and gets 29 days in a leap year: DaysInMonth(2024, 1) is 29,
  // DaysInMonth(2023, 1) is 28.
  return month == 1 && LeapYear(year) ? 29 : kDays[month];
}

struct tm LocalParts(TimeMs time) {
  // Whole seconds only; the callers carry the milliseconds separately and add them back.
  const time_t seconds = static_cast<time_t>(time / 1000);
  struct tm parts {};
  // Broken down in the server's zone, so repetitions follow its wall clock rather than UTC.
  localtime_r(&seconds, &parts);
  return parts;
}

// The wall-clock time `parts` names in the server's zone, with the milliseconds of `millis`.
TimeMs FromLocal(struct tm parts, TimeMs millis) {
  parts.tm_isdst = -1;  // whichever side of a change of hour that day is on
  // mktime normalizes fields that are out of range, which the weekly branch of Repetition relies
  // on for days past the month's end.
  return static_cast<TimeMs>(mktime(&parts)) * 1000 + millis;
}

// The k-th repetition of `first` (k >= 1).
TimeMs Repetition(const struct tm& first, TimeMs millis, bool monthly, int64_t k) {
  // Every repetition is counted from the first, not from the previous one, so a day clamped in a
  // short month returns to the full day later: a plan for 31 January goes on 28 or 29 February and
  // then on 31 March.
  struct tm parts = first;
  if (monthly) {
    // Months counted from the first plan's month: from October (9) with k = 5, month is 14, which
    // gives year + 1 and tm_mon 2, March.
    const int64_t month = first.tm_mon + k;
    parts.tm_year = static_cast<int>(first.tm_year + month / 12);
    parts.tm_mon = static_cast<int>(month % 12);
    parts.tm_mday = std::min(first.tm_mday, DaysInMonth(parts.tm_year + 1900, parts.tm_mon));
  } else {
    // For example, tm_mday 25 in March with k = 1 becomes 32, which mktime reads as 1 April.
    parts.tm_mday = static_cast<int>(first.tm_mday + 7 * k);  // mktime carries the overflow
  }
  return FromLocal(parts, millis);
}

}  // namespace

std::optional<TimeMs> ParseZonedTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM[:SS[.fff]](Z|+HH:MM|-HH:MM)
  size_t at = 0;
  // Reads exactly `count` digits at `at` and moves past them; on short or non-digit input it
  // leaves `at` unchanged and fails.
  auto digits = [&](size_t count, int* out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      value = value * 10 + (text[i] - '0');
    }
    at += count;
    *out = value;
    return true;
  };
  auto is = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second = 0, millis = 0;
  // The date, hour and minute are required; the separator may be 'T' or 't'.
  if (!digits(4, &year) || !is('-') || !digits(2, &month) || !is('-') || !digits(2, &day) ||
      !(is('T') || is('t')) || !digits(2, &hour) || !is(':') || !digits(2, &minute)) {
    return std::nullopt;
  }
  if (is(':')) {
    if (!digits(2, &second)) return std::nullopt;
    // Any number of fraction digits is accepted, but only the first three count and shorter ones
    // are padded: '.5' gives 500 ms, '.123456' gives 123.
    if (is('.')) {
      const size_t start = at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
      if (at == start) return std::nullopt;
      std::string fraction(text.substr(start, std::min<size_t>(at - start, 3)));
      fraction.resize(3, '0');
      millis = std::stoi(fraction);
    }
  }
  int offsetMinutes = 0;
  // An offset is required, and 'Z' or 'z' means UTC; '+01:00' gives offsetMinutes 60 and '-05:30'
  // gives -330.
  if (!(is('Z') || is('z'))) {
    const bool ahead = is('+');
    if (!ahead && !is('-')) return std::nullopt;
    int offsetHours, offsetMins;
    if (!digits(2, &offsetHours) || !is(':') || !digits(2, &offsetMins)) return std::nullopt;
    if (offsetHours > 23 || offsetMins > 59) return std::nullopt;
    offsetMinutes = (ahead ? 1 : -1) * (offsetHours * 60 + offsetMins);
  }
  // Any trailing text makes the whole time malformed.
  if (at != text.size()) return std::nullopt;
  // Ranges are checked after parsing, and each day against its own month: 2025-02-29 is refused,
  // 2024-02-29 accepted; years before 1970 and a second of 60 are refused too.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month - 1) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC and the offset is then taken off: 10:30+01:00 is 10:30 UTC
  // minus 60 minutes, so 09:30 UTC.
  return (static_cast<TimeMs>(timegm(&parts)) - offsetMinutes * 60LL) * 1000 + millis;
}

bool IsRepeatRule(const std::string& text) {
  // The empty string counts as a valid rule, the one for no repetition.
  return text.empty() || text == "weekly" || text == "monthly";
}

std::optional<TimeMs> NextPlannedTime(TimeMs firstAt, const std::string& repeat, TimeMs after) {
  // Only the two repeating rules have a next time; the empty rule and any other text give nullopt.
  if (repeat != "weekly" && repeat != "monthly") return std::nullopt;
  const bool monthly = repeat == "monthly";
  const struct tm first = LocalParts(firstAt);
  // The sub-second part of firstAt, kept within 0..999 even for a negative time and added back to
  // each repetition.
  const TimeMs millis = ((firstAt % 1000) + 1000) % 1000;
  // Started a little before the answer, so that a plan left for years needs no long walk.
  int64_t k = 1;
  if (after > firstAt) {
    // Dividing by 31 days undercounts months, and one more period is subtracted to allow for hour
    // changes, so the starting k is at or before the answer. For weekly, ten weeks and an hour
    // after firstAt give periods 10; k starts at 9, the loop tries 10, and it returns 11, ignoring
    // hour changes.
    const int64_t periods = (after - firstAt) / (monthly ? 31LL * 24 * 3600 * 1000 : kWeekMs);
    k = std::max<int64_t>(1, periods - 1);
  }
  TimeMs next = Repetition(first, millis, monthly, k);
  while (next <= after) next = Repetition(first, millis, monthly, ++k);
  return next;
}

std::variant<NewAlert, std::string> AlertOfPlan(const PlannedAlert& plan,
                                                const SavedGroupLookup& savedGroup) {
  // The plan is written as the JSON body the API takes for a new alert, so ParseNewAlert checks it
  // by the same rules; a missing expiry becomes null.
  json body{{"subject", plan.subject},
            {"body", plan.body},
            {"author", plan.author},
            {"to", plan.targets},
            {"urgent", plan.urgent},
            {"expires_in", plan.expiresInSeconds ? json(*plan.expiresInSeconds) : json(nullptr)}};
  std::variant<NewAlert, std::string> alert = ParseNewAlert(body.dump(), savedGroup);
  // createdBy is not part of that body, so it is set on the parsed alert afterwards; an error
  // message passes through unchanged.
  if (auto* made = std::get_if<NewAlert>(&alert)) made->createdBy = plan.createdBy;
  return alert;
}

// ---- the scheduler ----

struct Scheduler::Round {
  // The single time used for every decision in this round.
  TimeMs now = 0;
  // Starts at now plus longestWait and only shrinks, toward the soonest due plan, retry or
  // repetition.
  TimeMs nextLook = 0;
  // Each Send or Skip adds one before its asynchronous work, and Finish removes one per answer.
  int pending = 1;  // the sends not yet answered, and the round's own reading
  std::function<void(TimeMs)> done;
};

Scheduler::Scheduler(AlertService& service, boost::asio::any_io_executor executor,
                     ScheduleSettings settings)
    : service_(service),
      settings_(std::move(settings)),
      timer_(std::move(executor)),
      alive_(std::make_shared<bool>(true)) {
  // An empty logger becomes a no-op, so every later call can log without checking.
  if (!settings_.log) settings_.log = [](LogLevel, const std::string&) {};
}

// Callbacks still queued hold alive_ and see false, so none of them touches this object once it is
// gone.
Scheduler::~Scheduler() {
  *alive_ = false;
  timer_.cancel();
}

TimeMs Scheduler::Now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Scheduler::Start() {
  // Set before the first Check so that the round's Finish arms the timer.
  running_ = true;
  Check();
}

void Scheduler::Wake() {
  // Ignored while stopped, since the next Start looks anyway.
  if (running_) Check();
}

void Scheduler::Stop() {
  // A round already running still finishes and calls its done, but it does not arm the timer
  // again.
  running_ = false;
  timer_.cancel();
}

void Scheduler::Check(std::function<void(TimeMs)> done) {
  if (checking_) {
    // One look at a time; the one asked for now follows, and sees what changed meanwhile.
    again_ = true;
    // The queued caller is answered at once with the current time, not after the queued look has
    // run.
    if (done) done(Now());
    return;
  }
  checking_ = true;
  // Shared by every callback the round starts; it lives until the last one answers.
  auto round = std::make_shared<Round>();
  round->now = Now();
  round->nextLook = round->now + settings_.longestWait.count();
  round->done = std::move(done);
  // Filled on the store's side and read in the reply.
  auto plans = std::make_shared<std::vector<PlannedAlert>>();
  service_.RunStoreJob(
      [plans](Store& db) { *plans = db.LoadPlans(); },
      [this, alive = alive_, round, plans](const std::string& error) {
        if (!*alive) return;
        if (!error.empty()) {
          settings_.log(LogLevel::Error, "schedule: reading the planned sends failed: " + error);
          // A failed read is retried sooner than the longest wait.
          round->nextLook = std::min(round->nextLook, round->now + settings_.retryWait.count());
        } else {
          for (const PlannedAlert& plan : *plans) {
            // Due plans are sent now, all with the round's single now; the others only pull the
            // next look forward.
            if (plan.nextAt <= round->now) {
              Send(round, plan, round->now);
            } else {
              round->nextLook = std::min(round->nextLook, plan.nextAt);
            }
          }
        }
        // Drops the reading's own count, so a round that started no send ends here.
        Finish(round);
      });
}

void Scheduler::Send(const std::shared_ptr<Round>& round, const PlannedAlert& plan, TimeMs now) {
  std::variant<NewAlert, std::string> made = AlertOfPlan(plan, settings_.savedGroup);
  // A plan that no longer makes a valid alert goes to Skip, which takes its own count.
  if (auto* why = std::get_if<std::string>(&made)) return Skip(round, plan, now, *why);
  NewAlert alert = std::move(std::get<NewAlert>(made));
  // Counted from this round's now, so times missed while stopped are skipped rather than each
  // sent.
  const std::optional<TimeMs> next = NextPlannedTime(plan.firstAt, plan.repeat, now);
  // A repeating plan's next time can be less than longestWait away.
  if (next) round->nextLook = std::min(round->nextLook, *next);
  const std::string planName = "plan " + std::to_string(plan.id);
  // Runs in the store with the plan's id, the version read in this round and its next time.
  alert.claim = [id = plan.id, version = plan.version, next](Store& db) {
    return db.TakePlan(id, version, next);
  };
  // Sent in the name of whoever planned it, in the same transaction as the alert.
  alert.recorded = [now, planName, account = plan.createdBy, subject = plan.subject](
                       Store& db, AlertId id) {
    AuditEntry entry{0, now, account, "alert.send", "alert " + std::to_string(id),
                     subject + " (" + planName + ")"};
    db.AppendAudit(entry);
  };
  // Counted before CreateAlert so the round cannot end while this send is still unanswered.
  ++round->pending;
  service_.CreateAlert(
      std::move(alert),
      [this, alive = alive_, round, plan, now, planName](ServiceResult<CreatedAlert> result) {
        if (!*alive) return;
        if (result.ok()) {
          settings_.log(LogLevel::Notice, "schedule: " + planName + " of " + plan.createdBy +
                                              " sent as alert " +
                                              std::to_string(result.value->id));
        } else if (result.error == kPlanTaken) {
          // Sent by another server, or changed since it was read: the next look sees it anew.
        } else if (result.failure == ServiceFailure::BadRequest) {
          // A plan refused as a bad request is dropped for this time, as if it had made no alert;
          // Skip takes its own count before the Finish below drops this one.
          Skip(round, plan, now, result.error);
        } else {
          settings_.log(LogLevel::Warning, "schedule: " + planName + " not sent yet: " +
                                               result.error);
          // Other failures leave the plan due, so it is tried again after retryWait.
          round->nextLook = std::min(round->nextLook, now + settings_.retryWait.count());
        }
        Finish(round);
      });
}

// A plan that cannot make an alert (its saved group or its directory group is gone) is not
// tried again and again: this time of it is dropped, said in the log and the audit log.
void Scheduler::Skip(const std::shared_ptr<Round>& round, const PlannedAlert& plan, TimeMs now,
                     const std::string& why) {
  // As in Send, the skipped time is replaced by the next repetition after now.
  const std::optional<TimeMs> next = NextPlannedTime(plan.firstAt, plan.repeat, now);
  if (next) round->nextLook = std::min(round->nextLook, *next);
  const std::string planName = "plan " + std::to_string(plan.id);
  settings_.log(LogLevel::Error, "schedule: " + planName + " of " + plan.createdBy +
                                     " cannot be sent: " + why);
  ++round->pending;
  service_.RunStoreJob(
      [plan, next, now, planName, why](Store& db) {
        // The audit entry is written only when this job took the plan.
        if (!db.TakePlan(plan.id, plan.version, next)) return;
        AuditEntry entry{0, now, plan.createdBy, "plan.fail", planName, why};
        db.AppendAudit(entry);
      },
      [this, alive = alive_, round](const std::string&) {
        // An error from the store job still finishes this job's count.
        if (*alive) Finish(round);
      });
}

void Scheduler::Finish(const std::shared_ptr<Round>& round) {
  // Only the round's last answer goes on.
  if (--round->pending > 0) return;
  checking_ = false;
  // done receives the soonest time wanted, before any queued look starts.
  if (round->done) round->done(round->nextLook);
  if (again_) {
    again_ = false;
    // A queued look runs instead of arming the timer; its own Finish arms it.
    return Check();
  }
  if (running_) Arm(round->nextLook);
}

void Scheduler::Arm(TimeMs nextLook) {
  // A next look that has already passed waits 0, and none waits longer than longestWait: with the
  // next look 200 s away and longestWait 30 s, the wait is 30 s.
  const TimeMs wait = std::clamp<TimeMs>(nextLook - Now(), 0, settings_.longestWait.count());
  timer_.expires_after(std::chrono::milliseconds(wait));
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    // Cancelled by Stop or the destructor, or stopped meanwhile: no look is made.
    if (ec || !*alive || !running_) return;
    Check();
  });
}

}  // namespace vigilon::server
