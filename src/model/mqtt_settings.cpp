#include "model/mqtt_settings.h"

#include "model/live_settings.h"
#include "model/settings_store.h"

namespace x10 {
namespace {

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
    readText(store, "MqttBaseTopic", mqtt.baseTopic);
    readText(store, "MqttDiscoveryPrefix", mqtt.discoveryPrefix);
    live.SetMqtt(mqtt);
}

void SaveMqttSettings(SettingsStore& store, const LiveSettings& live)
{
    const MqttSettings mqtt = live.Mqtt();
    store.WriteString("MqttHost", mqtt.host);
    store.WriteInteger("MqttPort", mqtt.port);
    store.WriteString("MqttUser", mqtt.user);
    store.WriteString("MqttPassword", mqtt.password);
    store.WriteString("MqttCaFile", mqtt.caFile);
    store.WriteString("MqttClientId", mqtt.clientId);
    store.WriteString("MqttBaseTopic", mqtt.baseTopic);
    store.WriteString("MqttDiscoveryPrefix", mqtt.discoveryPrefix);
}

}  // namespace x10
