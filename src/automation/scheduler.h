// Runs the schedules at their times: the next run of every enabled schedule (NextRuns),
// one single-shot timer to the earliest, and at each wake the runs the wall clock passed
// (DueRunClock: a jump forward makes those of the last 5 minutes and skips older ones,
// a jump back makes nothing twice). Runs due while the program was not running are not
// made up.
#pragma once

#include "automation/local_time.h"
#include "automation/document.h"
#include "automation/due_runs.h"
#include "automation/engine_clock.h"
#include "automation/engine_events.h"
#include "automation/schedule_times.h"
#include "common/logger.h"

#include <QDate>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr const char* kScheduleLogTitle = " SCHEDULE";

class Scheduler {
public:
    // The timer waits for the earliest run, but never longer than this: a timer counts
    // time as the machine runs, so a wall clock set forward, or a machine that slept, is
    // noticed within this (and within the 5 minutes' grace) instead of at a stale wake.
    static constexpr std::chrono::minutes kLongestSleep{1};
    using RunAction = std::function<void(const Schedule& schedule)>;
    using Report = std::function<void(const EngineEvent&)>;

    // Starts counting from the clock's present time: nothing before it is made.
    Scheduler(EngineClock& clock, Logger& log, RunAction run, Report report);

    // Makes the runs due until now, then replaces the schedules and plans their next runs
    // from now; disabled ones are left out. `seed` is the installation's, for the random minutes.
    void Plan(const std::vector<Schedule>& schedules, const std::optional<Location>& location,
              const TimeZone& zone, std::uint64_t seed);
    // Plans nothing more; Plan starts again.
    void Stop();

    // When the timer fires next; none while nothing is planned.
    std::optional<std::chrono::system_clock::time_point> ArmedDeadline() const { return deadline_; }
    // The next run of each enabled schedule that has one.
    const std::vector<PlannedRun>& Planned() const { return planned_; }

private:
    void wake();
    // Makes (or skips, when too late) the planned runs the clock has passed since it was last checked.
    void makeDue();
    // `announce`: say which schedules have no runs at all.
    void planAll(bool announce);
    void logSkippedDays();
    void arm();
    const Schedule* schedule(const std::string& id) const;
    std::string local(std::chrono::sys_seconds at) const;
    std::string named(const Schedule& schedule) const;
    void skipped(const Schedule& schedule, std::chrono::sys_seconds planned, std::chrono::sys_seconds at,
                 const std::string& reason);

    EngineClock& clock_;
    Logger& log_;
    RunAction run_;
    Report report_;
    DueRunClock due_;
    std::unique_ptr<OneShotTimer> timer_;
    std::vector<Schedule> schedules_;  // the enabled ones
    std::optional<Location> location_;
    TimeZone zone_;
    std::optional<SunTimes> sunTimes_;  // with a location
    std::uint64_t seed_ = 0;
    std::vector<PlannedRun> planned_;
    // Days without a run (no sunset), each logged once, when it comes.
    std::vector<std::pair<std::string, SkippedDay>> skippedDays_;
    std::set<std::pair<std::string, QDate>> loggedDays_;
    std::optional<std::chrono::system_clock::time_point> deadline_;
};

}  // namespace x10::automation
