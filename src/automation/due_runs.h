// Which planned runs to make now, when the wall clock may jump: a run is made once, when
// the clock first passes it. After a jump forward (or a machine that slept), runs due in
// the last 5 minutes are made and older ones skipped; after a jump back nothing runs twice.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr std::chrono::minutes kLateRunGrace{5};

struct PlannedRun {
    std::string scheduleId;
    std::chrono::sys_seconds at;
    bool operator==(const PlannedRun&) const = default;
};

struct DueRuns {
    std::vector<PlannedRun> run;      // make these now, in time order, one per schedule
    std::vector<PlannedRun> skipped;  // passed too long ago, or superseded by a later run of its schedule: for the log
    // The next check's `lastChecked`: it never moves back, so runs the clock passes a
    // second time after going back are not made again.
    std::chrono::sys_seconds checkedUpTo;
};

// The runs in `planned` that the clock passed between `lastChecked` (exclusive) and `now`
// (inclusive); `planned` may hold others (they are left alone).
DueRuns PickDueRuns(std::chrono::sys_seconds lastChecked, std::chrono::sys_seconds now,
                    const std::vector<PlannedRun>& planned);

// PickDueRuns with its state kept, reading the wall clock it is given (tests pass their own).
class DueRunClock {
public:
    using Clock = std::function<std::chrono::sys_seconds()>;
    // Starts at the clock's present time: nothing before it is due.
    explicit DueRunClock(Clock clock);

    // The runs due since the last check.
    DueRuns Check(const std::vector<PlannedRun>& planned);
    std::chrono::sys_seconds LastChecked() const { return lastChecked_; }

private:
    Clock clock_;
    std::chrono::sys_seconds lastChecked_;
};

}  // namespace x10::automation
