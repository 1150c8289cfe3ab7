// Runs triggers: listens to device control's feed and, when a trigger's address is heard
// (from the power line or by radio; never a command this program sent), runs its action.
// A radio press repeats its code for as long as the button is held: repeats within a
// second of the last one start a trigger once. Triggers may also wait for a security
// sensor's event (a door opened, motion, a remote's button), as device control reports it.
#pragma once

#include "automation/document.h"
#include "automation/engine_clock.h"
#include "common/logger.h"
#include "control/device_control.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace x10::automation {

inline constexpr const char* kTriggerLogTitle = " TRIGGER";

class TriggerWatch {
public:
    static constexpr std::chrono::seconds kRepeatWindow{1};
    using RunAction = std::function<void(const Trigger& trigger)>;

    // Subscribes to the feed until destroyed. Main thread.
    TriggerWatch(DeviceControl& control, Logger& log, EngineClock& clock, RunAction run);
    ~TriggerWatch();
    TriggerWatch(const TriggerWatch&) = delete;
    TriggerWatch& operator=(const TriggerWatch&) = delete;

    // The triggers to watch for; disabled ones are left out.
    void Watch(const std::vector<Trigger>& triggers);

private:
    void heard(const HeardEvent& heard);
    void sensor(const SensorStatus& sensor, const std::string& event);

    DeviceControl& control_;
    Logger& log_;
    EngineClock& clock_;
    RunAction run_;
    std::vector<Trigger> triggers_;
    // When each trigger last heard each function: the start of a press's repeats.
    std::map<std::pair<std::string, FunctionCode>, std::chrono::steady_clock::time_point> lastHeard_;
    DeviceControl::SubscriptionId subscription_ = 0;
};

}  // namespace x10::automation
