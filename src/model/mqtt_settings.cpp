/*
 * Moves the MQTT bridge's values between the settings store and the live settings. Loading fills a
 * fresh MqttSettings from whichever Mqtt* keys exist and hands it over in one SetMqtt call. Saving
 * writes the live copy back. EnsureMqttInstanceId fixes the instance id once and commits it at
 * once, and later saves only keep it.
 */
#include "model/mqtt_settings.h"

#include "common/logger.h"
#include "model/live_settings.h"
#include "model/settings_store.h"

#include <QRandomGenerator>

#include <cstdio>
#include <exception>

namespace x10 {
namespace {

// Leaves `value` untouched when the key is absent, so the struct's default stands. A stored list
// rather than text makes ReadString throw.
void readText(const SettingsStore& store, const char* name, std::string& value)
{
    if (store.ValueExists(name))
        value = store.ReadString(name);
}

}  // namespace

void LoadMqttSettings(const SettingsStore& store, LiveSettings& live)
{
    MqttSettings mqtt;
    readText(store, "MqttHost", mqtt.host);
    if (store.ValueExists("MqttPort"))
        mqtt.port = store.ReadInteger("MqttPort");
    readText(store, "MqttUser", mqtt.user);
    readText(store, "MqttPassword", mqtt.password);
    readText(store, "MqttCaFile", mqtt.caFile);
    readText(store, "MqttClientId", mqtt.clientId);
    readText(store, "MqttInstanceId", mqtt.instanceId);
    readText(store, "MqttBaseTopic", mqtt.baseTopic);
    readText(store, "MqttDiscoveryPrefix", mqtt.discoveryPrefix);
    live.SetMqtt(mqtt);
}

void SaveMqttSettings(SettingsStore& store, const LiveSettings& live)
{
    const MqttSettings mqtt = live.Mqtt();
    // An empty text that was never stored stays absent: an MqttClientId written empty
    // would make a new installation look like one an earlier version saved (see
    // EnsureMqttInstanceId), and have the hub know it by the host's name.
    const auto writeText = [&store](const char* key, const std::string& value) {
        if (!value.empty() || store.ValueExists(key))
            store.WriteString(key, value);
    };
    writeText("MqttHost", mqtt.host);
    store.WriteInteger("MqttPort", mqtt.port);
    writeText("MqttUser", mqtt.user);
    writeText("MqttPassword", mqtt.password);
    writeText("MqttCaFile", mqtt.caFile);
    writeText("MqttClientId", mqtt.clientId);
    // Only once made: an empty value would read back as a choice.
    if (!mqtt.instanceId.empty())
        store.WriteString("MqttInstanceId", mqtt.instanceId);
    // Written even when empty, because an absent base topic or discovery prefix would read back as
    // its default. Without this, clearing the discovery prefix would not stick.
    store.WriteString("MqttBaseTopic", mqtt.baseTopic);
    store.WriteString("MqttDiscoveryPrefix", mqtt.discoveryPrefix);
}

std::string EnsureMqttInstanceId(SettingsStore& store, LiveSettings& live, const std::string& earlierId, Logger& log)
{
    MqttSettings mqtt = live.Mqtt();
    if (!mqtt.instanceId.empty())
        return mqtt.instanceId;
    std::string id = earlierId;
    // A store without MqttClientId holds no settings an earlier version saved, so the installation
    // gets a random id such as "x10halvorine-00000000000000ff". The buffer holds 16 zero-padded
    // digits and the terminator.
    if (!store.ValueExists("MqttClientId")) {
        char random[17];
        std::snprintf(random, sizeof random, "%016llx",
                      static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
        id = std::string("x10halvorine-") + random;
    }
    store.WriteString("MqttInstanceId", id);
    try {
        store.Commit();
    } catch (const std::exception& e) {
        LogQuietly(log, "  MQTT", std::string(e.what()) + ": the bridge is known to the hub as " + earlierId +
                                      " for this run");
        // The live settings keep their empty instance id, so a later call in this run tries the
        // commit again.
        return earlierId;
    }
    mqtt.instanceId = id;
    live.SetMqtt(mqtt);
    return id;
}

}  // namespace x10
