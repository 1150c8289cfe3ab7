// Wall-clock times in a time zone, as the schedules use them, and their ISO text.
#pragma once

#include <QDate>
#include <QTimeZone>

#include <chrono>
#include <string>

namespace x10::automation {

// The instant a wall-clock time (minutes after midnight) on `date` has in `zone`. A time
// that happens twice (the hour the clocks go back) is its first occurrence; one that does
// not exist (the hour they go forward) is the first instant after the gap.
std::chrono::sys_seconds WallClockToInstant(QDate date, int minuteOfDay, const QTimeZone& zone);

// The local date of an instant in `zone`.
QDate LocalDate(std::chrono::sys_seconds at, const QTimeZone& zone);

// "2027-03-27T02:30:00+01:00": local time with the zone's offset at that instant.
std::string LocalIsoText(std::chrono::sys_seconds at, const QTimeZone& zone);

}  // namespace x10::automation
