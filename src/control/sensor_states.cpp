/*
 * Keeps one Watched record per sensor entry, numbered by position, with the clock always supplied
 * by the caller. SetTable rebuilds the records and keeps the state of an unchanged position, Hear
 * updates them from frames and collects unnamed addresses, and Supervise marks door and motion
 * sensors silent once past their deadline. Kept and Restore carry the last states across a
 * restart; kept states also reach entries added later through SetTable.
 */
#include "control/sensor_states.h"

#include <algorithm>

namespace x10 {
namespace {

bool active(SecurityFunction function)
{
    return function == SecurityFunction::Alert || function == SecurityFunction::Motion;
}

bool passive(SecurityFunction function)
{
    return function == SecurityFunction::Normal || function == SecurityFunction::Clear;
}

const char* deviceWord(SecurityDevice device)
{
    switch (device) {
    case SecurityDevice::DoorWindow: return "door";
    case SecurityDevice::Motion: return "motion";
    case SecurityDevice::Remote: break;
    }
    return "remote";
}

}  // namespace

void SensorStates::SetTable(const SensorSettings& settings, Time now)
{
    // A setting of zero or less still gives one minute.
    supervision_ = std::chrono::minutes(std::max(1, settings.supervisionMinutes));
    std::vector<Watched> table(settings.entries.size());
    for (size_t i = 0; i < settings.entries.size(); ++i) {
        const SensorEntry& entry = settings.entries[i];
        Watched& w = table[i];
        // Entries match by position: entry 3 keeps its state only if old entry 3 had the same
        // address and kind, so moving a sensor to another number starts it unheard.
        const bool same = i < table_.size() && table_[i].status.entry.address == entry.address &&
                          table_[i].status.entry.kind == entry.kind;
        if (same) {
            w = table_[i];
            // Enabled again: watched afresh, not found silent for the time it was off.
            if (!table_[i].status.entry.enabled && entry.enabled) {
                w.watchedFrom = now;
                w.status.silent = false;
            }
        } else {
            w.watchedFrom = now;
        }
        w.status.sensor = static_cast<int>(i) + 1;
        w.status.entry = entry;
        if (!same)
            takeKept(w);
        // A disabled entry is never counted silent.
        if (!entry.enabled)
            w.status.silent = false;
        // An address now in the table leaves the unlisted list.
        unlisted_.erase(entry.address);
    }
    table_ = std::move(table);
}

void SensorStates::takeKept(Watched& w) const
{
    const auto kept = kept_.find(w.status.entry.address);
    if (kept == kept_.end() || w.status.entry.address.empty())
        return;
    const bool sensor = w.status.entry.kind == SensorKind::Door || w.status.entry.kind == SensorKind::Motion;
    // A state of another kind (the entry now names another device) is not taken.
    const std::string& state = kept->second.state;
    // A remote's empty state fits any kind; a door state fits only a door entry, a motion state
    // only a motion entry.
    const bool fits = state.empty() || (w.status.entry.kind == SensorKind::Door && (state == "open" || state == "closed")) ||
                      (w.status.entry.kind == SensorKind::Motion && (state == "motion" || state == "clear"));
    if (!fits)
        return;
    w.status.state = sensor ? state : "";
    w.status.function = kept->second.function;
    w.status.delay = sensor ? kept->second.delay : "";
    w.status.batteryLow = kept->second.batteryLow;
    w.status.lastHeard = kept->second.lastHeard;
    // Supervision counts from the kept frame: heard 40 minutes before start with 60-minute
    // supervision, it turns silent about 20 minutes later.
    w.watchedFrom = kept->second.lastHeard;
}

void SensorStates::Restore(const std::map<std::string, KeptSensor>& kept)
{
    kept_ = kept;
    // Only entries not yet heard in this run take a kept state, so a frame from this run is never
    // overwritten.
    for (Watched& w : table_)
        if (!w.status.lastHeard)
            takeKept(w);
}

std::map<std::string, KeptSensor> SensorStates::Kept() const
{
    std::map<std::string, KeptSensor> kept;
    for (const Watched& w : table_) {
        const SensorStatus& s = w.status;
        // Entries without an address or never heard are not kept.
        if (s.entry.address.empty() || !s.lastHeard)
            continue;
        kept[s.entry.address] = KeptSensor{s.state, s.function, s.delay, s.batteryLow, *s.lastHeard};
    }
    return kept;
}

SensorStates::Heard SensorStates::Hear(const SecurityReading& reading, Time now)
{
    Heard heard;
    const std::string address = reading.AddressText();
    bool named = false;
    for (Watched& w : table_) {
        SensorStatus& s = w.status;
        if (s.entry.address != address)
            continue;
        // A disabled entry still names its address, so its frames are not listed as unlisted.
        named = true;
        if (!s.entry.enabled)
            continue;
        s.function = SecurityFunctionWord(reading, s.entry.kind == SensorKind::Console);
        const bool sensor = s.entry.kind == SensorKind::Door || s.entry.kind == SensorKind::Motion;
        std::string event;
        // A sensor frame of any other function leaves the state alone and adds an empty event.
        if (sensor && (active(reading.function) || passive(reading.function))) {
            const std::string before = s.state;
            if (s.entry.kind == SensorKind::Door)
                s.state = active(reading.function) ? "open" : "closed";
            else
                s.state = active(reading.function) ? "motion" : "clear";
            // Sensors repeat their state every hour or so: only a change is news, but each
            // motion frame is a new detection.
            if (s.state != before || s.state == "motion")
                event = s.state;
        } else if (!sensor) {
            // Remotes and consoles have no state: each frame is news, named by its function.
            event = s.function;
        }
        const char* delay = SecurityDelayWord(reading.delay);
        s.delay = sensor && delay ? delay : "";
        s.batteryLow = reading.lowBattery;
        s.lastHeard = now;
        if (s.silent)
            heard.back.push_back(s.sensor);
        s.silent = false;
        heard.changed.push_back(s.sensor);
        heard.events.push_back(std::move(event));
    }
    if (!named) {
        // Over the limit the address heard longest ago is dropped, so the 33rd address pushes out
        // the oldest.
        unlisted_[address] = {address, deviceWord(reading.device), SecurityFunctionWord(reading), now};
        if (unlisted_.size() > kUnlistedLimit) {
            const auto oldest = std::min_element(unlisted_.begin(), unlisted_.end(), [](const auto& a, const auto& b) {
                return a.second.lastHeard < b.second.lastHeard;
            });
            unlisted_.erase(oldest);
        }
    }
    return heard;
}

SensorStates::Time SensorStates::deadline(const Watched& w) const
{
    // Watched from 10:00 and heard at 10:20 with 60 minutes: deadline 11:20.
    return std::max(w.watchedFrom, w.status.lastHeard.value_or(w.watchedFrom)) + supervision_;
}

std::vector<int> SensorStates::Supervise(Time now)
{
    std::vector<int> silent;
    for (Watched& w : table_) {
        // At exactly the deadline a sensor is not yet silent; only a later time makes it so.
        if (!supervised(w) || w.status.silent || now <= deadline(w))
            continue;
        w.status.silent = true;
        w.status.silentSince = std::max(w.watchedFrom, w.status.lastHeard.value_or(w.watchedFrom));
        silent.push_back(w.status.sensor);
    }
    return silent;
}

std::optional<SensorStates::Time> SensorStates::NextSupervision() const
{
    // The earliest deadline among supervised entries not already silent; none gives no time.
    std::optional<Time> next;
    for (const Watched& w : table_)
        if (supervised(w) && !w.status.silent && (!next || deadline(w) < *next))
            next = deadline(w);
    // One second after the deadline: Supervise counts a sensor silent once it is past.
    if (next)
        *next += std::chrono::seconds(1);
    return next;
}

std::vector<SensorStatus> SensorStates::Sensors() const
{
    std::vector<SensorStatus> sensors;
    for (const Watched& w : table_)
        if (watched(w))
            sensors.push_back(w.status);
    return sensors;
}

std::optional<SensorStatus> SensorStates::Sensor(int n) const
{
    // Numbered from 1 and including disabled entries, unlike Sensors.
    if (n < 1 || n > static_cast<int>(table_.size()))
        return std::nullopt;
    return table_[static_cast<size_t>(n - 1)].status;
}

std::vector<UnlistedSecurityAddress> SensorStates::Unlisted(Time now) const
{
    std::vector<UnlistedSecurityAddress> list;
    for (const auto& [address, heard] : unlisted_)
        if (now - heard.lastHeard <= kUnlistedFor)
            list.push_back(heard);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.lastHeard > b.lastHeard; });
    return list;
}

}  // namespace x10
