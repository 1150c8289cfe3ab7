// CM17A radio frames: 40 bits, five bytes, each sent most significant bit first.
#pragma once

#include "common/errors.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace x10 {

enum TCommandType : uint8_t { ctOn, ctOff, ctBright, ctDim };

// The Firecracker's error type.
class EFireCracker : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kFrameHeader = "1101010110101010";  // D5 AA
inline constexpr const char* kFrameFooter = "10101101";          // AD

// Indexed by the house's position in A..P.
inline constexpr std::array<uint8_t, 16> HouseCodes = {0x60, 0x70, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0,
                                                       0xE0, 0xF0, 0xC0, 0xD0, 0x00, 0x10, 0x20, 0x30};
// Rows 1 to 8; units 9 to 16 use the row of the unit less 8 and set bit 2 of the house byte.
inline constexpr std::array<const char*, 8> UnitOnCodes = {"00000000", "00010000", "00001000", "00011000",
                                                           "01000000", "01010000", "01001000", "01011000"};
inline constexpr std::array<const char*, 8> UnitOffCodes = {"00100000", "00110000", "00101000", "00111000",
                                                            "01100000", "01110000", "01101000", "01111000"};
inline constexpr const char* BrightCode = "10001000";
inline constexpr const char* DimCode = "10011000";

// The byte as eight '0'/'1' characters, most significant bit first.
std::string ByteToBits(uint8_t byte);

// The inverse: eight '0'/'1' characters, most significant bit first, as a byte.
constexpr uint8_t BitsToByte(std::string_view bits)
{
    uint8_t value = 0;
    for (size_t i = 0; i < 8 && i < bits.size(); ++i)
        value = static_cast<uint8_t>(value << 1 | (bits[i] == '1'));
    return value;
}

// The frame for an address text such as "A1" and a command, as 40 '0'/'1'
// characters in sending order. The first character is the house, the rest the
// unit in decimal. Raises before any frame exists: EFireCracker
// "Invalid housecode (A-P)" for a house outside A to P, EConvertError for a unit
// that is not a whole number, and for On and Off EFireCracker
// "Invalid devicecode (1-16)" for a unit outside 1 to 16. Bright and Dim act on
// the whole house and ignore the unit's value.
std::string BuildFrame(const std::string& address, TCommandType command,
                       const std::string& header = kFrameHeader, const std::string& footer = kFrameFooter);

}  // namespace x10
