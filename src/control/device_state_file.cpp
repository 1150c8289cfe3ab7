/*
 * Reads and writes the JSON file that keeps each unit address's last known state and each security
 * sensor's kept state between runs, beside the settings file. Reading is all or nothing: one
 * malformed device or sensor entry empties the reading and sets the problem "is damaged", while a
 * missing file gives an empty reading with no problem. Writing leaves out addresses whose power is
 * unknown and adds the sensors object only when there are sensors, so a file written here reads
 * back through the same checks.
 */
#include "control/device_state_file.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/regular_file.h"
#include "x10/command.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace x10 {
namespace {

// Any other value of the root's "format", a missing one included (read as 0), marks the file
// damaged.
constexpr int kFormat = 1;
// Far more than 16 houses of 16 units ever need; a bigger file is not ours.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// Only "on" and "off" are accepted, since unknown states are never written; a level must be a
// whole number 0 to 100, null or absent, so 50.5, 101 or "50" refuse the entry.
std::optional<DeviceState> readState(const QJsonObject& json)
{
    DeviceState state;
    const QString power = json.value("state").toString();
    if (power == "on")
        state.power = PowerState::On;
    else if (power == "off")
        state.power = PowerState::Off;
    else
        return std::nullopt;
    const QJsonValue level = json.value("level");
    if (level.isDouble()) {
        const double value = level.toDouble();
        if (value < 0 || value > 100 || value != static_cast<int>(value))
            return std::nullopt;
        state.level = static_cast<int>(value);
    } else if (!level.isNull() && !level.isUndefined()) {
        return std::nullopt;
    }
    const QJsonValue changed = json.value("changed");
    if (changed.isString()) {
        // An absent or non-string "changed" leaves the time empty; only a string that does not
        // parse refuses the entry.
        const QDateTime when = QDateTime::fromString(changed.toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            return std::nullopt;
        state.changed = std::chrono::system_clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
    }
    const QString source = json.value("source").toString();
    // Anything but "heard" or "sent", a missing source included, comes back as Restored.
    state.source = source == "heard" ? StateSource::Heard : source == "sent" ? StateSource::Sent : StateSource::Restored;
    // Kept to at most 32 characters; an absent name reads as empty.
    state.interfaceName = json.value("interface").toString().left(32).toStdString();
    return state;
}

QString isoTime(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Milliseconds in UTC, the form readState and readSensor parse back with ISODateWithMs.
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
}

bool isSensorAddress(const QString& address)
{
    // Two or four upper-case hex digits: "3F" and "A1B2" pass, "3f" and "3F0" do not.
    if (address.size() != 2 && address.size() != 4)
        return false;
    for (const QChar c : address)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::optional<KeptSensor> readSensor(const QJsonObject& json)
{
    KeptSensor kept;
    const QString state = json.value("state").toString();
    // An empty or missing state is allowed; any other word refuses the entry.
    static const QStringList states{"", "open", "closed", "motion", "clear"};
    if (!states.contains(state))
        return std::nullopt;
    kept.state = state.toStdString();
    // Words of the security family only: short, plain letters and underscores.
    for (const char* key : {"function", "delay"}) {
        // A missing key reads as an empty word, which passes.
        const QString word = json.value(key).toString();
        if (word.size() > 24 || word.contains(QRegularExpression("[^a-z_]")))
            return std::nullopt;
        (std::string(key) == "function" ? kept.function : kept.delay) = word.toStdString();
    }
    kept.batteryLow = json.value("batteryLow").toBool();
    // lastHeard is required, and it is kept to whole seconds, so the milliseconds isoTime writes
    // are dropped.
    const QDateTime heard = QDateTime::fromString(json.value("lastHeard").toString(), Qt::ISODateWithMs);
    if (!heard.isValid())
        return std::nullopt;
    kept.lastHeard = std::chrono::sys_seconds(std::chrono::seconds(heard.toSecsSinceEpoch()));
    return kept;
}

}  // namespace

std::string DeviceStateFileBeside(const std::string& settingsFile)
{
    const QFileInfo settings(QString::fromStdString(settingsFile));
    // completeBaseName drops only the last suffix: "/cfg/home.ini" gives "/cfg/home-states.json",
    // and "a.b.ini" gives "a.b-states.json".
    return (settings.dir().filePath(settings.completeBaseName() + "-states.json")).toStdString();
}

DeviceStateFileReading ReadDeviceStateFile(const std::string& path)
{
    DeviceStateFileReading reading;
    const RegularFileReading file = ReadRegularFile(path, static_cast<size_t>(kMaxFileBytes));
    // No file yet is not a problem: the reading is empty and problem stays empty.
    if (file.kind == RegularFileReading::Kind::Missing)
        return reading;
    if (file.kind == RegularFileReading::Kind::Refused) {
        // "is larger than" said of this file as it always was.
        reading.problem = file.problem.rfind("is larger", 0) == 0 ? "is too large" : file.problem;
        return reading;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(file.bytes), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reading.problem = "is damaged";
        return reading;
    }
    const QJsonObject root = document.object();
    // A file needs format 1 and a devices object, even an empty one.
    if (root.value("format").toInt() != kFormat || !root.value("devices").isObject()) {
        reading.problem = "is damaged";
        return reading;
    }
    const QJsonObject devices = root.value("devices").toObject();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        // Keys are stored under Text(), so "b1" and "B1" both land on "B1" and one overwrites the
        // other; house and Z99 keys refuse the file.
        const auto address = ParseAddress(it.key().toStdString());
        const auto state = it.value().isObject() ? readState(it.value().toObject()) : std::nullopt;
        if (!address || address->kind != X10Address::Kind::Unit || !state) {
            // One bad entry makes the whole file suspect: better nothing than a wrong lamp.
            reading.states.clear();
            reading.problem = "is damaged";
            return reading;
        }
        reading.states[address->Text()] = *state;
    }
    // Older files have no sensors.
    const QJsonValue sensors = root.value("sensors");
    // Absent sensors are fine; sensors that are present but not an object are damage.
    if (!sensors.isUndefined() && !sensors.isObject()) {
        reading.states.clear();
        reading.problem = "is damaged";
        return reading;
    }
    // toObject on an absent value is empty, so the loop does nothing.
    const QJsonObject kept = sensors.toObject();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        const auto sensor = it.value().isObject() ? readSensor(it.value().toObject()) : std::nullopt;
        if (!isSensorAddress(it.key()) || !sensor) {
            // Device states read so far are dropped too, keeping the all-or-nothing rule.
            reading.states.clear();
            reading.sensors.clear();
            reading.problem = "is damaged";
            return reading;
        }
        reading.sensors[it.key().toStdString()] = *sensor;
    }
    return reading;
}

void WriteDeviceStateFile(const std::string& path, const std::map<std::string, DeviceState>& states,
                          const std::map<std::string, KeptSensor>& sensors)
{
    QJsonObject devices;
    for (const auto& [address, state] : states) {
        // Unknown power is left out, since readState would refuse it and so damage the whole file.
        if (state.power == PowerState::Unknown)
            continue;
        const char* source = SourceWord(state.source);
        // A state with no source is written as restored, which reads back as Restored.
        QJsonObject json{{"state", PowerWord(state.power)}, {"source", source ? source : "restored"}};
        // Null when the level is unknown, which readState reads back as no level.
        json["level"] = state.level ? QJsonValue(*state.level) : QJsonValue(QJsonValue::Null);
        if (state.changed)
            json["changed"] = isoTime(*state.changed);
        if (!state.interfaceName.empty())
            json["interface"] = QString::fromStdString(state.interfaceName);
        devices[QString::fromStdString(address)] = json;
    }
    QJsonObject kept;
    for (const auto& [address, sensor] : sensors)
        kept[QString::fromStdString(address)] = QJsonObject{{"state", QString::fromStdString(sensor.state)},
                                                            {"function", QString::fromStdString(sensor.function)},
                                                            {"delay", QString::fromStdString(sensor.delay)},
                                                            {"batteryLow", sensor.batteryLow},
                                                            {"lastHeard", isoTime(sensor.lastHeard)}};
    QJsonObject root{{"format", kFormat}, {"devices", devices}};
    // Written only when there is one, so a home without sensors keeps the file it had.
    if (!kept.isEmpty())
        root["sensors"] = kept;
    const QByteArray bytes = QJsonDocument(root).toJson();

    WriteFileAtomically(path, bytes.toStdString());
}

}  // namespace x10
