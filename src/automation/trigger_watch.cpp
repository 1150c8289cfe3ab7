/*
 * Turns device control's feed into trigger runs. The subscription made in the constructor sends
 * heard commands to heard() and sensor events that carry an event name to sensor(). Each of these
 * walks a copy of the triggers set by Watch and calls the run action for every match. Heard
 * commands are debounced per trigger and function through lastHeard_, which Watch empties when it
 * replaces the list.
 */
#include "automation/trigger_watch.h"

#include "automation/document_json.h"

namespace x10::automation {
namespace {

// Any accepts every function; On and Off accept only their own code.
bool matches(HeardFunction wanted, FunctionCode heard)
{
    switch (wanted) {
    case HeardFunction::On: return heard == FunctionCode::On;
    case HeardFunction::Off: return heard == FunctionCode::Off;
    case HeardFunction::Any: break;
    }
    return true;
}

}  // namespace

TriggerWatch::TriggerWatch(DeviceControl& control, Logger& log, EngineClock& clock, RunAction run)
    : control_(control), log_(log), clock_(clock), run_(std::move(run))
{
    subscription_ = control_.Subscribe([this](const ControlEvent& event) {
        if (event.kind == ControlEvent::Kind::Heard)
            heard(event.heard);
        else if (event.kind == ControlEvent::Kind::Sensor && !event.sensorEvent.empty())
            sensor(event.sensor, event.sensorEvent);
    });
}

TriggerWatch::~TriggerWatch()
{
    control_.Unsubscribe(subscription_);
}

void TriggerWatch::Watch(const std::vector<Trigger>& triggers)
{
    triggers_ = EnabledOnes(triggers);
    // With the repeat times forgotten, the next heard code after Watch counts as a new press, even
    // from a button still held.
    lastHeard_.clear();
}

void TriggerWatch::heard(const HeardEvent& heard)
{
    // Addresses of any kind other than Unit start nothing.
    if (heard.address.kind != X10Address::Kind::Unit)
        return;
    const auto now = clock_.Steady();
    // A copy: an action may change what is watched.
    const std::vector<Trigger> triggers = triggers_;
    for (const Trigger& trigger : triggers) {
        // Sensor triggers are left to sensor(); a heard trigger needs the same address and a
        // matching function.
        if (trigger.sensor || trigger.address != heard.address || !matches(trigger.function, heard.function))
            continue;
        const auto key = std::make_pair(trigger.id, heard.function);
        const auto last = lastHeard_.find(key);
        // Example: codes at 0.0 s, 0.8 s and 1.5 s are one press, since each comes within 1 s of
        // the one before; a gap of 1 s or more starts the trigger again.
        const bool repeat = last != lastHeard_.end() && now - last->second < kRepeatWindow;
        // Measured from the last repeat: a held button is one press however long it is held.
        lastHeard_[key] = now;
        if (repeat)
            continue;
        LogQuietly(log_, kTriggerLogTitle,
                   "Trigger " + trigger.id + (trigger.name.empty() ? "" : " (" + trigger.name + ")") + ": heard " +
                       heard.address.Text() + " " + FunctionName(heard.function) +
                       (heard.interfaceName.empty() ? "" : " from the " + heard.interfaceName));
        run_(trigger);
    }
}

void TriggerWatch::sensor(const SensorStatus& sensor, const std::string& event)
{
    // A copy: an action may change what is watched. The interface already made one event
    // of a burst of repeated frames.
    const std::vector<Trigger> triggers = triggers_;
    for (const Trigger& trigger : triggers) {
        // A trigger whose event is "any" matches every event of its sensor; otherwise the event
        // names must be equal.
        if (trigger.sensor != sensor.sensor || (trigger.sensorEvent != "any" && trigger.sensorEvent != event))
            continue;
        LogQuietly(log_, kTriggerLogTitle,
                   "Trigger " + trigger.id + (trigger.name.empty() ? "" : " (" + trigger.name + ")") + ": sensor " +
                       std::to_string(sensor.sensor) + " (" + sensor.entry.name + ", " + sensor.entry.address + ") " +
                       event);
        run_(trigger);
    }
}

}  // namespace x10::automation
