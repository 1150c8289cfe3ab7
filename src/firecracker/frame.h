// CM17A radio frames: 40 bits, five bytes, each sent most significant bit first.
// The house and unit bytes come from the radio codes in x10ctl/codes.h.
#pragma once

#include "common/errors.h"
#include "x10ctl/codes.h"

#include <cstdint>
#include <string>

namespace x10 {

enum TCommandType : uint8_t { ctOn, ctOff, ctBright, ctDim };

// The Firecracker's error type.
class EFireCracker : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kFrameHeader = "1101010110101010";  // D5 AA
inline constexpr const char* kFrameFooter = "10101101";          // AD

// The byte as eight '0'/'1' characters, most significant bit first.
std::string ByteToBits(uint8_t byte);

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
