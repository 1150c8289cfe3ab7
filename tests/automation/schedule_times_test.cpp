// When schedules run: clock times through the changes to and from summer time, date
// ranges over New Year, the random minutes, and days the sun does not give.

#include "automation/local_time.h"
#include "automation/schedule_times.h"
#include "support/local_time.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <time.h>

namespace x10::automation {
namespace {

using std::chrono::sys_seconds;

constexpr std::uint64_t kSeed = 0x5eed;

sys_seconds instant(const char* iso)
{
    const QDateTime at = QDateTime::fromString(iso, Qt::ISODate);
    EXPECT_TRUE(at.isValid()) << iso;
    return sys_seconds(std::chrono::seconds(at.toSecsSinceEpoch()));
}

Schedule everyDay(const char* id)
{
    Schedule schedule;
    schedule.id = id;
    schedule.days.fill(true);
    return schedule;
}

Schedule at(int hour, int minute)
{
    Schedule schedule = everyDay("clock");
    schedule.at = hour * 60 + minute;
    return schedule;
}

std::vector<std::string> texts(const ScheduleRuns& runs)
{
    std::vector<std::string> out;
    for (const ScheduleRun& run : runs.runs)
        out.push_back(run.local);
    return out;
}

TEST(ScheduleTimes, ClockTimesThroughTheChangesOfSummerTime)
{
    const struct {
        const char* zone;
        int hour, minute;
        const char* from;
        std::vector<std::string> runs;
    } cases[] = {
        // Forward at 02:00: 02:30 does not exist, so it runs at 03:00, the first minute after.
        {"Europe/Berlin", 2, 30, "2027-03-27T00:00:00Z",
         {"2027-03-27T02:30:00+01:00", "2027-03-28T03:00:00+02:00", "2027-03-29T02:30:00+02:00"}},
        // Back at 03:00: 02:30 comes twice and runs once, the first time.
        {"Europe/Berlin", 2, 30, "2027-10-30T00:00:00Z",
         {"2027-10-30T02:30:00+02:00", "2027-10-31T02:30:00+02:00", "2027-11-01T02:30:00+01:00"}},
        // Times either side of the change are left alone.
        {"Europe/Berlin", 1, 59, "2027-03-28T00:00:00+01:00",
         {"2027-03-28T01:59:00+01:00", "2027-03-29T01:59:00+02:00", "2027-03-30T01:59:00+02:00"}},
        {"America/New_York", 2, 15, "2027-03-13T00:00:00-05:00",
         {"2027-03-13T02:15:00-05:00", "2027-03-14T03:00:00-04:00", "2027-03-15T02:15:00-04:00"}},
        {"America/New_York", 1, 30, "2027-11-06T00:00:00-04:00",
         {"2027-11-06T01:30:00-04:00", "2027-11-07T01:30:00-04:00", "2027-11-08T01:30:00-05:00"}},
        // From the middle of a day: that day's run is gone when it is past.
        {"America/New_York", 7, 0, "2027-07-01T09:00:00-04:00",
         {"2027-07-02T07:00:00-04:00", "2027-07-03T07:00:00-04:00", "2027-07-04T07:00:00-04:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " from " + c.from);
        const x10test::ScopedTimeZone zone(c.zone);
        const ScheduleRuns runs =
            NextRuns(at(c.hour, c.minute), instant(c.from), 3, std::nullopt, TimeZone::System(), kSeed);
        EXPECT_EQ(texts(runs), c.runs);
        EXPECT_TRUE(runs.skipped.empty());
    }
}

// The system's zone, as the program passes it, follows TZ.
TEST(ScheduleTimes, TheSystemZoneFollowsTz)
{
    const auto firstRun = [](const char* zone) {
        const x10test::ScopedTimeZone scoped(zone);
        return texts(NextRuns(at(2, 15), instant("2027-03-14T00:00:00-05:00"), 1, std::nullopt, TimeZone::System(),
                              kSeed));
    };
    EXPECT_EQ(firstRun("America/New_York"), std::vector<std::string>{"2027-03-14T03:00:00-04:00"});
    EXPECT_EQ(firstRun("Europe/Berlin"), std::vector<std::string>{"2027-03-15T02:15:00+01:00"});
}

// A fixed offset, as the tests of the sun use, is the same all year.
TEST(ScheduleTimes, AFixedOffsetHasNoChanges)
{
    const ScheduleRuns runs = NextRuns(at(2, 30), instant("2027-03-27T00:00:00Z"), 3, std::nullopt,
                                       TimeZone::Fixed(-(3 * 3600 + 30 * 60)), kSeed);
    EXPECT_EQ(texts(runs), (std::vector<std::string>{"2027-03-27T02:30:00-03:30", "2027-03-28T02:30:00-03:30",
                                                     "2027-03-29T02:30:00-03:30"}));
}

TEST(ScheduleTimes, DateRangesIncludingOverNewYear)
{
    const struct {
        DateRange range;
        const char* date;
        bool contains;
    } cases[] = {
        {{12, 15, 1, 2}, "2026-12-14", false}, {{12, 15, 1, 2}, "2026-12-15", true},
        {{12, 15, 1, 2}, "2026-12-31", true},  {{12, 15, 1, 2}, "2027-01-01", true},
        {{12, 15, 1, 2}, "2027-01-02", true},  {{12, 15, 1, 2}, "2027-01-03", false},
        {{12, 15, 1, 2}, "2027-06-01", false}, {{3, 1, 3, 31}, "2027-02-28", false},
        {{3, 1, 3, 31}, "2027-03-01", true},   {{3, 1, 3, 31}, "2027-04-01", false},
        {{7, 4, 7, 4}, "2027-07-04", true},    {{7, 4, 7, 4}, "2027-07-05", false},
        {{2, 20, 2, 29}, "2027-02-28", true},  {{2, 29, 2, 29}, "2028-02-29", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.range.Contains(QDate::fromString(c.date, Qt::ISODate)), c.contains) << c.date;

    // Through New Year on the weekdays it allows, then nothing until the range comes round.
    Schedule schedule = at(8, 0);
    schedule.dates = DateRange{12, 30, 1, 4};
    schedule.days = {true, true, true, true, true, false, false};
    const x10test::ScopedTimeZone zone("Europe/Berlin");
    const ScheduleRuns runs =
        NextRuns(schedule, instant("2026-12-01T00:00:00Z"), 10, std::nullopt, TimeZone::System(), kSeed);
    // 2027-01-02 and 01-03 are a Saturday and a Sunday.
    EXPECT_EQ(texts(runs), (std::vector<std::string>{"2026-12-30T08:00:00+01:00", "2026-12-31T08:00:00+01:00",
                                                     "2027-01-01T08:00:00+01:00", "2027-01-04T08:00:00+01:00"}));
}

TEST(ScheduleTimes, RandomMinutesWithinBoundsStablePerDayAndDrawnAnewEachDay)
{
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const QDate day = QDate(2027, 1, 1).addDays(i);
        const int minutes = RandomMinutes("porch-off", day, kSeed, 20);
        EXPECT_GE(minutes, -20);
        EXPECT_LE(minutes, 20);
        EXPECT_EQ(RandomMinutes("porch-off", day, kSeed, 20), minutes);
        seen.insert(minutes);
    }
    // Both ends are reached and most values between them come up.
    EXPECT_TRUE(seen.count(-20) && seen.count(20));
    EXPECT_GT(seen.size(), 30u);
    EXPECT_EQ(RandomMinutes("porch-off", QDate(2027, 1, 1), kSeed, 0), 0);

    // Another installation or another schedule draws other minutes.
    int sameForOtherSeed = 0, sameForOtherId = 0;
    for (int i = 0; i < 50; ++i) {
        const QDate day = QDate(2027, 1, 1).addDays(i);
        const int minutes = RandomMinutes("porch-off", day, kSeed, 60);
        sameForOtherSeed += RandomMinutes("porch-off", day, kSeed + 1, 60) == minutes;
        sameForOtherId += RandomMinutes("porch-on", day, kSeed, 60) == minutes;
    }
    EXPECT_LT(sameForOtherSeed, 10);
    EXPECT_LT(sameForOtherId, 10);

    // The run shown ahead is the run made: asked again later, the day's time is the same.
    Schedule schedule = at(23, 0);
    schedule.id = "porch-off";
    schedule.random = 20;
    const x10test::ScopedTimeZone zone("Europe/Berlin");
    const TimeZone berlin = TimeZone::System();
    const ScheduleRuns ahead = NextRuns(schedule, instant("2027-05-01T00:00:00Z"), 10, std::nullopt, berlin, kSeed);
    ASSERT_EQ(ahead.runs.size(), 10u);
    for (const ScheduleRun& run : ahead.runs) {
        const int minutes = RandomMinutes("porch-off", run.day, kSeed, 20);
        EXPECT_EQ(run.at, WallClockToInstant(run.day, 23 * 60, berlin) + std::chrono::minutes(minutes));
        const ScheduleRuns later = NextRuns(schedule, run.at - std::chrono::minutes(1), 1, std::nullopt, berlin, kSeed);
        ASSERT_EQ(later.runs.size(), 1u);
        EXPECT_EQ(later.runs[0].at, run.at);
    }
}

TEST(ScheduleTimes, SunTimesWithTheirOffset)
{
    const Location berlinPlace{52.52, 13.40};
    const x10test::ScopedTimeZone zone("Europe/Berlin");
    const TimeZone berlin = TimeZone::System();
    Schedule schedule = everyDay("porch-on");
    schedule.sun = SunEvent::Sunset;
    schedule.offset = -30;
    const ScheduleRuns runs = NextRuns(schedule, instant("2027-03-27T00:00:00Z"), 3, berlinPlace, berlin, kSeed);
    ASSERT_EQ(runs.runs.size(), 3u);
    for (const ScheduleRun& run : runs.runs)
        EXPECT_EQ(run.at, *SunEventOn(SunEvent::Sunset, run.day, berlinPlace, berlin).at - std::chrono::minutes(30));
    // Sunset in Berlin at the end of March is near 18:30 in winter time, 19:30 in summer time.
    EXPECT_EQ(runs.runs[0].local.substr(0, 14), "2027-03-27T18:");
    EXPECT_EQ(runs.runs[1].local.substr(0, 14), "2027-03-28T19:");

    const ScheduleRuns nowhere = NextRuns(schedule, instant("2027-03-27T00:00:00Z"), 3, std::nullopt, berlin, kSeed);
    EXPECT_TRUE(nowhere.runs.empty());
    EXPECT_EQ(nowhere.problem, "sun times need the location: set Latitude and Longitude in the settings");
}

// North of the polar circle: no sunset for weeks in summer, no sunrise in winter. Those
// days are skipped, and said so, up to the first run.
TEST(ScheduleTimes, DaysWithoutTheSunEventAreSkippedAndSaidSo)
{
    const Location north{70.0, 20.0};
    const x10test::ScopedTimeZone zone("Europe/Oslo");
    const TimeZone oslo = TimeZone::System();
    const struct {
        SunEvent event;
        const char* from;
        const char* reason;
    } cases[] = {
        {SunEvent::Sunset, "2027-06-01T00:00:00Z", "no sunset: the sun stays up all day"},
        {SunEvent::Sunrise, "2027-12-01T00:00:00Z", "no sunrise: the sun stays down all day"},
        {SunEvent::Sunset, "2027-12-01T00:00:00Z", "no sunset: the sun stays down all day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Schedule schedule = everyDay("polar");
        schedule.sun = c.event;
        const QDate first = LocalDate(instant(c.from), oslo);
        const ScheduleRuns runs = NextRuns(schedule, instant(c.from), 2, north, oslo, kSeed);
        ASSERT_EQ(runs.runs.size(), 2u);
        // Every day from the first up to the first run is skipped, for the reason given.
        const QDate firstRun = runs.runs[0].day;
        EXPECT_GT(first.daysTo(firstRun), 30);
        EXPECT_LT(first.daysTo(firstRun), 60);
        ASSERT_EQ(runs.skipped.size(), static_cast<std::size_t>(first.daysTo(firstRun)));
        for (std::size_t i = 0; i < runs.skipped.size(); ++i) {
            EXPECT_EQ(runs.skipped[i].day, first.addDays(static_cast<qint64>(i)));
            EXPECT_EQ(runs.skipped[i].reason, c.reason);
        }
        EXPECT_EQ(runs.runs[1].day, firstRun.addDays(1));
    }
}

TEST(ScheduleTimes, CountIsAtMostFifty)
{
    const ScheduleRuns runs = NextRuns(at(6, 0), instant("2027-01-01T00:00:00Z"), 80, std::nullopt, TimeZone::Utc(), kSeed);
    ASSERT_EQ(runs.runs.size(), 50u);
    EXPECT_EQ(runs.runs.back().local, "2027-02-19T06:00:00+00:00");
    EXPECT_TRUE(NextRuns(at(6, 0), instant("2027-01-01T00:00:00Z"), 0, std::nullopt, TimeZone::Utc(), kSeed).runs.empty());
}

}  // namespace
}  // namespace x10::automation
