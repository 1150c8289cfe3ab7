#include "automation/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace x10::automation {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr qint64 kDay = 24 * 60 * 60;
constexpr qint64 kUnixEpochJulianDay = 2440588;  // 1970-01-01

sys_days dayOf(QDate date)
{
    return sys_days(days(date.toJulianDay() - kUnixEpochJulianDay));
}

QDate dateOf(sys_days day)
{
    return QDate::fromJulianDay(day.time_since_epoch().count() + kUnixEpochJulianDay);
}

}  // namespace

int TimeZone::OffsetAt(sys_seconds at) const
{
    if (fixed_)
        return *fixed_;
    const std::time_t t = static_cast<std::time_t>(at.time_since_epoch().count());
    std::tm local{};
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<int>(local.tm_gmtoff);
}

sys_seconds WallClockToInstant(QDate date, int minuteOfDay, const TimeZone& zone)
{
    // The wall-clock time read as if it were UTC; the zone's offset is one of those in
    // force a day either side of it (no zone changes twice within a day).
    const qint64 wall = sys_seconds(dayOf(date)).time_since_epoch().count() + qint64(minuteOfDay) * 60;
    const auto offsetAt = [&zone](qint64 utc) { return zone.OffsetAt(sys_seconds(seconds(utc))); };
    const int before = offsetAt(wall - kDay);
    const int after = offsetAt(wall + kDay);
    qint64 best = 0;
    bool found = false;
    for (const int offset : {before, after}) {
        const qint64 candidate = wall - offset;
        if (offsetAt(candidate) == offset && (!found || candidate < best)) {
            best = candidate;
            found = true;
        }
    }
    if (found)
        return sys_seconds(seconds(best));
    // In the gap: the clocks went forward across this time. Run at the change itself,
    // whose wall-clock time is the first one after the gap: the first second with the
    // later offset, found by halving the two days around it.
    qint64 low = wall - kDay, high = wall + kDay;
    while (high - low > 1) {
        const qint64 middle = low + (high - low) / 2;
        (offsetAt(middle) == before ? low : high) = middle;
    }
    return sys_seconds(seconds(high));
}

QDate LocalDate(sys_seconds at, const TimeZone& zone)
{
    return dateOf(std::chrono::floor<days>(at + seconds(zone.OffsetAt(at))));
}

std::string LocalIsoText(sys_seconds at, const TimeZone& zone)
{
    const int offset = zone.OffsetAt(at);
    const sys_seconds local = at + seconds(offset);
    const sys_days day = std::chrono::floor<days>(local);
    const QDate date = dateOf(day);
    const std::chrono::hh_mm_ss time(local - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", date.year(), date.month(), date.day(),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                  std::abs(offset) % 3600 / 60);
    return text;
}

}  // namespace x10::automation
