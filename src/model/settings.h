// Loading the settings at start-up and saving them at a regular exit.
#pragma once

#include "model/live_settings.h"
#include "model/settings_store.h"
#include "common/logger.h"

namespace x10 {

// What the server takes from the settings at start-up.
struct ServerConfig {
    int port = 6003;
    int maxConnections = 3;  // 0 or less: no limit
};

// Reads every value that exists into `live` and `server`, logs the port, the limit
// and the minimise flag, and writes those three back at once.
void LoadSettings(SettingsStore& store, LiveSettings& live, ServerConfig& server, Logger& log);

// Writes the 60 slots, then the TCP port field, the COM port, the interface choice,
// the password and the MQTT bridge's values.
void SaveSettings(SettingsStore& store, const LiveSettings& live);

}  // namespace x10
