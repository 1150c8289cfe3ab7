// The settings page's values as JSON, and their checks: GET /api/settings and PUT.
#pragma once

#include "model/live_settings.h"

#include <QJsonObject>

#include <array>
#include <string>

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

    bool operator==(const EditableSettings&) const = default;
};

EditableSettings CurrentSettings(const LiveSettings& live, int tcpMaxConnections);

// {"slots":[{"slot","name","address","room","type","module","enabled"} x 60],"interface","comPort",
//  "radioInterface" (null: none),"radioComPort","tcpPort","tcpMaxConnections","httpPort"}
QJsonObject SettingsJson(const EditableSettings& settings);

// Puts the fields present in `json` onto `settings` (a slot entry names its slot; absent
// fields keep their values). Returns the first problem, naming its field ("slot 3 address:
// ..."), or an empty text; on a problem the caller keeps its old values.
std::string MergeSettings(const QJsonObject& json, EditableSettings& settings);

// A new password's problem, or an empty text: 8 to 64 characters, no control characters.
std::string PasswordProblem(const QString& password);

}  // namespace x10::web
