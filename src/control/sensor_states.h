// The state of each sensor of the settings' table as its frames tell it, the supervision
// that notices a sensor gone silent (a flat battery, a renewed code, out of range), and
// the unlisted addresses heard lately. Pure: the caller passes the time and holds a lock.
#pragma once

#include "control/sensor_status.h"
#include "x10/security.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace x10 {

class SensorStates {
public:
    using Time = std::chrono::sys_seconds;
    // How long an unlisted address stays listed after its last frame.
    static constexpr std::chrono::minutes kUnlistedFor{30};
    // At most this many unlisted addresses are kept (the latest heard): a stream of
    // garbled or foreign frames cannot grow the list without end.
    static constexpr std::size_t kUnlistedLimit = 32;

    // The table (entry n at n - 1) from `now` on. An entry whose address and kind stay
    // keeps what was heard; a new or changed one starts unheard, watched from `now`.
    void SetTable(const SensorSettings& settings, Time now);

    struct Heard {
        std::vector<int> changed;  // the entries (1 to 60) it reached
        // For each of them, what happened as triggers name it (see ControlEvent::sensorEvent).
        std::vector<std::string> events;
        std::vector<int> back;  // those of them that were silent until now
    };
    // One frame (its repeats already merged). Entries that are disabled or have another
    // address do not change; an address no entry names is listed as unlisted.
    Heard Hear(const SecurityReading& reading, Time now);

    // The enabled entries that have been silent for longer than the supervision time and
    // were not yet found so: each is told once, until it is heard again.
    std::vector<int> Supervise(Time now);
    // When Supervise next finds one, if ever.
    std::optional<Time> NextSupervision() const;

    // What a restart keeps: the entries of the table with an address heard at least once
    // (read back or heard in this run), by address.
    std::map<std::string, KeptSensor> Kept() const;
    // Read back at start: entries of those addresses take the kept state and are
    // supervised from their last frame; it also holds for a table set later.
    void Restore(const std::map<std::string, KeptSensor>& kept);

    // The enabled entries with an address, in entry order.
    std::vector<SensorStatus> Sensors() const;
    std::optional<SensorStatus> Sensor(int n) const;
    // Heard within kUnlistedFor before `now`, the latest first.
    std::vector<UnlistedSecurityAddress> Unlisted(Time now) const;

private:
    struct Watched {
        SensorStatus status;
        Time watchedFrom{};
    };
    // Door and motion sensors report now and then on their own; remotes and consoles send
    // only when pressed, so their silence means nothing.
    bool watched(const Watched& w) const { return w.status.entry.enabled && !w.status.entry.address.empty(); }
    bool supervised(const Watched& w) const
    {
        return watched(w) && (w.status.entry.kind == SensorKind::Door || w.status.entry.kind == SensorKind::Motion);
    }
    // Takes a kept state for a new entry, if one is kept for its address.
    void takeKept(Watched& w) const;
    Time deadline(const Watched& w) const;

    std::vector<Watched> table_;
    std::chrono::minutes supervision_{kDefaultSensorSupervisionMinutes};
    std::map<std::string, UnlistedSecurityAddress> unlisted_;
    std::map<std::string, KeptSensor> kept_;  // read back at start, for entries set up later
};

}  // namespace x10
