#include "control/device_command.h"

namespace x10 {

std::string X10Address::Text() const
{
    switch (kind) {
    case Kind::Unit:
        return std::string(1, house) + std::to_string(unit);
    case Kind::House:
        return std::string(1, house);
    case Kind::All:
        break;
    }
    return "Z99";
}

std::string DeviceCommand::Text() const
{
    std::string text = address.Text() + " ";
    switch (function) {
    case X10Function::On:
        return text + "ON";
    case X10Function::Off:
        return text + "OFF";
    case X10Function::Dim:
        return text + "DIM " + std::to_string(amount);
    case X10Function::Bright:
        return text + "BRIGHT " + std::to_string(amount);
    case X10Function::AllUnitsOff:
        return text + "ALL UNITS OFF";
    case X10Function::AllLightsOn:
        return text + "ALL LIGHTS ON";
    case X10Function::AllLightsOff:
        return text + "ALL LIGHTS OFF";
    case X10Function::Level:
        return text + "LEVEL " + std::to_string(amount);
    }
    return text;
}

}  // namespace x10
