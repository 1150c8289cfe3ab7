// The automation document: scenes, schedules and triggers, as automation.json and the web
// API hold them. These are the typed values; document_json.h reads and writes the JSON.
#pragma once

#include "automation/sun.h"
#include "x10/command.h"

#include <QDate>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr int kMaxIdLength = 32;
inline constexpr int kMaxNameLength = 40;
inline constexpr int kMaxSteps = 64;
inline constexpr int kMaxPauseSeconds = 3600;
inline constexpr int kMaxSunOffsetMinutes = 360;
inline constexpr int kMaxRandomMinutes = 60;
inline constexpr int kSlotCount = 60;

// One command of a scene step or of a schedule's or trigger's action: to an address, or
// to a device slot whose address is looked up when it runs.
struct Command {
    std::optional<X10Address> address;  // A1 to P16; a house alone for the whole-house functions
    int slot = 0;                        // 1 to 60, when there is no address
    X10Function function = X10Function::On;
    std::optional<int> amount;           // 0 to 100, exactly for Dim, Bright and Level
    bool operator==(const Command&) const = default;
};

struct Step {
    Command command;
    int pause = 0;  // seconds to wait before this step
    bool operator==(const Step&) const = default;
};

struct Scene {
    std::string id;
    std::string name;
    std::vector<Step> steps;
    bool operator==(const Scene&) const = default;
};

// What a schedule or trigger does: run a scene (when `scene` is set) or one command.
struct Action {
    std::string scene;
    Command command;
    bool operator==(const Action&) const = default;
};

// Month and day of both ends, inclusive; `from` after `to` wraps over New Year.
struct DateRange {
    int fromMonth = 1, fromDay = 1;
    int toMonth = 12, toDay = 31;
    bool Contains(QDate date) const;
    bool operator==(const DateRange&) const = default;
};

struct Schedule {
    std::string id;
    std::string name;
    bool enabled = true;
    std::array<bool, 7> days{};  // Monday first
    std::optional<DateRange> dates;
    // Either a clock time or a sun event with an offset.
    std::optional<int> at;  // minutes after midnight
    std::optional<SunEvent> sun;
    int offset = 0;  // minutes after the sun event; negative before it
    int random = 0;  // up to this many minutes either way, drawn anew each day
    Action action;
    bool operator==(const Schedule&) const = default;

    bool RunsOn(QDate date) const;  // its days and dates allow `date`
};

enum class HeardFunction { On, Off, Any };

// What a sensor trigger waits for: a door sensor's "open" or "closed", a motion sensor's
// "motion" or "clear", a remote's button ("arm", "lights_on", "arm_home_min"...), or "any".
inline constexpr const char* kSensorEvents[] = {
    "open", "closed", "motion", "clear", "arm", "disarm", "lights_on", "lights_off", "panic",
    "arm_home_min", "arm_away_min", "arm_home_max", "arm_away_max", "any"};

// Runs its action when an address is heard switched (from the power line or by radio),
// or when a security sensor of the settings' table reports an event.
struct Trigger {
    std::string id;
    std::string name;
    bool enabled = true;
    X10Address address;  // a unit, A1 to P16 (when no sensor is named)
    HeardFunction function = HeardFunction::Any;
    int sensor = 0;           // a sensor entry, 1 to 60; 0: the trigger is for an address
    std::string sensorEvent;  // one of kSensorEvents
    Action action;
    bool operator==(const Trigger&) const = default;
};

struct AutomationDocument {
    std::int64_t revision = 0;
    std::vector<Scene> scenes;
    std::vector<Schedule> schedules;
    std::vector<Trigger> triggers;
    bool operator==(const AutomationDocument&) const = default;
};

// The enabled schedules or triggers of a list, in its order, in a vector of their number:
// kept for as long as the document is, so no room is left over.
template <typename Item>
std::vector<Item> EnabledOnes(const std::vector<Item>& items)
{
    std::vector<Item> enabled;
    enabled.reserve(static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& item) { return item.enabled; })));
    std::copy_if(items.begin(), items.end(), std::back_inserter(enabled), [](const Item& item) { return item.enabled; });
    return enabled;
}

}  // namespace x10::automation
