// Loading the settings at start-up and saving them at a regular exit.
#pragma once

#include "model/live_settings.h"
#include "model/settings_store.h"
#include "common/logger.h"

#include <cstdint>
#include <string>

namespace x10 {

// The password of a first start, and of a store without one.
inline constexpr const char* kDefaultPassword = "lanterns5086";

// What the servers take from the settings at start-up.
struct ServerConfig {
    int port = 6003;
    int maxConnections = 3;  // 0 or less: no limit
    // The local IPv4 address the TCP server and the web remote bind to; empty: every address.
    std::string listenAddress;
};

// Reads every value that exists into `live` and `server`, logs the port, the limit,
// the minimise flag (and the listen address when one is set), and writes the first
// three back at once.
void LoadSettings(SettingsStore& store, LiveSettings& live, ServerConfig& server, Logger& log);

// Writes the 60 slots, then the TCP port field, the COM port, the interface choice,
// the password, the MQTT bridge's and the web remote's values.
void SaveSettings(SettingsStore& store, const LiveSettings& live);

// The installation's seed for the schedules' random minutes: the stored one, or a new
// random one stored at once (so that the minutes shown ahead stay the ones used, across
// restarts). A stored value that is not 16 hex digits is replaced, and the log says so.
// When it cannot be stored it is used for this run only, and the log says so.
std::uint64_t EnsureAutomationSeed(SettingsStore& store, LiveSettings& live, Logger& log);

}  // namespace x10
