// Planned sends: when a plan goes next, and the timer that sends the plans that are due.
//
// Plans live in the store, not in memory, so that several servers on one PostgreSQL database see
// each other's: the scheduler reads them at each look, sends what is due through the
// AlertService, and takes each plan in the transaction that inserts its alert (Store::TakePlan),
// which lets only one server send it and loses none to a crash.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/AlertService.h"
#include "http/ApiJson.h"
#include "store/Store.h"
#include "wire/Log.h"

namespace vigilon::server {

// A time asked for that has just passed (a form filled in slowly, clocks a little apart) still
// goes, at once; one further back is refused as a mistake.
constexpr TimeMs kPlanGraceMs = 60'000;

// ISO 8601 with its offset: "2026-12-15T10:30+01:00", "2026-12-15T09:30:00.000Z". UTC ms, or
// nullopt when malformed or without an offset (a bare local time would depend on whose clock
// reads it).
std::optional<TimeMs> ParseZonedTime(std::string_view text);

// "weekly", "monthly" or "" (no repetition); anything else is no repetition rule.
bool IsRepeatRule(const std::string& text);

// When a plan first asked for `firstAt` goes next after `after`, in the server's zone (TZ):
// weekly on the same weekday at the same wall-clock time, monthly on the same day at the same
// time, or on the last day of a month too short for it (a plan for the 31st goes on 30 April and
// 28 or 29 February, and again on 31 May). Missed times are skipped, not caught up one by one.
// nullopt for a plan that does not repeat.
std::optional<TimeMs> NextPlannedTime(TimeMs firstAt, const std::string& repeat, TimeMs after);

// The alert a plan sends, read as the API reads a new one (saved groups through `savedGroup`);
// the message for a plan that no longer makes a valid alert.
std::variant<NewAlert, std::string> AlertOfPlan(const PlannedAlert& plan,
                                                const SavedGroupLookup& savedGroup);

struct ScheduleSettings {
  std::function<TimeMs()> clock;  // empty: the system clock
  // Plans made by another server on the same database are seen within this.
  std::chrono::milliseconds longestWait{30'000};
  // A send that failed (the store, the directory) is tried again after this.
  std::chrono::milliseconds retryWait{5'000};
  std::function<void(LogLevel, const std::string&)> log = Log;
  SavedGroupLookup savedGroup;
};

class Scheduler {
 public:
  // Runs on `executor`, the loop the service answers on.
  Scheduler(AlertService& service, boost::asio::any_io_executor executor,
            ScheduleSettings settings = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Looks at once (a plan whose time passed while the server was stopped goes now), then
  // whenever the soonest plan is due, at least every longestWait.
  void Start();
  // A plan was made, changed or cancelled here: look again now.
  void Wake();
  void Stop();

  // One look at the clock's now: sends every plan due, then calls `done` once their sends are
  // answered, with the time of the next look wanted. Looks asked for meanwhile run after it.
  void Check(std::function<void(TimeMs nextLook)> done = nullptr);

 private:
  struct Round;
  TimeMs Now() const;
  void Send(const std::shared_ptr<Round>& round, const PlannedAlert& plan, TimeMs now);
  void Skip(const std::shared_ptr<Round>& round, const PlannedAlert& plan, TimeMs now,
            const std::string& why);
  void Finish(const std::shared_ptr<Round>& round);
  void Arm(TimeMs nextLook);

  AlertService& service_;
  ScheduleSettings settings_;
  boost::asio::steady_timer timer_;
  bool running_ = false;  // armed by Start(), until Stop()
  bool checking_ = false;
  bool again_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace vigilon::server
