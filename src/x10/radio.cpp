/*
 * Encodes commands into the two-byte radio code and reads received codes back through the same
 * tables. A house letter's position picks its house byte from kHouseCodes; units 9 to 16 add
 * kUpperUnits there and reuse the eight command entries of units 1 to 8, and kOffBit marks Off.
 */
#include "x10/radio.h"

#include "common/strconv.h"
#include "x10/power_line.h"

#include <algorithm>

namespace x10 {
namespace {

// The house code by the house's position in A to P.
constexpr std::array<uint8_t, 16> kHouseCodes = {0x60, 0x70, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0,
                                                 0xE0, 0xF0, 0xC0, 0xD0, 0x00, 0x10, 0x20, 0x30};
// The command byte of On for units 1 to 8 (and, with the house's bit 2, 9 to 16).
constexpr std::array<uint8_t, 8> kUnitOnCodes = {0x00, 0x10, 0x08, 0x18, 0x40, 0x50, 0x48, 0x58};
// Off is On with this bit.
constexpr uint8_t kOffBit = 0x20;
constexpr uint8_t kUpperUnits = 0x04;
constexpr uint8_t kBright = 0x88;
constexpr uint8_t kDim = 0x98;

uint8_t houseCode(char house)
{
    const char letter = UpCaseChar(house);
    if (letter < 'A' || letter > 'P')
        throw X10Error(kInvalidRadioHouse);
    return kHouseCodes[static_cast<size_t>(letter - 'A')];
}

}  // namespace

RadioCode EncodeRadio(const X10Address& address, X10Function function)
{
    // The house is converted before the function is checked, so even a Dim with a bad house raises
    // the house error.
    RadioCode code{houseCode(address.house), 0};
    switch (function) {
    case X10Function::Dim:
        code.command = kDim;
        return code;
    case X10Function::Bright:
        code.command = kBright;
        return code;
    case X10Function::On:
    case X10Function::Off:
        break;
    default:
        throw X10Error(std::string("Radio has no code for ") + FunctionWord(function));
    }
    if (address.kind != X10Address::Kind::Unit || address.unit < 1 || address.unit > 16)
        throw X10Error(kInvalidUnit);
    // Unit 11, for example, sets kUpperUnits and takes the third entry of kUnitOnCodes.
    int row = address.unit;
    if (row > 8) {
        code.house |= kUpperUnits;
        row -= 8;
    }
    code.command = kUnitOnCodes[static_cast<size_t>(row - 1)];
    if (function == X10Function::Off)
        code.command |= kOffBit;
    return code;
}

int RadioDimFrames(int amount)
{
    CheckDimAmount(amount);
    // Rounds up: 12 percent gives (12 + 4) / 5 = 3 frames, 0 gives none and 100 gives 20.
    return (amount + 4) / 5;
}

std::optional<RadioReception> DecodeRadio(RadioCode code)
{
    // Any low-nibble bit other than kUpperUnits means a code these tables never make.
    if ((code.house & 0x0F & ~kUpperUnits) != 0)
        return std::nullopt;
    // Each of the sixteen high nibbles appears once in kHouseCodes, so the search always finds a
    // house.
    const auto at = std::find(kHouseCodes.begin(), kHouseCodes.end(), static_cast<uint8_t>(code.house & 0xF0));
    const char house = static_cast<char>('A' + (at - kHouseCodes.begin()));
    // Dim and Bright report the house alone, whatever kUpperUnits says.
    if (code.command == kDim || code.command == kBright)
        return RadioReception{X10Address::House(house), code.command == kDim ? FunctionCode::Dim : FunctionCode::Bright};
    const uint8_t onCode = static_cast<uint8_t>(code.command & ~kOffBit);
    const auto row = std::find(kUnitOnCodes.begin(), kUnitOnCodes.end(), onCode);
    if (row == kUnitOnCodes.end())
        return std::nullopt;
    const int unit = static_cast<int>(row - kUnitOnCodes.begin()) + 1 + ((code.house & kUpperUnits) ? 8 : 0);
    return RadioReception{X10Address::Unit(house, unit),
                          (code.command & kOffBit) ? FunctionCode::Off : FunctionCode::On};
}

std::array<uint8_t, 5> Cm17Frame(RadioCode code)
{
    return {kCm17FrameHeader1, kCm17FrameHeader2, code.house, code.command, kCm17FrameFooter};
}

}  // namespace x10
