#include "control/device_state_file.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "x10/command.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace x10 {
namespace {

constexpr int kFormat = 1;
// Far more than 16 houses of 16 units ever need; a bigger file is not ours.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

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
        const QDateTime when = QDateTime::fromString(changed.toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            return std::nullopt;
        state.changed = std::chrono::system_clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
    }
    const QString source = json.value("source").toString();
    state.source = source == "heard" ? StateSource::Heard : source == "sent" ? StateSource::Sent : StateSource::Restored;
    state.interfaceName = json.value("interface").toString().left(32).toStdString();
    return state;
}

}  // namespace

std::string DeviceStateFileBeside(const std::string& settingsFile)
{
    const QFileInfo settings(QString::fromStdString(settingsFile));
    return (settings.dir().filePath(settings.completeBaseName() + "-states.json")).toStdString();
}

DeviceStateFileReading ReadDeviceStateFile(const std::string& path)
{
    DeviceStateFileReading reading;
    QFile file(QString::fromStdString(path));
    if (!file.exists())
        return reading;
    if (!file.open(QIODevice::ReadOnly)) {
        reading.problem = "cannot be read: " + file.errorString().toStdString();
        return reading;
    }
    if (file.size() > kMaxFileBytes) {
        reading.problem = "is too large";
        return reading;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reading.problem = "is damaged";
        return reading;
    }
    const QJsonObject root = document.object();
    if (root.value("format").toInt() != kFormat || !root.value("devices").isObject()) {
        reading.problem = "is damaged";
        return reading;
    }
    const QJsonObject devices = root.value("devices").toObject();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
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
    return reading;
}

void WriteDeviceStateFile(const std::string& path, const std::map<std::string, DeviceState>& states)
{
    QJsonObject devices;
    for (const auto& [address, state] : states) {
        if (state.power == PowerState::Unknown)
            continue;
        const char* source = SourceWord(state.source);
        QJsonObject json{{"state", PowerWord(state.power)}, {"source", source ? source : "restored"}};
        json["level"] = state.level ? QJsonValue(*state.level) : QJsonValue(QJsonValue::Null);
        if (state.changed) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.changed->time_since_epoch());
            json["changed"] = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC).toString(Qt::ISODateWithMs);
        }
        if (!state.interfaceName.empty())
            json["interface"] = QString::fromStdString(state.interfaceName);
        devices[QString::fromStdString(address)] = json;
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{"format", kFormat}, {"devices", devices}}).toJson();

    WriteFileAtomically(path, bytes.toStdString());
}

}  // namespace x10
