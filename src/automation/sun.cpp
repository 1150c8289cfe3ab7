#include "automation/sun.h"

#include "automation/local_time.h"

#include <libnova/precession.h>
#include <libnova/rise_set.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <cmath>

namespace x10::automation {
namespace {

using std::chrono::sys_seconds;

constexpr double kUnixEpochJulianDay = 2440587.5;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kJ2000 = 2451545.0;

// libnova's solar position is referred to the equinox of J2000, while its rise and set
// times take the sidereal time of the date: left so, every time is early by the
// precession since 2000 (about 90 s in 2026, growing by 4 s a year). Precessed to the
// date with libnova's own precession, the times agree with NOAA's within seconds.
void sunOfDate(double julianDay, ln_equ_posn* position)
{
    ln_equ_posn j2000{};
    ln_get_solar_equ_coords(julianDay, &j2000);
    ln_get_equ_prec2(&j2000, kJ2000, julianDay, position);
}

double horizonOf(SunEvent event)
{
    return event == SunEvent::Sunrise || event == SunEvent::Sunset ? LN_SOLAR_STANDART_HORIZON
                                                                   : LN_SOLAR_CIVIL_HORIZON;
}

bool isRise(SunEvent event)
{
    return event == SunEvent::Sunrise || event == SunEvent::CivilDawn;
}

double julianDay(sys_seconds at)
{
    return kUnixEpochJulianDay + double(at.time_since_epoch().count()) / kSecondsPerDay;
}

sys_seconds instantOf(double julianDay)
{
    return sys_seconds(std::chrono::seconds(std::llround((julianDay - kUnixEpochJulianDay) * kSecondsPerDay)));
}

ln_lnlat_posn observerAt(const Location& location)
{
    ln_lnlat_posn observer{};
    observer.lng = location.longitude;
    observer.lat = location.latitude;
    return observer;
}

double altitudeAt(sys_seconds at, const Location& location)
{
    ln_lnlat_posn observer = observerAt(location);
    const double jd = julianDay(at);
    ln_equ_posn sun{};
    sunOfDate(jd, &sun);
    ln_hrz_posn horizontal{};
    ln_get_hrz_from_equ(&sun, &observer, jd, &horizontal);
    return horizontal.alt;
}

}  // namespace

SunTime SunEventOn(SunEvent event, QDate date, const Location& location, const TimeZone& zone)
{
    const sys_seconds start = WallClockToInstant(date, 0, zone);
    const sys_seconds end = WallClockToInstant(date.addDays(1), 0, zone);
    ln_lnlat_posn observer = observerAt(location);

    // libnova gives the rise and the set within a day from the time it is given. Days from
    // 06:00 UT follow each other without a gap; four of them cover any local day.
    const qint64 startDay = start.time_since_epoch().count() / qint64(kSecondsPerDay);
    SunTime result;
    for (qint64 day = startDay - 1; day <= startDay + 2; ++day) {
        const double jd = kUnixEpochJulianDay + double(day) + 0.25;
        ln_rst_time rst{};
        if (ln_get_body_rst_horizon(jd, &observer, sunOfDate, horizonOf(event), &rst) != 0)
            continue;
        const sys_seconds at = instantOf(isRise(event) ? rst.rise : rst.set);
        if (at >= start && at < end && (!result.at || at < *result.at))
            result.at = at;
    }
    if (!result.at) {
        // Without a rise, a sun that is up at the day's end was up all day (had it been
        // down, it would have risen); without a set, one that is down then was down all day.
        // The other way round, it went the other way once and stayed there.
        result.staysUp = altitudeAt(end, location) > horizonOf(event);
    }
    return result;
}

SunTime SunTimes::On(SunEvent event, QDate date)
{
    const auto key = std::pair(date.toJulianDay(), event);
    const auto found = known_.find(key);
    if (found != known_.end())
        return found->second;
    const SunTime time = SunEventOn(event, date, location_, zone_);
    known_.emplace(key, time);
    return time;
}

void SunTimes::ForgetBefore(QDate date)
{
    known_.erase(known_.begin(), known_.lower_bound(std::pair(date.toJulianDay(), SunEvent::Sunrise)));
}

}  // namespace x10::automation
