// Device commands from text, and the checks every typed command passes: the one place
// where a command is read and judged before anything reaches an interface.
#pragma once

#include "x10/command.h"

#include <optional>
#include <string>

namespace x10 {

// The messages of the checks; the network's clients have long seen these texts.
inline constexpr const char* kInvalidHouseCode = "Invalid housecode (A-P or empty for all)";
inline constexpr const char* kInvalidDeviceCode = "Invalid devicecode (1-16)";

// A command in the protocol's text form: "A1 ON", "B2 OFF", "C3 DIM 5", "D4 BRIGHT 2", "Z99 OFF".
// The text is read as it stands (the network path hands it trimmed and upper-cased):
// - it is cut into words by the field rule; the address is word 0, "Z99" (exactly) being
//   every enabled device;
// - the function is found by substring tests on the whole text in the order ON, OFF, DIM,
//   BRIGHT, so "A1 BUTTON" is ON; for "Z99" it is ON when the text holds "ON", else OFF;
// - DIM and BRIGHT take their amount, 0 to 100, from word 2;
// - the address is a house letter (any case) and a unit 1 to 16 in decimal.
struct TextCommand {
    enum class Kind {
        Command,     // `command` is ready to send
        NoFunction,  // a good address but none of ON, OFF, DIM and BRIGHT: nothing to send
        Invalid,     // `error` says what is wrong with the address or the amount
        Empty,       // the text has no words: `error` says so
    };
    Kind kind = Kind::Empty;
    DeviceCommand command;    // Command; for NoFunction, the address
    std::string addressWord;  // word 0 as it stands in the text
    std::string error;
};

TextCommand ParseCommandText(const std::string& text, CommandPath path = CommandPath::PowerLine);

// An address text: "A1" to "P16", a house letter alone ("A") or "Z99", in any case.
std::optional<X10Address> ParseAddress(const std::string& text);

// Why the command cannot be sent as it stands (a house outside A to P, a unit outside
// 1 to 16, an amount outside 0 to 100, a function the address cannot take); empty when
// it can. Every command device control is given passes this first.
std::optional<std::string> CheckCommand(const DeviceCommand& command);

// The inverse of FunctionWord; empty for other words.
std::optional<X10Function> FunctionFromWord(const std::string& word);

// How the USB interface names the path: "sendplc" or "sendrf".
const char* PathAction(CommandPath path);

}  // namespace x10
