#include "automation/scheduler.h"

#include "automation/local_time.h"

#include <algorithm>

namespace x10::automation {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

}  // namespace

Scheduler::Scheduler(EngineClock& clock, Logger& log, RunAction run, Report report)
    : clock_(clock),
      log_(log),
      run_(std::move(run)),
      report_(std::move(report)),
      due_([&clock] { return std::chrono::floor<seconds>(clock.Now()); }),
      timer_(clock.MakeTimer()),
      zone_(TimeZone::Utc())
{
}

void Scheduler::Plan(const std::vector<Schedule>& schedules, const std::optional<Location>& location,
                     const TimeZone& zone, std::uint64_t seed)
{
    // The runs the present plan has due are made first, as its timer would make them; the
    // new plan then starts from now. Planned from an older check, a schedule added or
    // switched on just after its time would run at once, late (or be logged as skipped)
    // whenever the scheduler had been idle or asleep since.
    makeDue();
    schedules_ = EnabledOnes(schedules);
    location_ = location;
    zone_ = zone;
    seed_ = seed;
    if (location)
        sunTimes_.emplace(*location, zone);
    else
        sunTimes_.reset();
    planAll(true);
    logSkippedDays();
    arm();
}

void Scheduler::Stop()
{
    timer_->Stop();
    deadline_.reset();
    schedules_.clear();
    planned_.clear();
    skippedDays_.clear();
    sunTimes_.reset();
}

const Schedule* Scheduler::schedule(const std::string& id) const
{
    const auto found = std::find_if(schedules_.begin(), schedules_.end(), [&](const Schedule& s) { return s.id == id; });
    return found == schedules_.end() ? nullptr : &*found;
}

std::string Scheduler::local(sys_seconds at) const
{
    return LocalIsoText(at, zone_);
}

std::string Scheduler::named(const Schedule& schedule) const
{
    return "Schedule " + schedule.id + (schedule.name.empty() ? "" : " (" + schedule.name + ")");
}

void Scheduler::planAll(bool announce)
{
    // From just after the last check: what the clock passed then is done with.
    const sys_seconds from = due_.LastChecked() + seconds(1);
    planned_.clear();
    planned_.reserve(schedules_.size());
    skippedDays_.clear();
    // A run may lie a day before the day it is for (an offset and random minutes): the
    // days before yesterday are never asked for again.
    if (sunTimes_)
        sunTimes_->ForgetBefore(LocalDate(from, zone_).addDays(-2));
    for (const Schedule& schedule : schedules_) {
        const ScheduleRuns runs =
            NextRuns(schedule, from, 1, location_, zone_, seed_, sunTimes_ ? &*sunTimes_ : nullptr);
        if (!runs.problem.empty()) {
            // Said when the schedules are given, not at every wake: the document must change.
            if (announce)
                skipped(schedule, from, from, "no runs: " + runs.problem);
            continue;
        }
        for (const SkippedDay& day : runs.skipped)
            skippedDays_.push_back({schedule.id, day});
        if (!runs.runs.empty())
            planned_.push_back({schedule.id, runs.runs.front().at});
    }
}

void Scheduler::logSkippedDays()
{
    const sys_seconds now = std::chrono::floor<seconds>(clock_.Now());
    const QDate today = LocalDate(now, zone_);
    std::erase_if(loggedDays_, [&](const auto& logged) { return logged.second < today.addDays(-1); });
    for (const auto& [id, day] : skippedDays_) {
        const Schedule* found = schedule(id);
        if (found == nullptr || day.day > today || !loggedDays_.insert({id, day.day}).second)
            continue;
        skipped(*found, WallClockToInstant(day.day, 0, zone_), now,
                "no run on " + day.day.toString(Qt::ISODate).toStdString() + ": " + day.reason);
    }
}

void Scheduler::skipped(const Schedule& schedule, sys_seconds planned, sys_seconds at, const std::string& reason)
{
    LogQuietly(log_, kScheduleLogTitle, named(schedule) + " skipped: " + reason);
    EngineEvent event;
    event.kind = EngineEvent::Kind::ScheduleSkipped;
    event.id = schedule.id;
    event.planned = planned;
    event.at = at;
    event.reason = reason;
    report_(event);
}

void Scheduler::arm()
{
    timer_->Stop();
    deadline_.reset();
    if (schedules_.empty())
        return;
    const auto now = clock_.Now();
    auto deadline = now + kLongestSleep;
    for (const PlannedRun& run : planned_)
        deadline = std::min<std::chrono::system_clock::time_point>(deadline, run.at);
    deadline_ = deadline;
    const auto wait = std::max(deadline - now, std::chrono::system_clock::duration::zero());
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(wait);
    timer_->Start(delay, [this] { wake(); });
}

void Scheduler::wake()
{
    makeDue();
    planAll(false);
    logSkippedDays();
    arm();
}

void Scheduler::makeDue()
{
    const DueRuns due = due_.Check(planned_);
    const sys_seconds now = due.checkedUpTo;
    for (const PlannedRun& run : due.skipped) {
        if (const Schedule* found = schedule(run.scheduleId))
            skipped(*found, run.at, std::chrono::floor<seconds>(clock_.Now()),
                    "planned " + local(run.at) + ", " +
                        (run.at < now - kLateRunGrace
                             ? "more than 5 minutes late (the clock jumped forward or the computer slept)"
                             : "a later run of it was due at once"));
    }
    for (const PlannedRun& run : due.run) {
        const Schedule* found = schedule(run.scheduleId);
        if (found == nullptr)
            continue;
        const sys_seconds ran = std::chrono::floor<seconds>(clock_.Now());
        LogQuietly(log_, kScheduleLogTitle, named(*found) + " planned " + local(run.at) + " ran at " + local(ran));
        EngineEvent event;
        event.kind = EngineEvent::Kind::ScheduleRan;
        event.id = run.scheduleId;
        event.planned = run.at;
        event.at = ran;
        // A copy: the action may replace the schedules.
        const Schedule made = *found;
        report_(event);
        run_(made);
    }
}

}  // namespace x10::automation
