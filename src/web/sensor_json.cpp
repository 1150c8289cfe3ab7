/*
 * Turns sensor status into the JSON the API and the event feed send: empty texts and absent times
 * become null, and times become UTC ISO 8601 strings. SensorMessage is SensorJson plus a "type"
 * tag, so the feed and the API carry the same fields.
 */
#include "web/sensor_json.h"

#include <QDateTime>
#include <QJsonValue>

namespace x10::web {
namespace {

QJsonValue textOrNull(const std::string& text)
{
    // An empty text stands for unknown, so it becomes null; any other text is sent as it is.
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

QJsonValue isoTime(std::chrono::sys_seconds time)
{
    // UTC, as the devices' "changed": the page shows it in the browser's own time.
    return QDateTime::fromSecsSinceEpoch(time.time_since_epoch().count(), Qt::UTC).toString(Qt::ISODate);
}

}  // namespace

QJsonObject SensorJson(const SensorStatus& sensor)
{
    return QJsonObject{
        {"sensor", sensor.sensor},
        {"name", QString::fromStdString(sensor.entry.name)},
        {"address", QString::fromStdString(sensor.entry.address)},
        {"kind", SensorKindWord(sensor.entry.kind)},
        {"state", textOrNull(sensor.state)},
        {"function", textOrNull(sensor.function)},
        {"delay", textOrNull(sensor.delay)},
        {"batteryLow", sensor.batteryLow},
        {"tamper", sensor.tamper},
        {"lastHeard", sensor.lastHeard ? isoTime(*sensor.lastHeard) : QJsonValue(QJsonValue::Null)},
        {"silent", sensor.silent},
        {"silentSince", sensor.silent ? isoTime(sensor.silentSince) : QJsonValue(QJsonValue::Null)},
    };
}

QJsonObject SensorMessage(const SensorStatus& sensor)
{
    QJsonObject json = SensorJson(sensor);
    json["type"] = "sensor";
    return json;
}

QJsonObject UnlistedSecurityJson(const UnlistedSecurityAddress& heard)
{
    return QJsonObject{{"address", QString::fromStdString(heard.address)},
                       {"device", QString::fromStdString(heard.device)},
                       {"function", QString::fromStdString(heard.function)},
                       {"lastHeard", isoTime(heard.lastHeard)}};
}

}  // namespace x10::web
