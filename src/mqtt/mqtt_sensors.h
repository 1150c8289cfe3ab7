// The security sensors on the broker: each enabled door or motion sensor a Home Assistant
// binary_sensor (with its state retained, and a second one for its battery), unavailable
// while the supervision finds it silent; each key-chain or console remote's buttons as
// device triggers on the security topic.
#pragma once

#include "control/sensor_status.h"
#include "mqtt/mqtt_messages.h"

#include <optional>
#include <string>
#include <vector>

namespace x10::mqtt {

std::string SensorStateTopic(const Identity& id, const std::string& address);         // <base>/sensor/<a>/state
std::string SensorAvailabilityTopic(const Identity& id, const std::string& address);  // <base>/sensor/<a>/availability

// The buttons a remote of this kind sends, as the security topic names them.
std::vector<std::string> RemoteButtons(SensorKind kind);

// The configs for the enabled sensors (their addresses empty: no device state follows);
// nothing when discovery is off.
std::vector<DiscoveryConfig> BuildSensorDiscovery(const std::vector<SensorStatus>& sensors, const Identity& id);

// A door or motion sensor's retained state, {"state":"open","battery_low":false,
// "last_heard":"<UTC ISO>"}; none for remotes and until it is heard.
std::optional<std::string> SensorStateJson(const SensorStatus& sensor);
// "online", or "offline" while the supervision finds it silent.
const char* SensorAvailability(const SensorStatus& sensor);

}  // namespace x10::mqtt
