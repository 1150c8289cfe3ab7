#include "control/device_states.h"

#include "common/strconv.h"

#include <algorithm>
#include <set>

namespace x10 {
namespace {

bool houseWide(X10Function f)
{
    return f == X10Function::AllUnitsOff || f == X10Function::AllLightsOn || f == X10Function::AllLightsOff;
}

// The unit address a slot names, if it names one.
std::optional<X10Address> slotUnit(const DeviceSlot& slot)
{
    const auto address = ParseAddress(TrimBlanks(slot.Id));
    if (address && address->kind == X10Address::Kind::Unit)
        return address;
    return std::nullopt;
}

}  // namespace

DeviceStates::DeviceStates(Post postToMainThread) : post_(std::move(postToMainThread)) {}

std::vector<DeviceInfo> DeviceStates::Devices(const std::vector<DeviceSlot>& slots) const
{
    std::vector<DeviceInfo> devices;
    devices.reserve(slots.size());
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < slots.size(); ++i) {
        DeviceInfo info{static_cast<int>(i) + 1, slots[i], {}};
        if (const auto address = slotUnit(slots[i]))
            if (const auto it = states_.find(address->Text()); it != states_.end())
                info.state = it->second;
        devices.push_back(std::move(info));
    }
    return devices;
}

DeviceState DeviceStates::StateOf(const X10Address& address) const
{
    if (address.kind != X10Address::Kind::Unit)
        return {};
    std::lock_guard lock(mutex_);
    const auto it = states_.find(address.Text());
    return it == states_.end() ? DeviceState{} : it->second;
}

void DeviceStates::Sent(const DeviceCommand& command, const std::vector<DeviceSlot>& slots)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        applyLocked(command.address, command.function, command.amount, StateSource::Sent, {}, slots, post);
    }
    if (post)
        postDelivery();
}

void DeviceStates::applyLocked(const X10Address& address, X10Function function, int amount, StateSource source,
                               const std::string& interfaceName, const std::vector<DeviceSlot>& slots, bool& post)
{
    const auto now = std::chrono::system_clock::now();
    auto change = [&](const std::string& key, X10Function f) {
        DeviceState state;
        if (const auto it = states_.find(key); it != states_.end())
            state = it->second;
        // A lamp module that is off, or in an unknown state, comes on full before it steps.
        const int base = state.power == PowerState::On && state.level ? *state.level : 100;
        switch (f) {
        case X10Function::On:
            state.power = PowerState::On;
            state.level = 100;
            break;
        case X10Function::Off:
            state.power = PowerState::Off;  // the level stays for the next On
            break;
        case X10Function::Dim:
            state.power = PowerState::On;
            state.level = std::max(0, base - amount);
            break;
        case X10Function::Bright:
            state.power = PowerState::On;
            state.level = std::min(100, base + amount);
            break;
        default:
            return;
        }
        state.changed = now;
        state.source = source;
        state.interfaceName = interfaceName;
        setStateLocked(key, std::move(state), post);
    };

    if (!houseWide(function)) {
        if (address.kind == X10Address::Kind::Unit)
            change(address.Text(), function);
        return;
    }
    if (function == X10Function::AllUnitsOff) {
        for (int unit = 1; unit <= 16; ++unit)
            change(X10Address::Unit(address.house, unit).Text(), X10Function::Off);
        return;
    }
    // All lights on or off: the lamps among the enabled slots of that house.
    std::set<std::string> lamps;
    for (const DeviceSlot& slot : slots)
        if (const auto unit = slotUnit(slot); unit && slot.Enabled && slot.Module == DeviceModule::Lamp && unit->house == address.house)
            lamps.insert(unit->Text());
    for (const std::string& lamp : lamps)
        change(lamp, function == X10Function::AllLightsOn ? X10Function::On : X10Function::Off);
}

void DeviceStates::setStateLocked(const std::string& address, DeviceState state, bool& post)
{
    states_[address] = state;
    ControlEvent event;
    event.kind = ControlEvent::Kind::State;
    event.address = address;
    event.state = std::move(state);
    emitLocked(std::move(event), post);
}

void DeviceStates::emitLocked(ControlEvent event, bool& post)
{
    events_.push_back(PendingEvent{++lastSequence_, std::move(event)});
    if (!deliveryPosted_) {
        deliveryPosted_ = true;
        post = true;
    }
}

void DeviceStates::Heard(const HeardEvent& heard, const std::vector<DeviceSlot>& slots)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        ControlEvent event;
        event.kind = ControlEvent::Kind::Heard;
        event.address = heard.address.Text();
        event.heard = heard;
        emitLocked(std::move(event), post);

        const X10Address& address = heard.address;
        const auto function = EffectOf(heard.function);
        if (function && address.kind != X10Address::Kind::All) {
            const bool stepping = *function == X10Function::Dim || *function == X10Function::Bright;
            if (houseWide(*function))
                applyLocked(X10Address::House(address.house), *function, 0, StateSource::Heard, heard.interfaceName,
                            slots, post);
            else if (!stepping || heard.amount)
                applyLocked(address, *function, heard.amount.value_or(0), StateSource::Heard, heard.interfaceName,
                            slots, post);
        }
    }
    if (post)
        postDelivery();
}

void DeviceStates::LateFailure(const std::string& message)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        ControlEvent event;
        event.kind = ControlEvent::Kind::Failure;
        event.message = message;
        emitLocked(std::move(event), post);
    }
    if (post)
        postDelivery();
}

void DeviceStates::SlotsChanged()
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        // One undelivered Slots event already says "re-read the slots".
        if (!events_.empty() && events_.back().event.kind == ControlEvent::Kind::Slots)
            return;
        ControlEvent event;
        event.kind = ControlEvent::Kind::Slots;
        emitLocked(std::move(event), post);
    }
    if (post)
        postDelivery();
}

void DeviceStates::postDelivery()
{
    post_([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock())
            deliver();
    });
}

void DeviceStates::deliver()
{
    for (;;) {
        PendingEvent next;
        std::vector<DeviceControl::SubscriptionId> ids;
        {
            std::lock_guard lock(mutex_);
            if (events_.empty()) {
                deliveryPosted_ = false;
                return;
            }
            next = std::move(events_.front());
            events_.pop_front();
            for (const auto& [id, listening] : listeners_)
                if (listening.after < next.sequence)
                    ids.push_back(id);
        }
        for (const DeviceControl::SubscriptionId id : ids) {
            std::lock_guard delivery(deliveryMutex_);
            DeviceControl::Listener listener;
            {
                std::lock_guard lock(mutex_);
                const auto it = listeners_.find(id);
                if (it == listeners_.end())
                    continue;
                listener = it->second.listener;
            }
            try {
                listener(next.event);
            } catch (...) {
                // A listener's failure is its own; the others still hear the event.
            }
        }
    }
}

DeviceControl::SubscriptionId DeviceStates::Subscribe(DeviceControl::Listener listener)
{
    std::lock_guard lock(mutex_);
    const DeviceControl::SubscriptionId id = ++lastId_;
    listeners_[id] = Listening{std::move(listener), lastSequence_};
    return id;
}

void DeviceStates::Unsubscribe(DeviceControl::SubscriptionId id)
{
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

}  // namespace x10
