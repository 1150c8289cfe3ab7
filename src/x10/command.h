// X10 addresses, functions and commands in typed form: what every way in hands to
// device control, what device control hands to an interface, and what an interface
// reports it heard. Texts from outside are read into these once, at the edge.
#pragma once

#include "common/errors.h"

#include <cstdint>
#include <optional>
#include <string>

namespace x10 {

// A code or value that X10 cannot carry (a house outside A to P, a unit outside 1 to
// 16, an amount outside 0 to 100), or a function an interface cannot send.
class X10Error : public Exception {
public:
    using Exception::Exception;
};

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

// What a command asks for.
enum class X10Function {
    On,
    Off,
    Dim,     // by `amount` percent
    Bright,  // by `amount` percent
    AllUnitsOff,
    AllLightsOn,
    AllLightsOff,
    // Not an X10 function: reach the absolute level `amount` (0 to 100). Device control
    // turns it into the steps below; no interface is ever given it.
    Level,
};

// Power line or radio: the CM15A does both, the CM11A only the first, the CM17A and the
// CM19A only the second.
enum class CommandPath { PowerLine, Radio };
// "power line", "radio": for the log and the remote's words.
inline const char* PathWord(CommandPath path)
{
    return path == CommandPath::Radio ? "radio" : "power line";
}

struct DeviceCommand {
    X10Address address;
    X10Function function = X10Function::On;
    int amount = 0;  // 0 to 100 for Dim, Bright and Level
    CommandPath path = CommandPath::PowerLine;

    // "A1 ON", "C3 DIM 5", "Z99 OFF": for the log and the replies.
    std::string Text() const;
    bool operator==(const DeviceCommand&) const = default;
};

// The amount a Dim or Bright carries when the text names none (the tray's step).
inline constexpr int kDefaultDimAmount = 10;

// "ON", "OFF", "DIM", "BRIGHT", "ALL UNITS OFF", "ALL LIGHTS ON", "ALL LIGHTS OFF", "LEVEL".
const char* FunctionWord(X10Function function);

// The sixteen functions an X10 code can carry; the ordinal of each is its 4-bit code on
// the power line. What interfaces hear comes as one of these.
enum class FunctionCode : uint8_t {
    AllUnitsOff,
    AllLightsOn,
    On,
    Off,
    Dim,
    Bright,
    AllLightsOff,
    ExtendedCode,
    HailRequest,
    HailAck,
    PresetDim1,
    PresetDim2,
    ExtendedData,
    StatusOn,
    StatusOff,
    StatusRequest,
};

// "ALL UNITS OFF", "ON", ..., "STATUS REQUEST": how heard functions are named to clients.
const char* FunctionName(FunctionCode function);
// The code a command's function goes out as; none for Level.
std::optional<FunctionCode> CodeOf(X10Function function);
// The command function a heard code has the effect of; none for the codes that change
// no state (hail, status, extended codes, preset dims).
std::optional<X10Function> EffectOf(FunctionCode code);
// Functions that address a whole house, not the units addressed before them.
bool IsHouseWide(FunctionCode code);

// Something an interface heard on the power line or by radio, also for addresses in no slot.
struct HeardEvent {
    // The unit, or the house alone when no unit was addressed or the function is house-wide.
    X10Address address;
    FunctionCode function = FunctionCode::On;
    std::optional<int> amount;  // 0 to 100, for a dim or bright whose amount came with it
    std::string interfaceName;  // "CM11A", "CM15A", "CM19A"
    CommandPath path = CommandPath::PowerLine;

    bool operator==(const HeardEvent&) const = default;
};

}  // namespace x10
