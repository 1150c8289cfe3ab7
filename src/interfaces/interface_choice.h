// The X10 interface in use, as the setting "Device" stores it.
#pragma once

namespace x10 {

// The values are the setting "Device" and the window's list positions: they never
// change. A new interface takes the next value here and its line in interface_list.cpp.
enum class InterfaceChoice : int {
    None = -1,
    Cm11 = 0,
    Cm15 = 1,
    Cm17 = 2,
    Last = Cm17,
};

constexpr int ToInt(InterfaceChoice choice) { return static_cast<int>(choice); }

// A stored or chosen integer as a value: anything that names no interface means none is
// chosen.
constexpr InterfaceChoice InterfaceChoiceFromInt(int value)
{
    return value >= ToInt(InterfaceChoice::Cm11) && value <= ToInt(InterfaceChoice::Last)
               ? static_cast<InterfaceChoice>(value)
               : InterfaceChoice::None;
}

// The interfaces that can stand beside the main one for radio (the setting "RadioDevice"):
// the CM15A/CM19A and the CM17A. Anything else, -1 and an empty value included, is none.
constexpr InterfaceChoice RadioChoiceFromInt(int value)
{
    return value == ToInt(InterfaceChoice::Cm15) || value == ToInt(InterfaceChoice::Cm17)
               ? static_cast<InterfaceChoice>(value)
               : InterfaceChoice::None;
}

}  // namespace x10
