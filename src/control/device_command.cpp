/*
 * Formats an address and a command back into the protocol's text form.
 */
#include "control/device_command.h"

#include "control/command_text.h"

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
    // All, and any kind not listed above, prints as Z99.
    return "Z99";
}

std::string DeviceCommand::Text() const
{
    std::string text = address.Text() + " " + FunctionWord(function);
    // Only functions that carry an amount print it: "C3 DIM 5", but "A1 ON" even with a stray
    // amount.
    if (function == X10Function::Dim || function == X10Function::Bright || function == X10Function::Level)
        text += " " + std::to_string(amount);
    return text;
}

}  // namespace x10
