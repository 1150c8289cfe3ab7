/*
 * Renders typed X10 addresses and commands as the words used in logs and replies, and maps between
 * the eight command functions and the sixteen 4-bit codes the wire carries. CodeOf is the single
 * function-to-code mapping, and EffectOf inverts it by trying each function in turn, so the two
 * cannot drift apart.
 */
#include "x10/command.h"

namespace x10 {

std::string X10Address::Text() const
{
    switch (kind) {
    case Kind::Unit:
        return std::string(1, house) + std::to_string(unit);
    case Kind::House:
        return std::string(1, house);
    case Kind::All:
        // Kind::All leaves the switch and gets the every-device address "Z99".
        break;
    }
    return "Z99";
}

std::string DeviceCommand::Text() const
{
    std::string text = address.Text() + " " + FunctionWord(function);
    // Only these three print their amount: Dim on C3 with amount 5 gives "C3 DIM 5", while On
    // ignores amount.
    if (function == X10Function::Dim || function == X10Function::Bright || function == X10Function::Level)
        text += " " + std::to_string(amount);
    return text;
}

const char* FunctionWord(X10Function function)
{
    switch (function) {
    case X10Function::On:
        return "ON";
    case X10Function::Off:
        return "OFF";
    case X10Function::Dim:
        return "DIM";
    case X10Function::Bright:
        return "BRIGHT";
    case X10Function::AllUnitsOff:
        return "ALL UNITS OFF";
    case X10Function::AllLightsOn:
        return "ALL LIGHTS ON";
    case X10Function::AllLightsOff:
        return "ALL LIGHTS OFF";
    case X10Function::Level:
        return "LEVEL";
    }
    return "";
}

const char* FunctionName(FunctionCode function)
{
    static const char* const names[16] = {
        "ALL UNITS OFF", "ALL LIGHTS ON", "ON",           "OFF",          "DIM",          "BRIGHT",
        "ALL LIGHTS OFF", "EXTENDED CODE", "HAIL REQUEST", "HAIL ACK",     "PRESET DIM 1", "PRESET DIM 2",
        "EXTENDED DATA", "STATUS ON",     "STATUS OFF",   "STATUS REQUEST"};
    // Masking to the low 4 bits keeps any byte inside the table, whose order follows the
    // FunctionCode ordinals.
    return names[static_cast<uint8_t>(function) & 0x0F];
}

std::optional<FunctionCode> CodeOf(X10Function function)
{
    switch (function) {
    case X10Function::On:
        return FunctionCode::On;
    case X10Function::Off:
        return FunctionCode::Off;
    case X10Function::Dim:
        return FunctionCode::Dim;
    case X10Function::Bright:
        return FunctionCode::Bright;
    case X10Function::AllUnitsOff:
        return FunctionCode::AllUnitsOff;
    case X10Function::AllLightsOn:
        return FunctionCode::AllLightsOn;
    case X10Function::AllLightsOff:
        return FunctionCode::AllLightsOff;
    case X10Function::Level:
        // Level reaches the nullopt below, so a caller turning a command into a code must handle a
        // missing one.
        break;
    }
    return std::nullopt;
}

std::optional<X10Function> EffectOf(FunctionCode code)
{
    // Level is not tried since it has no code; codes no listed function produces, such as StatusOn
    // or HailRequest, yield none.
    for (X10Function f : {X10Function::On, X10Function::Off, X10Function::Dim, X10Function::Bright,
                          X10Function::AllUnitsOff, X10Function::AllLightsOn, X10Function::AllLightsOff})
        if (CodeOf(f) == code)
            return f;
    return std::nullopt;
}

bool IsHouseWide(FunctionCode code)
{
    return code == FunctionCode::AllUnitsOff || code == FunctionCode::AllLightsOn ||
           code == FunctionCode::AllLightsOff;
}

}  // namespace x10
