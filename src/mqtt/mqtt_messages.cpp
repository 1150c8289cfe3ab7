/*
 * Builds every topic name and JSON payload the MQTT bridge publishes, and turns incoming set, all
 * and text messages into DeviceCommand values. Each topic hangs off Identity's baseTopic or
 * discoveryPrefix, so publishers and subscribers must be handed the same Identity to agree.
 * BuildDiscovery lays per-module fields over DiscoveryBase, while DiscoveryPatterns, DiscoveryNode
 * and IsEarlierConfig together let a caller find and recognise configs left under another node id.
 * Set payloads go through LevelFromBrightness and StateJson reports back through
 * BrightnessFromLevel, so the hub's 0 to 255 and the device's 0 to 100 meet at both ends.
 */
#include "mqtt/mqtt_messages.h"

#include "common/strconv.h"
#include "control/command_text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cctype>

namespace x10::mqtt {
namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The one normalisation ParseSetPayload, ParseAllPayload and ParseCommandText compare against, so
// all three agree on what reads as ON or OFF.
std::string normalised(std::string_view text)
{
    return UpperCase(TrimBlanks(std::string(text)));
}

// IsEarlierConfig matches configs by this exact string, so changing it leaves configs published
// under the old wording unrecognised.
std::string deviceName(const Identity& id)
{
    return "X10 Halvorine on " + id.hostName;
}

// The components BuildDiscovery uses; the scenes' too when the automation is on the broker.
const char* const kComponents[] = {"light", "switch", "binary_sensor", "device_automation"};
// Added to DiscoveryPatterns only when `automation` is set; BuildDiscovery itself never publishes
// under it.
const char* const kSceneComponent = "scene";

// ParsedCommand with no command and a reason; `command` below is its counterpart, with an empty
// error and amount 0 for On and Off.
ParsedCommand failed(std::string error)
{
    return {std::nullopt, std::move(error)};
}

ParsedCommand command(const X10Address& address, X10Function function, int amount = 0)
{
    DeviceCommand result;
    result.address = address;
    result.function = function;
    result.amount = amount;
    return {result, {}};
}

}  // namespace

// Works byte by byte, so each byte of a multibyte UTF-8 character becomes its own '_'; "my
// host.lan" gives "my_host_lan". The unsigned char cast keeps isalnum defined for bytes above 127.
std::string SafeId(std::string_view text)
{
    std::string id(text);
    for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            c = '_';
    return id;
}

std::string StatusTopic(const Identity& id)
{
    return id.baseTopic + "/status";
}

std::string HeardTopic(const Identity& id)
{
    return id.baseTopic + "/heard";
}

std::string SecurityTopic(const Identity& id, const std::string& address)
{
    return id.baseTopic + "/security/" + address;
}

std::string ErrorTopic(const Identity& id)
{
    return id.baseTopic + "/error";
}

std::string CommandTopic(const Identity& id)
{
    return id.baseTopic + "/command";
}

std::string SetTopic(const Identity& id, const std::string& address)
{
    return id.baseTopic + "/" + address + "/set";
}

std::string StateTopic(const Identity& id, const std::string& address)
{
    return id.baseTopic + "/" + address + "/state";
}

std::string HubStatusTopic(const Identity& id)
{
    return id.discoveryPrefix + "/status";
}

// The two '+' levels stand for node and object, so one subscription per component catches every
// node's configs: four patterns, five with automation.
std::vector<std::string> DiscoveryPatterns(const Identity& id, bool automation)
{
    std::vector<std::string> patterns;
    for (const char* component : kComponents)
        patterns.push_back(id.discoveryPrefix + "/" + component + "/+/+/config");
    if (automation)
        patterns.push_back(id.discoveryPrefix + "/" + kSceneComponent + "/+/+/config");
    return patterns;
}

// Example with prefix "ha": "ha/light/node1/A1/config" leaves middle "light/node1/A1", first 5,
// second 11, and returns "node1". Fewer or more than three middle segments give empty, and so does
// an empty node segment, which looks the same as a mismatch.
std::string DiscoveryNode(const Identity& id, const std::string& topic)
{
    const std::string prefix = id.discoveryPrefix + "/";
    const std::string suffix = "/config";
    if (topic.size() <= prefix.size() + suffix.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    // <component>/<node>/<object>
    const std::string middle = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
    const size_t first = middle.find('/');
    // With no first slash, second stays npos so the check below rejects the topic.
    const size_t second = first == std::string::npos ? first : middle.find('/', first + 1);
    if (second == std::string::npos || middle.find('/', second + 1) != std::string::npos)
        return {};
    return middle.substr(first + 1, second - first - 1);
}

bool IsEarlierConfig(const Identity& id, const std::string& payload)
{
    // Malformed JSON or a non-object yields an empty object; every lookup then gives an empty
    // string and the function returns false.
    const QJsonObject config =
        QJsonDocument::fromJson(QByteArray(payload.data(), static_cast<qsizetype>(payload.size()))).object();
    // A remote's triggers: a device of its own, reached through the bridge, listening on
    // this bridge's security topics.
    const QJsonObject device = config.value("device").toObject();
    // Checked before the name because a remote's device carries the remote's own name (see
    // BuildSensorDiscovery), so the name test would turn it away.
    if (device.contains("via_device") && config.value("topic").toString().startsWith(q(id.baseTopic + "/security/")))
        return true;
    if (device.value("name").toString() != q(deviceName(id)))
        return false;
    const QString status = q(StatusTopic(id));
    // Lights, switches and motion binary sensors from BuildDiscovery keep DiscoveryBase's single
    // availability_topic; door and motion sensors swap it for a list, checked below.
    if (config.value("availability_topic").toString() == status)
        return true;
    // Sensors list their availabilities; device triggers have none, but listen on this
    // bridge's security topics.
    for (const QJsonValue& availability : config.value("availability").toArray())
        if (availability.toObject().value("topic").toString() == status)
            return true;
    return false;
}

std::string WebRemoteUrl(int httpPort, bool https, const std::string& listenAddress, const std::string& hostAddress)
{
    if (httpPort <= 0 || httpPort > 65535)
        return {};
    // Listening on every address: the host's own is the one a browser elsewhere can reach.
    const std::string address = listenAddress.empty() || listenAddress == "0.0.0.0" ? hostAddress : listenAddress;
    if (address.empty())
        return {};
    return std::string(https ? "https" : "http") + "://" + address + ":" + std::to_string(httpPort) + "/";
}

// Group and all-units addresses are rejected, so only a single unit passes; unparsable text stays
// empty too.
std::optional<X10Address> ParseUnitAddress(std::string_view text)
{
    std::optional<X10Address> address = ParseAddress(std::string(text));
    if (address && address->kind != X10Address::Kind::Unit)
        return std::nullopt;
    return address;
}

// The unique id joins nodeId and objectId with '_', so it changes whenever nodeId does.
// configuration_url is added only when known; sensor configs later strip the availability keys set
// here.
QJsonObject DiscoveryBase(const Identity& id, const std::string& name, const std::string& objectId)
{
    QJsonObject device{
        {"identifiers", QJsonArray{q(id.nodeId)}},
        {"name", q(deviceName(id))},
        {"manufacturer", kManufacturer},
        {"model", q(id.model)},
        {"sw_version", q(id.version)},
    };
    if (!id.configurationUrl.empty())
        device["configuration_url"] = q(id.configurationUrl);
    return QJsonObject{
        {"name", q(name)},
        {"unique_id", q(id.nodeId + "_" + objectId)},
        {"availability_topic", q(StatusTopic(id))},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device", device},
        {"origin", QJsonObject{{"name", "X10 Halvorine"}, {"sw_version", q(id.version)}}},
    };
}

// objectId goes in unescaped; callers pass unit texts such as "A1" or ids built from them.
std::string DiscoveryTopic(const Identity& id, const std::string& component, const std::string& objectId)
{
    return id.discoveryPrefix + "/" + component + "/" + id.nodeId + "/" + objectId + "/config";
}

std::string CompactJson(const QJsonObject& object)
{
    return compact(object);
}

// Disabled slots and slots whose Id is not a single unit are skipped; duplicates are compared by
// unit->Text() rather than the raw Id, and the first slot keeps the address.
std::vector<DiscoveryConfig> BuildDiscovery(const std::vector<DeviceInfo>& devices, const Identity& id)
{
    std::vector<DiscoveryConfig> configs;
    if (id.discoveryPrefix.empty())
        return configs;
    std::vector<std::string> seen;
    for (const DeviceInfo& info : devices) {
        const DeviceSlot& slot = info.settings;
        const std::optional<X10Address> unit = slot.Enabled ? ParseUnitAddress(slot.Id) : std::nullopt;
        if (!unit)
            continue;
        const std::string address = unit->Text();
        if (std::find(seen.begin(), seen.end(), address) != seen.end())
            continue;
        seen.push_back(address);

        // An unnamed slot is shown under its address.
        QJsonObject config = DiscoveryBase(id, slot.Name.empty() ? address : slot.Name, address);
        config["state_topic"] = q(StateTopic(id, address));
        std::string component;
        // Lamp and any module not listed fall to the default: a JSON-schema light whose state is
        // StateJson's object as is, while switch and binary sensor pick "state" out of that same
        // payload with value_template.
        switch (slot.Module) {
        case DeviceModule::Appliance:
            component = "switch";
            config["command_topic"] = q(SetTopic(id, address));
            config["value_template"] = "{{ value_json.state }}";
            config["payload_on"] = "ON";
            config["payload_off"] = "OFF";
            break;
        case DeviceModule::Sensor:
            // Only heard, never commanded: no command topic.
            component = "binary_sensor";
            config["device_class"] = "motion";
            config["value_template"] = "{{ value_json.state }}";
            config["payload_on"] = "ON";
            config["payload_off"] = "OFF";
            break;
        default:
            component = "light";
            config["schema"] = "json";
            config["supported_color_modes"] = QJsonArray{"brightness"};
            config["command_topic"] = q(SetTopic(id, address));
            break;
        }
        configs.push_back({address, DiscoveryTopic(id, component, address), compact(config)});
    }
    return configs;
}

// The first enabled slot whose unit text equals `address` decides, so callers must pass the unit's
// Text() form. An address no slot names counts as a lamp, which lets ParseSetPayload accept
// brightness for it.
bool IsLamp(const std::vector<DeviceInfo>& devices, const std::string& address)
{
    for (const DeviceInfo& info : devices) {
        if (!info.settings.Enabled)
            continue;
        if (const auto unit = ParseUnitAddress(info.settings.Id); unit && unit->Text() == address)
            return info.settings.Module == DeviceModule::Lamp;
    }
    return true;
}

// Unknown power yields nothing rather than OFF. Example: a lamp at level 50 gets brightness
// (50*255+50)/100 = 128.
std::optional<std::string> StateJson(const DeviceState& state, bool lamp)
{
    if (state.power == PowerState::Unknown)
        return std::nullopt;
    QJsonObject object{{"state", state.power == PowerState::On ? "ON" : "OFF"}};
    if (lamp && state.level)
        object["brightness"] = BrightnessFromLevel(*state.level);
    return compact(object);
}

// "amount" is always present, null when the event has none, so readers never have to test for the
// key.
std::string HeardJson(const HeardEvent& heard)
{
    return compact(QJsonObject{
        {"address", q(heard.address.Text())},
        {"function", q(FunctionName(heard.function))},
        {"amount", heard.amount ? QJsonValue(*heard.amount) : QJsonValue(QJsonValue::Null)},
        {"interface", q(heard.interfaceName)},
    });
}

// "tamper" is always false here; "delay" appears only when SecurityDelayWord gives a word and the
// device is not a remote.
std::string SecurityJson(const SecurityReading& reading, const std::string& interfaceName, bool console)
{
    QJsonObject json{{"address", q(reading.AddressText())},
                     {"function", q(SecurityFunctionWord(reading, console))},
                     {"battery_low", reading.lowBattery},
                     {"tamper", false},
                     {"interface", q(interfaceName)}};
    // Only the sensors have a delay.
    if (const char* delay = SecurityDelayWord(reading.delay); delay && reading.device != SecurityDevice::Remote)
        json["delay"] = delay;
    return compact(json);
}

std::string CameraJson(const CameraReading& camera, const std::string& interfaceName)
{
    // The house code becomes a one-character string.
    return compact(QJsonObject{{"camera", CameraKeyWord(camera.key)},
                               {"house", q(std::string(1, camera.house))},
                               {"interface", q(interfaceName)}});
}

// Every non-alphanumeric byte is dropped and the rest lower-cased: "CM15A/CM19A" gives
// "cm15acm19a". A name with no letters or digits leaves the topic ending in a slash.
std::string InterfaceTopic(const Identity& id, const std::string& interfaceName)
{
    std::string name;
    for (const char c : interfaceName)
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id.baseTopic + "/interface/" + name;
}

std::string InterfaceJson(const InterfaceHealth& health)
{
    const auto orNull = [](const std::string& value) {
        return value.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(q(value));
    };
    // Empty strings become JSON null, and "retry" starts as null so each key is always present.
    QJsonObject json{{"state", LinkStateWord(health.state)},
                     {"path", orNull(health.path)},
                     {"error", orNull(health.error)},
                     {"hint", orNull(HealthHint(health))},
                     {"retry", QJsonValue(QJsonValue::Null)}};
    if (health.nextRetry) {
        // The retry time goes out as UTC ISO text with milliseconds.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(health.nextRetry->time_since_epoch());
        json["retry"] = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
    }
    return compact(json);
}

// "interface" replaces "address" only when an interface is named and no address is; otherwise
// "address" is written even when empty.
std::string ErrorJson(const ErrorReport& report)
{
    QJsonObject json{{"error", q(report.error)}};
    if (!report.interfaceName.empty() && report.address.empty())
        json["interface"] = q(report.interfaceName);
    else
        json["address"] = q(report.address);
    if (!report.command.empty())
        json["command"] = q(report.command);
    if (!report.hint.empty())
        json["hint"] = q(report.hint);
    return compact(json);
}

// Hint and interface stay empty, so this overload always writes "address".
std::string ErrorJson(const std::string& address, const std::string& error, const std::string& command)
{
    return ErrorJson(ErrorReport{address, error, command, {}, {}});
}

// Plain ON or OFF is matched on the normalised text before any JSON; JSON is parsed from the raw
// payload, so key names stay case-sensitive while the state value is upper-cased.
ParsedCommand ParseSetPayload(const X10Address& address, std::string_view payload, bool lamp)
{
    const std::string text = normalised(payload);
    if (text == "ON")
        return command(address, X10Function::On);
    if (text == "OFF")
        return command(address, X10Function::Off);
    if (text.empty() || text.front() != '{')
        return failed("expected ON, OFF or a JSON light command");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return failed("not a JSON object: " + error.errorString().toStdString());
    const QJsonObject object = document.object();
    const QString state = object.value("state").toString().toUpper();
    if (state != "ON" && state != "OFF")
        return failed("\"state\" must be \"ON\" or \"OFF\"");
    // OFF wins whatever brightness says.
    if (state == "OFF")
        return command(address, X10Function::Off);
    if (!object.contains("brightness"))
        return command(address, X10Function::On);
    // A non-lamp with brightness fails even when the value is valid, rather than ignoring it.
    if (!lamp)
        return failed("brightness is for lamps only");
    const QJsonValue value = object.value("brightness");
    const double brightness = value.toDouble(-1);
    // isDouble is true for every JSON number, so 127.5 fails the whole-number test and the string
    // "128" fails isDouble.
    if (!value.isDouble() || brightness < 0 || brightness > 255 || brightness != static_cast<int>(brightness))
        return failed("\"brightness\" must be a whole number 0 to 255");
    // Brightness 0 means dark: the lamp goes off rather than on and all the way down.
    if (brightness == 0)
        return command(address, X10Function::Off);
    // Example: brightness 128 gives level (12800+127)/255 = 50, and BrightnessFromLevel(50) gives
    // 128 back.
    return command(address, X10Function::Level, LevelFromBrightness(static_cast<int>(brightness)));
}

// Only plain ON or OFF, no JSON form; the address is X10Address::All.
ParsedCommand ParseAllPayload(std::string_view payload)
{
    const std::string text = normalised(payload);
    if (text == "ON")
        return command(X10Address::All(), X10Function::On);
    if (text == "OFF")
        return command(X10Address::All(), X10Function::Off);
    return failed("expected ON or OFF");
}

// Qualified because this function hides x10::ParseCommandText; any kind but Command passes on the
// grammar's error text.
ParsedCommand ParseCommandText(std::string_view text)
{
    // Read as the network path reads it: trimmed and upper-cased, then the one grammar.
    const TextCommand parsed = x10::ParseCommandText(normalised(text));
    if (parsed.kind == TextCommand::Kind::Command)
        return {parsed.command, {}};
    return failed(parsed.error);
}

// Rounds to nearest, then clamps so any positive brightness is at least level 1: brightness 1
// gives (100+127)/255 = 0, raised to 1.
int LevelFromBrightness(int brightness)
{
    if (brightness <= 0)
        return 0;
    return std::clamp((brightness * 100 + 127) / 255, 1, 100);
}

// Out-of-range levels are clamped first; level 100 gives (25500+50)/100 = 255 and level 0 gives 0.
int BrightnessFromLevel(int level)
{
    return (std::clamp(level, 0, 100) * 255 + 50) / 100;
}

}  // namespace x10::mqtt
