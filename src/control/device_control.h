// The one seam between the ways in (TCP protocol, tray, web remote, MQTT bridge)
// and the X10 interfaces: typed commands in, results, device state and an event
// feed out. Every way in gets the same commands, results, state and events.
#pragma once

#include "control/command_text.h"
#include "control/sensor_status.h"
#include "interfaces/interface_health.h"
#include "model/device_table.h"
#include "x10/command.h"
#include "x10/security.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace x10 {

enum class PowerState { Unknown, On, Off };
// Restored: read back at start from what the program knew when it last ran.
enum class StateSource { None, Sent, Heard, Restored };

// What the program last sent to or heard from one address. A sent command counts once
// the interface confirmed it; until then it is pending, as the state's target.
struct DeviceState {
    PowerState power = PowerState::Unknown;
    // The assumed level 0 to 100 where the commands imply one (On means 100, Dim and
    // Bright move it, Off keeps it for the next On); empty while unknown.
    std::optional<int> level;
    std::optional<std::chrono::system_clock::time_point> changed;
    StateSource source = StateSource::None;
    // The interface that heard it ("CM11A", "CM15A", "CM19A") or carried the command sent
    // ("CM11A", "CM17A", "CM15A/CM19A"), and by which path; empty, and no path, when neither.
    std::string interfaceName;
    std::optional<CommandPath> path;
    // Sent, and not yet confirmed by the interface. `power`, `level`, `changed` and
    // `source` stay what was last confirmed meanwhile; `target` holds what was asked.
    bool pending = false;
    struct Target {
        PowerState power = PowerState::Unknown;
        std::optional<int> level;
        bool operator==(const Target&) const = default;
    };
    std::optional<Target> target{};

    bool operator==(const DeviceState&) const = default;
};

// The words the web API and the state file use: "on", "off", "unknown"; "sent", "heard",
// "restored", and null for none.
inline const char* PowerWord(PowerState power)
{
    switch (power) {
    case PowerState::On: return "on";
    case PowerState::Off: return "off";
    case PowerState::Unknown: break;
    }
    return "unknown";
}
inline const char* SourceWord(StateSource source)
{
    switch (source) {
    case StateSource::Sent: return "sent";
    case StateSource::Heard: return "heard";
    case StateSource::Restored: return "restored";
    case StateSource::None: break;
    }
    return nullptr;
}

// One of the 60 slots with the state of its address.
struct DeviceInfo {
    int slot = 0;  // 1 to 60
    DeviceSlot settings;
    DeviceState state;
};

struct ControlEvent {
    enum class Kind {
        State,    // `address` changed to `state`
        Heard,    // `heard` came from the power line or by radio
        // A command that failed, whichever way in sent it (`address`, `command`): refused at
        // once, or not confirmed by the interface after its result; or the interface itself
        // (both empty, its name in `health.name`).
        Failure,
        // The slot table or the sensor table changed (window, web remote): re-read
        // Devices() and Sensors().
        Slots,
        Security, // `security`: a door, motion or remote frame, or a camera remote's key
        // `sensor` changed: heard (after its Security event), found silent, or heard again.
        Sensor,
        // How an interface's device stands changed (`health`): opened, lost, not answering,
        // or when it is tried again.
        Interface,
    };
    Kind kind = Kind::State;
    std::string address;
    DeviceState state;
    HeardEvent heard;
    std::string message;
    std::string command;  // a failure's command as sent: "OFF", "DIM 20"
    std::string hint;     // a failure's hint in plain words, when the interface is the reason
    SecurityHeard security;
    SensorStatus sensor;
    InterfaceHealth health;
    // Sensor: what a frame reported, as triggers name it: "open" or "closed" when a door
    // sensor changed, "motion" at each detection, "clear" when a motion sensor changed, a
    // remote's button at each press; empty for a repeat that changes nothing and when
    // the supervision found the sensor silent.
    std::string sensorEvent;
};

// An interface the settings use, as the main one or the radio one beside it, with how its
// device stands.
struct InterfaceStatus {
    std::string role;  // "main", "radio"
    InterfaceHealth health;
};

// Who asked: decides the log lines and what a person at the PC is shown.
// Automation: a scene, schedule or trigger of the automation engine (its log names which).
enum class CommandOrigin { Network, Tray, Web, Mqtt, Automation };

struct CommandResult {
    bool ok = true;
    std::string message;  // the failure's message when !ok
    // What a person can do about a failure of the interface, in plain words ("The CM11A at
    // /dev/ttyUSB0 is not there. Is it plugged in?"); empty when there is nothing to say.
    std::string hint;
    // The way a command that succeeded really went: the interface that took it and the path
    // (which the routing may have changed from the one asked for). Empty when nothing was
    // sent (no interface is in use) or when it went to several devices.
    std::string interfaceName;
    std::optional<CommandPath> path;

    static CommandResult Done() { return {}; }
    static CommandResult Failed(std::string message) { return {false, std::move(message), {}, {}, {}}; }
};

class DeviceControl {
public:
    using Listener = std::function<void(const ControlEvent&)>;
    using SubscriptionId = std::uint64_t;

    virtual ~DeviceControl() = default;

    // The 60 slots with their state, in slot order (disabled ones too). Any thread.
    virtual std::vector<DeviceInfo> Devices() const = 0;
    // The state of one address (unknown when nothing was sent or heard). Any thread.
    virtual DeviceState StateOf(const X10Address& address) const = 0;

    // Hands the command to the interface in use and returns once it is handed over
    // (queued for the CM11A, transmitted for the Firecracker and the USB interface).
    // Blocks on the interface's own thread: never call it on the main thread.
    virtual CommandResult Execute(const DeviceCommand& command, CommandOrigin origin) = 0;
    // The same without waiting: `done` is called once with the result, on the main thread
    // (not at all once the program is ending).
    virtual void Submit(const DeviceCommand& command, CommandOrigin origin,
                        std::function<void(const CommandResult&)> done) = 0;

    // A command as a way in read it from text (the protocol's DEVICE request, through
    // ReadDeviceRequest). A text that does not read as a command fails with the reading's
    // message before any interface is touched. Blocks like Execute.
    virtual CommandResult Execute(const CommandRequest& request, CommandOrigin origin) = 0;

    // The enabled sensors of the settings' table with what was heard of them, in entry
    // order. Any thread.
    virtual std::vector<SensorStatus> Sensors() const { return {}; }
    // The interfaces in use (the main one first), with how their devices stand. Any thread.
    virtual std::vector<InterfaceStatus> Interfaces() const { return {}; }
    // Security addresses heard in the last 30 minutes that no sensor entry names, the
    // latest first. Main thread.
    virtual std::vector<UnlistedSecurityAddress> UnlistedSecurity() const { return {}; }

    // Listeners are called on the main thread (the thread running the Qt event loop),
    // one event at a time, in the order the changes happened. Unsubscribe may be
    // called at any time, also from inside a listener; no call starts after it returns.
    virtual SubscriptionId Subscribe(Listener listener) = 0;
    virtual void Unsubscribe(SubscriptionId id) = 0;
};

}  // namespace x10
