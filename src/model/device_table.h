// The 60 device slots: name for clients and menus, X10 address, power line or radio, offered or not.
#pragma once

#include <string>

namespace x10 {

// How commands reach the device. The values are the settings' integers, the
// window's list positions and the device list's last field: they never change.
enum class DeviceType : int { None = -1, PowerLine = 0, Radio = 1 };

// What kind of module sits at the address: a lamp dims, an appliance only switches,
// a sensor (motion, door) is only heard. The window does not show it. The values
// are the settings' integers.
enum class DeviceModule : int { Lamp = 0, Appliance = 1, Sensor = 2 };

// The integer that is stored and sent for a value.
constexpr int ToInt(DeviceType type) { return static_cast<int>(type); }
constexpr int ToInt(DeviceModule module) { return static_cast<int>(module); }

// A stored or received integer as a value: a type outside the list is None,
// a module outside the list is a lamp.
constexpr DeviceType DeviceTypeFromInt(int value)
{
    return value == ToInt(DeviceType::PowerLine) || value == ToInt(DeviceType::Radio) ? static_cast<DeviceType>(value)
                                                                                      : DeviceType::None;
}
constexpr DeviceModule DeviceModuleFromInt(int value)
{
    return value == ToInt(DeviceModule::Appliance) || value == ToInt(DeviceModule::Sensor)
               ? static_cast<DeviceModule>(value)
               : DeviceModule::Lamp;
}

struct DeviceSlot {
    std::string Name;
    std::string Id;    // "A1".."P16", or "Z99" for every device
    DeviceType Type = DeviceType::PowerLine;  // None when no type is chosen
    bool Enabled = false;
    DeviceModule Module = DeviceModule::Lamp;
    std::string Room{};  // groups the web remote's tiles; empty: no room
    // Its place among the web remote's favourites, shown first (1 first); 0: not one.
    int Favourite = 0;

    bool operator==(const DeviceSlot&) const = default;
};

inline constexpr int kSlotCount = 60;
inline constexpr int kSlotsPerPage = 15;
// The address that stands for every enabled device (compared exactly).
inline constexpr const char* kAllDevicesId = "Z99";

// The slot's values when the settings hold none; n is 1 to 60.
DeviceSlot DefaultSlot(int n);

}  // namespace x10
