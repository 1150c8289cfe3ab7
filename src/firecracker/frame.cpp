#include "firecracker/frame.h"

namespace x10 {

std::string ByteToBits(uint8_t byte)
{
    std::string bits(8, '0');
    for (int i = 0; i < 8; ++i)
        if (byte & (0x80 >> i))
            bits[static_cast<size_t>(i)] = '1';
    return bits;
}

std::string BuildFrame(const std::string& address, TCommandType command, const std::string& header,
                       const std::string& footer)
{
    // A frame for a house or unit the caller did not name would switch someone
    // else's device, so both are checked before anything is built.
    const bool onOff = command == ctOn || command == ctOff;
    WrittenAddress parsed;
    try {
        parsed = ParseAddress(address);
        if (onOff)
            CheckRadioAddress(parsed.house, *parsed.unit);
    } catch (const EvyrX10& e) {
        throw EFireCracker(e.message());
    }
    const char house = parsed.house;
    int unit = *parsed.unit;

    uint8_t houseByte = HouseCodes[static_cast<size_t>(house - 'A')];
    if (onOff && unit > 8) {
        houseByte |= kRadioUpperUnits;
        unit -= 8;
    }

    std::string frame = header + ByteToBits(houseByte);
    switch (command) {
    case ctOn: frame += UnitOnCodes[static_cast<size_t>(unit - 1)]; break;
    case ctOff: frame += UnitOffCodes[static_cast<size_t>(unit - 1)]; break;
    case ctBright: frame += BrightCode; break;
    case ctDim: frame += DimCode; break;
    }
    return frame + footer;
}

}  // namespace x10
