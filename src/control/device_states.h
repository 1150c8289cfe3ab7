// The state of every address, as the commands sent and heard imply it, and the event feed
// that tells of each change.
//
// A command's effect shows at once, pending, and counts once the interface confirms it;
// one the interface gives up on is undone and named in a Failure event. An address that
// a sensor slot names changes only when it is heard: sent commands leave it alone.
//
// The feed: every state change, heard command and late failure is one event, delivered
// to each listener on the main thread in the order they happened; a listener hears only
// what happened after it subscribed. Slot changes made before the feed is next delivered
// are one Slots event. Every call but the delivery itself may come from any thread.
#pragma once

#include "control/device_control.h"
#include "control/sensor_states.h"
#include "model/device_table.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace x10 {

class DeviceStates {
public:
    // Runs a call on the main thread later, without waiting; safe from any thread.
    using Post = std::function<void(std::function<void()>)>;

    explicit DeviceStates(Post postToMainThread);
    DeviceStates(const DeviceStates&) = delete;
    DeviceStates& operator=(const DeviceStates&) = delete;

    // The slots, numbered from 1, each with the state of the unit its id names.
    std::vector<DeviceInfo> Devices(const std::vector<DeviceSlot>& slots) const;
    // Unknown for anything but a unit, and for a unit nothing was sent to or heard from.
    DeviceState StateOf(const X10Address& address) const;

    // A command about to go to an interface as `steps` (a Level's steps, else the command
    // itself): their combined effect shows at once, pending (`slots`: all lights on and off
    // reach the lamps among the enabled slots of the house). Returns the change's id for
    // the steps' confirmations. `interfaceName` and `path`: the way it goes.
    std::uint64_t Sending(const DeviceCommand& command, const std::vector<DeviceCommand>& steps,
                          const std::vector<DeviceSlot>& slots, const std::string& interfaceName = {},
                          std::optional<CommandPath> path = std::nullopt);
    // Every step of the change is handed over. One that is still unconfirmed is told as a
    // pending State event per address; one that an interface confirmed while it sent is
    // told once, confirmed, and never as pending.
    void Handed(std::uint64_t id);
    // One step of change `id` confirmed (no failure) or given up on. The change counts when
    // every step is confirmed; the first failure undoes it and is a Failure event naming
    // the command: then true. Unknown ids (finished changes) are ignored.
    bool StepConfirmed(std::uint64_t id, const std::optional<std::string>& failure, const std::string& hint = {});
    // A change that will not be confirmed because its command failed at once (the caller
    // reports that): undone, without a Failure event.
    void Abandon(std::uint64_t id);
    // What the address comes to once the commands pending there are confirmed: what the
    // steps of a next command start from.
    DeviceState ExpectedOf(const X10Address& address) const;
    // What the interfaces confirmed or heard, per address: what a restart restores.
    std::map<std::string, DeviceState> Known() const;
    // At start, before anything is sent: the states known when the program last ran,
    // with the source Restored. Tells nobody.
    void Restore(const std::map<std::string, DeviceState>& states);
    // A heard command: a Heard event, then its effect where it has one (a dim or bright
    // without its amount changes nothing known).
    void Heard(const HeardEvent& heard, const std::vector<DeviceSlot>& slots);
    // A frame of the security family or a camera remote: an event, no state (yet).
    void HeardSecurity(const SecurityHeard& heard);
    // A command that failed at once, whichever way in sent it: a Failure event naming it.
    void CommandFailed(const DeviceCommand& command, const std::string& message, const std::string& hint);
    // A failure after its command's result; `interfaceName` when the interface itself failed.
    void LateFailure(const std::string& message, const std::string& interfaceName = {});
    void SlotsChanged();
    // An interface's device changed how it stands: one Interface event.
    void InterfaceChanged(const InterfaceHealth& health);

    // The sensor table from `now` on (a Slots event: re-read the sensors).
    void SetSensors(const SensorSettings& sensors, SensorStates::Time now);
    // A security reading heard at `now`: a Sensor event for each entry it reached.
    // Returns those entries that had been found silent until now.
    std::vector<SensorStatus> HearSensor(const SecurityReading& reading, SensorStates::Time now);
    // The sensors found silent at `now`, each told once (a Sensor event each).
    std::vector<SensorStatus> SuperviseSensors(SensorStates::Time now);
    std::optional<SensorStates::Time> NextSensorSupervision() const;
    std::vector<SensorStatus> Sensors() const;
    std::vector<UnlistedSecurityAddress> UnlistedSecurity(SensorStates::Time now) const;
    // What a restart keeps of the sensors, and the same read back at start (tells nobody).
    std::map<std::string, KeptSensor> KnownSensors() const;
    void RestoreSensors(const std::map<std::string, KeptSensor>& kept);

    DeviceControl::SubscriptionId Subscribe(DeviceControl::Listener listener);
    // No call to the listener starts after it returns; it waits for one in progress on
    // another thread, and may be called from inside a listener.
    void Unsubscribe(DeviceControl::SubscriptionId id);

private:
    struct Listening {
        DeviceControl::Listener listener;
        std::uint64_t after = 0;  // events up to this one happened before it subscribed
    };
    struct PendingEvent {
        std::uint64_t sequence = 0;
        ControlEvent event;
    };

    // What one address shows and what was last confirmed or heard there.
    struct Entry {
        // What the address comes to once what is pending is confirmed (what the next
        // command's steps start from); pending while a change is.
        DeviceState shown;
        DeviceState confirmed;
        std::uint64_t latest = 0;  // the change it shows while pending
    };
    // What the ways in see: the confirmed state, with the pending change as its target.
    static DeviceState visible(const Entry& entry);
    struct Change {
        std::vector<std::pair<std::string, DeviceState>> targets;
        std::size_t remaining = 0;
        std::string address;
        std::string command;
        bool told = false;  // its pending state was a State event
    };

    // With mutex_ held; `post` is set when a delivery must be posted once it is let go.
    void heardLocked(const X10Address& address, X10Function function, int amount, const HeardEvent& heard,
                     const std::vector<DeviceSlot>& slots, bool& post);
    void showLocked(const std::string& address, Entry& entry, DeviceState state, bool& post, bool tell = true);
    // Takes a change back: its addresses show what was confirmed, or become unknown.
    void undoLocked(std::uint64_t id, bool& post, bool unknown = false);
    void emitLocked(ControlEvent event, bool& post);
    // One event, told to the listeners in turn.
    void emit(ControlEvent event);
    // A Sensor event for each entry (with what happened, when known), returning their states.
    std::vector<SensorStatus> tellSensorsLocked(const std::vector<int>& entries, bool& post,
                                                const std::vector<std::string>& happened = {});
    void postDelivery();
    void deliver();

    Post post_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> states_;
    std::map<std::uint64_t, Change> changes_;
    SensorStates sensors_;
    std::uint64_t lastChange_ = 0;
    std::deque<PendingEvent> events_;
    std::uint64_t lastSequence_ = 0;
    bool deliveryPosted_ = false;
    std::map<DeviceControl::SubscriptionId, Listening> listeners_;
    DeviceControl::SubscriptionId lastId_ = 0;
    // Held while a listener runs: Unsubscribe waits for a call in progress on another thread.
    std::recursive_mutex deliveryMutex_;
    // Posted deliveries check it, so that none runs into a destroyed object.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace x10
