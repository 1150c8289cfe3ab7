// The web remote's JSON for security sensors: their state in the API and on the feed, and
// the unlisted addresses the page offers to add.
#pragma once

#include "control/sensor_status.h"

#include <QJsonObject>

namespace x10::web {

// {"sensor","name","address","kind","state","function","delay","batteryLow","tamper",
//  "lastHeard","silent","silentSince"}; unknown values are null.
QJsonObject SensorJson(const SensorStatus& sensor);
// The feed's {"type":"sensor",...} with the same fields.
QJsonObject SensorMessage(const SensorStatus& sensor);
// {"address","device","function","lastHeard"}
QJsonObject UnlistedSecurityJson(const UnlistedSecurityAddress& heard);

}  // namespace x10::web
