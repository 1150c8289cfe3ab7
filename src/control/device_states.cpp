/*
 * Keeps each address's state as sent and heard X10 commands imply it, and queues an event for
 * every change to be delivered to listeners on the main thread. Sending records a Change whose
 * targets show at once as pending. Handed announces them, StepConfirmed counts the steps down and
 * makes them confirmed or undoes them, and Heard writes straight into the confirmed state. Every
 * producer appends to events_ under mutex_ through emitLocked, which asks for at most one posted
 * delivery at a time. That delivery is posted only after mutex_ is released, and deliver drains
 * the queue, calling each listener without mutex_ held but under deliveryMutex_.
 */
#include "control/device_states.h"

#include "control/interface_routing.h"

#include <algorithm>
#include <set>

namespace x10 {
namespace {

// The three functions that reach a whole house rather than one unit; reached expands them, and
// Heard sends them on with the house address.
bool houseWide(X10Function f)
{
    return f == X10Function::AllUnitsOff || f == X10Function::AllLightsOn || f == X10Function::AllLightsOff;
}

// The units a command reaches, each with what it does there.
std::vector<std::pair<std::string, X10Function>> reached(const X10Address& address, X10Function function,
                                                         const std::vector<DeviceSlot>& slots)
{
    // A unit function on a unit address reaches that one unit, for example "A3" On gives [("A3",
    // On)]. The same function on a house address reaches nothing and gives an empty list.
    std::vector<std::pair<std::string, X10Function>> units;
    if (!houseWide(function)) {
        if (address.kind == X10Address::Kind::Unit)
            units.emplace_back(address.Text(), function);
        return units;
    }
    // All units off reaches all 16 unit codes of the house as Off, whether or not any slot lists
    // them, sensor addresses included (Sending drops those itself).
    if (function == X10Function::AllUnitsOff) {
        for (int unit = 1; unit <= 16; ++unit)
            units.emplace_back(X10Address::Unit(address.house, unit).Text(), X10Function::Off);
        return units;
    }
    // All lights on or off: the lamps among the enabled slots of that house.
    std::set<std::string> lamps;
    // A set, so two slots naming the same unit give one entry, in sorted order.
    for (const DeviceSlot& slot : slots)
        if (const auto unit = SlotUnit(slot);
            unit && slot.Enabled && slot.Module == DeviceModule::Lamp && unit->house == address.house)
            lamps.insert(unit->Text());
    for (const std::string& lamp : lamps)
        units.emplace_back(lamp, function == X10Function::AllLightsOn ? X10Function::On : X10Function::Off);
    return units;
}

// The state after `function`; false when the function changes nothing known.
bool step(DeviceState& state, X10Function function, int amount)
{
    // A lamp module that is off, or in an unknown state, comes on full before it steps.
    const int base = state.power == PowerState::On && state.level ? *state.level : 100;
    // base is the level a Dim or Bright starts from. At On 60, Dim 20 gives 40; at Off 60 or with
    // no known level, base is 100 and Dim 20 gives 80.
    switch (function) {
    case X10Function::On:
        state.power = PowerState::On;
        state.level = 100;
        return true;
    case X10Function::Off:
        state.power = PowerState::Off;  // the level stays for the next On
        return true;
    case X10Function::Dim:
        state.power = PowerState::On;
        // Clamped to the 0..100 range: On 10 with Dim 30 gives level 0, while power stays On.
        state.level = std::max(0, base - amount);
        return true;
    case X10Function::Bright:
        state.power = PowerState::On;
        state.level = std::min(100, base + amount);
        return true;
    // Nothing else changes the state; heardLocked skips the address on false, and Sending ignores
    // the result.
    default:
        return false;
    }
}

// Addresses that a sensor slot names: only what is heard from them counts.
std::set<std::string> sensorAddresses(const std::vector<DeviceSlot>& slots)
{
    // Only enabled sensor slots whose id names a unit count; a disabled sensor slot's address is
    // treated like any other.
    std::set<std::string> sensors;
    for (const DeviceSlot& slot : slots)
        if (const auto unit = SlotUnit(slot); unit && slot.Enabled && slot.Module == DeviceModule::Sensor)
            sensors.insert(unit->Text());
    return sensors;
}

// "OFF", "DIM 20": the command without its address.
std::string commandWords(const DeviceCommand& command)
{
    // Drops everything up to the first blank, so "A3 DIM 20" gives "DIM 20"; text with no blank
    // comes back whole.
    const std::string text = command.Text();
    const auto blank = text.find(' ');
    return blank == std::string::npos ? text : text.substr(blank + 1);
}

}  // namespace

DeviceStates::DeviceStates(Post postToMainThread) : post_(std::move(postToMainThread)) {}

// One lock for the whole loop, so every slot's state is read at the same moment. A slot whose id
// names no unit, or a unit with no entry, keeps the default state.
std::vector<DeviceInfo> DeviceStates::Devices(const std::vector<DeviceSlot>& slots) const
{
    std::vector<DeviceInfo> devices;
    devices.reserve(slots.size());
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < slots.size(); ++i) {
        DeviceInfo info{static_cast<int>(i) + 1, slots[i], {}};
        if (const auto address = SlotUnit(slots[i]))
            if (const auto it = states_.find(address->Text()); it != states_.end())
                info.state = visible(it->second);
        devices.push_back(std::move(info));
    }
    return devices;
}

// While a change is pending, callers see the confirmed state with the pending one as its target.
// For example, confirmed Off with shown On 100 pending reads as Off, pending, target On/100.
DeviceState DeviceStates::visible(const Entry& entry)
{
    if (!entry.shown.pending)
        return entry.shown;
    DeviceState state = entry.confirmed;
    state.pending = true;
    state.target = DeviceState::Target{entry.shown.power, entry.shown.level};
    return state;
}

DeviceState DeviceStates::StateOf(const X10Address& address) const
{
    if (address.kind != X10Address::Kind::Unit)
        return {};
    std::lock_guard lock(mutex_);
    const auto it = states_.find(address.Text());
    return it == states_.end() ? DeviceState{} : visible(it->second);
}

// Unlike StateOf, this returns shown itself, the state once pending changes land, with pending
// cleared.
DeviceState DeviceStates::ExpectedOf(const X10Address& address) const
{
    if (address.kind != X10Address::Kind::Unit)
        return {};
    std::lock_guard lock(mutex_);
    const auto it = states_.find(address.Text());
    if (it == states_.end())
        return {};
    DeviceState expected = it->second.shown;
    expected.pending = false;
    return expected;
}

std::uint64_t DeviceStates::Sending(const DeviceCommand& command, const std::vector<DeviceCommand>& steps,
                                    const std::vector<DeviceSlot>& slots, const std::string& interfaceName,
                                    std::optional<CommandPath> path)
{
    const auto now = std::chrono::system_clock::now();
    // Worked out from the caller's slots before the lock is taken.
    const std::set<std::string> sensors = sensorAddresses(slots);
    bool post = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The steps' combined effect, so that a level from off shows as one change.
        std::map<std::string, DeviceState> after;
        // Steps are folded per address, starting from the shown state, so an earlier pending
        // command is built on. For example, steps On then Dim 30 from Off become one target, On
        // 70.
        for (const DeviceCommand& each : steps)
            for (const auto& [key, function] : reached(each.address, each.function, slots)) {
                if (sensors.count(key) != 0)
                    continue;
                auto known = after.find(key);
                if (known == after.end()) {
                    const auto it = states_.find(key);
                    known = after.emplace(key, it == states_.end() ? DeviceState{} : it->second.shown).first;
                }
                // The entry exists before step runs, so an address the function leaves alone still
                // becomes a target carrying its shown state.
                step(known->second, function, each.amount);
            }
        // A change with no address to show (a sensor's) is still told of its failure.
        id = ++lastChange_;
        // remaining starts at the number of steps; each confirmation counts one down. The Change
        // is kept even when it has no targets.
        Change change{{}, steps.size(), command.address.Text(), commandWords(command)};
        for (auto& [key, state] : after) {
            state.changed = now;
            state.source = StateSource::Sent;
            state.interfaceName = interfaceName;
            state.path = path;
            state.pending = false;
            change.targets.emplace_back(key, state);
            // states_[key] creates the entry on first use. latest makes this change the one the
            // address shows, replacing any earlier pending change's claim.
            Entry& entry = states_[key];
            entry.latest = id;
            DeviceState shown = state;
            shown.pending = true;
            // Not told yet (tell false): Handed sends the pending State event. The target kept in
            // the Change has pending cleared.
            showLocked(key, entry, std::move(shown), post, false);
        }
        changes_.emplace(id, std::move(change));
    }
    // Posted only after mutex_ is released, and only when emitLocked found no delivery already
    // posted.
    if (post)
        postDelivery();
    return id;
}

// When every step was confirmed before this call, the change is already erased and nothing is
// told, so it never shows as pending.
void DeviceStates::Handed(std::uint64_t id)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = changes_.find(id);
        if (found == changes_.end())
            return;
        // told makes a later undo announce that the address is back.
        found->second.told = true;
        for (const auto& [key, target] : found->second.targets) {
            Entry& entry = states_[key];
            // An address that a later command has taken over keeps showing that one.
            if (entry.latest == id)
                showLocked(key, entry, entry.shown, post);
        }
    }
    if (post)
        postDelivery();
}

bool DeviceStates::StepConfirmed(std::uint64_t id, const std::optional<std::string>& failure, const std::string& hint)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = changes_.find(id);
        if (found == changes_.end())
            return false;
        Change& change = found->second;
        // Any failure ends the whole change at once, whatever steps remain.
        if (failure) {
            ControlEvent event;
            event.kind = ControlEvent::Kind::Failure;
            event.address = change.address;
            event.command = change.command;
            event.message = *failure;
            event.hint = hint;
            // Handed over, the interface may have carried it all the same (a lost
            // acknowledgement): its devices are unknown, never put back to what they may
            // no longer be. Refused before it went anywhere, they are as they were.
            undoLocked(id, post, change.told);
            emitLocked(std::move(event), post);
        } else if (--change.remaining == 0) {
            for (const auto& [key, target] : change.targets) {
                Entry& entry = states_[key];
                entry.confirmed = target;
                if (entry.latest == id) {
                    entry.latest = 0;
                    showLocked(key, entry, target, post);
                }
            }
            // Erased, so later calls for this id find nothing and return false.
            changes_.erase(found);
        }
    }
    if (post)
        postDelivery();
    // True only for a failure of a change still known here.
    return failure.has_value();
}

void DeviceStates::Abandon(std::uint64_t id)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        // Never marks its addresses unknown, and tells their return only if Handed had told them
        // as pending.
        undoLocked(id, post);
    }
    if (post)
        postDelivery();
}

void DeviceStates::undoLocked(std::uint64_t id, bool& post, bool unknown)
{
    const auto found = changes_.find(id);
    if (found == changes_.end())
        return;
    // An address that shows a later command keeps showing it. What was never told as
    // pending needs no word that it is back.
    for (const auto& [key, target] : found->second.targets) {
        Entry& entry = states_[key];
        // Unknown power, keeping when it happened and the interface and path that were used; Known
        // then leaves these addresses out of what is saved.
        if (unknown) {
            entry.confirmed = DeviceState{};
            entry.confirmed.changed = std::chrono::system_clock::now();
            entry.confirmed.source = StateSource::Sent;
            entry.confirmed.interfaceName = target.interfaceName;
            entry.confirmed.path = target.path;
        }
        if (entry.latest == id) {
            entry.latest = 0;
            // Told only if the pending state was told.
            showLocked(key, entry, entry.confirmed, post, found->second.told);
        }
    }
    changes_.erase(found);
}

std::map<std::string, DeviceState> DeviceStates::Known() const
{
    std::map<std::string, DeviceState> known;
    std::lock_guard lock(mutex_);
    // Only confirmed or heard states with a known power; pending shown states are never saved.
    for (const auto& [key, entry] : states_)
        if (entry.confirmed.power != PowerState::Unknown)
            known.emplace(key, entry.confirmed);
    return known;
}

void DeviceStates::Restore(const std::map<std::string, DeviceState>& states)
{
    std::lock_guard lock(mutex_);
    // Bound by value so the source and pending can be set on a copy.
    for (auto [key, state] : states) {
        state.source = StateSource::Restored;
        state.pending = false;
        Entry& entry = states_[key];
        // Both shown and confirmed, with no change pending, so the next command's steps start from
        // the restored state.
        entry.shown = entry.confirmed = state;
        entry.latest = 0;
    }
}

void DeviceStates::heardLocked(const X10Address& address, X10Function function, int amount, const HeardEvent& heard,
                               const std::vector<DeviceSlot>& slots, bool& post)
{
    const auto now = std::chrono::system_clock::now();
    for (const auto& [key, each] : reached(address, function, slots)) {
        Entry& entry = states_[key];
        // Starts from confirmed, not shown: what was heard is what the device did. For example,
        // confirmed On 80 with Dim 20 heard gives On 60.
        DeviceState state = entry.confirmed;
        if (!step(state, each, amount))
            continue;
        state.changed = now;
        state.source = StateSource::Heard;
        state.interfaceName = heard.interfaceName;
        state.path = heard.path;
        state.pending = false;
        entry.confirmed = state;
        // What was heard is what the device did; a command still pending there shows on
        // until the interface says how it went.
        if (entry.latest == 0)
            showLocked(key, entry, std::move(state), post);
    }
}

void DeviceStates::showLocked(const std::string& address, Entry& entry, DeviceState state, bool& post, bool tell)
{
    // Event state goes through visible, so a pending entry is told as its confirmed state with a
    // target.
    entry.shown = std::move(state);
    if (!tell)
        return;
    ControlEvent event;
    event.kind = ControlEvent::Kind::State;
    event.address = address;
    event.state = visible(entry);
    emitLocked(std::move(event), post);
}

void DeviceStates::emitLocked(ControlEvent event, bool& post)
{
    // Sequence numbers rise by one per event; Subscribe and deliver compare against them.
    // deliveryPosted_ stays set until deliver finds the queue empty.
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
        // The Heard event is queued before any State events it causes, so listeners hear it first.
        emitLocked(std::move(event), post);

        const X10Address& address = heard.address;
        const auto function = EffectOf(heard.function);
        // An All address changes no state, nor does a function with no effect.
        if (function && address.kind != X10Address::Kind::All) {
            const bool stepping = *function == X10Function::Dim || *function == X10Function::Bright;
            // House-wide functions use the house address and ignore any amount; a Dim or Bright
            // heard without its amount changes nothing.
            if (houseWide(*function))
                heardLocked(X10Address::House(address.house), *function, 0, heard, slots, post);
            else if (!stepping || heard.amount)
                heardLocked(address, *function, heard.amount.value_or(0), heard, slots, post);
        }
    }
    if (post)
        postDelivery();
}

void DeviceStates::LateFailure(const std::string& message, const std::string& interfaceName)
{
    ControlEvent event;
    event.kind = ControlEvent::Kind::Failure;
    event.message = message;
    // The interface is named through health.name; the event names no address.
    event.health.name = interfaceName;
    emit(std::move(event));
}

void DeviceStates::CommandFailed(const DeviceCommand& command, const std::string& message, const std::string& hint)
{
    ControlEvent event;
    event.kind = ControlEvent::Kind::Failure;
    // Every device at once names none: its slots' own failures are in the message.
    if (command.address.kind != X10Address::Kind::All) {
        event.address = command.address.Text();
        event.command = commandWords(command);
    }
    event.message = message;
    event.hint = hint;
    emit(std::move(event));
}

// For events made outside any locked call; it takes and releases mutex_ itself.
void DeviceStates::emit(ControlEvent event)
{
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        emitLocked(std::move(event), post);
    }
    if (post)
        postDelivery();
}

void DeviceStates::HeardSecurity(const SecurityHeard& heard)
{
    ControlEvent event;
    event.kind = ControlEvent::Kind::Security;
    event.security = heard;
    emit(std::move(event));
}

std::map<std::string, KeptSensor> DeviceStates::KnownSensors() const
{
    std::lock_guard lock(mutex_);
    return sensors_.Kept();
}

void DeviceStates::RestoreSensors(const std::map<std::string, KeptSensor>& kept)
{
    std::lock_guard lock(mutex_);
    sensors_.Restore(kept);
}

void DeviceStates::SetSensors(const SensorSettings& sensors, SensorStates::Time now)
{
    {
        std::lock_guard lock(mutex_);
        sensors_.SetTable(sensors, now);
    }
    // Called after mutex_ is released, since SlotsChanged takes it again and std::mutex is not
    // recursive.
    SlotsChanged();
}

std::vector<SensorStatus> DeviceStates::tellSensorsLocked(const std::vector<int>& entries, bool& post,
                                                         const std::vector<std::string>& happened)
{
    std::vector<SensorStatus> told;
    for (size_t i = 0; i < entries.size(); ++i) {
        ControlEvent event;
        event.kind = ControlEvent::Kind::Sensor;
        event.sensor = *sensors_.Sensor(entries[i]);
        // happened is matched to entries by index; entries past its end carry no sensorEvent.
        if (i < happened.size())
            event.sensorEvent = happened[i];
        told.push_back(event.sensor);
        emitLocked(std::move(event), post);
    }
    return told;
}

std::vector<SensorStatus> DeviceStates::HearSensor(const SecurityReading& reading, SensorStates::Time now)
{
    bool post = false;
    std::vector<SensorStatus> back;
    {
        std::lock_guard lock(mutex_);
        const SensorStates::Heard heard = sensors_.Hear(reading, now);
        // Every changed entry is told, but only those also listed in heard.back are returned.
        for (const SensorStatus& status : tellSensorsLocked(heard.changed, post, heard.events))
            if (std::find(heard.back.begin(), heard.back.end(), status.sensor) != heard.back.end())
                back.push_back(status);
    }
    if (post)
        postDelivery();
    return back;
}

std::vector<SensorStatus> DeviceStates::SuperviseSensors(SensorStates::Time now)
{
    bool post = false;
    std::vector<SensorStatus> silent;
    {
        std::lock_guard lock(mutex_);
        silent = tellSensorsLocked(sensors_.Supervise(now), post);
    }
    if (post)
        postDelivery();
    return silent;
}

std::optional<SensorStates::Time> DeviceStates::NextSensorSupervision() const
{
    std::lock_guard lock(mutex_);
    return sensors_.NextSupervision();
}

std::vector<SensorStatus> DeviceStates::Sensors() const
{
    std::lock_guard lock(mutex_);
    return sensors_.Sensors();
}

std::vector<UnlistedSecurityAddress> DeviceStates::UnlistedSecurity(SensorStates::Time now) const
{
    std::lock_guard lock(mutex_);
    return sensors_.Unlisted(now);
}

void DeviceStates::InterfaceChanged(const InterfaceHealth& health)
{
    ControlEvent event;
    event.kind = ControlEvent::Kind::Interface;
    event.health = health;
    emit(std::move(event));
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
    // The weak pointer does not keep alive_ alive; once the object is destroyed lock() fails and
    // deliver is skipped.
    post_([alive = std::weak_ptr<int>(alive_), this] {
        if (alive.lock())
            deliver();
    });
}

void DeviceStates::deliver()
{
    // One event per pass. Listener ids are copied under mutex_, then each listener runs with
    // mutex_ released, so it may call back into this object.
    for (;;) {
        PendingEvent next;
        std::vector<DeviceControl::SubscriptionId> ids;
        {
            std::lock_guard lock(mutex_);
            // Cleared under the lock, so an event queued after this posts a new delivery.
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
            // Recursive, so a listener that calls Unsubscribe on this thread does not block on
            // itself.
            std::lock_guard delivery(deliveryMutex_);
            DeviceControl::Listener listener;
            {
                std::lock_guard lock(mutex_);
                const auto it = listeners_.find(id);
                // Unsubscribed since the ids were copied: skipped.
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
    // With lastSequence_ at 7, the listener hears events 8 and later, including none already
    // queued.
    listeners_[id] = Listening{std::move(listener), lastSequence_};
    return id;
}

void DeviceStates::Unsubscribe(DeviceControl::SubscriptionId id)
{
    // The same lock order as deliver, deliveryMutex_ then mutex_, so the two cannot wait on each
    // other.
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

}  // namespace x10
