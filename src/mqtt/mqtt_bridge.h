// The MQTT bridge: every enabled slot an entity on the broker (with Home Assistant
// discovery), every state change and every heard event a message, and commands from
// the broker handed to device control. The broker may come and go; the program never
// waits for it.
#pragma once

#include "automation/engine.h"
#include "common/logger.h"
#include "control/device_control.h"
#include "control/endpoint.h"
#include "control/link_status.h"
#include "model/mqtt_settings.h"
#include "mqtt/mqtt_automation.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_messages.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace x10 {

struct MqttBridgeOptions {
    // Read when the bridge starts (the settings are loaded by then).
    std::function<MqttSettings()> settings;
    std::string hostName;  // empty: this machine's name
    std::string version;
    // The interface in use, shown to the hub as the bridge's model.
    std::function<std::string()> interfaceName;
    // The installation's instance id, the hub's name for the bridge, given the id the
    // client id would give (the only one before instance ids). Called once at each start,
    // on the main thread. None: the client id's.
    std::function<std::string(const std::string& earlierId)> instanceId;
    // The web remote's address for the hub's link to it; empty: no link. Read for each discovery.
    std::function<std::string()> configurationUrl;
    // Runs a call on the main thread later; safe from any thread. Required.
    std::function<void(std::function<void()>)> post;
    // Told of each change of the connection to the broker, on the thread that saw it.
    std::function<void(LinkStatus)> linkChanged;
    // After the hub announces itself, discovery goes out again after a random pause in
    // this range, so that a hub's restart does not meet every bridge at once.
    std::chrono::milliseconds hubBirthDelayMin{500};
    std::chrono::milliseconds hubBirthDelayMax{3000};
    int keepAliveSeconds = 30;
    // Its scenes and schedules as entities (mqtt_automation.h); none: no automation on
    // the broker. Outlives the bridge; main thread only.
    automation::AutomationEngine* automation = nullptr;
};

class MqttBridge : public Endpoint {
public:
    static constexpr const char* kLogTitle = "  MQTT";
    // The largest packet taken from the broker. Every message the bridge understands is a
    // few hundred bytes; the limit keeps anyone on the broker from filling its memory.
    static constexpr std::uint32_t kMaxPacketSize = 64 * 1024;

    MqttBridge(Logger& log, DeviceControl& control, MqttBridgeOptions options);
    ~MqttBridge() override;
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    std::string Name() const override { return "MQTT"; }
    // Nothing when no broker is set; otherwise connects in the background and keeps trying.
    void Start() override;
    // Says "offline", disconnects and lets the network thread end.
    void Stop() override;

    bool Running() const { return client_ != nullptr; }
    // The client id used on the broker (the setting, or "x10halvorine-" + the host name).
    const std::string& ClientId() const { return clientId_; }

private:
    // On the library's network thread.
    void onConnected(bool ok, const std::string& reason);
    void onDisconnected(bool expected, const std::string& reason);
    void onMessage(const MqttMessage& message);
    void handleCommand(const std::string& target, const MqttMessage& message);
    void handleAutomation(const mqtt::AutomationTarget& target, const MqttMessage& message);
    void logProblemOnce(const std::string& text);

    // On the main thread.
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void afterConnect();
    void onEvent(const ControlEvent& event);
    void publishDiscovery(bool again);
    void publishStates();
    void publishState(const std::string& address, const DeviceState& state, bool lamp);
    void publishError(const std::string& address, const std::string& error, const std::string& command = {});
    void publishError(const mqtt::ErrorReport& report);
    // What a person can do about the named interface as it stands now; empty while open.
    std::string interfaceHint(const std::string& interfaceName) const;
    // Each schedule's on/off, retained: all (`again`) or those changed since last told;
    // the state of a schedule no longer there is cleared.
    void publishScheduleStates(bool again);
    // Each enabled door or motion sensor's state and every enabled sensor's availability,
    // retained; those of a sensor no longer enabled are cleared.
    void publishSensorStates();
    void publishSensor(const SensorStatus& sensor);
    // Whether the settings the bridge starts with next name it otherwise on the broker.
    bool identityChanging() const;
    // Empties every config and retained value it published (on its way out).
    void clearPublished();
    // How an interface's device stands, retained on its interface topic.
    void publishInterface(const InterfaceHealth& health);
    void runScene(const std::string& id, const std::string& topic);
    void switchSchedule(const std::string& id, bool enabled, const std::string& topic);
    void hubOnline();
    void removeIfStale(const std::string& topic);
    void removeIfEarlierNode(const std::string& topic, const std::string& payload);

    // Runs `call` on the main thread unless the bridge has stopped meanwhile.
    void post(std::function<void()> call);
    void log(const std::string& text);
    std::string broker() const;

    Logger& log_;
    DeviceControl& control_;
    const MqttBridgeOptions options_;
    // Fixed by Start before the network thread runs, never changed while it runs; read by
    // both threads (discovery takes a copy to add the interface's model).
    MqttSettings settings_;
    mqtt::Identity identity_;
    std::string clientId_;

    // Made by Start and ended by Stop, on the main thread; the network thread reaches the
    // bridge only through the client's callbacks, never through this pointer.
    std::unique_ptr<MqttClient> client_;
    // Main thread only.
    std::optional<DeviceControl::SubscriptionId> subscription_;
    std::optional<automation::AutomationEngine::SubscriptionId> automationSubscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
    std::map<std::string, std::string> published_;  // discovery topic -> config in force
    std::map<std::string, DeviceState> known_;      // address -> last state
    std::map<std::string, bool> scheduleStates_;    // schedule id -> enabled, as last published
    std::set<std::string> sensorAddresses_;         // the sensors whose topics hold retained values
    QTimer hubBirthTimer_;

    // The network thread's view of the connection, so that each change is logged once.
    std::mutex linkMutex_;
    bool everConnected_ = false;
    bool connected_ = false;
    bool problemLogged_ = false;
};

}  // namespace x10
