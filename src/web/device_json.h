// The web remote's JSON for devices and events: the form its API promises.
#pragma once

#include "control/device_control.h"

#include <QJsonObject>

#include <optional>
#include <string>

namespace x10::web {

// {"slot","name","address","type","module","state","level","changed","source","pending"},
// and while pending "target": {"state","level"} (what was asked; the rest stays confirmed).
QJsonObject DeviceJson(const DeviceInfo& device);
// The feed's messages: {"type":"device",...}, {"type":"heard",...}, {"type":"error",...}.
QJsonObject DeviceMessage(const DeviceInfo& device);
QJsonObject HeardMessage(const HeardEvent& heard);
// {"type":"security","address","function","delay" (sensors),"battery_low","interface"}, or
// {"type":"camera","camera","house","interface"} for a camera remote's key.
QJsonObject SecurityMessage(const SecurityHeard& heard);
QJsonObject ErrorMessage(const std::string& message, const std::string& address = {},
                         const std::string& command = {});

// How an interface's device stands: {"name","role" (when given),"state","path","error",
// "hint","retry"}; "state" in the words of LinkStateWord, "retry" when it is tried again
// (ISO time), null while open.
QJsonObject InterfaceJson(const InterfaceHealth& health, const std::string& role = {});
// The feed's {"type":"interface",...}.
QJsonObject InterfaceMessage(const InterfaceHealth& health);

// A slot's address as a command target: "A1" to "P16" (any case) or "Z99".
std::optional<X10Address> SlotAddress(const std::string& id);

const char* ModuleName(DeviceModule module);  // "lamp", "appliance", "sensor"
const char* TypeName(DeviceType type);        // "powerline", "radio"

}  // namespace x10::web
