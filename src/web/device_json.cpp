/*
 * Turns device, sensor, heard-event, error and interface-health records into the JSON objects that
 * the web API and the live feed send. DeviceJson builds the core device form, which DeviceMessage
 * wraps for the feed; each feed message carries a "type" field so a client can tell them apart.
 * Times are written as UTC ISO strings with milliseconds, and missing values usually become JSON
 * null. The exceptions are "interface", "path", "target", "role" and "delay", which appear only
 * when known. SlotAddress parses a slot id into the address that commands are sent to.
 */
#include "web/device_json.h"

#include <QDateTime>
#include <QJsonValue>

#include <cctype>

namespace x10::web {

// Any module that is neither appliance nor sensor is reported as "lamp".
const char* ModuleName(DeviceModule module)
{
    switch (module) {
    case DeviceModule::Appliance: return "appliance";
    case DeviceModule::Sensor: return "sensor";
    default: return "lamp";
    }
}

const char* TypeName(DeviceType type)
{
    return type == DeviceType::Radio ? "radio" : "powerline";
}

namespace {

QJsonValue text(const std::string& value)
{
    return QString::fromStdString(value);
}


}  // namespace

QJsonObject DeviceJson(const DeviceInfo& device)
{
    const DeviceSlot& slot = device.settings;
    const DeviceState& state = device.state;
    QJsonObject json;
    json["slot"] = device.slot;
    json["name"] = text(slot.Name);
    json["address"] = text(slot.Id);
    json["room"] = text(slot.Room);
    json["favourite"] = slot.Favourite;
    json["type"] = TypeName(slot.Type);
    json["module"] = ModuleName(slot.Module);
    json["state"] = PowerWord(state.power);
    // Only a lamp has a level; the others only switch.
    json["level"] =
        slot.Module == DeviceModule::Lamp && state.level ? QJsonValue(*state.level) : QJsonValue(QJsonValue::Null);
    // changed is cut to whole milliseconds since the epoch: 1.5 s past the epoch becomes
    // "1970-01-01T00:00:01.500Z".
    if (state.changed) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.changed->time_since_epoch());
        json["changed"] = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
    } else {
        json["changed"] = QJsonValue::Null;
    }
    // SourceWord can give null for a source that has no word, and that is sent as JSON null.
    const char* source = SourceWord(state.source);
    json["source"] = source ? QJsonValue(source) : QJsonValue(QJsonValue::Null);
    // The way the state came: the interface that carried or heard it, and by which path
    // (left out when not known, as for a state restored from an older file).
    if (!state.interfaceName.empty())
        json["interface"] = text(state.interfaceName);
    if (state.path)
        json["path"] = *state.path == CommandPath::Radio ? "radio" : "powerline";
    // Sent, and not yet confirmed by the interface: the page shows it as sending. The state
    // stays what was last confirmed; what was asked is the target.
    json["pending"] = state.pending;
    // target is sent only while the state is pending and a target is set; its level follows the
    // same lamp-only rule as "level".
    if (state.pending && state.target) {
        const bool lamp = slot.Module == DeviceModule::Lamp && state.target->level;
        json["target"] = QJsonObject{{"state", PowerWord(state.target->power)},
                                     {"level", lamp ? QJsonValue(*state.target->level) : QJsonValue(QJsonValue::Null)}};
    }
    return json;
}

QJsonObject DeviceMessage(const DeviceInfo& device)
{
    return QJsonObject{{"type", "device"}, {"device", DeviceJson(device)}};
}

QJsonObject SecurityMessage(const SecurityHeard& heard)
{
    // A camera remote's frame is reported by its key and house letter. Any other frame is read as
    // a SecurityReading, and std::get throws bad_variant_access if it holds neither.
    if (const auto* camera = std::get_if<CameraReading>(&heard.frame))
        return QJsonObject{{"type", "camera"},
                           {"camera", CameraKeyWord(camera->key)},
                           {"house", QString(QChar(camera->house))},
                           {"interface", QString::fromStdString(heard.interfaceName)}};
    const auto& reading = std::get<SecurityReading>(heard.frame);
    QJsonObject json{{"type", "security"},
                     {"address", QString::fromStdString(reading.AddressText())},
                     {"function", QString::fromStdString(SecurityFunctionWord(reading))},
                     {"battery_low", reading.lowBattery},
                     {"interface", QString::fromStdString(heard.interfaceName)}};
    // "delay" is left out for remotes and whenever SecurityDelayWord gives null.
    if (const char* delay = SecurityDelayWord(reading.delay); delay && reading.device != SecurityDevice::Remote)
        json["delay"] = delay;
    return json;
}

QJsonObject HeardMessage(const HeardEvent& heard)
{
    return QJsonObject{{"type", "heard"},
                       {"address", text(heard.address.Text())},
                       {"function", text(FunctionName(heard.function))},
                       {"amount", heard.amount ? QJsonValue(*heard.amount) : QJsonValue(QJsonValue::Null)},
                       {"interface", text(heard.interfaceName)}};
}

QJsonObject ErrorMessage(const std::string& message, const std::string& address, const std::string& command)
{
    QJsonObject json{{"type", "error"}, {"message", text(message)}};
    // A command the interface did not confirm names its device.
    if (!address.empty()) {
        json["address"] = text(address);
        json["command"] = text(command);
    }
    return json;
}

QJsonObject InterfaceJson(const InterfaceHealth& health, const std::string& role)
{
    // Empty strings become null, so clients test for one kind of missing value.
    const auto orNull = [](const std::string& value) {
        return value.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text(value));
    };
    QJsonObject json{{"name", text(health.name)},
                     {"state", LinkStateWord(health.state)},
                     {"path", orNull(health.path)},
                     {"error", orNull(health.error)},
                     {"hint", orNull(HealthHint(health))},
                     {"retry", QJsonValue(QJsonValue::Null)}};
    if (!role.empty())
        json["role"] = text(role);
    // "retry" starts as null and is replaced only when a next retry time is set.
    if (health.nextRetry) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(health.nextRetry->time_since_epoch());
        json["retry"] = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
    }
    return json;
}

QJsonObject InterfaceMessage(const InterfaceHealth& health)
{
    // Adds the feed's type tag to the same object that InterfaceJson builds, with no role given.
    QJsonObject json = InterfaceJson(health);
    json["type"] = "interface";
    return json;
}

// The checks run in this order: the all-devices id, a length of 2 or 3, a house letter A to P in
// either case, digits only, no leading zero, and a unit from 1 to 16. For example, "b12" gives
// B12, while "A01", "A0", "A17", "Q1" and "A1x" give nullopt.
std::optional<X10Address> SlotAddress(const std::string& id)
{
    if (id == kAllDevicesId)
        return X10Address::All();
    if (id.size() < 2 || id.size() > 3)
        return std::nullopt;
    const char house = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
    if (house < 'A' || house > 'P')
        return std::nullopt;
    int unit = 0;
    for (size_t i = 1; i < id.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(id[i])))
            return std::nullopt;
        unit = unit * 10 + (id[i] - '0');
    }
    if (id[1] == '0' || unit < 1 || unit > 16)
        return std::nullopt;
    return X10Address::Unit(house, unit);
}

}  // namespace x10::web
