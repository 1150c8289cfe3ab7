/*
 * Picks, from a list of planned runs, those whose time the clock crossed since the last check, and
 * splits them into runs to make now and runs to skip. DueRunClock keeps the checked-up-to time
 * between calls and reads its own clock on each Check.
 */
#include "automation/due_runs.h"

#include <algorithm>
#include <map>

namespace x10::automation {

DueRuns PickDueRuns(std::chrono::sys_seconds lastChecked, std::chrono::sys_seconds now,
                    const std::vector<PlannedRun>& planned)
{
    DueRuns due;
    // max keeps the bound from moving back when now is earlier than lastChecked.
    due.checkedUpTo = std::max(lastChecked, now);
    std::vector<PlannedRun> passed;
    for (const PlannedRun& run : planned)
        if (run.at > lastChecked && run.at <= now)
            passed.push_back(run);
    std::stable_sort(passed.begin(), passed.end(),
                     [](const PlannedRun& a, const PlannedRun& b) { return a.at < b.at; });

    // The latest run of each schedule within the grace is made; the rest are skipped.
    std::map<std::string, std::size_t> latest;
    for (std::size_t i = 0; i < passed.size(); ++i)
        if (passed[i].at >= now - kLateRunGrace)
            latest[passed[i].scheduleId] = i;
    for (std::size_t i = 0; i < passed.size(); ++i) {
        const auto found = latest.find(passed[i].scheduleId);
        (found != latest.end() && found->second == i ? due.run : due.skipped).push_back(passed[i]);
    }
    return due;
}

DueRunClock::DueRunClock(Clock clock) : clock_(std::move(clock)), lastChecked_(clock_()) {}

DueRuns DueRunClock::Check(const std::vector<PlannedRun>& planned)
{
    DueRuns due = PickDueRuns(lastChecked_, clock_(), planned);
    lastChecked_ = due.checkedUpTo;
    return due;
}

}  // namespace x10::automation
