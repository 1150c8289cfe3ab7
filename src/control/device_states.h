// The state of every address, as the commands sent and heard imply it, and the event feed
// that tells of each change.
//
// The feed: every state change, heard command and late failure is one event, delivered
// to each listener on the main thread in the order they happened; a listener hears only
// what happened after it subscribed. Slot changes made before the feed is next delivered
// are one Slots event. Every call but the delivery itself may come from any thread.
#pragma once

#include "control/device_control.h"
#include "model/device_table.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

    // The effect of a command an interface took (`slots`: all lights on and off reach the
    // lamps among the enabled slots of the house). Level is never given: its steps are.
    void Sent(const DeviceCommand& command, const std::vector<DeviceSlot>& slots);
    // A heard command: a Heard event, then its effect where it has one (a dim or bright
    // without its amount changes nothing known).
    void Heard(const HeardEvent& heard, const std::vector<DeviceSlot>& slots);
    void LateFailure(const std::string& message);
    void SlotsChanged();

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

    // With mutex_ held; `post` is set when a delivery must be posted once it is let go.
    void applyLocked(const X10Address& address, X10Function function, int amount, StateSource source,
                     const std::string& interfaceName, const std::vector<DeviceSlot>& slots, bool& post);
    void setStateLocked(const std::string& address, DeviceState state, bool& post);
    void emitLocked(ControlEvent event, bool& post);
    void postDelivery();
    void deliver();

    Post post_;
    mutable std::mutex mutex_;
    std::map<std::string, DeviceState> states_;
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
