// The 60 device slots: name for clients and menus, X10 address, power line or radio, offered or not.
#pragma once

#include <string>

namespace x10 {

enum TDeviceType : int { dtNone = -1, dtPowerLine = 0, dtRadioFrequency = 1 };

// What kind of module sits at the address: a lamp dims, an appliance only switches,
// a sensor (motion, door) is only heard. The window does not show it.
enum TDeviceModule : int { dmLamp = 0, dmAppliance = 1, dmSensor = 2 };

struct DeviceSlot {
    std::string Name;
    std::string Id;    // "A1".."P16", or "Z99" for every device
    int Type = dtPowerLine;  // position in the type list; -1 when none is chosen
    bool Enabled = false;
    int Module = dmLamp;

    bool operator==(const DeviceSlot&) const = default;
};

inline constexpr int kSlotCount = 60;
inline constexpr int kSlotsPerPage = 15;
// The address that stands for every enabled device (compared exactly).
inline constexpr const char* kAllDevicesId = "Z99";

// The slot's values when the settings hold none; n is 1 to 60.
DeviceSlot DefaultSlot(int n);

}  // namespace x10
