#include "control/command_text.h"

#include "common/errors.h"
#include "common/fields.h"
#include "common/strconv.h"
#include "model/device_table.h"

namespace x10 {
namespace {

bool isHouse(char c)
{
    return c >= 'A' && c <= 'P';
}

std::string amountError(X10Function function, int amount)
{
    return std::string("The ") + FunctionWord(function) + " amount must be 0 to 100, not " + std::to_string(amount);
}

// The network's clients send any case with blanks around: the text is read trimmed and upper-cased.
CommandRequest readAsTheNetworkDoes(const std::string& text, CommandPath path)
{
    std::string read = UpperCase(TrimBlanks(text));
    TextCommand command = ParseCommandText(read, path);
    return CommandRequest{std::move(command), std::move(read)};
}

}  // namespace

std::optional<X10Function> FunctionFromWord(const std::string& word)
{
    for (X10Function f : {X10Function::On, X10Function::Off, X10Function::Dim, X10Function::Bright,
                          X10Function::AllUnitsOff, X10Function::AllLightsOn, X10Function::AllLightsOff,
                          X10Function::Level})
        if (word == FunctionWord(f))
            return f;
    return std::nullopt;
}

const char* PathAction(CommandPath path)
{
    return path == CommandPath::Radio ? "sendrf" : "sendplc";
}

std::optional<X10Address> ParseAddress(const std::string& text)
{
    const std::string upper = UpperCase(text);
    if (upper == kAllDevicesId)
        return X10Address::All();
    if (upper.empty() || !isHouse(upper[0]))
        return std::nullopt;
    if (upper.size() == 1)
        return X10Address::House(upper[0]);
    const std::string unitText = upper.substr(1);
    if (unitText.size() > 2 || unitText.find_first_not_of("0123456789") != std::string::npos || unitText[0] == '0')
        return std::nullopt;
    const int unit = std::stoi(unitText);
    if (unit < 1 || unit > 16)
        return std::nullopt;
    return X10Address::Unit(upper[0], unit);
}

TextCommand ParseCommandText(const std::string& text, CommandPath path)
{
    TextCommand result;
    result.command.path = path;
    FieldList words;
    SplitFields(text, ' ', words);
    if (words.Count() == 0) {
        result.error = EListError::indexOutOfBounds(0).message();
        return result;
    }
    result.addressWord = words[0];
    if (result.addressWord == kAllDevicesId) {
        result.kind = TextCommand::Kind::Command;
        result.command.address = X10Address::All();
        result.command.function = Contains(text, "ON") ? X10Function::On : X10Function::Off;
        return result;
    }

    result.kind = TextCommand::Kind::Invalid;
    // The checks in the order the network's clients have always met them: the unit must
    // be a number, then the house a letter A to P, then the unit 1 to 16.
    const std::string& word = result.addressWord;
    int unit = 0;
    try {
        unit = StrToInt(word.empty() ? std::string() : word.substr(1));
    } catch (const EConvertError& e) {
        result.error = e.message();
        return result;
    }
    const char house = word.empty() ? '\0' : UpCaseChar(word[0]);
    if (!isHouse(house)) {
        result.error = kInvalidHouseCode;
        return result;
    }
    if (unit < 1 || unit > 16) {
        result.error = kInvalidDeviceCode;
        return result;
    }
    result.command.address = X10Address::Unit(house, unit);

    // Substring tests, in this order: "A1 BUTTON" is ON.
    if (Contains(text, "ON")) {
        result.command.function = X10Function::On;
    } else if (Contains(text, "OFF")) {
        result.command.function = X10Function::Off;
    } else if (Contains(text, "DIM") || Contains(text, "BRIGHT")) {
        result.command.function = Contains(text, "DIM") ? X10Function::Dim : X10Function::Bright;
        try {
            result.command.amount = StrToInt(words[2]);
        } catch (const Exception& e) {
            result.error = e.message();
            return result;
        }
        if (result.command.amount < 0 || result.command.amount > 100) {
            result.error = amountError(result.command.function, result.command.amount);
            return result;
        }
    } else {
        result.kind = TextCommand::Kind::NoFunction;
        return result;
    }
    result.kind = TextCommand::Kind::Command;
    return result;
}

CommandRequest ReadDeviceRequest(const std::string& action, const std::string& text)
{
    const CommandPath path = LowerCase(TrimBlanks(action)) == "sendrf" ? CommandPath::Radio : CommandPath::PowerLine;
    return readAsTheNetworkDoes(text, path);
}

CommandRequest ReadSlotSwitch(const std::string& slotId, bool on, CommandPath path)
{
    return readAsTheNetworkDoes(slotId + (on ? " ON" : " OFF"), path);
}

bool ReadsAsAllDevices(const std::string& slotId)
{
    FieldList words;
    SplitFields(UpperCase(TrimBlanks(slotId)), ' ', words);
    return slotId == kAllDevicesId || (words.Count() > 0 && words[0] == kAllDevicesId);
}

std::string TrayWords(X10Function function)
{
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
    std::string text = slotId + " " + TrayWords(function);
    TextCommand command = ParseCommandText(text, path);
    return CommandRequest{std::move(command), std::move(text)};
}

std::optional<std::string> CheckCommand(const DeviceCommand& command)
{
    const X10Address& a = command.address;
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
    if ((f == X10Function::Dim || f == X10Function::Bright || f == X10Function::Level) &&
        (command.amount < 0 || command.amount > 100))
        return amountError(f, command.amount);
    return std::nullopt;
}

}  // namespace x10
