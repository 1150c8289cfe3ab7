// What the core gives a way in that it makes on demand (the web remote, the MQTT
// bridge): the one device-control seam and what else the way in may need. Everything
// referred to here outlives the endpoint.
#pragma once

#include "common/logger.h"
#include "common/trusted_addresses.h"
#include "control/device_control.h"
#include "control/endpoint.h"
#include "control/link_status.h"
#include "model/live_settings.h"
#include "model/settings_store.h"

#include <functional>
#include <memory>
#include <string>

namespace x10 {

namespace automation {
class AutomationEngine;
}

struct EndpointContext {
    Logger& log;
    DeviceControl& control;
    LiveSettings& settings;
    SettingsStore& store;
    // Runs a call on the main thread.
    std::function<void(std::function<void()>)> post{};
    // The local IPv4 address to listen on, read at each start; empty: every address.
    std::function<std::string()> listenAddress{};
    // The interface in use, as the MQTT hub names it.
    std::function<std::string()> interfaceName{};
    std::string version{};
    // The MQTT bridge's connection as the bridge last saw it; the web remote's status reads it.
    std::shared_ptr<SharedLinkStatus> mqttLink{};
    // What the web remote's settings page changes takes effect as the window's edits do.
    std::function<void()> interfaceChanged{};
    std::function<void()> comPortChanged{};
    std::function<void()> radioChanged{};
    std::function<void()> settingsChanged{};
    // Why automation cannot take this location (a schedule by the sun needs one), or an
    // empty text: asked before a new location is saved.
    std::function<std::string(const std::string& latitude, const std::string& longitude)> locationRefused{};
    // Scenes, schedules, triggers and automation.json (automation/engine.h). Main thread.
    automation::AutomationEngine* automation = nullptr;
    // Why the TCP server could not listen on a port now ("is in use by another program"),
    // or an empty text: asked before a new TCP port is saved.
    std::function<std::string(int port)> tcpPortRefused{};
    // The addresses that signed in lately, kept over a restart, shared by the ways in.
    std::shared_ptr<TrustedAddresses> trusted{};
};

using EndpointFactory = std::function<std::unique_ptr<Endpoint>(const EndpointContext&)>;

// A plugin's entry: a new endpoint, owned by the caller.
using EndpointEntry = Endpoint* (*)(const EndpointContext*);

struct EndpointPlugin {
    const char* file;
    const char* entry;
};
inline constexpr EndpointPlugin kWebRemotePlugin{"x10halvorine-web.so", "x10_make_web_remote"};
inline constexpr EndpointPlugin kMqttBridgePlugin{"x10halvorine-mqtt.so", "x10_make_mqtt_bridge"};

}  // namespace x10
