// What runs when the wall clock moves on, jumps forward or goes back; the clock is the
// test's own.

#include "automation/due_runs.h"

#include <gtest/gtest.h>

namespace x10::automation {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

const sys_seconds kNine = sys_seconds(std::chrono::sys_days(std::chrono::year(2027) / 5 / 3)) + std::chrono::hours(9);

std::vector<std::string> ids(const std::vector<PlannedRun>& runs)
{
    std::vector<std::string> out;
    for (const PlannedRun& run : runs)
        out.push_back(run.scheduleId);
    return out;
}

TEST(DueRuns, WhichRunsAreMade)
{
    const std::vector<PlannedRun> planned = {
        {"early", kNine - minutes(30)}, {"grace-edge", kNine - minutes(5)}, {"recent", kNine - minutes(2)},
        {"at-last-check", kNine - minutes(40)}, {"now", kNine}, {"later", kNine + seconds(1)},
    };
    const struct {
        const char* what;
        sys_seconds lastChecked, now;
        std::vector<std::string> run, skipped;
        sys_seconds checkedUpTo;
    } cases[] = {
        {"a check a second on", kNine - seconds(1), kNine, {"now"}, {}, kNine},
        {"nothing passed", kNine + seconds(1), kNine + seconds(1), {}, {}, kNine + seconds(1)},
        // Forward by 40 minutes at once: the last 5 minutes' runs are made, older ones not.
        {"a jump forward", kNine - minutes(40), kNine, {"grace-edge", "recent", "now"}, {"early"}, kNine},
        // Back by an hour: nothing runs, and the runs already made stay made when the clock
        // passes them again, since the check does not move back.
        {"a jump back", kNine, kNine - std::chrono::hours(1), {}, {}, kNine},
        {"passing made runs again", kNine, kNine - minutes(1), {}, {}, kNine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DueRuns due = PickDueRuns(c.lastChecked, c.now, planned);
        EXPECT_EQ(ids(due.run), c.run);
        EXPECT_EQ(ids(due.skipped), c.skipped);
        EXPECT_EQ(due.checkedUpTo, c.checkedUpTo);
    }
}

// A schedule with several runs passed at once (a long jump, a schedule every minute) runs
// once, its latest; the others are reported.
TEST(DueRuns, OneRunPerScheduleAtOnce)
{
    const std::vector<PlannedRun> planned = {
        {"a", kNine - minutes(4)}, {"b", kNine - minutes(3)}, {"a", kNine - minutes(1)}, {"a", kNine - std::chrono::hours(2)}};
    const DueRuns due = PickDueRuns(kNine - std::chrono::hours(3), kNine, planned);
    EXPECT_EQ(due.run, (std::vector<PlannedRun>{{"b", kNine - minutes(3)}, {"a", kNine - minutes(1)}}));
    EXPECT_EQ(due.skipped, (std::vector<PlannedRun>{{"a", kNine - std::chrono::hours(2)}, {"a", kNine - minutes(4)}}));
}

TEST(DueRuns, TheClockKeepsItsPlaceThroughJumps)
{
    sys_seconds now = kNine;
    DueRunClock clock([&] { return now; });
    const std::vector<PlannedRun> planned = {{"porch", kNine + minutes(10)}, {"hall", kNine + minutes(20)}};

    now = kNine + minutes(9);
    EXPECT_TRUE(clock.Check(planned).run.empty());
    now = kNine + minutes(10);
    EXPECT_EQ(ids(clock.Check(planned).run), std::vector<std::string>{"porch"});
    // The clock is set back before the porch's run: it is not made a second time.
    now = kNine + minutes(5);
    EXPECT_TRUE(clock.Check(planned).run.empty());
    EXPECT_EQ(clock.LastChecked(), kNine + minutes(10));
    now = kNine + minutes(10);
    EXPECT_TRUE(clock.Check(planned).run.empty());
    // Then forward past the hall's run by more than the grace: skipped, for the log.
    now = kNine + minutes(40);
    const DueRuns due = clock.Check(planned);
    EXPECT_TRUE(due.run.empty());
    EXPECT_EQ(ids(due.skipped), std::vector<std::string>{"hall"});
}

// Nothing before the clock's start is due.
TEST(DueRuns, StartsAtThePresent)
{
    sys_seconds now = kNine;
    DueRunClock clock([&] { return now; });
    now = kNine + seconds(30);
    EXPECT_TRUE(clock.Check({{"before", kNine - minutes(1)}, {"at-start", kNine}}).run.empty());
}

}  // namespace
}  // namespace x10::automation
