/*
 * Builds discovery configs, state payloads and availability words for security sensors and
 * remotes, on top of DiscoveryBase and the topics from mqtt_messages. Each enabled door or motion
 * sensor gets a state and a battery binary sensor, both reading the one SensorStateJson payload on
 * its state topic and available only when both the bridge status topic and the sensor's own
 * availability topic allow it; SensorAvailability gives the word for the latter. Each remote
 * instead becomes a device of its own with one trigger per RemoteButtons entry, matched against
 * the function word SecurityJson writes on the security topic.
 */
#include "mqtt/mqtt_sensors.h"

#include <QDateTime>
#include <QJsonArray>

namespace x10::mqtt {
namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

bool isSensor(SensorKind kind)
{
    return kind == SensorKind::Door || kind == SensorKind::Motion;
}

// Available while the bridge is online and the sensor is not found silent.
void sensorAvailability(QJsonObject& config, const Identity& id, const std::string& address)
{
    // DiscoveryBase's single-topic keys are removed because the list below replaces them.
    for (const char* key : {"availability_topic", "payload_available", "payload_not_available"})
        config.remove(key);
    config["availability"] =
        QJsonArray{QJsonObject{{"topic", q(StatusTopic(id))}}, QJsonObject{{"topic", q(SensorAvailabilityTopic(id, address))}}};
    // "all": the entity is unavailable when either the bridge or the sensor's own topic says so.
    config["availability_mode"] = "all";
}

}  // namespace

std::string SensorStateTopic(const Identity& id, const std::string& address)
{
    return id.baseTopic + "/sensor/" + address + "/state";
}

std::string SensorAvailabilityTopic(const Identity& id, const std::string& address)
{
    return id.baseTopic + "/sensor/" + address + "/availability";
}

// These words must equal the function words SecurityJson sends, since each trigger matches
// value_json.function against one. Any kind other than keyfob or console gets none, and so no
// configs.
std::vector<std::string> RemoteButtons(SensorKind kind)
{
    if (kind == SensorKind::Keyfob)
        return {"arm", "disarm", "lights_on", "lights_off", "panic"};
    if (kind == SensorKind::Console)
        return {"arm_home_min", "arm_away_min", "arm_home_max", "arm_away_max", "disarm", "panic", "lights_on",
                "lights_off"};
    return {};
}

// Disabled entries and entries without an address are skipped; unlike BuildDiscovery there is no
// duplicate check. The "sensor_" prefix keeps these object ids apart from unit ids such as "A1".
std::vector<DiscoveryConfig> BuildSensorDiscovery(const std::vector<SensorStatus>& sensors, const Identity& id)
{
    std::vector<DiscoveryConfig> configs;
    if (id.discoveryPrefix.empty())
        return configs;
    for (const SensorStatus& sensor : sensors) {
        const SensorEntry& entry = sensor.entry;
        if (!entry.enabled || entry.address.empty())
            continue;
        const std::string name = entry.name.empty() ? entry.address : entry.name;
        const std::string object = "sensor_" + entry.address;
        if (isSensor(entry.kind)) {
            QJsonObject state = DiscoveryBase(id, name, object);
            sensorAvailability(state, id, entry.address);
            state["state_topic"] = q(SensorStateTopic(id, entry.address));
            state["device_class"] = entry.kind == SensorKind::Door ? "door" : "motion";
            // "open" or "motion" reads as ON; any other state word reads as OFF.
            state["value_template"] = "{{ 'ON' if value_json.state in ['open', 'motion'] else 'OFF' }}";
            configs.push_back({{}, DiscoveryTopic(id, "binary_sensor", object), CompactJson(state)});

            QJsonObject battery = DiscoveryBase(id, name + " battery", object + "_battery");
            sensorAvailability(battery, id, entry.address);
            battery["state_topic"] = q(SensorStateTopic(id, entry.address));
            battery["device_class"] = "battery";
            battery["entity_category"] = "diagnostic";
            battery["value_template"] = "{{ 'ON' if value_json.battery_low else 'OFF' }}";
            configs.push_back({{}, DiscoveryTopic(id, "binary_sensor", object + "_battery"), CompactJson(battery)});
            continue;
        }
        // A remote's buttons: one trigger each, read from the security topic's messages. Each
        // remote is a device of its own, reached through the bridge, so that two remotes'
        // same buttons are two triggers the hub tells apart.
        QJsonObject device = DiscoveryBase(id, name, object).value("device").toObject();
        device["identifiers"] = QJsonArray{q(id.nodeId + "_" + entry.address)};
        device["name"] = q(name);
        device["via_device"] = q(id.nodeId);
        for (const std::string& button : RemoteButtons(entry.kind)) {
            const QJsonObject trigger{
                {"automation_type", "trigger"},
                {"topic", q(SecurityTopic(id, entry.address))},
                {"value_template", "{{ value_json.function }}"},
                {"payload", q(button)},
                {"type", "button_short_press"},
                {"subtype", q(button)},
                {"device", device},
            };
            // The object id is <address>_<button>, without the "sensor_" prefix.
            configs.push_back({{}, DiscoveryTopic(id, "device_automation", entry.address + "_" + button),
                               CompactJson(trigger)});
        }
    }
    return configs;
}

// Nothing for remotes, an empty state or a sensor never heard; last_heard is UTC ISO text to the
// second.
std::optional<std::string> SensorStateJson(const SensorStatus& sensor)
{
    if (!isSensor(sensor.entry.kind) || sensor.state.empty() || !sensor.lastHeard)
        return std::nullopt;
    const QString heard =
        QDateTime::fromSecsSinceEpoch(sensor.lastHeard->time_since_epoch().count(), Qt::UTC).toString(Qt::ISODate);
    return CompactJson(QJsonObject{{"state", q(sensor.state)}, {"battery_low", sensor.batteryLow}, {"last_heard", heard}});
}

// Silent wins even when a last-heard time is known.
const char* SensorAvailability(const SensorStatus& sensor)
{
    // Online once heard in this run, or kept from the last one within its supervision time
    // (older kept states are found silent at start); a sensor never heard is not online.
    return sensor.silent || !sensor.lastHeard ? "offline" : "online";
}

}  // namespace x10::mqtt
