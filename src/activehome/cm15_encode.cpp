/*
 * Turns a send action's text into a Cm15Command, and a command into the USB packets a given model
 * takes. ParseCm15Action checks the path word, the address and the function word by word.
 * EncodeCm15Command then builds either an address packet and a function packet for the power line,
 * or one or more radio frames, with a prefix in front of each frame for the CM15A. The clock
 * answer and the CM19A start-up list are built apart from any command.
 */
#include "activehome/cm15_encode.h"

#include "common/strconv.h"
#include <sstream>

namespace x10 {
namespace {

constexpr uint8_t kAddressHeader = 0x04;
constexpr uint8_t kFunctionHeader = 0x06;
constexpr uint8_t kCm15RadioPrefix = 0xEB;
constexpr int kDefaultAmount = 10;

// Splits on whitespace and upper-cases each word, so " a1  on " gives {"A1", "ON"}; a blank text
// gives an empty vector.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(UpperCase(word));
    return result;
}

}  // namespace

const char* ModelName(Cm15Model model)
{
    return model == Cm15Model::CM15A ? "CM15A" : "CM19A";
}

Cm15Command ParseCm15Action(const std::string& action, const std::string& parameters)
{
    Cm15Command command;
    const std::vector<std::string> actionWords = words(action);
    // words upper-cases the action, so lowering its first word makes the match case-blind; any
    // later action words are ignored.
    const std::string word = LowerCase(actionWords.empty() ? std::string() : actionWords[0]);
    if (word == "sendplc")
        command.path = Cm15Path::PowerLine;
    else if (word == "sendrf")
        command.path = Cm15Path::Radio;
    else
        throw Exception("Unknown CM15A/CM19A action '" + action + "' (sendplc or sendrf)");

    const std::vector<std::string> parts = words(parameters);
    if (parts.size() < 2)
        throw Exception("Expected an address and a command, such as \"A1 ON\", not '" + parameters + "'");
    const WrittenAddress address = ParseAddress(parts[0], UnitPart::Optional);
    command.house = address.house;
    if (address.unit) {
        // The result is dropped: the call only checks the unit before it is stored.
        DeviceCodeToNibble(*address.unit);  // 1 to 16
        command.unit = *address.unit;
    }

    std::string function = parts[1];
    size_t used = 2;
    // The whole-house functions are three words; they address the house alone.
    if (function == "ALL" && parts.size() >= 4) {
        function = parts[1] + " " + parts[2] + " " + parts[3];
        used = 4;
    }
    if (function == "ALL UNITS OFF" || function == "ALL LIGHTS ON" || function == "ALL LIGHTS OFF") {
        if (command.unit != 0)
            throw Exception(function + " addresses a whole house: give the house code alone");
        if (command.path != Cm15Path::PowerLine)
            throw Exception(function + " goes by power line only (sendplc)");
        command.function = function == "ALL UNITS OFF"  ? fX10AllUnitsOff
                           : function == "ALL LIGHTS ON" ? fX10AllLightsOn
                                                         : fX10AllLightsOff;
    } else if (function == "ON") {
        command.function = fX10On;
    } else if (function == "OFF") {
        command.function = fX10Off;
    } else if (function == "DIM" || function == "BRIGHT") {
        command.function = function == "DIM" ? fX10Dim : fX10Bright;
        command.amount = kDefaultAmount;
        // "A1 DIM" keeps the default of 10, while "A1 DIM 40" takes 40 and uses the third word.
        // The range check below applies to the default as well.
        if (parts.size() > 2) {
            command.amount = StrToInt(parts[2]);
            used = 3;
        }
        if (command.amount < 0 || command.amount > 100)
            throw Exception("The " + function + " amount must be 0 to 100, not " + std::to_string(command.amount));
    } else {
        throw Exception("Unknown CM15A/CM19A command '" + parts[1] + "' (ON, OFF, DIM or BRIGHT)");
    }
    // used counts the words the command took, so a word beyond them, as in "A1 ON 5", is refused.
    if (parts.size() > used)
        throw Exception("Unexpected '" + parts[used] + "' after the command");
    return command;
}

UsbPacket RadioFrame(uint8_t b1, uint8_t b3)
{
    // Each data byte is followed by its bitwise complement; for example, b1 0x60 is followed by
    // 0x9F.
    return {kRadioFrameType, b1, static_cast<uint8_t>(~b1), b3, static_cast<uint8_t>(~b3)};
}

std::vector<UsbPacket> EncodeCm15Command(const Cm15Command& command, Cm15Model model)
{
    std::vector<UsbPacket> packets;
    const bool dimming = command.function == fX10Dim || command.function == fX10Bright;
    if (command.path == Cm15Path::PowerLine) {
        if (model != Cm15Model::CM15A)
            throw Exception(std::string("The ") + ModelName(model) + " has no power-line interface: use sendrf");
        const uint8_t house = HouseCodeToNibble(command.house);
        // Without a unit the function goes to the units last addressed in that house.
        if (command.unit != 0)
            packets.push_back({kAddressHeader, static_cast<uint8_t>(house << 4 | DeviceCodeToNibble(command.unit))});
        UsbPacket function = {kFunctionHeader, static_cast<uint8_t>(house << 4 | FunctionToNibble(command.function))};
        if (dimming)
            function.push_back(static_cast<uint8_t>(DimSteps(command.amount) << 3 | 0x06));
        packets.push_back(std::move(function));
        return packets;
    }

    std::vector<UsbPacket> frames;
    if (dimming) {
        // Dim and bright act on the whole house: one step per frame.
        const char house = CheckRadioAddress(command.house, 1);
        const UsbPacket frame = RadioFrame(HouseCodes[static_cast<size_t>(house - 'A')],
                                           BitsToByte(command.function == fX10Dim ? DimCode : BrightCode));
        // The same frame is repeated RadioDimFrames(amount) times; if that count is zero, the
        // command sends no packets.
        frames.assign(static_cast<size_t>(RadioDimFrames(command.amount)), frame);
    } else {
        const uint16_t address = EncodeRadioAddress(command.house, command.unit);
        const auto& codes = command.function == fX10Off ? UnitOffCodes : UnitOnCodes;
        frames.push_back(
            RadioFrame(static_cast<uint8_t>(address >> 8), BitsToByte(codes[static_cast<size_t>(command.unit - 1) % 8])));
    }
    for (UsbPacket& frame : frames) {
        // The CM15A takes a radio frame behind a prefix; the CM19A takes it bare.
        if (model == Cm15Model::CM15A)
            frame.insert(frame.begin(), kCm15RadioPrefix);
        packets.push_back(std::move(frame));
    }
    return packets;
}

UsbPacket Cm15ClockAnswer(const std::tm& localTime)
{
    // The CM11A's clock message, monitoring house A with nothing cleared, and a closing 0.
    const auto message = ClockMessage(localTime, 'A', false, false);
    UsbPacket answer(message.begin(), message.end());
    answer.push_back(0x00);
    return answer;
}

const std::vector<UsbPacket>& Cm19StartupPackets()
{
    // The list is built on the first call only; being static, it stays valid for the reference the
    // function returns.
    static const std::vector<UsbPacket> packets = {
        {0x20, 0x34, 0xCB, 0x58, 0xA7},
        {0x80, 0x01, 0x00, 0x20, 0x14},
        {0x80, 0x01, 0x00, 0x00, 0x14, 0x24, 0x20, 0x20},
    };
    return packets;
}

}  // namespace x10
