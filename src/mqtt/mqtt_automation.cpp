/*
 * Builds and reads back the MQTT topics and payloads through which scenes and schedules are
 * driven. Set topics take the form <base>/scene|schedule/<id>/set: AutomationSetPatterns
 * subscribes to them with a wildcard, and ParseAutomationSetTopic turns a received topic back into
 * a kind and id. BuildAutomationDiscovery announces each scene under the scene component and each
 * schedule as a switch. Incoming payloads are normalised before they are compared, and
 * ScheduleStatePayload emits the same words that the parser and the discovery config expect.
 */
#include "mqtt/mqtt_automation.h"

#include "common/strconv.h"

namespace x10::mqtt {
namespace {

const char* const kScene = "scene";
const char* const kSchedule = "schedule";

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// With base "x10", kind "scene" and id "hall", this gives "x10/scene/hall/set".
std::string setTopic(const Identity& id, const char* kind, const std::string& objectId)
{
    return id.baseTopic + "/" + kind + "/" + objectId + "/set";
}

// The object id of a schedule's switch: apart from the device switches, named by address.
std::string scheduleObject(const std::string& scheduleId)
{
    return "schedule_" + scheduleId;
}

// Read as the bridge reads every ON and OFF: blanks trimmed, any case.
std::string normalised(std::string_view payload)
{
    // For example, " on " becomes "ON", so case and surrounding blanks never decide a match.
    return UpperCase(TrimBlanks(std::string(payload)));
}

}  // namespace

std::string SceneSetTopic(const Identity& id, const std::string& sceneId)
{
    return setTopic(id, kScene, sceneId);
}

std::string ScheduleSetTopic(const Identity& id, const std::string& scheduleId)
{
    return setTopic(id, kSchedule, scheduleId);
}

std::string ScheduleStateTopic(const Identity& id, const std::string& scheduleId)
{
    return id.baseTopic + "/" + kSchedule + "/" + scheduleId + "/state";
}

std::vector<std::string> AutomationSetPatterns(const Identity& id)
{
    // "+" is MQTT's single-level wildcard, so one subscription per kind covers every id.
    return {setTopic(id, kScene, "+"), setTopic(id, kSchedule, "+")};
}

std::optional<AutomationTarget> ParseAutomationSetTopic(const Identity& id, const std::string& topic)
{
    const std::string suffix = "/set";
    for (const auto& [kind, word] : {std::pair{AutomationTarget::Kind::Scene, kScene},
                                     std::pair{AutomationTarget::Kind::Schedule, kSchedule}}) {
        const std::string prefix = id.baseTopic + "/" + word + "/";
        // The strict size test demands at least one character of id: "x10/scene//set" is exactly
        // prefix plus suffix and is skipped. For "x10/scene/abc/set" the size is 17 against 10+4,
        // and the object read below is "abc".
        if (topic.size() <= prefix.size() + suffix.size() || !StartsWith(topic, prefix) ||
            topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string object = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
        // A slash means a deeper topic than one id, so it is refused rather than read as a nested
        // id.
        if (object.find('/') != std::string::npos)
            return std::nullopt;
        return AutomationTarget{kind, std::move(object)};
    }
    return std::nullopt;
}

std::vector<DiscoveryConfig> BuildAutomationDiscovery(const automation::AutomationDocument& document,
                                                      const Identity& id)
{
    std::vector<DiscoveryConfig> configs;
    // An empty discovery prefix means discovery is off.
    if (id.discoveryPrefix.empty())
        return configs;
    for (const automation::Scene& scene : document.scenes) {
        const std::string object = std::string(kScene) + "_" + scene.id;
        QJsonObject config = DiscoveryBase(id, scene.name, object);
        config["command_topic"] = q(SceneSetTopic(id, scene.id));
        config["payload_on"] = "ON";
        // The topic uses the scene component with the bare id, while schedules below use "switch"
        // with the prefixed object id.
        configs.push_back({{}, DiscoveryTopic(id, kScene, scene.id), CompactJson(config)});
    }
    for (const automation::Schedule& schedule : document.schedules) {
        const std::string object = scheduleObject(schedule.id);
        QJsonObject config = DiscoveryBase(id, schedule.name, object);
        config["entity_category"] = "config";
        config["icon"] = "mdi:calendar-clock";
        config["command_topic"] = q(ScheduleSetTopic(id, schedule.id));
        config["state_topic"] = q(ScheduleStateTopic(id, schedule.id));
        config["payload_on"] = "ON";
        config["payload_off"] = "OFF";
        configs.push_back({{}, DiscoveryTopic(id, "switch", object), CompactJson(config)});
    }
    return configs;
}

bool IsSceneRun(std::string_view payload)
{
    // Only ON counts: "OFF" or anything else runs nothing.
    return normalised(payload) == "ON";
}

std::optional<bool> ParseScheduleSwitch(std::string_view payload)
{
    const std::string text = normalised(payload);
    if (text == "ON")
        return true;
    if (text == "OFF")
        return false;
    // For example, "TOGGLE" gives none, and the caller logs it and ignores it.
    return std::nullopt;
}

const char* ScheduleStatePayload(bool enabled)
{
    // These match payload_on and payload_off in the schedule's discovery config.
    return enabled ? "ON" : "OFF";
}

}  // namespace x10::mqtt
