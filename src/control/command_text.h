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

// A command in the protocol's text form, read by one strict grammar, the same for every way
// in that takes text (TCP, MQTT's command topic, the tray): an address and one function,
// nothing else; case and blanks between and around the words do not matter.
//   A1 to P16 with ON, OFF, DIM n or BRIGHT n (n a whole number 0 to 100)
//   A to P alone with ALL UNITS OFF, ALL LIGHTS ON or ALL LIGHTS OFF
//   Z99 (every enabled device) with ON or OFF
// Anything else is refused before anything is sent, as UnknownCommand says: an unknown or
// extra word, a second line, an amount where none is taken, an address alone.

struct TextCommand {
    enum class Kind {
        Command,  // `command` is ready to send
        Invalid,  // refused: `error` says so
    };
    Kind kind = Kind::Invalid;
    DeviceCommand command;    // for Command
    std::string addressWord;  // the address as it stands in the text, for the log ("b1")
    std::string error;
};

// `Unknown command "<text>"`.
std::string UnknownCommand(const std::string& text);

TextCommand ParseCommandText(const std::string& text, CommandPath path = CommandPath::PowerLine);

// A command as a way in read it from text: the typed reading, and the text it was read
// from, which below the reading only the log shows (the USB interface logs it).
struct CommandRequest {
    TextCommand command;
    std::string text;
};

// The protocol's DEVICE request, its action word and text as the client sent them:
// "sendrf" (any case, blanks around) is the radio path, any other word the power line;
// the text is trimmed and upper-cased, then read by ParseCommandText.
CommandRequest ReadDeviceRequest(const std::string& action, const std::string& text);

// One slot of the all-devices command: "<id> ON" (or OFF) on the slot's path, read as the
// DEVICE request reads its text, so that a slot's id does what it always did there.
CommandRequest ReadSlotSwitch(const std::string& slotId, bool on, CommandPath path);

// Whether a slot's id reads as the all-devices address (its first word, trimmed and
// upper-cased, is "Z99"): such a slot would start the all-devices command again.
bool ReadsAsAllDevices(const std::string& slotId);

// The tray's words for its four functions: "ON", "OFF", "DIM 10", "BRIGHT 10" (Dim and
// Bright step by kDefaultDimAmount); empty for the functions the tray does not offer.
std::string TrayWords(X10Function function);

// A tray item: "<id> <tray words>" with the slot's id as typed (neither trimmed nor
// upper-cased), read as it stands, as the tray has always read it.
CommandRequest ReadTrayItem(const std::string& slotId, X10Function function, CommandPath path);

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
