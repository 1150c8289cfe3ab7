// The sensor table as the settings page edits it: the "sensors" list of GET and PUT
// /api/settings, each {"sensor":1,"name":"Front door","address":"C61B","kind":"door",
// "enabled":true}, and "sensorSupervision" (minutes).
#pragma once

#include "model/sensor_settings.h"

#include <QJsonArray>
#include <QJsonObject>

#include <string>

namespace x10::web {

// The entries in use (with an address or a name), in entry order.
QJsonArray SensorsJson(const SensorSettings& sensors);

// Puts a "sensors" list onto `sensors`: each entry names its number (1 to 60) and the fields
// it changes; an entry with an empty address is unused. Returns the first problem, naming
// its field ("sensor 3 address: ..."), or an empty text; on a problem the caller keeps its
// old values. Two entries in use may not share an address.
std::string MergeSensors(const QJsonValue& value, SensorSettings& sensors);
// "sensorSupervision": 1 to 10080 minutes (a week).
std::string MergeSensorSupervision(const QJsonValue& value, SensorSettings& sensors);

}  // namespace x10::web
