// The MQTT bridge's settings: read at start-up with the others, saved with them at exit.
// The bridge takes them when it starts; a change counts from the next start.
#pragma once

#include <string>

namespace x10 {

class SettingsStore;
class LiveSettings;

struct MqttSettings {
    std::string host;  // empty: the bridge is off
    int port = 1883;
    std::string user;
    std::string password;
    std::string caFile;    // TLS with this CA when set
    std::string clientId;  // empty: "x10halvorine-" + the host name
    std::string baseTopic = "x10halvorine";
    std::string discoveryPrefix = "homeassistant";  // empty: no Home Assistant discovery

    bool operator==(const MqttSettings&) const = default;
};

// Reads the Mqtt* values that exist into `live`; the others keep their defaults.
void LoadMqttSettings(const SettingsStore& store, LiveSettings& live);
void SaveMqttSettings(SettingsStore& store, const LiveSettings& live);

}  // namespace x10
