#include "automation/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <ctime>

namespace x10::automation {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr qint64 kDay = 24 * 60 * 60;
constexpr qint64 kUnixEpochJulianDay = 2440588;

// Whole days and the seconds into the last of them, counted from 1970-01-01, for a count of
// seconds that may be negative.
std::pair<qint64, qint64> daysAndSeconds(qint64 secondsSinceEpoch)
{
    qint64 days = secondsSinceEpoch / kDay;
    qint64 rest = secondsSinceEpoch % kDay;
    if (rest < 0) {
        --days;
        rest += kDay;
    }
    return {days, rest};
}

qint64 secondsOf(sys_seconds at)
{
    return at.time_since_epoch().count();
}

}  // namespace

int TimeZone::OffsetAt(sys_seconds at) const
{
    if (fixed_)
        return *fixed_;
    const std::time_t t = static_cast<std::time_t>(secondsOf(at));
    std::tm local{};
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<int>(local.tm_gmtoff);
}

sys_seconds WallClockToInstant(QDate date, int minuteOfDay, const TimeZone& zone)
{
    // The wall-clock time read as if it were UTC; the zone's offset is one of those in
    // force a day either side of it (no zone changes twice within a day).
    const qint64 wall = (date.toJulianDay() - kUnixEpochJulianDay) * kDay + qint64(minuteOfDay) * 60;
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
    const qint64 days = daysAndSeconds(secondsOf(at) + zone.OffsetAt(at)).first;
    return QDate::fromJulianDay(days + kUnixEpochJulianDay);
}

std::string LocalIsoText(sys_seconds at, const TimeZone& zone)
{
    const int offset = zone.OffsetAt(at);
    const auto [days, second] = daysAndSeconds(secondsOf(at) + offset);
    const QDate date = QDate::fromJulianDay(days + kUnixEpochJulianDay);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", date.year(), date.month(), date.day(),
                  static_cast<int>(second / 3600), static_cast<int>(second % 3600 / 60), static_cast<int>(second % 60),
                  offset < 0 ? '-' : '+', std::abs(offset) / 3600, std::abs(offset) % 3600 / 60);
    return text;
}

}  // namespace x10::automation
