// A local calendar time for tests, fields as written (month 1 to 12, day 1 to 31).
#pragma once

#include <ctime>

namespace x10test {

inline std::tm LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

}  // namespace x10test
