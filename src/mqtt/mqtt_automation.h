// The automation engine on the broker: each scene a Home Assistant scene entity that
// "ON" on its command topic runs, each schedule's on/off a switch entity (a setting of the
// bridge's device) with its state retained, so that the hub can pause a schedule.
#pragma once

#include "automation/document.h"
#include "mqtt/mqtt_messages.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace x10::mqtt {

std::string SceneSetTopic(const Identity& id, const std::string& sceneId);        // <base>/scene/<id>/set
std::string ScheduleSetTopic(const Identity& id, const std::string& scheduleId);  // <base>/schedule/<id>/set
std::string ScheduleStateTopic(const Identity& id, const std::string& scheduleId);
// The subscriptions for both set topics.
std::vector<std::string> AutomationSetPatterns(const Identity& id);

// A scene's or a schedule's set topic read back; none when `topic` is neither.
struct AutomationTarget {
    enum class Kind { Scene, Schedule };
    Kind kind = Kind::Scene;
    std::string id;  // as the topic has it: the engine says whether there is one
};
std::optional<AutomationTarget> ParseAutomationSetTopic(const Identity& id, const std::string& topic);

// One retained config per scene and one per schedule (with an empty address); nothing
// when discovery is off.
std::vector<DiscoveryConfig> BuildAutomationDiscovery(const automation::AutomationDocument& document,
                                                      const Identity& id);

// A scene's payload: "ON" runs it, nothing else does.
bool IsSceneRun(std::string_view payload);
// A schedule's payload: "ON" or "OFF"; none for anything else.
std::optional<bool> ParseScheduleSwitch(std::string_view payload);
const char* ScheduleStatePayload(bool enabled);

}  // namespace x10::mqtt
