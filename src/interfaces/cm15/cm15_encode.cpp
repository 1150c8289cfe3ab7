#include "interfaces/cm15/cm15_encode.h"

#include "x10/power_line.h"
#include "x10/radio.h"

namespace x10 {
namespace {

constexpr uint8_t kCm15RadioPrefix = 0xEB;

bool validHouse(char house)
{
    return (house >= 'A' && house <= 'P') || (house >= 'a' && house <= 'p');
}

bool dimming(X10Function function)
{
    return function == X10Function::Dim || function == X10Function::Bright;
}

}  // namespace

const char* ModelName(Cm15Model model)
{
    return model == Cm15Model::CM15A ? "CM15A" : "CM19A";
}

void CheckCm15Command(const DeviceCommand& command)
{
    const X10Address& address = command.address;
    if (address.kind == X10Address::Kind::All)
        throw X10Error(kNoEveryDevice);
    // The power line's own house check would add "or empty for all": a command always
    // names its house, so the device's refusal stays the plain one.
    if (!validHouse(address.house))
        throw X10Error(kInvalidRadioHouse);
    if (address.kind == X10Address::Kind::Unit && (address.unit < 1 || address.unit > 16))
        throw X10Error(kInvalidUnit);
    const std::optional<FunctionCode> code = CodeOf(command.function);
    if (!code)
        throw X10Error(kUnknownCommandHead + std::string(FunctionWord(command.function)) + kUnknownCommandTail);
    if (IsHouseWide(*code)) {
        if (address.kind == X10Address::Kind::Unit)
            throw X10Error(FunctionWord(command.function) + std::string(kHouseWideWithUnit));
        if (command.path != CommandPath::PowerLine)
            throw X10Error(FunctionWord(command.function) + std::string(kHouseWideByRadio));
    }
    if (dimming(command.function))
        CheckDimAmount(command.amount);
}

UsbPacket RadioFrame(uint8_t house, uint8_t command)
{
    return {kRadioFrameType, house, static_cast<uint8_t>(~house), command, static_cast<uint8_t>(~command)};
}

std::vector<UsbPacket> EncodeCm15Command(const DeviceCommand& command, Cm15Model model)
{
    CheckCm15Command(command);
    const X10Address& address = command.address;
    std::vector<UsbPacket> packets;
    if (command.path == CommandPath::PowerLine) {
        if (model != Cm15Model::CM15A)
            throw Exception(kCm19NoPowerLine);
        // Without a unit the function goes to the units last addressed in that house.
        if (address.kind == X10Address::Kind::Unit)
            packets.push_back({kAddressHeader, AddressByte(address.house, address.unit)});
        UsbPacket function = {kFunctionHeader, FunctionByte(address.house, *CodeOf(command.function))};
        if (dimming(command.function))
            function.push_back(static_cast<uint8_t>(DimSteps(command.amount) << 3 | kFunctionHeader));
        packets.push_back(std::move(function));
        return packets;
    }

    const RadioCode code = EncodeRadio(address, command.function);
    // Dim and bright act on the whole house: one step per frame.
    const int frames = dimming(command.function) ? RadioDimFrames(command.amount) : 1;
    for (int i = 0; i < frames; ++i) {
        UsbPacket frame = RadioFrame(code.house, code.command);
        // The CM15A takes a radio frame behind a prefix; the CM19A takes it bare.
        if (model == Cm15Model::CM15A)
            frame.insert(frame.begin(), kCm15RadioPrefix);
        packets.push_back(std::move(frame));
    }
    return packets;
}

UsbPacket Cm15ClockAnswer(const std::tm& localTime)
{
    // The power line's clock message, monitoring house A with nothing cleared, and a closing 0.
    const auto message = ClockMessage(localTime, 'A', false, false);
    UsbPacket answer(message.begin(), message.end());
    answer.push_back(0x00);
    return answer;
}

const std::vector<UsbPacket>& Cm19StartupPackets()
{
    static const std::vector<UsbPacket> packets = {
        {0x20, 0x34, 0xCB, 0x58, 0xA7},
        {0x80, 0x01, 0x00, 0x20, 0x14},
        {0x80, 0x01, 0x00, 0x00, 0x14, 0x24, 0x20, 0x20},
    };
    return packets;
}

}  // namespace x10
