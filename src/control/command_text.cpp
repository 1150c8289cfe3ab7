/*
 * Turns typed command text into a DeviceCommand and judges typed commands before they are sent.
 * ParseCommandText splits the text into upper-cased words, reads the address with ParseAddress and
 * the function with FunctionFromWord, checks the word count and the amount, and finally runs
 * CheckCommand; any refusal returns the UnknownCommand message. ReadDeviceRequest, ReadSlotSwitch
 * and ReadTrayItem build the text each way in sends and pair the reading with that text for the
 * log.
 */
#include "control/command_text.h"

#include "common/errors.h"
#include "common/fields.h"
#include "common/strconv.h"
#include "model/device_table.h"

namespace x10 {
namespace {

// Upper-case A to P only; ParseAddress upper-cases before asking, while a command built with a
// lower-case house fails CheckCommand.
bool isHouse(char c)
{
    return c >= 'A' && c <= 'P';
}

std::string amountError(X10Function function, int amount)
{
    return std::string("The ") + FunctionWord(function) + " amount must be 0 to 100, not " + std::to_string(amount);
}

// The network's clients send any case with blanks around: the text is read, and logged,
// trimmed and upper-cased.
CommandRequest readAsTheNetworkDoes(const std::string& text, CommandPath path)
{
    std::string read = UpperCase(TrimBlanks(text));
    TextCommand command = ParseCommandText(read, path);
    return CommandRequest{std::move(command), std::move(read)};
}

}  // namespace

std::optional<X10Function> FunctionFromWord(const std::string& word)
{
    // Walks all eight functions, Level included, so every function's word maps back; the match is
    // exact, so ParseCommandText hands it upper-cased words joined by single blanks.
    for (X10Function f : {X10Function::On, X10Function::Off, X10Function::Dim, X10Function::Bright,
                          X10Function::AllUnitsOff, X10Function::AllLightsOn, X10Function::AllLightsOff,
                          X10Function::Level})
        if (word == FunctionWord(f))
            return f;
    return std::nullopt;
}

const char* PathAction(CommandPath path)
{
    // Any path other than Radio, that is the power line, is named sendplc.
    return path == CommandPath::Radio ? "sendrf" : "sendplc";
}

std::optional<X10Address> ParseAddress(const std::string& text)
{
    const std::string upper = UpperCase(text);
    // The all-devices id is matched on the whole upper-cased text before the house test, so "z99"
    // reads as All rather than failing as a house Z.
    if (upper == kAllDevicesId)
        return X10Address::All();
    if (upper.empty() || !isHouse(upper[0]))
        return std::nullopt;
    if (upper.size() == 1)
        return X10Address::House(upper[0]);
    const std::string unitText = upper.substr(1);
    // At most two digits with no leading zero: "A7" and "A16" go on to the range check, while
    // "A07", "A0" and "A123" are refused here; unitText is never empty at this point since upper
    // has at least two characters.
    if (unitText.size() > 2 || unitText.find_first_not_of("0123456789") != std::string::npos || unitText[0] == '0')
        return std::nullopt;
    // stoi cannot throw here: the text is one or two digits.
    const int unit = std::stoi(unitText);
    // Two digits still allow 17 to 99, so "A17" reads 17 and is refused.
    if (unit < 1 || unit > 16)
        return std::nullopt;
    return X10Address::Unit(upper[0], unit);
}

std::string UnknownCommand(const std::string& text)
{
    // The text is the client's: its control bytes are shown, never passed on, so that a
    // reply that quotes it stays one line.
    return "Unknown command \"" + EscapeControlBytes(text) + "\"";
}

TextCommand ParseCommandText(const std::string& text, CommandPath path)
{
    // result starts Invalid with the path set; error is filled before any test, so each early
    // return carries the same UnknownCommand message, and only the success path clears it.
    TextCommand result;
    result.command.path = path;
    // Blanks and line ends around the command do not count (a payload often ends in one);
    // inside it, blanks and tabs part the words and any other control character (a second
    // line) is refused.
    const std::string trimmed = TrimBlanks(text);
    result.error = UnknownCommand(trimmed);
    std::vector<std::string> words;
    std::string word;
    // Words are built upper-cased one character at a time, so "b1 on" yields B1 and ON; runs of
    // blanks leave no empty words.
    for (const char c : trimmed) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return result;
        } else {
            word += UpCaseChar(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    // One word or none is an address alone or nothing, and both are refused.
    if (words.size() < 2)
        return result;

    const std::optional<X10Address> address = ParseAddress(words[0]);
    if (!address)
        return result;
    std::string function = words[1];
    // Only a second word ALL swallows the rest: "A ALL LIGHTS ON" gives the function "ALL LIGHTS
    // ON", while a lone "A ALL" finds no function.
    for (size_t i = 2; i < words.size() && (words[1] == "ALL"); ++i)
        function += " " + words[i];
    const std::optional<X10Function> f = FunctionFromWord(function);
    // Level has a word but no text form, so it is refused like an unknown word.
    if (!f || *f == X10Function::Level)
        return result;
    const bool stepping = *f == X10Function::Dim || *f == X10Function::Bright;
    // How many words the command must have: all of them when the function began with ALL, three
    // for DIM n and BRIGHT n, two otherwise; "A1 ON 5" (3 words, 2 used) and "A1 DIM" (2 words, 3
    // used) are refused before words[2] is read.
    const size_t used = words[1] == "ALL" ? words.size() : stepping ? 3 : 2;
    if (words.size() != used)
        return result;
    int amount = 0;
    if (stepping) {
        const std::string& n = words[2];
        // Digits only, up to three, so no sign and no negative amount: "DIM 020" reads 20, while
        // "DIM 101" and "DIM 1000" are refused.
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
            return result;
        amount = std::stoi(n);
        if (amount > 100)
            return result;
    }
    // CheckCommand's own message is dropped here: a refused pairing such as "A1 ALL LIGHTS ON"
    // returns the UnknownCommand error set at the start.
    DeviceCommand command{*address, *f, amount, path};
    // Each address takes its own functions: a unit the unit ones, a house the whole-house
    // ones, Z99 ON and OFF.
    if (CheckCommand(command))
        return result;
    result.kind = TextCommand::Kind::Command;
    result.command = command;
    // The address as it stands in the text, for the log's "Send: b1".
    result.addressWord = trimmed.substr(0, trimmed.find_first_of(" \t"));
    result.error.clear();
    return result;
}

CommandRequest ReadDeviceRequest(const std::string& action, const std::string& text)
{
    // Only "sendrf", in any case and with blanks around, selects radio; an empty or unknown action
    // falls to the power line.
    const CommandPath path = LowerCase(TrimBlanks(action)) == "sendrf" ? CommandPath::Radio : CommandPath::PowerLine;
    return readAsTheNetworkDoes(text, path);
}

CommandRequest ReadSlotSwitch(const std::string& slotId, bool on, CommandPath path)
{
    // The slot id goes through the same trimming and upper-casing as a DEVICE request, so an id
    // typed " a1 " still reads as A1 ON.
    return readAsTheNetworkDoes(slotId + (on ? " ON" : " OFF"), path);
}

bool ReadsAsAllDevices(const std::string& slotId)
{
    // Either the untouched id equals the all-devices id, or its first field after trimming and
    // upper-casing does, so " z99 x" counts.
    FieldList words;
    SplitFields(UpperCase(TrimBlanks(slotId)), ' ', words);
    return slotId == kAllDevicesId || (words.Count() > 0 && words[0] == kAllDevicesId);
}

std::string TrayWords(X10Function function)
{
    // Only the four tray functions have words; house-wide functions and Level give empty text,
    // which leaves the tray item without a function to read.
    switch (function) {
    case X10Function::On:
    case X10Function::Off:
        return FunctionWord(function);
    case X10Function::Dim:
    case X10Function::Bright:
        return std::string(FunctionWord(function)) + " " + std::to_string(kDefaultDimAmount);
    default:
        return {};
    }
}

CommandRequest ReadTrayItem(const std::string& slotId, X10Function function, CommandPath path)
{
    // Composed from the id as typed: ParseCommandText trims and upper-cases the words itself, so
    // the reading still works while the stored text and addressWord keep the id's case.
    std::string text = slotId + " " + TrayWords(function);
    TextCommand command = ParseCommandText(text, path);
    return CommandRequest{std::move(command), std::move(text)};
}

std::optional<std::string> CheckCommand(const DeviceCommand& command)
{
    const X10Address& a = command.address;
    // House and unit are checked before the pairing of address and function, so a bad house
    // reports kInvalidHouseCode whatever the function; an All address has no house to check.
    if (a.kind != X10Address::Kind::All && !isHouse(a.house))
        return std::string(kInvalidHouseCode);
    if (a.kind == X10Address::Kind::Unit && (a.unit < 1 || a.unit > 16))
        return std::string(kInvalidDeviceCode);

    const X10Function f = command.function;
    const bool houseWide =
        f == X10Function::AllUnitsOff || f == X10Function::AllLightsOn || f == X10Function::AllLightsOff;
    switch (a.kind) {
    case X10Address::Kind::All:
        if (f != X10Function::On && f != X10Function::Off)
            return std::string("All devices (Z99) take ON or OFF only, not ") + FunctionWord(f);
        break;
    case X10Address::Kind::House:
        if (!houseWide)
            return std::string("A house code alone (") + a.house +
                   ") takes ALL UNITS OFF, ALL LIGHTS ON or ALL LIGHTS OFF, not " + FunctionWord(f);
        break;
    case X10Address::Kind::Unit:
        if (houseWide)
            return std::string(FunctionWord(f)) + " addresses a whole house: give the house code alone (" + a.house +
                   "), not " + a.Text();
        break;
    }
    // Only stepping and Level commands carry an amount, so ON or OFF with a stray amount passes.
    if ((f == X10Function::Dim || f == X10Function::Bright || f == X10Function::Level) &&
        (command.amount < 0 || command.amount > 100))
        return amountError(f, command.amount);
    return std::nullopt;
}

}  // namespace x10
