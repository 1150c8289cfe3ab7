/*
 * Converts between the settings page's JSON and EditableSettings, and checks what the page sends.
 * CurrentSettings copies LiveSettings into an EditableSettings, and SettingsJson renders that for
 * GET. MergeSettings applies a PUT body field by field onto a copy, with per-field helpers that
 * return the first problem text or an empty one, and commits the copy only when every field
 * passes. SerialDevicesPresent lists device files for the page to offer. PasswordProblem checks a
 * new password on its own.
 */
#include "web/settings_json.h"

#include "automation/location_text.h"
#include "interfaces/interface_list.h"
#include "web/api_json.h"
#include "web/sensor_settings_json.h"
#include "web/device_json.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <optional>
#include <set>
#include <vector>

namespace x10::web {
namespace {

// Counted in code points (toUcs4), so a character outside the Basic Multilingual Plane counts
// once. The name and room problem texts spell out 20, so they must change along with this value.
constexpr int kMaxNameLength = 20;

// Returns null when no interface kind matches the choice; SettingsJson turns that null into JSON
// null for "interface" and "radioInterface".
const char* interfaceName(InterfaceChoice choice)
{
    const InterfaceKind* kind = FindInterfaceKind(choice);
    return kind ? kind->settingsWord : nullptr;
}

// "interface: must be "cm11", "usb" or "firecracker"".
std::string interfaceRule()
{
    // The separator goes before each word after the first: empty for the first, " or " before the
    // last, ", " otherwise. With three kinds a, b, c this gives "a", ", b", " or c"; with one kind
    // it is just the quoted word.
    std::string rule = "interface: must be ";
    const auto kinds = InterfaceKinds();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        rule += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + std::string("\"") + kinds[i].settingsWord + "\"";
    return rule;
}

// "radioInterface: must be null, "usb" or "firecracker"".
std::string radioRule()
{
    // "null" always comes first, so every word gets a separator: one radio kind gives `null or
    // "usb"`, two give `null, "usb" or "firecracker"`. The kinds are filtered with the same
    // RadioChoiceFromInt test MergeSettings uses, so the message lists exactly what is accepted.
    std::string rule = "radioInterface: must be null";
    std::vector<const char*> words;
    for (const InterfaceKind& kind : InterfaceKinds())
        if (RadioChoiceFromInt(ToInt(kind.choice)) != InterfaceChoice::None)
            words.push_back(kind.settingsWord);
    for (std::size_t i = 0; i < words.size(); ++i)
        rule += (i + 1 == words.size() ? " or " : ", ") + std::string("\"") + words[i] + "\"";
    return rule;
}

// ReadNumberedEntry finds the entry's slot number, and `seen` is shared across one list so it can
// check each entry against the others. Fields are applied to a copy of that slot, which is written
// back only after every key passes, so a bad field leaves the slot as it was.
std::string mergeSlot(const QJsonValue& value, std::array<DeviceSlot, kSlotCount>& slots, std::set<int>& seen,
                      qsizetype index)
{
    const NumberedEntry read = ReadNumberedEntry(value, index, "slots", "slot", kSlotCount, seen);
    if (!read.problem.empty())
        return read.problem;
    const int n = read.n;
    const QJsonObject& entry = read.object;
    const std::string field = "slot " + std::to_string(n) + " ";
    DeviceSlot slot = slots[static_cast<size_t>(n - 1)];
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        // The slot number was already used to pick the slot, so it is not a field to apply.
        if (key == "slot")
            continue;
        if (key == "name") {
            const QString name = v.toString();
            if (!v.isString() || name.toUcs4().size() > kMaxNameLength || HasControlCharacter(name))
                return field + "name: text of at most 20 characters, without control characters";
            // The device list's fields are parted by ~ and quoted with ": a name holding
            // either would break the lines TCP clients read.
            if (name.contains('~') || name.contains('"'))
                return field + "name: must not hold ~ or \"";
            // The name is stored as given, while the room below is trimmed. In both cases the
            // length is checked on the untrimmed text.
            slot.Name = name.toStdString();
        } else if (key == "room") {
            const QString room = v.toString();
            if (!v.isString() || room.toUcs4().size() > kMaxNameLength || HasControlCharacter(room))
                return field + "room: text of at most 20 characters, without control characters";
            // Kept beside the names in the same file, and shown where they are: the same rule.
            if (room.contains('~') || room.contains('"'))
                return field + "room: must not hold ~ or \"";
            slot.Room = room.trimmed().toStdString();
        } else if (key == "favourite") {
            int place = 0;
            if (!WholeNumber(v, 0, kSlotCount, place))
                return field + "favourite: " + WholeNumberRule(0, kSlotCount) + " (0: not a favourite)";
            slot.Favourite = place;
        } else if (key == "address") {
            // Trimmed and upper-cased before the check, so " a1 " is stored as "A1". A non-string
            // value reads as empty text, and the isString test rejects it.
            const std::string id = v.toString().trimmed().toUpper().toStdString();
            if (!v.isString() || !SlotAddress(id))
                return field + "address: must be A1 to P16 or Z99";
            slot.Id = id;
        } else if (key == "type") {
            // A non-string reads as empty text, matches neither word and gets the problem text.
            if (v.toString() == "powerline")
                slot.Type = DeviceType::PowerLine;
            else if (v.toString() == "radio")
                slot.Type = DeviceType::Radio;
            else
                return field + "type: must be \"powerline\" or \"radio\"";
        } else if (key == "module") {
            if (v.toString() == "lamp")
                slot.Module = DeviceModule::Lamp;
            else if (v.toString() == "appliance")
                slot.Module = DeviceModule::Appliance;
            else if (v.toString() == "sensor")
                slot.Module = DeviceModule::Sensor;
            else
                return field + "module: must be \"lamp\", \"appliance\" or \"sensor\"";
        } else if (key == "enabled") {
            if (!v.isBool())
                return field + "enabled: must be true or false";
            slot.Enabled = v.toBool();
        } else {
            // Any unknown key fails the whole request rather than being ignored.
            return field + key.toStdString() + ": unknown field";
        }
    }
    slots[static_cast<size_t>(n - 1)] = slot;
    return {};
}

QJsonArray serialDevicesJson(const std::vector<std::string>& devices)
{
    QJsonArray list;
    for (const std::string& device : devices)
        list.append(QString::fromStdString(device));
    return list;
}

// A text field: at most `length` characters, no control characters. Returns the problem.
std::string mergeText(const QJsonValue& value, const std::string& field, int length, std::string& into)
{
    // A non-string reads as empty, but the isString test still rejects it. The limit applies
    // before trimming: "  host " counts 7 characters and is stored as "host".
    const QString text = value.toString();
    if (!value.isString() || text.toUcs4().size() > length || HasControlCharacter(text))
        return field + ": text of at most " + std::to_string(length) + " characters, without control characters";
    into = text.trimmed().toStdString();
    return {};
}

// Works on `merged` and copies it back only when all keys pass, so a failing field leaves the
// caller's mqtt values untouched.
std::string mergeMqtt(const QJsonValue& value, MqttSettings& mqtt)
{
    if (!value.isObject())
        return "mqtt: must be an object";
    const QJsonObject json = value.toObject();
    MqttSettings merged = mqtt;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString key = it.key();
        const std::string field = "mqtt." + key.toStdString();
        std::string problem;
        if (key == "host")
            problem = mergeText(it.value(), field, 253, merged.host);
        else if (key == "port") {
            if (!WholeNumber(it.value(), 1, 65535, merged.port))
                problem = field + ": " + WholeNumberRule(1, 65535);
        } else if (key == "user")
            problem = mergeText(it.value(), field, 256, merged.user);
        else if (key == "password") {
            // Kept as given: blanks may belong to it.
            const QString text = it.value().toString();
            // Unlike mergeText, the length is QString::size() (UTF-16 units) and the text is not
            // trimmed.
            if (!it.value().isString() || text.size() > 256 || HasControlCharacter(text))
                problem = field + ": text of at most 256 characters, without control characters";
            else
                merged.password = text.toStdString();
        } else if (key == "caFile")
            problem = mergeText(it.value(), field, 4096, merged.caFile);
        else if (key == "clientId")
            problem = mergeText(it.value(), field, 128, merged.clientId);
        else if (key == "baseTopic" || key == "discoveryPrefix") {
            // A reference into `merged`, so the checks below read the trimmed text mergeText just
            // stored. discoveryPrefix may be empty; baseTopic may not.
            std::string& topic = key == "baseTopic" ? merged.baseTopic : merged.discoveryPrefix;
            problem = mergeText(it.value(), field, 128, topic);
            // Topic wildcards would subscribe to other clients' topics.
            if (problem.empty() && topic.find_first_of("+#") != std::string::npos)
                problem = field + ": must not hold + or #";
            if (problem.empty() && key == "baseTopic" && topic.empty())
                problem = field + ": must not be empty";
        } else if (key == "passwordSet")
            continue;  // read only: the page sends back what it read
        else
            problem = field + ": unknown field";
        if (!problem.empty())
            return problem;
    }
    mqtt = merged;
    return {};
}

// The location as GET shows it: both numbers, or both null while unset or unreadable.
std::pair<QJsonValue, QJsonValue> locationJson(const std::string& latitude, const std::string& longitude)
{
    // When ReadLocationText yields no location, both fields show null, so the page never gets one
    // number without the other.
    const automation::LocationReading reading = automation::ReadLocationText(latitude, longitude);
    if (!reading.location)
        return {QJsonValue::Null, QJsonValue::Null};
    return {reading.location->latitude, reading.location->longitude};
}

// "52.370216": six decimals (a tenth of a metre), no trailing zeros.
std::string degreesText(double degrees)
{
    // Examples: 52.3702160 gives "52.370216"; 4.0 gives "4.000000", then "4.", then "4";
    // -0.0000001 gives "-0.000000", which trims to "-0" and is returned as "0".
    QString text = QString::number(degrees, 'f', 6);
    while (text.endsWith('0'))
        text.chop(1);
    if (text.endsWith('.'))
        text.chop(1);
    // What rounds to nothing has no side.
    return text == "-0" ? "0" : text.toStdString();
}

// `shown` is what GET gave for the field: sent back unchanged, the text stays as it is
// (an unreadable one too, which GET shows as null).
std::string mergeDegrees(const QJsonValue& value, const QJsonValue& shown, const char* field, double limit,
                         std::string& into)
{
    // Unchanged means equal to what GET showed, or "" where GET showed null. The second case lets
    // a page that shows an unreadable stored text as an empty field save without clearing that
    // text.
    if (value == shown || (value.isString() && value.toString().isEmpty() && shown.isNull()))
        return {};
    if (value.isNull() || (value.isString() && value.toString().isEmpty())) {
        into.clear();
        return {};
    }
    // isDouble holds for every JSON number, integers included. With limit 90, a value of 91 gives
    // "latitude: must be a number from -90 to 90, or null".
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || std::fabs(value.toDouble()) > limit)
        return std::string(field) + ": must be a number from " + degreesText(-limit) + " to " + degreesText(limit) +
               ", or null";
    into = degreesText(value.toDouble());
    return {};
}

}  // namespace

// LiveSettings::Slots() must hold at most kSlotCount entries for the copy to fit; with fewer, the
// remaining array entries keep their defaults.
EditableSettings CurrentSettings(const LiveSettings& live, int tcpMaxConnections, std::string comDevice)
{
    EditableSettings settings;
    const std::vector<DeviceSlot> slots = live.Slots();
    std::copy(slots.begin(), slots.end(), settings.slots.begin());
    settings.interfaceChoice = live.Interface();
    settings.comPort = live.ComPort();
    settings.radioInterface = live.RadioInterface();
    settings.radioComPort = live.RadioComPort();
    settings.tcpPort = live.TcpPortField();
    settings.tcpMaxConnections = tcpMaxConnections;
    settings.httpPort = live.Web().httpPort;
    settings.comDevice = std::move(comDevice);
    settings.allowedHosts = live.Web().allowedHosts;
    settings.mqtt = live.Mqtt();
    settings.latitude = live.Latitude();
    settings.longitude = live.Longitude();
    settings.sensors = live.Sensors();
    return settings;
}

std::vector<std::string> SerialDevicesPresent()
{
    std::vector<std::string> found;
    // QDir::System is passed because device nodes are not regular files. A missing folder adds
    // nothing. For /dev/serial/by-id the link's own path is listed, not its target.
    const auto add = [&](const QString& folder, const QStringList& patterns) {
        const QDir dir(folder);
        for (const QFileInfo& entry : dir.entryInfoList(patterns, QDir::Files | QDir::System, QDir::Name))
            found.push_back(entry.absoluteFilePath().toStdString());
    };
    // The order of the calls fixes the order of the list: by-id names first, then ttyUSB*, then
    // ttyS*, each sorted by name.
    add("/dev/serial/by-id", {"*"});
    add("/dev", {"ttyUSB*", "ttyS*"});
    return found;
}

QJsonObject SettingsJson(const EditableSettings& settings, const std::vector<std::string>& serialDevices)
{
    QJsonArray slots;
    // Slots are numbered from 1 in the output, the same numbering PUT entries use to name their
    // slot.
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot& slot = settings.slots[static_cast<size_t>(n - 1)];
        slots.append(QJsonObject{{"slot", n},
                                 {"name", QString::fromStdString(slot.Name)},
                                 {"address", QString::fromStdString(slot.Id)},
                                 {"room", QString::fromStdString(slot.Room)},
                                 {"favourite", slot.Favourite},
                                 {"type", TypeName(slot.Type)},
                                 {"module", ModuleName(slot.Module)},
                                 {"enabled", slot.Enabled}});
    }
    const char* interface = interfaceName(settings.interfaceChoice);
    const char* radio = interfaceName(settings.radioInterface);
    const auto [latitude, longitude] = locationJson(settings.latitude, settings.longitude);
    // The MQTT password never leaves the server; only passwordSet says whether one is stored.
    // latitude and longitude come from locationJson, so both are numbers or both are null.
    return QJsonObject{{"slots", slots},
                       {"interface", interface ? QJsonValue(interface) : QJsonValue(QJsonValue::Null)},
                       {"comPort", settings.comPort},
                       {"radioInterface", radio ? QJsonValue(radio) : QJsonValue(QJsonValue::Null)},
                       {"radioComPort", settings.radioComPort},
                       {"tcpPort", settings.tcpPort},
                       {"tcpMaxConnections", settings.tcpMaxConnections},
                       {"httpPort", settings.httpPort},
                       {"comDevice", QString::fromStdString(settings.comDevice)},
                       {"serialDevices", serialDevicesJson(serialDevices)},
                       {"allowedHosts", QString::fromStdString(settings.allowedHosts)},
                       {"mqtt", QJsonObject{{"host", QString::fromStdString(settings.mqtt.host)},
                                            {"port", settings.mqtt.port},
                                            {"user", QString::fromStdString(settings.mqtt.user)},
                                            {"passwordSet", !settings.mqtt.password.empty()},
                                            {"caFile", QString::fromStdString(settings.mqtt.caFile)},
                                            {"clientId", QString::fromStdString(settings.mqtt.clientId)},
                                            {"baseTopic", QString::fromStdString(settings.mqtt.baseTopic)},
                                            {"discoveryPrefix", QString::fromStdString(settings.mqtt.discoveryPrefix)}}},
                       {"latitude", latitude},
                       {"longitude", longitude},
                       {"sensors", SensorsJson(settings.sensors)},
                       {"sensorSupervision", settings.sensors.supervisionMinutes}};
}

std::string MergeSettings(const QJsonObject& json, EditableSettings& settings)
{
    // Every field goes onto `merged`, and `settings` is replaced only at the end, so the first
    // problem returns with the caller's values unchanged.
    EditableSettings merged = settings;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString key = it.key();
        const QJsonValue value = it.value();
        if (key == "slots") {
            if (!value.isArray())
                return "slots: must be a list";
            const QJsonArray list = value.toArray();
            std::set<int> seen;
            // The list index is passed along so that problems with entries that lack a usable slot
            // number can still point at their place.
            for (qsizetype i = 0; i < list.size(); ++i)
                if (std::string problem = mergeSlot(list.at(i), merged.slots, seen, i); !problem.empty())
                    return problem;
        } else if (key == "interface") {
            std::optional<InterfaceChoice> choice;
            // A non-string reads as empty text and matches no kind, which gives the rule text.
            for (const InterfaceKind& kind : InterfaceKinds())
                if (value.toString() == kind.settingsWord)
                    choice = kind.choice;
            if (!choice)
                return interfaceRule();
            merged.interfaceChoice = *choice;
        } else if (key == "comPort") {
            if (!WholeNumber(value, 1, 8, merged.comPort))
                return "comPort: " + WholeNumberRule(1, 8);
        } else if (key == "radioInterface") {
            std::optional<InterfaceChoice> choice;
            // null selects no radio interface. A string is accepted only for kinds that pass the
            // radio test; any other value leaves `choice` empty.
            if (value.isNull())
                choice = InterfaceChoice::None;
            for (const InterfaceKind& kind : InterfaceKinds())
                if (value.isString() && value.toString() == kind.settingsWord &&
                    RadioChoiceFromInt(ToInt(kind.choice)) != InterfaceChoice::None)
                    choice = kind.choice;
            if (!choice)
                return radioRule();
            merged.radioInterface = *choice;
        } else if (key == "radioComPort") {
            if (!WholeNumber(value, 1, 8, merged.radioComPort))
                return "radioComPort: " + WholeNumberRule(1, 8);
        } else if (key == "tcpPort") {
            if (!WholeNumber(value, 1, 65535, merged.tcpPort))
                return "tcpPort: " + WholeNumberRule(1, 65535);
        } else if (key == "tcpMaxConnections") {
            if (!WholeNumber(value, 0, 65535, merged.tcpMaxConnections))
                return "tcpMaxConnections: " + WholeNumberRule(0, 65535) + " (0: no limit)";
        } else if (key == "httpPort") {
            // 0 passes here; SettingsApi::lockOut is where a page request to turn the web remote
            // off is refused.
            if (!WholeNumber(value, 0, 65535, merged.httpPort))
                return "httpPort: " + WholeNumberRule(0, 65535) + " (0: web remote off)";
        } else if (key == "comDevice") {
            if (const std::string problem = mergeText(value, "comDevice", 4096, merged.comDevice); !problem.empty())
                return problem;
            // What was read comes back unchanged whatever it is; a new one must be a path.
            if (merged.comDevice != settings.comDevice && (merged.comDevice.empty() || merged.comDevice.front() != '/'))
                return "comDevice: must be a device path beginning with /";
        } else if (key == "allowedHosts") {
            if (const std::string problem = mergeText(value, "allowedHosts", 1024, merged.allowedHosts);
                !problem.empty())
                return problem;
        } else if (key == "mqtt") {
            if (const std::string problem = mergeMqtt(value, merged.mqtt); !problem.empty())
                return problem;
        } else if (key == "latitude" || key == "longitude") {
            const bool north = key == "latitude";
            // Taken from the settings before this request, matching what GET showed, so a value
            // sent back as read is recognised even after the other coordinate has changed in
            // `merged`.
            const auto shown = locationJson(settings.latitude, settings.longitude);
            if (const std::string problem =
                    mergeDegrees(value, north ? shown.first : shown.second, north ? "latitude" : "longitude",
                                 north ? 90 : 180, north ? merged.latitude : merged.longitude);
                !problem.empty())
                return problem;
        } else if (key == "sensors") {
            if (const std::string problem = MergeSensors(value, merged.sensors); !problem.empty())
                return problem;
        } else if (key == "sensorSupervision") {
            if (const std::string problem = MergeSensorSupervision(value, merged.sensors); !problem.empty())
                return problem;
        } else if (key == "serialDevices") {
            continue;  // read only: the page sends back what it read
        } else {
            return key.toStdString() + ": unknown field";
        }
    }
    // Sun times need both; a save that leaves the location as it was is not held up by it.
    if (json.contains("latitude") || json.contains("longitude")) {
        // Example: a body with only {"latitude": 52.37} while no longitude is stored leaves
        // latitude "52.37" and longitude empty, and fails with "longitude: must be given with
        // latitude".
        if (merged.latitude.empty() && !merged.longitude.empty())
            return "latitude: must be given with longitude";
        if (merged.longitude.empty() && !merged.latitude.empty())
            return "longitude: must be given with latitude";
    }
    settings = merged;
    return {};
}

std::string PasswordProblem(const QString& password)
{
    // Counted in code points. front() and back() are reached only after the length check, so the
    // text is never empty there.
    const qsizetype length = password.toUcs4().size();
    if (length < 8 || length > 64)
        return "new: the password must have 8 to 64 characters";
    if (HasControlCharacter(password))
        return "new: the password must not hold control characters";
    // The TCP protocol's PASS~ field would lose outer blanks, end at a ~ and read a " as
    // quoting: such a password could never be given there.
    if (password.front().isSpace() || password.back().isSpace())
        return "new: the password must not begin or end with a blank";
    if (password.contains('~') || password.contains('"'))
        return "new: the password must not hold ~ or \"";
    return {};
}

}  // namespace x10::web
