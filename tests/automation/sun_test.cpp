// The sun's times against reference values, and days without them.

#include "automation/sun.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>

namespace x10::automation {
namespace {

using std::chrono::sys_seconds;

// Parses an ISO 8601 text, with its offset or Z, into whole seconds since the epoch; unlike the
// schedule tests' helper, it does not check that the text was valid.
sys_seconds utc(const char* iso)
{
    return sys_seconds(std::chrono::seconds(QDateTime::fromString(iso, Qt::ISODate).toSecsSinceEpoch()));
}

// Formats an instant in UTC so a failing comparison prints the computed time in the same form as
// the reference strings beside it.
std::string text(sys_seconds at)
{
    return QDateTime::fromSecsSinceEpoch(at.time_since_epoch().count(), QTimeZone::utc())
        .toString(Qt::ISODate)
        .toStdString();
}

// Reference values from NOAA's solar calculator equations (the sun's position evaluated at
// the event, as NOAA's calculator does), for the local date in a fixed UTC offset. Order:
// sunrise, sunset, civil dawn, civil dusk, in UTC.
struct Reference {
    // Degrees with north and east positive, so Adelaide's -34.93 lies south and New York's -74.01
    // lies west.
    double latitude, longitude;
    // Seconds east of UTC, passed to TimeZone::Fixed: 7200 is two hours, 34200 is nine and a half,
    // -18000 is minus five.
    int utcOffset;
    // The local date in that offset, so an event can fall on the UTC day before: Adelaide's
    // sunrise for 2026-03-20 is at 2026-03-19T20:48:20Z.
    const char* date;
    const char* events[4];
};
// Five places on three dates each, covering both hemispheres, both sides of Greenwich and one
// place next to the equator.
const Reference kReferences[] = {
    {60.17, 24.94, 7200, "2026-03-20", {"2026-03-20T04:22:15Z", "2026-03-20T16:34:32Z", "2026-03-20T03:40:32Z", "2026-03-20T17:16:26Z"}},  // Helsinki
    {60.17, 24.94, 7200, "2026-06-21", {"2026-06-21T00:54:00Z", "2026-06-21T19:50:05Z", "2026-06-20T23:01:35Z", "2026-06-21T21:42:29Z"}},
    {60.17, 24.94, 7200, "2026-12-21", {"2026-12-21T07:23:49Z", "2026-12-21T13:12:44Z", "2026-12-21T06:25:24Z", "2026-12-21T14:11:09Z"}},
    {-34.93, 138.6, 34200, "2026-03-20", {"2026-03-19T20:48:20Z", "2026-03-20T08:57:24Z", "2026-03-19T20:23:05Z", "2026-03-20T09:22:37Z"}},  // Adelaide
    {-34.93, 138.6, 34200, "2026-06-21", {"2026-06-20T21:53:09Z", "2026-06-21T07:41:31Z", "2026-06-20T21:25:00Z", "2026-06-21T08:09:41Z"}},
    {-34.93, 138.6, 34200, "2026-12-21", {"2026-12-20T19:28:12Z", "2026-12-21T09:58:47Z", "2026-12-20T18:58:29Z", "2026-12-21T10:28:30Z"}},
    {40.71, -74.01, -18000, "2026-03-20", {"2026-03-20T10:59:18Z", "2026-03-20T23:08:13Z", "2026-03-20T10:32:01Z", "2026-03-20T23:35:33Z"}},  // New York
    {40.71, -74.01, -18000, "2026-06-21", {"2026-06-21T09:25:03Z", "2026-06-22T00:30:46Z", "2026-06-21T08:51:37Z", "2026-06-22T01:04:12Z"}},
    {40.71, -74.01, -18000, "2026-12-21", {"2026-12-21T12:16:35Z", "2026-12-21T21:31:51Z", "2026-12-21T11:45:35Z", "2026-12-21T22:02:51Z"}},
    {-0.18, -78.47, -18000, "2026-03-20", {"2026-03-20T11:17:59Z", "2026-03-20T23:24:30Z", "2026-03-20T10:57:19Z", "2026-03-20T23:45:10Z"}},  // Quito
    {-0.18, -78.47, -18000, "2026-06-21", {"2026-06-21T11:12:23Z", "2026-06-21T23:19:08Z", "2026-06-21T10:49:50Z", "2026-06-21T23:41:40Z"}},
    {-0.18, -78.47, -18000, "2026-12-21", {"2026-12-21T11:08:00Z", "2026-12-21T23:16:08Z", "2026-12-21T10:45:27Z", "2026-12-21T23:38:41Z"}},
    {-33.92, 18.42, 7200, "2026-03-20", {"2026-03-20T04:49:23Z", "2026-03-20T16:57:36Z", "2026-03-20T04:24:27Z", "2026-03-20T17:22:31Z"}},  // Cape Town
    {-33.92, 18.42, 7200, "2026-06-21", {"2026-06-21T05:51:20Z", "2026-06-21T15:44:56Z", "2026-06-21T05:23:35Z", "2026-06-21T16:12:41Z"}},
    {-33.92, 18.42, 7200, "2026-12-21", {"2026-12-21T03:31:50Z", "2026-12-21T17:56:55Z", "2026-12-21T03:02:39Z", "2026-12-21T18:26:06Z"}},
};

TEST(SunTimes, AgreesWithNoaaWithinAMinute)
{
    const SunEvent events[] = {SunEvent::Sunrise, SunEvent::Sunset, SunEvent::CivilDawn, SunEvent::CivilDusk};
    // Each reference gets its own fixed zone, so which local day the events belong to follows its
    // utcOffset.
    for (const Reference& reference : kReferences) {
        const TimeZone zone = TimeZone::Fixed(reference.utcOffset);
        const QDate date = QDate::fromString(reference.date, Qt::ISODate);
        // Index i pairs events[i] with reference.events[i], so the two orders have to stay the
        // same.
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(std::string(reference.date) + " at " + std::to_string(reference.latitude) + ", event " +
                         std::to_string(i));
            const SunTime sun = SunEventOn(events[i], date, {reference.latitude, reference.longitude}, zone);
            // Every place here has all four events on its dates; a missing one stops the test
            // before the optional is dereferenced.
            ASSERT_TRUE(sun.at.has_value());
            // Subtracting two sys_seconds gives whole seconds, so the limit of 60 allows one
            // minute either way.
            const auto difference = (*sun.at - utc(reference.events[i])).count();
            EXPECT_LE(std::abs(difference), 60) << text(*sun.at) << " against " << reference.events[i];
        }
    }
}

// North of the polar circle the sun neither sets at midsummer nor rises at midwinter, while
// civil twilight still comes and goes at midwinter.
TEST(SunTimes, PolarDayAndNight)
{
    const Location tromso{70.0, 20.0};
    const TimeZone zone = TimeZone::Fixed(3600);
    const struct {
        const char* date;
        SunEvent event;
        // Whether the event has a time that day, compared with sun.at.has_value().
        bool happens;
        // Checked only when the event does not happen: true for the sun above the horizon all day,
        // false for below.
        bool staysUp;
    } cases[] = {
        {"2026-06-21", SunEvent::Sunrise, false, true},
        {"2026-06-21", SunEvent::Sunset, false, true},
        {"2026-06-21", SunEvent::CivilDusk, false, true},
        {"2026-12-21", SunEvent::Sunrise, false, false},
        {"2026-12-21", SunEvent::Sunset, false, false},
        {"2026-12-21", SunEvent::CivilDawn, true, false},
        {"2026-12-21", SunEvent::CivilDusk, true, false},
        {"2026-03-20", SunEvent::Sunset, true, false},
    };
    // On 2026-12-21 at 70° N civil dawn and dusk happen while sunrise and sunset do not, so each
    // event is decided on its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " event " + std::to_string(static_cast<int>(c.event)));
        const SunTime sun = SunEventOn(c.event, QDate::fromString(c.date, Qt::ISODate), tromso, zone);
        EXPECT_EQ(sun.at.has_value(), c.happens);
        // staysUp carries meaning here only for days without the event, so it is left unchecked on
        // days that have one.
        if (!c.happens) {
            EXPECT_EQ(sun.staysUp, c.staysUp);
        }
    }
    // The NOAA equations put midwinter's civil twilight here, too.
    const SunTime dawn = SunEventOn(SunEvent::CivilDawn, QDate(2026, 12, 21), tromso, zone);
    // The dawn's time is checked only after its presence, with the same one-minute limit as the
    // reference test.
    ASSERT_TRUE(dawn.at);
    EXPECT_LE(std::abs((*dawn.at - utc("2026-12-21T08:34:21Z")).count()), 60) << text(*dawn.at);
}

// The scheduler asks for the same days at every wake: kept, they are the computed ones,
// polar days included, also when asked again after older days were forgotten.
TEST(SunTimes, KeptTimesAreTheComputedOnes)
{
    const Location tromso{70.0, 20.0};
    const TimeZone zone = TimeZone::Fixed(3600);
    // One SunTimes is kept across both rounds, so the second round reads days that are already
    // stored as well as days that were forgotten.
    SunTimes kept(tromso, zone);
    const SunEvent events[] = {SunEvent::Sunrise, SunEvent::Sunset, SunEvent::CivilDawn, SunEvent::CivilDusk};
    for (int round = 0; round < 2; ++round) {
        // Nine days, 14 to 22 May, both ends included.
        for (QDate day(2026, 5, 14); day <= QDate(2026, 5, 22); day = day.addDays(1))
            for (const SunEvent event : events) {
                SCOPED_TRACE(day.toString(Qt::ISODate).toStdString() + " event " + std::to_string(int(event)));
                const SunTime computed = SunEventOn(event, day, tromso, zone);
                const SunTime known = kept.On(event, day);
                // Comparing the optionals checks presence and time together, so a day without the
                // event must stay without it when read from the kept times.
                EXPECT_EQ(known.at, computed.at);
                EXPECT_EQ(known.staysUp, computed.staysUp);
            }
        // Called after each round, so the second round asks again for days on both sides of 18
        // May.
        kept.ForgetBefore(QDate(2026, 5, 18));
    }
}

}  // namespace
}  // namespace x10::automation
