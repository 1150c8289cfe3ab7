// Wall-clock times in a time zone, as the schedules use them, and their ISO text.
#pragma once

#include <QDate>

#include <chrono>
#include <optional>
#include <string>

namespace x10::automation {

// The zone schedules keep time in: the system's, as the C library keeps it (TZ honoured,
// else /etc/localtime, as the log's times), or a fixed offset from UTC. The C library's
// zone code is in memory anyway; Qt's time-zone database is not, and stays out.
class TimeZone {
public:
    static TimeZone System() { return TimeZone(std::nullopt); }
    static TimeZone Fixed(int secondsEastOfUtc) { return TimeZone(secondsEastOfUtc); }
    static TimeZone Utc() { return Fixed(0); }

    // Seconds east of UTC in force at `at`.
    int OffsetAt(std::chrono::sys_seconds at) const;
    bool operator==(const TimeZone&) const = default;

private:
    explicit TimeZone(std::optional<int> fixed) : fixed_(fixed) {}
    std::optional<int> fixed_;
};

// The instant a wall-clock time (minutes after midnight) on `date` has in `zone`. A time
// that happens twice (the hour the clocks go back) is its first occurrence; one that does
// not exist (the hour they go forward) is the first instant after the gap.
std::chrono::sys_seconds WallClockToInstant(QDate date, int minuteOfDay, const TimeZone& zone);

// The local date of an instant in `zone`.
QDate LocalDate(std::chrono::sys_seconds at, const TimeZone& zone);

// "2027-03-27T02:30:00+01:00": local time with the zone's offset at that instant.
std::string LocalIsoText(std::chrono::sys_seconds at, const TimeZone& zone);

}  // namespace x10::automation
