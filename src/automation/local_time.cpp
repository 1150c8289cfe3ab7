#include "automation/local_time.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace x10::automation {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr qint64 kDay = 24 * 60 * 60;

int offsetAt(qint64 utcSeconds, const QTimeZone& zone)
{
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utcSeconds, QTimeZone::utc()));
}

}  // namespace

sys_seconds WallClockToInstant(QDate date, int minuteOfDay, const QTimeZone& zone)
{
    // The wall-clock time read as if it were UTC; the zone's offset is one of those in
    // force a day either side of it (no zone changes twice within a day).
    const qint64 wall = QDateTime(date, QTime(0, 0), QTimeZone::utc()).toSecsSinceEpoch() + qint64(minuteOfDay) * 60;
    const int before = offsetAt(wall - kDay, zone);
    const int after = offsetAt(wall + kDay, zone);
    qint64 best = 0;
    bool found = false;
    for (const int offset : {before, after}) {
        const qint64 candidate = wall - offset;
        if (offsetAt(candidate, zone) == offset && (!found || candidate < best)) {
            best = candidate;
            found = true;
        }
    }
    if (found)
        return sys_seconds(seconds(best));
    // In the gap: the clocks went forward across this time. Run at the change itself,
    // whose wall-clock time is the first one after the gap.
    const qint64 earliest = wall - std::max(before, after);
    const QTimeZone::OffsetData change =
        zone.nextTransition(QDateTime::fromSecsSinceEpoch(earliest - 1, QTimeZone::utc()));
    if (change.atUtc.isValid())
        return sys_seconds(seconds(change.atUtc.toSecsSinceEpoch()));
    return sys_seconds(seconds(wall - before));
}

QDate LocalDate(sys_seconds at, const QTimeZone& zone)
{
    const qint64 utc = at.time_since_epoch().count();
    return QDateTime::fromSecsSinceEpoch(utc + offsetAt(utc, zone), QTimeZone::utc()).date();
}

std::string LocalIsoText(sys_seconds at, const QTimeZone& zone)
{
    const qint64 utc = at.time_since_epoch().count();
    const int offset = offsetAt(utc, zone);
    const QDateTime local = QDateTime::fromSecsSinceEpoch(utc + offset, QTimeZone::utc());
    char zoneText[16];
    std::snprintf(zoneText, sizeof zoneText, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                  std::abs(offset) % 3600 / 60);
    return local.toString("yyyy-MM-ddTHH:mm:ss").toStdString() + zoneText;
}

}  // namespace x10::automation
