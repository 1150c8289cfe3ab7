#include "mqtt/mqtt_bridge.h"

#include "common/strconv.h"
#include "mqtt/mqtt_sensors.h"

#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>

namespace x10 {
namespace {

// Enough of a text from outside to recognise it in the log, and nothing that could break a line of it.
std::string clip(const std::string& text)
{
    constexpr size_t kMax = 120;
    return EscapeControlBytes(text.size() > kMax ? text.substr(0, kMax) + "..." : text);
}

std::string excerpt(const std::string& payload)
{
    return "\"" + clip(payload) + "\"";
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first enabled slot at a unit address.
const DeviceInfo* findSlot(const std::vector<DeviceInfo>& devices, const X10Address& address)
{
    for (const DeviceInfo& info : devices)
        if (info.settings.Enabled)
            if (const auto unit = mqtt::ParseUnitAddress(info.settings.Id); unit && *unit == address)
                return &info;
    return nullptr;
}

CommandPath pathOf(const DeviceInfo* slot)
{
    return slot != nullptr && slot->settings.Type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
}

}  // namespace

MqttBridge::MqttBridge(Logger& log, DeviceControl& control, MqttBridgeOptions options)
    : log_(log), control_(control), options_(std::move(options))
{
    hubBirthTimer_.setSingleShot(true);
    QObject::connect(&hubBirthTimer_, &QTimer::timeout, [this] { afterConnect(); });
}

MqttBridge::~MqttBridge()
{
    Stop();
}

std::string MqttBridge::broker() const
{
    return settings_.host + ":" + std::to_string(settings_.port);
}

void MqttBridge::log(const std::string& text)
{
    LogQuietly(log_, kLogTitle, text);
}

void MqttBridge::post(std::function<void()> call)
{
    options_.post([token = alive_, call = std::move(call)] {
        if (*token)
            call();
    });
}

void MqttBridge::Start()
{
    if (client_)
        return;
    settings_ = options_.settings ? options_.settings() : MqttSettings{};
    const MqttSettings& settings = settings_;
    if (settings.host.empty())
        return;

    const std::string host =
        options_.hostName.empty() ? QSysInfo::machineHostName().toStdString() : options_.hostName;
    clientId_ = settings.clientId.empty() ? "x10halvorine-" + host : settings.clientId;
    // The hub knows the bridge by its instance id, not by its client id: a new client id
    // then leaves the hub with the same one device rather than a second beside the first.
    const std::string earlierId = mqtt::SafeId(clientId_);
    identity_.nodeId = mqtt::SafeId(options_.instanceId ? options_.instanceId(earlierId) : earlierId);
    identity_.baseTopic = settings.baseTopic;
    identity_.discoveryPrefix = settings.discoveryPrefix;
    identity_.hostName = host;
    identity_.version = options_.version;
    {
        std::lock_guard lock(linkMutex_);
        everConnected_ = connected_ = problemLogged_ = false;
    }
    alive_ = std::make_shared<bool>(true);
    published_.clear();
    known_.clear();
    scheduleStates_.clear();
    sensorAddresses_.clear();
    subscription_ = control_.Subscribe([this](const ControlEvent& event) { onEvent(event); });
    if (options_.automation)
        automationSubscription_ = options_.automation->Subscribe([this](const automation::EngineEvent& event) {
            if (event.kind != automation::EngineEvent::Kind::DocumentChanged)
                return;
            // What changed only: a config for each scene or schedule new or renamed, an
            // empty one for each removed, the states switched.
            publishDiscovery(false);
            publishScheduleStates(false);
        });

    MqttClient::Options client;
    client.host = settings.host;
    client.port = settings.port;
    client.clientId = clientId_;
    client.user = settings.user;
    client.password = settings.password;
    client.caFile = settings.caFile;
    client.keepAliveSeconds = options_.keepAliveSeconds;
    client.willTopic = mqtt::StatusTopic(identity_);
    client.willPayload = "offline";
    client.maxPacketSize = kMaxPacketSize;
    MqttClient::Callbacks callbacks;
    callbacks.connected = [this](bool ok, const std::string& reason) { onConnected(ok, reason); };
    callbacks.disconnected = [this](bool expected, const std::string& reason) { onDisconnected(expected, reason); };
    callbacks.message = [this](const MqttMessage& message) { onMessage(message); };
    callbacks.fellBack = [this](const std::string& reason) {
        log("The broker at " + broker() + " does not speak MQTT 5 (" + reason +
            "): using MQTT 3.1.1, which cannot ask it to keep back messages over " +
            std::to_string(kMaxPacketSize) + " bytes; those are dropped as they arrive");
    };
    callbacks.oversize = [this](const std::string& topic, size_t size) {
        log("Ignored a message of " + std::to_string(size) + " bytes on " + clip(topic) + ": over the limit of " +
            std::to_string(kMaxPacketSize) + " bytes");
    };

    log("Connecting to " + broker() + " as " + clientId_ + (settings.user.empty() ? "" : ", user " + settings.user) +
        (settings.caFile.empty() ? "" : ", TLS"));
    client_ = std::make_unique<MqttClient>(std::move(client), std::move(callbacks));
    if (const std::string error = client_->Start(); !error.empty()) {
        // A broker that is not there is retried; this is a setting that cannot work.
        log("The bridge is off: " + error);
        Stop();
    }
}

void MqttBridge::Stop()
{
    hubBirthTimer_.stop();
    if (subscription_) {
        control_.Unsubscribe(*subscription_);
        subscription_.reset();
    }
    if (automationSubscription_) {
        options_.automation->Unsubscribe(*automationSubscription_);
        automationSubscription_.reset();
    }
    if (!client_)
        return;
    bool connected = false;
    {
        std::lock_guard lock(linkMutex_);
        connected = connected_;
    }
    // The will covers a crash; a regular end says so itself. Stopped to start again under
    // another name on the broker (instance id, base topic, discovery prefix, client id),
    // nothing stays under the old one: the hub would show a second device beside the new.
    if (connected && identityChanging())
        clearPublished();
    else if (connected && client_->Publish(mqtt::StatusTopic(identity_), "offline", 1, true))
        client_->WaitPublished(std::chrono::milliseconds(500));
    client_->Stop();
    client_.reset();
    *alive_ = false;
    if (options_.linkChanged)
        options_.linkChanged({"off", {}});
    if (connected)
        log("Disconnected from " + broker());
}

bool MqttBridge::identityChanging() const
{
    if (!options_.settings)
        return false;
    const MqttSettings next = options_.settings();
    if (next.host.empty())
        return false;  // the bridge is switched off: the hub keeps the device, unavailable
    const std::string nextClientId = next.clientId.empty() ? "x10halvorine-" + identity_.hostName : next.clientId;
    const bool sameNode = next.instanceId.empty() || mqtt::SafeId(next.instanceId) == identity_.nodeId;
    return !sameNode || next.baseTopic != identity_.baseTopic || next.discoveryPrefix != identity_.discoveryPrefix ||
           nextClientId != clientId_;
}

void MqttBridge::clearPublished()
{
    log("Removing what was published as " + identity_.nodeId + " under " + identity_.baseTopic +
        ": the bridge starts again under another name");
    // All of it acknowledged before the goodbye, which would otherwise go ahead of what
    // waits behind the library's window of messages in flight.
    // Every config: slots, scenes, schedules, sensors, batteries and device triggers.
    for (const auto& [topic, payload] : published_)
        client_->Publish(topic, "", 1, true);
    // The retained values under the old base topic.
    for (const auto& [address, state] : known_)
        client_->Publish(mqtt::StateTopic(identity_, address), "", 1, true);
    for (const auto& [id, enabled] : scheduleStates_)
        client_->Publish(mqtt::ScheduleStateTopic(identity_, id), "", 1, true);
    for (const std::string& address : sensorAddresses_) {
        client_->Publish(mqtt::SensorStateTopic(identity_, address), "", 1, true);
        client_->Publish(mqtt::SensorAvailabilityTopic(identity_, address), "", 1, true);
    }
    for (const InterfaceStatus& used : control_.Interfaces())
        client_->Publish(mqtt::InterfaceTopic(identity_, used.health.name), "", 1, true);
    client_->Publish(mqtt::StatusTopic(identity_), "", 1, true);
    if (!client_->WaitPublished(std::chrono::seconds(2)))
        log("Not everything published as " + identity_.nodeId + " could be removed before the bridge stopped");
    published_.clear();
}

// --- network thread ---

void MqttBridge::logProblemOnce(const std::string& text)
{
    {
        std::lock_guard lock(linkMutex_);
        if (problemLogged_)
            return;
        problemLogged_ = true;
    }
    log(text);
}

void MqttBridge::onConnected(bool ok, const std::string& reason)
{
    if (!ok) {
        logProblemOnce("The broker at " + broker() + " refused the connection: " + reason + "; retrying");
        if (options_.linkChanged)
            options_.linkChanged({"retrying", "The broker refused the connection: " + reason});
        return;
    }
    // Commands at QoS 0: a command delivered twice would dim twice.
    client_->Subscribe(identity_.baseTopic + "/+/set", 0);
    client_->Subscribe(mqtt::CommandTopic(identity_), 0);
    if (options_.automation)
        for (const std::string& pattern : mqtt::AutomationSetPatterns(identity_))
            client_->Subscribe(pattern, 0);
    if (!identity_.discoveryPrefix.empty()) {
        client_->Subscribe(mqtt::HubStatusTopic(identity_), 0);
        // Retained configs come back here: one of this bridge that no slot, scene or
        // schedule asks for any more is removed, and so is one it published under an
        // earlier node id.
        for (const std::string& pattern : mqtt::DiscoveryPatterns(identity_, options_.automation != nullptr))
            client_->Subscribe(pattern, 0);
    }
    client_->Publish(mqtt::StatusTopic(identity_), "online", 1, true);
    if (options_.linkChanged)
        options_.linkChanged({"connected", {}});
    bool again = false;
    {
        std::lock_guard lock(linkMutex_);
        again = everConnected_;
        everConnected_ = connected_ = true;
        problemLogged_ = false;
    }
    log((again ? "Reconnected to " : "Connected to ") + broker());
    post([this] { afterConnect(); });
}

void MqttBridge::onDisconnected(bool expected, const std::string& reason)
{
    bool wasConnected = false;
    {
        std::lock_guard lock(linkMutex_);
        wasConnected = connected_;
        connected_ = false;
        if (wasConnected && !expected)
            problemLogged_ = true;
    }
    if (expected)
        return;
    if (options_.linkChanged)
        options_.linkChanged({"retrying", reason});
    if (wasConnected)
        log("Lost the connection to " + broker() + ": " + reason + "; retrying");
    else
        logProblemOnce("Cannot connect to " + broker() + ": " + reason + "; retrying");
}

void MqttBridge::onMessage(const MqttMessage& message)
{
    const std::string& topic = message.topic;
    if (!identity_.discoveryPrefix.empty() && StartsWith(topic, identity_.discoveryPrefix + "/")) {
        if (topic == mqtt::HubStatusTopic(identity_)) {
            // A retained "online" is old news: discovery went out when this connection began.
            if (!message.retained && message.payload == "online")
                post([this] { hubOnline(); });
            return;
        }
        if (endsWith(topic, "/config")) {
            if (message.payload.empty())
                return;
            if (mqtt::DiscoveryNode(identity_, topic) == identity_.nodeId)
                post([this, topic] { removeIfStale(topic); });
            // Every other bridge's configs pass by here too: only those that can be this
            // bridge's are read.
            else if (message.payload.find(mqtt::StatusTopic(identity_)) != std::string::npos ||
                     message.payload.find(identity_.baseTopic + "/security/") != std::string::npos)
                post([this, topic, payload = message.payload] { removeIfEarlierNode(topic, payload); });
            return;
        }
    }
    if (topic == mqtt::CommandTopic(identity_)) {
        handleCommand("", message);
        return;
    }
    if (options_.automation)
        if (const auto target = mqtt::ParseAutomationSetTopic(identity_, topic)) {
            handleAutomation(*target, message);
            return;
        }
    const std::string base = identity_.baseTopic + "/";
    if (StartsWith(topic, base) && endsWith(topic, "/set") && topic.size() > base.size() + 4) {
        const std::string target = topic.substr(base.size(), topic.size() - base.size() - 4);
        if (target.find('/') == std::string::npos)
            handleCommand(target, message);
    }
}

// `target`: the address of a set topic, "all", or empty for the text form.
void MqttBridge::handleCommand(const std::string& target, const MqttMessage& message)
{
    // A retained command would act again on every reconnection, long after anyone meant it.
    if (message.retained) {
        log("Ignored a retained command on " + clip(message.topic) + ": " + excerpt(message.payload));
        return;
    }
    const std::vector<DeviceInfo> devices = control_.Devices();
    mqtt::ParsedCommand parsed;
    std::string address = UpperCase(target);
    if (target.empty()) {
        parsed = mqtt::ParseCommandText(message.payload);
        if (parsed.command) {
            address = parsed.command->address.Text();
            parsed.command->path = pathOf(findSlot(devices, parsed.command->address));
        }
    } else if (address == "ALL") {
        parsed = mqtt::ParseAllPayload(message.payload);
        address = kAllDevicesId;
    } else {
        const std::optional<X10Address> unit = mqtt::ParseUnitAddress(target);
        const DeviceInfo* slot = unit ? findSlot(devices, *unit) : nullptr;
        if (slot == nullptr) {
            log("Ignored " + clip(message.topic) + ": no enabled device at " + clip(target));
            return;
        }
        // A sensor only speaks; a command sent to it would reach nothing that listens.
        if (slot->settings.Module == DeviceModule::Sensor) {
            const std::string error = unit->Text() + " is a sensor: it is only heard, never switched";
            log("Ignored " + clip(message.topic) + " " + excerpt(message.payload) + ": " + error);
            post([this, address = unit->Text(), error] { publishError(address, error); });
            return;
        }
        parsed = mqtt::ParseSetPayload(*unit, message.payload, slot->settings.Module == DeviceModule::Lamp);
        if (parsed.command)
            parsed.command->path = pathOf(slot);
    }
    if (!parsed.command) {
        log("Ignored " + clip(message.topic) + " " + excerpt(message.payload) + ": " + clip(parsed.error));
        // A text command that is refused is answered, as the TCP protocol answers it; it
        // names no address, since none was read.
        if (target.empty())
            post([this, error = clip(parsed.error)] { publishError("", error); });
        return;
    }
    // The result may come on any thread and after the bridge has stopped: it touches the
    // bridge only on the main thread, and only while the bridge still runs.
    // A failure reaches the error topic through device control's feed, as every way in's does.
    control_.Submit(*parsed.command, CommandOrigin::Mqtt, nullptr);
}

void MqttBridge::handleAutomation(const mqtt::AutomationTarget& target, const MqttMessage& message)
{
    if (message.retained) {
        log("Ignored a retained command on " + clip(message.topic) + ": " + excerpt(message.payload));
        return;
    }
    // The engine is the main thread's: the id is looked up there.
    if (target.kind == mqtt::AutomationTarget::Kind::Scene) {
        if (!mqtt::IsSceneRun(message.payload)) {
            log("Ignored " + clip(message.topic) + " " + excerpt(message.payload) + ": expected ON");
            return;
        }
        post([this, id = target.id, topic = message.topic] { runScene(id, topic); });
        return;
    }
    const std::optional<bool> enabled = mqtt::ParseScheduleSwitch(message.payload);
    if (!enabled) {
        log("Ignored " + clip(message.topic) + " " + excerpt(message.payload) + ": expected ON or OFF");
        return;
    }
    post([this, id = target.id, on = *enabled, topic = message.topic] { switchSchedule(id, on, topic); });
}

// --- main thread ---

void MqttBridge::runScene(const std::string& id, const std::string& topic)
{
    using Status = automation::SceneCommandResult::Status;
    const automation::SceneCommandResult result = options_.automation->RunScene(id, "MQTT");
    if (result.status == Status::Started || result.status == Status::Restarted)
        return;  // the engine logs the scene's start and end
    log("Ignored " + clip(topic) + ": " + clip(result.message));
}

void MqttBridge::switchSchedule(const std::string& id, bool enabled, const std::string& topic)
{
    using Status = automation::ScheduleSwitchResult::Status;
    const automation::ScheduleSwitchResult result = options_.automation->SetScheduleEnabled(id, enabled, "MQTT");
    switch (result.status) {
    case Status::Switched:
        return;  // the engine's change event published the state
    case Status::UnknownSchedule:
        log("Ignored " + clip(topic) + ": " + clip(result.message));
        return;
    case Status::Unchanged:
        break;
    case Status::Refused:
    case Status::WriteFailed:
        // Refused before the id is looked up: it is still the topic's, unchecked.
        log("Schedule " + clip(id) + " not switched " + (enabled ? "on" : "off") + ": " + result.message);
        publishError("", result.message);
        break;
    }
    // The hub shows what it asked for until told otherwise: the state as it is, again.
    for (const automation::Schedule& schedule : options_.automation->Document().schedules)
        if (schedule.id == id)
            publish(mqtt::ScheduleStateTopic(identity_, id), mqtt::ScheduleStatePayload(schedule.enabled), 1, true);
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    // Nothing piles up in the library's queue while the broker is away: discovery and
    // every state go out again when the connection is back.
    {
        std::lock_guard lock(linkMutex_);
        if (!connected_)
            return;
    }
    if (client_)
        client_->Publish(topic, payload, qos, retain);
}

void MqttBridge::publishInterface(const InterfaceHealth& health)
{
    if (health.name.empty())
        return;
    publish(mqtt::InterfaceTopic(identity_, health.name), mqtt::InterfaceJson(health), 1, true);
}

void MqttBridge::afterConnect()
{
    publishDiscovery(true);
    for (const InterfaceStatus& used : control_.Interfaces())
        publishInterface(used.health);
    publishStates();
    publishScheduleStates(true);
    publishSensorStates();
}

void MqttBridge::hubOnline()
{
    const auto low = static_cast<int>(options_.hubBirthDelayMin.count());
    const auto high = std::max(low, static_cast<int>(options_.hubBirthDelayMax.count()));
    hubBirthTimer_.start(QRandomGenerator::global()->bounded(low, high + 1));
}

void MqttBridge::onEvent(const ControlEvent& event)
{
    if (!client_)
        return;
    switch (event.kind) {
    case ControlEvent::Kind::State:
        // The hub hears what the interface confirmed; a command still on its way is not
        // news yet, and one that fails brings back what the hub already has.
        if (event.state.pending)
            break;
        if (const auto unit = mqtt::ParseUnitAddress(event.address)) {
            known_[unit->Text()] = event.state;
            publishState(unit->Text(), event.state, mqtt::IsLamp(control_.Devices(), unit->Text()));
        }
        break;
    case ControlEvent::Kind::Heard:
        // Published only: nothing heard is ever sent out again.
        publish(mqtt::HeardTopic(identity_), mqtt::HeardJson(event.heard), 0, false);
        break;
    case ControlEvent::Kind::Failure:
        // The interface's own failure names it; its state says what to do.
        publishError(mqtt::ErrorReport{event.address, event.message, event.command,
                                        event.address.empty() ? interfaceHint(event.health.name) : event.hint,
                                        event.health.name});
        break;
    case ControlEvent::Kind::Slots:
        publishDiscovery(false);
        publishSensorStates();
        break;
    case ControlEvent::Kind::Sensor:
        publishSensor(event.sensor);
        break;
    case ControlEvent::Kind::Interface:
        publishInterface(event.health);
        break;
    case ControlEvent::Kind::Security:
        if (const auto* reading = std::get_if<SecurityReading>(&event.security.frame)) {
            // A console's arming is named by its mode and delay, as its device triggers expect.
            const std::string address = reading->AddressText();
            const std::vector<SensorStatus> sensors = control_.Sensors();
            const bool console = std::any_of(sensors.begin(), sensors.end(), [&](const SensorStatus& s) {
                return s.entry.address == address && s.entry.kind == SensorKind::Console;
            });
            publish(mqtt::SecurityTopic(identity_, address),
                    mqtt::SecurityJson(*reading, event.security.interfaceName, console), 0, false);
        } else
            publish(mqtt::HeardTopic(identity_),
                    mqtt::CameraJson(std::get<CameraReading>(event.security.frame), event.security.interfaceName), 0,
                    false);
        break;
    }
}

void MqttBridge::publishDiscovery(bool again)
{
    if (!client_)
        return;
    // The model may change while running (the interface is chosen again); the shared
    // identity stays as Start fixed it, since the network thread reads it.
    mqtt::Identity identity = identity_;
    identity.model = options_.interfaceName ? options_.interfaceName() : std::string();
    identity.configurationUrl = options_.configurationUrl ? options_.configurationUrl() : std::string();
    const std::vector<DeviceInfo> devices = control_.Devices();
    std::map<std::string, std::string> wanted;
    std::vector<std::string> fresh;  // addresses newly shown
    std::vector<mqtt::DiscoveryConfig> configs = mqtt::BuildDiscovery(devices, identity);
    if (options_.automation)
        for (mqtt::DiscoveryConfig& config : mqtt::BuildAutomationDiscovery(options_.automation->Document(), identity))
            configs.push_back(std::move(config));
    for (mqtt::DiscoveryConfig& config : mqtt::BuildSensorDiscovery(control_.Sensors(), identity))
        configs.push_back(std::move(config));
    for (mqtt::DiscoveryConfig& config : configs) {
        auto old = published_.find(config.topic);
        if (again || old == published_.end() || old->second != config.payload)
            publish(config.topic, config.payload, 1, true);
        if (old == published_.end() && !config.address.empty())
            fresh.push_back(config.address);
        wanted[config.topic] = std::move(config.payload);
    }
    // An empty retained config removes the entity: no ghost stays for a slot disabled or changed.
    for (const auto& [topic, payload] : published_)
        if (!wanted.count(topic))
            publish(topic, "", 1, true);
    published_ = std::move(wanted);
    if (again)
        return;
    // A device newly shown gets its state at once.
    for (const std::string& address : fresh)
        if (const DeviceInfo* slot = findSlot(devices, *mqtt::ParseUnitAddress(address)))
            publishState(address, slot->state, slot->settings.Module == DeviceModule::Lamp);
}

void MqttBridge::publishStates()
{
    if (!client_)
        return;
    const std::vector<DeviceInfo> devices = control_.Devices();
    for (const DeviceInfo& info : devices)
        if (const auto unit = info.settings.Enabled ? mqtt::ParseUnitAddress(info.settings.Id) : std::nullopt)
            if (info.state.power != PowerState::Unknown && !info.state.pending)
                known_[unit->Text()] = info.state;
    for (const auto& [address, state] : known_)
        publishState(address, state, mqtt::IsLamp(devices, address));
}

void MqttBridge::publishSensor(const SensorStatus& sensor)
{
    if (!client_ || !sensor.entry.enabled || sensor.entry.address.empty())
        return;
    sensorAddresses_.insert(sensor.entry.address);
    publish(mqtt::SensorAvailabilityTopic(identity_, sensor.entry.address), mqtt::SensorAvailability(sensor), 1, true);
    if (const std::optional<std::string> state = mqtt::SensorStateJson(sensor))
        publish(mqtt::SensorStateTopic(identity_, sensor.entry.address), *state, 1, true);
}

void MqttBridge::publishSensorStates()
{
    if (!client_)
        return;
    std::set<std::string> gone = std::move(sensorAddresses_);
    sensorAddresses_.clear();
    for (const SensorStatus& sensor : control_.Sensors()) {
        gone.erase(sensor.entry.address);
        publishSensor(sensor);
    }
    // An empty retained message removes what the broker kept for a sensor taken out.
    for (const std::string& address : gone) {
        publish(mqtt::SensorAvailabilityTopic(identity_, address), "", 1, true);
        publish(mqtt::SensorStateTopic(identity_, address), "", 1, true);
    }
}

void MqttBridge::publishScheduleStates(bool again)
{
    if (!client_ || !options_.automation)
        return;
    std::map<std::string, bool> now;
    for (const automation::Schedule& schedule : options_.automation->Document().schedules) {
        const auto old = scheduleStates_.find(schedule.id);
        if (again || old == scheduleStates_.end() || old->second != schedule.enabled)
            publish(mqtt::ScheduleStateTopic(identity_, schedule.id), mqtt::ScheduleStatePayload(schedule.enabled), 1,
                    true);
        now[schedule.id] = schedule.enabled;
    }
    for (const auto& [id, enabled] : scheduleStates_)
        if (!now.count(id))
            publish(mqtt::ScheduleStateTopic(identity_, id), "", 1, true);
    scheduleStates_ = std::move(now);
}

void MqttBridge::publishState(const std::string& address, const DeviceState& state, bool lamp)
{
    if (const std::optional<std::string> json = mqtt::StateJson(state, lamp))
        publish(mqtt::StateTopic(identity_, address), *json, 1, true);
}

void MqttBridge::publishError(const std::string& address, const std::string& error, const std::string& command)
{
    publishError(mqtt::ErrorReport{address, error, command, {}, {}});
}

void MqttBridge::publishError(const mqtt::ErrorReport& report)
{
    if (client_)
        publish(mqtt::ErrorTopic(identity_), mqtt::ErrorJson(report), 0, false);
}

std::string MqttBridge::interfaceHint(const std::string& interfaceName) const
{
    for (const InterfaceStatus& used : control_.Interfaces())
        if (used.health.name == interfaceName)
            return HealthHint(used.health);
    return {};
}

void MqttBridge::removeIfStale(const std::string& topic)
{
    // Only this bridge's own configs: <prefix>/<component>/<node>/<address>/config.
    const std::string node = "/" + identity_.nodeId + "/";
    if (!client_ || published_.count(topic) || topic.find(node) == std::string::npos)
        return;
    const bool automation = StartsWith(topic, identity_.discoveryPrefix + "/scene/") ||
                            topic.find(node + "schedule_") != std::string::npos;
    log(std::string("Removed the discovery config of ") +
        (automation ? "a scene or schedule no longer in the automation: " : "a device no longer enabled: ") + topic);
    publish(topic, "", 1, true);
}

void MqttBridge::removeIfEarlierNode(const std::string& topic, const std::string& payload)
{
    // The hub would show it as a second device whose entities still work.
    if (!client_ || !mqtt::IsEarlierConfig(identity_, payload))
        return;
    log("Removed a discovery config published under an earlier node id: " + clip(topic));
    publish(topic, "", 1, true);
}

}  // namespace x10
