// A device command in typed form: what every way in (TCP protocol, tray, web remote,
// MQTT bridge) hands to device control. Texts from outside are parsed into it in one
// place, with clear messages, before anything reaches an interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace x10 {

// An X10 address: one unit (A1 to P16), a whole house code (A to P), or every
// enabled device (the protocol's "Z99").
struct X10Address {
    enum class Kind { Unit, House, All };
    Kind kind = Kind::Unit;
    char house = 'A';  // 'A' to 'P'; unused for All
    int unit = 1;      // 1 to 16 for Unit; unused otherwise

    static X10Address Unit(char house, int unit) { return {Kind::Unit, house, unit}; }
    static X10Address House(char house) { return {Kind::House, house, 0}; }
    static X10Address All() { return {Kind::All, 'A', 0}; }

    // "A1", "A" or "Z99".
    std::string Text() const;
    bool operator==(const X10Address&) const = default;
};

enum class X10Function {
    On,
    Off,
    Dim,     // by `amount` percent
    Bright,  // by `amount` percent
    AllUnitsOff,
    AllLightsOn,
    AllLightsOff,
    // Not an X10 function: reach the absolute level `amount` (0 to 100). From a known
    // level it dims or brightens by the difference; from an unknown or off state it
    // sends On, then dims by 100 minus the level (X10 modules only step).
    Level,
};

// How a CM15A sends it: "sendplc" (power line) or "sendrf" (radio). The other
// interfaces have one path only and ignore it.
enum class CommandPath { PowerLine, Radio };

struct DeviceCommand {
    X10Address address;
    X10Function function = X10Function::On;
    int amount = 0;  // 0 to 100 for Dim, Bright and Level
    CommandPath path = CommandPath::PowerLine;

    // "A1 ON", "C3 DIM 5", "Z99 OFF".
    std::string Text() const;
    bool operator==(const DeviceCommand&) const = default;
};

// The amount a Dim or Bright carries when the text names none (the tray's step).
inline constexpr int kDefaultDimAmount = 10;

}  // namespace x10
