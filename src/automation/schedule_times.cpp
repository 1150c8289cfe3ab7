/*
 * Plans a schedule's coming runs. For each local day from the one before `from` up to kDaysAhead
 * on, it takes the clock time or the sun event plus offset and adds a random shift. It keeps the
 * instants not before `from`. The shift comes from RandomMinutes, a hash of schedule id, day and
 * seed, so the same inputs give the same minutes. Runs are sorted by instant and cut to count, and
 * sun days without the event are listed as skipped.
 */
#include "automation/schedule_times.h"

#include "automation/document_json.h"
#include "automation/local_time.h"

#include <algorithm>

namespace x10::automation {
namespace {

using std::chrono::minutes;
using std::chrono::sys_seconds;

// FNV-1a, then SplitMix64's finaliser to spread the bits: stable across builds and
// machines, so the minutes shown ahead are the ones used.
std::uint64_t hashBytes(std::uint64_t hash, const std::string& bytes)
{
    for (const char c : bytes) {
        // Bytes are taken unsigned, so bytes above 127 hash alike whether char is signed or not.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string noRunReason(SunEvent event, bool staysUp)
{
    const std::string none = std::string("no ") + SunWord(event) + ": ";
    const bool civil = event == SunEvent::CivilDawn || event == SunEvent::CivilDusk;
    if (civil)
        return none + (staysUp ? "the sun stays less than 6° below the horizon all day"
                               : "the sun stays more than 6° below the horizon all day");
    return none + (staysUp ? "the sun stays up all day" : "the sun stays down all day");
}

}  // namespace

int RandomMinutes(const std::string& scheduleId, QDate day, std::uint64_t seed, int random)
{
    if (random <= 0)
        return 0;
    std::string key = scheduleId;
    // NUL separators keep the id's end from running into the date.
    key += '\0';
    key += day.toString(Qt::ISODate).toStdString();
    key += '\0';
    // The seed goes in byte by byte, lowest first, so the key is the same on any byte order.
    for (int i = 0; i < 8; ++i)
        key += static_cast<char>((seed >> (8 * i)) & 0xFF);
    const std::uint64_t value = mix(hashBytes(0xcbf29ce484222325ULL, key));
    // 2*random+1 values centred on zero: random 10 gives a shift from -10 to +10 minutes.
    return static_cast<int>(value % static_cast<std::uint64_t>(2 * random + 1)) - random;
}

ScheduleRuns NextRuns(const Schedule& schedule, sys_seconds from, int count, const std::optional<Location>& location,
                      const TimeZone& zone, std::uint64_t seed, SunTimes* sunTimes)
{
    ScheduleRuns result;
    count = std::clamp(count, 0, kMaxRunsAhead);
    if (schedule.sun && !location) {
        result.problem = "sun times need the location: set Latitude and Longitude in the settings";
        return result;
    }
    if (!schedule.at && !schedule.sun) {
        result.problem = "has neither a clock time nor a sun time";
        return result;
    }
    // The problems above are reported even when no runs are asked for.
    if (count == 0)
        return result;

    // A day's run may lie up to a few hours either side of it (offset and random minutes),
    // so the day before `from` may still have one to come.
    const QDate first = LocalDate(from, zone);
    QDate lastNeeded;
    for (QDate day = first.addDays(-1); day <= first.addDays(kDaysAhead); day = day.addDays(1)) {
        // One day past the count: the next day's run may come earlier than this one's.
        if (lastNeeded.isValid() && day > lastNeeded)
            break;
        if (!schedule.RunsOn(day))
            continue;
        sys_seconds base;
        if (schedule.at) {
            base = WallClockToInstant(day, *schedule.at, zone);
        } else {
            const SunTime sun =
                sunTimes ? sunTimes->On(*schedule.sun, day) : SunEventOn(*schedule.sun, day, *location, zone);
            if (!sun.at) {
                // The day before `from` is only searched for runs still to come; its missing sun
                // event is not listed.
                if (day >= first)
                    result.skipped.push_back({day, noRunReason(*schedule.sun, sun.staysUp)});
                continue;
            }
            base = *sun.at + minutes(schedule.offset);
        }
        const sys_seconds at = base + minutes(RandomMinutes(schedule.id, day, seed, schedule.random));
        if (at < from)
            continue;
        result.runs.push_back({day, at, LocalIsoText(at, zone)});
        if (static_cast<int>(result.runs.size()) == count)
            lastNeeded = day.addDays(1);
    }
    // Days are visited in order, but a run's shift can move it before an earlier day's run, so
    // runs are sorted by instant. The stable sort keeps equal instants in day order.
    std::stable_sort(result.runs.begin(), result.runs.end(),
                     [](const ScheduleRun& a, const ScheduleRun& b) { return a.at < b.at; });
    if (static_cast<int>(result.runs.size()) > count)
        result.runs.resize(static_cast<std::size_t>(count));
    // With a full count, skipped days after the last kept run are dropped; with fewer runs every
    // skipped day stays.
    if (static_cast<int>(result.runs.size()) == count) {
        const QDate lastDay = result.runs.back().day;
        std::erase_if(result.skipped, [&](const SkippedDay& skipped) { return skipped.day > lastDay; });
    }
    return result;
}

}  // namespace x10::automation
