// The scheduler over the test's clock: a run at its minute and the next one planned, one
// timer armed at a time, clock jumps both ways, disabled schedules, runs missed while
// the program was not running, and days without the sun event.

#include "automation/engine_fakes.h"
#include "automation/scheduler.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

namespace x10::automation {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::Instant;
using Strings = std::vector<std::string>;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint at(const char* iso)
{
    return TimePoint(Instant(iso));
}

Schedule clockSchedule(const char* id, int hour, int minute)
{
    Schedule schedule;
    schedule.id = id;
    schedule.name = "Porch off";
    schedule.days.fill(true);
    schedule.at = hour * 60 + minute;
    schedule.action.command.address = X10Address::Unit('A', 2);
    schedule.action.command.function = X10Function::Off;
    return schedule;
}

class SchedulerTest : public ::testing::Test {
protected:
    void start(const char* now)
    {
        scheduler_.reset();  // its timer belongs to the clock
        clock_ = std::make_unique<FakeClock>(at(now));
        scheduler_ = std::make_unique<Scheduler>(
            *clock_, log_, [this](const Schedule& s) { ran_.push_back(s.id); },
            [this](const EngineEvent& e) { events_.push_back(e); });
    }
    void plan(const std::vector<Schedule>& schedules, std::optional<Location> location = std::nullopt)
    {
        scheduler_->Plan(schedules, location, TimeZone::Utc(), 7);
    }

    ~SchedulerTest() override { scheduler_.reset(); }

    x10test::RecordingLogger log_;
    std::unique_ptr<FakeClock> clock_;
    std::unique_ptr<Scheduler> scheduler_;
    Strings ran_;
    std::vector<EngineEvent> events_;
};

TEST_F(SchedulerTest, RunsAtItsMinuteAndPlansTheNext)
{
    start("2027-05-03T22:20:00Z");
    plan({clockSchedule("porch-off", 23, 0)});
    // Asleep until a minute on at most (to notice the wall clock moving), one timer only.
    EXPECT_EQ(clock_->ArmedAt(), std::vector{at("2027-05-03T22:21:00Z")});
    clock_->Advance(39min + 30s);
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(clock_->ArmedAt(), std::vector{at("2027-05-03T23:00:00Z")}) << "the run itself, closer than a minute";
    clock_->Advance(30s);
    EXPECT_EQ(ran_, Strings{"porch-off"});
    EXPECT_EQ(log_.Descriptions(kScheduleLogTitle),
              Strings{"Schedule porch-off (Porch off) planned 2027-05-03T23:00:00+00:00 ran at 2027-05-03T23:00:00+00:00"});
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, EngineEvent::Kind::ScheduleRan);
    EXPECT_EQ(events_[0].planned, Instant("2027-05-03T23:00:00Z"));
    ASSERT_EQ(scheduler_->Planned().size(), 1u);
    EXPECT_EQ(scheduler_->Planned()[0].at, Instant("2027-05-04T23:00:00Z")) << "the next day's";
    EXPECT_EQ(clock_->ArmedAt().size(), 1u);
    clock_->Advance(24h);
    EXPECT_EQ(ran_.size(), 2u);
}

// The wall clock set while the program sleeps: forward past a run by less than the grace,
// it runs late, once; by more, it is skipped and said so; back after a run, that run is
// not made again when the clock passes it a second time.
TEST_F(SchedulerTest, ClockJumps)
{
    const struct {
        const char* what;
        std::chrono::seconds jump;
        Strings ran;
        const char* logged;
    } cases[] = {
        {"forward within the grace", 4min,
         {"porch-off"},
         "Schedule porch-off (Porch off) planned 2027-05-03T23:00:00+00:00 ran at 2027-05-03T23:04:00+00:00"},
        {"forward past the grace", 10min,
         {},
         "Schedule porch-off (Porch off) skipped: planned 2027-05-03T23:00:00+00:00, more than 5 minutes late (the "
         "clock jumped forward or the computer slept)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ran_.clear();
        log_.Clear();
        start("2027-05-03T22:59:00Z");
        plan({clockSchedule("porch-off", 23, 0)});
        clock_->Advance(30s);  // 22:59:30
        clock_->Jump(c.jump);
        clock_->Advance(30s);  // the timer's next wake
        EXPECT_EQ(ran_, c.ran);
        EXPECT_EQ(log_.Descriptions(kScheduleLogTitle), Strings{c.logged});
    }

    start("2027-05-03T22:59:00Z");
    plan({clockSchedule("porch-off", 23, 0)});
    clock_->Advance(2min);
    EXPECT_EQ(ran_, Strings{"porch-off"});
    clock_->Jump(-1h);  // 22:01
    clock_->Advance(2h);
    EXPECT_EQ(ran_, Strings{"porch-off"}) << "23:00 passed again: not made twice";
    EXPECT_EQ(scheduler_->Planned()[0].at, Instant("2027-05-04T23:00:00Z"));
}

TEST_F(SchedulerTest, DisabledSchedulesAndMissedRuns)
{
    // A run due while the program was not running is not made up at start.
    start("2027-05-03T23:02:00Z");
    Schedule off = clockSchedule("off", 23, 3);
    off.enabled = false;
    plan({off});
    EXPECT_TRUE(clock_->ArmedAt().empty()) << "nothing enabled: nothing to wake for";
    EXPECT_TRUE(scheduler_->Planned().empty());
    plan({clockSchedule("missed", 23, 0), off});
    clock_->Advance(2h);
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(scheduler_->Planned(), (std::vector<PlannedRun>{{"missed", Instant("2027-05-04T23:00:00Z")}}));
    clock_->Advance(24h);
    EXPECT_EQ(ran_, Strings{"missed"});
}

// Far north in June the sun does not set: the day is skipped, said once, and the next
// sunset is planned.
TEST_F(SchedulerTest, ADayWithoutSunsetIsSkippedAndLogged)
{
    start("2027-06-21T00:30:00Z");
    Schedule evening = clockSchedule("porch-on", 0, 0);
    evening.at.reset();
    evening.sun = SunEvent::Sunset;
    plan({evening}, Location{69.65, 18.96});
    const Strings logged = log_.Descriptions(kScheduleLogTitle);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Schedule porch-on (Porch off) skipped: no run on 2027-06-21: no sunset: the sun stays up all day");
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, EngineEvent::Kind::ScheduleSkipped);
    clock_->Advance(10min);
    EXPECT_EQ(log_.Descriptions(kScheduleLogTitle).size(), 1u) << "said once";
    ASSERT_EQ(scheduler_->Planned().size(), 1u);
    EXPECT_GT(scheduler_->Planned()[0].at, Instant("2027-07-20T00:00:00Z"));

    // Without a location, a sun schedule has no runs, and the log says why.
    log_.Clear();
    plan({evening});
    EXPECT_EQ(log_.Descriptions(kScheduleLogTitle),
              Strings{"Schedule porch-on (Porch off) skipped: no runs: sun times need the location: set Latitude and "
                      "Longitude in the settings"});
    clock_->Advance(10min);
    EXPECT_EQ(log_.Descriptions(kScheduleLogTitle).size(), 1u) << "said once, not at every wake";
}

}  // namespace
}  // namespace x10::automation
