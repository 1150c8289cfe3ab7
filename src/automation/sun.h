// The sun's daily events for a place: sunrise, sunset, civil dawn and civil dusk, as
// instants, computed by libnova.
#pragma once

#include "automation/local_time.h"

#include <QDate>

#include <chrono>
#include <map>
#include <optional>
#include <utility>

namespace x10::automation {

// Decimal degrees, north and east positive.
struct Location {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const Location&) const = default;
};

enum class SunEvent {
    Sunrise,    // the sun's upper edge at the horizon, with refraction: -0.8333°
    Sunset,
    CivilDawn,  // the sun's centre 6° below the horizon
    CivilDusk,
};

struct SunTime {
    // None on a day without the event (polar day or night, or a day the event skips as it
    // moves across midnight).
    std::optional<std::chrono::sys_seconds> at;
    // When there is none: whether the sun stays above the event's horizon (true) or
    // below it, so a user can be told why.
    bool staysUp = false;
};

// The event on `date` as a day in `zone` (from its midnight to the next), rounded to the
// second. A day that holds the event twice (near the polar circles) gives the first.
SunTime SunEventOn(SunEvent event, QDate date, const Location& location, const TimeZone& zone);

// SunEventOn for one place and zone, each event and day computed once: libnova's is
// costly (a tenth of a millisecond or so), and the scheduler plans every schedule again
// at each wake, at least once a minute.
class SunTimes {
public:
    SunTimes(const Location& location, const TimeZone& zone) : location_(location), zone_(zone) {}
    const Location& Place() const { return location_; }
    const TimeZone& Zone() const { return zone_; }
    SunTime On(SunEvent event, QDate date);
    // Forgets the days before `date`: what is kept stays a few days' worth.
    void ForgetBefore(QDate date);

private:
    Location location_;
    TimeZone zone_;
    std::map<std::pair<qint64, SunEvent>, SunTime> known_;  // by Julian day
};

}  // namespace x10::automation
