// When a schedule runs: its next runs from an instant on, in a time zone, with the days it
// skips and why, so that the run shown ahead is the one that will be made.
#pragma once

#include "automation/local_time.h"
#include "automation/document.h"
#include "automation/sun.h"

#include <QDate>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr int kMaxRunsAhead = 50;
// How far ahead runs are looked for: a schedule whose dates allow a day a year shows one.
inline constexpr int kDaysAhead = 366;

struct ScheduleRun {
    QDate day;  // the day it runs for (random minutes may move it across midnight)
    std::chrono::sys_seconds at;
    std::string local;  // "2027-03-27T02:30:00+01:00"
};

struct SkippedDay {
    QDate day;
    std::string reason;  // "no sunset: the sun stays up all day"
};

struct ScheduleRuns {
    std::vector<ScheduleRun> runs;     // in time order
    std::vector<SkippedDay> skipped;   // days its days and dates allow, that have no run, up to the last run
    std::string problem;               // a sun time without a location: no runs at all
};

// Up to `count` (at most 50) runs at or after `from`, looking a year ahead. Times are local
// to `zone` (the system's: TimeZone::System(), which honours TZ). A clock time
// the clocks skip runs at the first minute after the gap; one they pass twice, once, the
// first time. `seed` is the installation's own, for the random minutes. Whether the
// schedule is enabled is the caller's business: a disabled one shows its runs too.
// `sun`, when given, is for `location` and `zone`, and keeps the sun's times from one
// call to the next.
ScheduleRuns NextRuns(const Schedule& schedule, std::chrono::sys_seconds from, int count,
                      const std::optional<Location>& location, const TimeZone& zone, std::uint64_t seed,
                      SunTimes* sun = nullptr);

// The random minutes of a schedule on a day, -random to +random: the same for the same
// schedule id, day and seed, and drawn anew for every day.
int RandomMinutes(const std::string& scheduleId, QDate day, std::uint64_t seed, int random);

}  // namespace x10::automation
