// The settings page's values as JSON, and their checks: GET /api/settings and PUT.
#pragma once

#include "model/live_settings.h"
#include "model/mqtt_settings.h"
#include "model/sensor_settings.h"

#include <QJsonObject>

#include <array>
#include <string>
#include <vector>

namespace x10::web {

// Everything the page edits (the password has its own call).
struct EditableSettings {
    std::array<DeviceSlot, kSlotCount> slots;
    InterfaceChoice interfaceChoice = InterfaceChoice::Cm15;
    int comPort = 1;
    InterfaceChoice radioInterface = InterfaceChoice::None;
    int radioComPort = 1;
    int tcpPort = 6003;
    int tcpMaxConnections = 3;
    int httpPort = 6080;
    std::string comDevice;     // the device path of COM<comPort> (the store's ComDevice<n>)
    std::string allowedHosts;  // HttpAllowedHosts
    MqttSettings mqtt;         // its password is written, never read out
    std::string latitude;      // decimal degrees as the settings keep them; empty: none
    std::string longitude;
    SensorSettings sensors;  // the security sensors and their supervision time

    bool operator==(const EditableSettings&) const = default;
};

// `comDevice`: the device path of the live COM port.
EditableSettings CurrentSettings(const LiveSettings& live, int tcpMaxConnections, std::string comDevice = {});

// {"slots":[{"slot","name","address","room","type","module","enabled"} x 60],"interface","comPort",
//  "radioInterface" (null: none),"radioComPort","tcpPort","tcpMaxConnections","httpPort",
//  "comDevice","allowedHosts","mqtt":{"host","port","user","passwordSet","caFile","clientId",
//  "baseTopic","discoveryPrefix"},"latitude","longitude" (numbers, or both null while unset or
//  unreadable)} and, read only, "serialDevices": `serialDevices`.
QJsonObject SettingsJson(const EditableSettings& settings, const std::vector<std::string>& serialDevices = {});

// The serial devices present: /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyS*.
std::vector<std::string> SerialDevicesPresent();

// Puts the fields present in `json` onto `settings` (a slot entry names its slot; absent
// fields keep their values; a latitude or longitude sent back as read keeps its text). A new
// location needs both numbers, or both null or "". Returns the first problem, naming its field ("slot 3 address:
// ..."), or an empty text; on a problem the caller keeps its old values.
std::string MergeSettings(const QJsonObject& json, EditableSettings& settings);

// A new password's problem, or an empty text: 8 to 64 characters, no control characters.
std::string PasswordProblem(const QString& password);

}  // namespace x10::web
