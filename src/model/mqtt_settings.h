// The MQTT bridge's settings: read at start-up with the others, saved with them at exit.
// The bridge takes them when it starts; the core starts it again when they are saved.
#pragma once

#include <string>

namespace x10 {

class Logger;
class SettingsStore;
class LiveSettings;

// The title of the bridge's lines in the log.
inline constexpr const char* kMqttLogTitle = "  MQTT";

struct MqttSettings {
    std::string host;  // empty: the bridge is off
    int port = 1883;
    std::string user;
    std::string password;
    std::string caFile;    // TLS with this CA when set
    std::string clientId;  // empty: "x10halvorine-" + the host name
    std::string baseTopic = "x10halvorine";
    std::string discoveryPrefix = "homeassistant";  // empty: no Home Assistant discovery
    // Names this installation to the hub (its discovery node id), so that a new client id
    // or base topic does not make it a second device. Empty until the bridge first runs:
    // see EnsureMqttInstanceId.
    std::string instanceId;

    bool operator==(const MqttSettings&) const = default;
};

// Reads the Mqtt* values that exist into `live`; the others keep their defaults.
void LoadMqttSettings(const SettingsStore& store, LiveSettings& live);
void SaveMqttSettings(SettingsStore& store, const LiveSettings& live);

// The instance id, made and stored (committed at once) the first time it is asked for,
// never changed afterwards. Settings saved by an earlier version (they hold MqttClientId,
// which every regular exit writes, but no instance id) keep the id their hub already knows
// them by, `earlierId` (what the client id gave until now); others get a random one. When
// the store cannot be written, `earlierId` serves this run: it is at least the same from
// one run to the next. Main thread.
std::string EnsureMqttInstanceId(SettingsStore& store, LiveSettings& live, const std::string& earlierId, Logger& log);

}  // namespace x10
