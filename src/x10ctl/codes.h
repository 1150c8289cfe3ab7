// X10 addresses and functions, and the codes every interface puts on its wire for
// them: the 4-bit power-line codes of the CM11A/CM12A and the CM15A, the radio bytes
// of the CM17A and the CM15A/CM19A, the dim scale, and the CM11A's clock message.
// One place for each, so that all interfaces send the same thing for one command.
#pragma once

#include "common/errors.h"
#include "common/strconv.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace x10 {
// Kept apart from the X10 library's names until the USB layer takes them.
inline namespace legacy_codes {

// The ordinal of each value is its 4-bit function code on the power line.
enum TvyrX10Functions : uint8_t {
    fX10AllUnitsOff,
    fX10AllLightsOn,
    fX10On,
    fX10Off,
    fX10Dim,
    fX10Bright,
    fX10AllLightsOff,
    fX10ExtCode1,
    fX10HailRequest,
    fX10HailAck,
    fX10ExtCode3,
    fX10Unused,
    fX10ExtCode2,
    fX10StatusOn,
    fX10StatusOff,
    fX10StatusRequest,
};

enum TvyrX10Interface : uint8_t {
    ifX10CM11,  // CM11A or CM12A on a serial port
    ifX10CM17,  // CM17A radio transmitter on the modem-control lines
};

// The controller component's error type.
class EvyrX10 : public Exception {
public:
    using Exception::Exception;
};

// ---- addresses as text ------------------------------------------------------

// An address as written: "A1", "p16", or the house alone ("C").
struct WrittenAddress {
    char house = 'A';         // upper case, A to P
    std::optional<int> unit;  // as written, not range-checked; none for the house alone
};

enum class UnitPart { Required, Optional };

// Reads an address text: the first character is the house (either case), the rest
// the unit in decimal. Raises EvyrX10 "Invalid housecode (A-P)" for a first character
// outside A to P (or no text), and EConvertError for a unit that is not a whole
// number; with UnitPart::Required a missing unit is such a number too. The unit's
// range is the caller's to check (DeviceCodeToNibble, CheckRadioAddress): some
// commands ignore it.
WrittenAddress ParseAddress(const std::string& text, UnitPart unitPart = UnitPart::Required);

// ---- the power line ---------------------------------------------------------

// Power-line house code. Raises EvyrX10 "Invalid housecode (A-P or empty for all)"
// for anything but A to P in either case. NUL is refused too: no code on the wire
// means "every house", and any code we picked would address a house nobody named.
uint8_t HouseCodeToNibble(char houseCode);

// Raises EvyrX10 "Invalid devicecode (1-16)" outside 1 to 16.
uint8_t DeviceCodeToNibble(int deviceCode);

uint8_t FunctionToNibble(TvyrX10Functions function);

// Decoding of received bytes: house from the high nibble, unit from the low one.
char NibbleToHouseCode(uint8_t received);
int NibbleToDeviceCode(uint8_t received);
TvyrX10Functions NibbleToFunction(uint8_t received);

// Dim and bright amounts are 0 to 100 percent on every path; anything else is
// refused with EvyrX10 "Invalid dim amount (0-100)" before anything is queued.
void CheckDimAmount(int amount);

// The interfaces dim in steps where this many are 100 percent.
inline constexpr int kDimStepsAtFullScale = 22;
// The steps for an amount, rounded: (amount x 22 + 50) div 100, so 50 gives 11 and
// 100 gives 22. Checks the amount first (CheckDimAmount).
int DimSteps(int amount);

// The sum of a block's bytes, as the CM11A answers it.
uint8_t BlockChecksum(const uint8_t* bytes, size_t count);

// ---- the CM11A's clock ------------------------------------------------------

inline constexpr uint8_t kClockHeader = 0x9B;
// Bits of the clock message's last byte, below the monitored house code. Bit 2
// ("purge delayed timers") is never set: it would wipe the timers stored in the interface.
inline constexpr uint8_t kClockClearBatteryTimer = 0x02;
inline constexpr uint8_t kClockClearMonitoredStatus = 0x01;

// The seven bytes that set a CM11A's clock (the answer to its power-fail request)
// for the given local time: 0x9B, seconds, minutes + 60 for odd hours, hours div 2,
// the day of the year from 0 (1 January) mod 256, its ninth bit as bit 7 beside
// the weekday's bit (Sunday bit 0), and the monitored house with the two flags. The
// day of the year and the weekday are worked out from the date itself. Raises
// EvyrX10 for a monitored house outside A to P.
std::array<uint8_t, 7> ClockMessage(const std::tm& clock, char monitorHouseCode, bool clearBatteryTimer,
                                    bool clearMonitoredStatus);
// What the interface answers to a clock message: the sum of bytes 1 to 6 (not the 0x9B).
uint8_t ClockChecksum(const std::array<uint8_t, 7>& message);

// ---- radio ------------------------------------------------------------------

// The house byte of a radio frame, indexed by the house's position in A..P.
inline constexpr std::array<uint8_t, 16> HouseCodes = {0x60, 0x70, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0,
                                                       0xE0, 0xF0, 0xC0, 0xD0, 0x00, 0x10, 0x20, 0x30};
// The unit byte of a radio frame for rows 1 to 8; units 9 to 16 use the row of the
// unit less 8 and set bit 2 of the house byte.
inline constexpr std::array<const char*, 8> UnitOnCodes = {"00000000", "00010000", "00001000", "00011000",
                                                           "01000000", "01010000", "01001000", "01011000"};
inline constexpr std::array<const char*, 8> UnitOffCodes = {"00100000", "00110000", "00101000", "00111000",
                                                            "01100000", "01110000", "01101000", "01111000"};
// Dim and bright act on the whole house: the house byte has no unit bits with them.
inline constexpr const char* BrightCode = "10001000";
inline constexpr const char* DimCode = "10011000";
inline constexpr uint8_t kRadioUpperUnits = 0x04;  // in the house byte, units 9 to 16

// Eight '0'/'1' characters, most significant bit first, as a byte.
constexpr uint8_t BitsToByte(std::string_view bits)
{
    uint8_t value = 0;
    for (size_t i = 0; i < 8 && i < bits.size(); ++i)
        value = static_cast<uint8_t>(value << 1 | (bits[i] == '1'));
    return value;
}

inline constexpr uint8_t kRadioDim = BitsToByte(DimCode);        // 0x98
inline constexpr uint8_t kRadioBright = BitsToByte(BrightCode);  // 0x88
inline constexpr uint8_t kRadioOffBit = 0x20;                    // Off is On with this bit

// The radio path's address check: house first ("Invalid housecode (A-P)", NUL
// refused), then device ("Invalid devicecode (1-16)"). Returns the upper-cased house.
char CheckRadioAddress(char houseCode, int deviceCode);

// House byte * 256 + the unit bits of the On command; checks the address first.
uint16_t EncodeRadioAddress(char house, int device);

// Dim and bright by radio: one frame, one step, for every started 5 of the amount.
// Checks the amount first (CheckDimAmount).
int RadioDimFrames(int amount);

}  // namespace legacy_codes
}  // namespace x10
