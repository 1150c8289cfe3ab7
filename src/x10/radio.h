// X10 radio codes, as the CM17A sends them and the CM15A/CM19A sends and hears them: a
// house byte and a command byte, each followed on the air by its complement.
#pragma once

#include "x10/command.h"

#include <array>
#include <cstdint>
#include <optional>

namespace x10 {

inline constexpr const char* kInvalidRadioHouse = "Invalid housecode (A-P)";

struct RadioCode {
    uint8_t house = 0;    // the house's code, bit 2 set for units 9 to 16
    uint8_t command = 0;  // the unit row with on or off, or the house's dim or bright
    bool operator==(const RadioCode&) const = default;
};

// The code of a command by radio. On and Off need a unit 1 to 16; Dim and Bright act on
// the whole house (one step per code) and ignore the unit. Raises X10Error for a house
// outside A to P ("Invalid housecode (A-P)"), a unit outside 1 to 16 and the functions
// radio has no code for.
RadioCode EncodeRadio(const X10Address& address, X10Function function);

// The frames a radio Dim or Bright takes: one step for every started 5 of the amount.
// Checks the amount first.
int RadioDimFrames(int amount);

// A radio code read back: the unit with On or Off, or the house with Dim or Bright.
struct RadioReception {
    X10Address address;
    FunctionCode function = FunctionCode::On;
    bool operator==(const RadioReception&) const = default;
};
// None for a code that is not a standard X10 one.
std::optional<RadioReception> DecodeRadio(RadioCode code);

// The CM17A's frame: two header bytes, the code, one footer byte, sent most significant bit first.
inline constexpr uint8_t kCm17FrameHeader1 = 0xD5;
inline constexpr uint8_t kCm17FrameHeader2 = 0xAA;
inline constexpr uint8_t kCm17FrameFooter = 0xAD;
std::array<uint8_t, 5> Cm17Frame(RadioCode code);

}  // namespace x10
