/*
 * Translates X10 addresses, functions and dim amounts into the codes each interface sends, and
 * received bytes back. Power-line nibbles come from two 16-entry tables that are searched by value
 * when encoding and indexed when decoding. Radio codes come from the header's house bytes and bit
 * strings. Every check raises EvyrX10 before any code is built.
 */
#include "x10ctl/codes.h"

namespace x10 {
// Kept apart from the X10 library's names until the USB layer takes them.
inline namespace legacy_codes {
namespace {

// Row n of the X10 standard's table: the house letter and the unit number whose code is n.
constexpr char kHouseByCode[16] = {'M', 'E', 'C', 'K', 'O', 'G', 'A', 'I',
                                   'N', 'F', 'D', 'L', 'P', 'H', 'B', 'J'};
constexpr int kUnitByCode[16] = {13, 5, 3, 11, 15, 7, 1, 9, 14, 6, 4, 12, 16, 8, 2, 10};

bool isHouseLetter(char c)
{
    return c >= 'A' && c <= 'P';
}

uint8_t houseNibble(char upperHouse)
{
    // Linear search: 'A' sits at index 6 of kHouseByCode, so its nibble is 6.
    for (uint8_t code = 0; code < 16; ++code)
        if (kHouseByCode[code] == upperHouse)
            return code;
    return 0;  // unreachable for A to P
}

}  // namespace

WrittenAddress ParseAddress(const std::string& text, UnitPart unitPart)
{
    WrittenAddress address;
    // Empty text yields NUL, which the letter check refuses.
    address.house = text.empty() ? '\0' : UpCaseChar(text[0]);
    if (!isHouseLetter(address.house))
        throw EvyrX10("Invalid housecode (A-P)");
    // A house-only text such as "C" leaves unit empty under UnitPart::Optional; under Required the
    // empty remainder is still converted.
    if (text.size() > 1 || unitPart == UnitPart::Required)
        address.unit = StrToInt(text.substr(1));
    return address;
}

uint8_t HouseCodeToNibble(char houseCode)
{
    const char house = UpCaseChar(houseCode);
    if (!isHouseLetter(house))
        throw EvyrX10("Invalid housecode (A-P or empty for all)");
    return houseNibble(house);
}

uint8_t DeviceCodeToNibble(int deviceCode)
{
    if (deviceCode < 1 || deviceCode > 16)
        throw EvyrX10("Invalid devicecode (1-16)");
    for (uint8_t code = 0; code < 16; ++code)
        if (kUnitByCode[code] == deviceCode)
            return code;
    return 0;  // unreachable for 1 to 16
}

uint8_t FunctionToNibble(TvyrX10Functions function)
{
    // Only the low four bits survive, matching the enum's ordinals 0 to 15.
    return static_cast<uint8_t>(function) & 0x0F;
}

char NibbleToHouseCode(uint8_t received)
{
    // A uint8_t shifted right by four is 0 to 15, so the index always stays inside the table.
    return kHouseByCode[received >> 4];
}

int NibbleToDeviceCode(uint8_t received)
{
    return kUnitByCode[received & 0x0F];
}

TvyrX10Functions NibbleToFunction(uint8_t received)
{
    return static_cast<TvyrX10Functions>(received & 0x0F);
}

void CheckDimAmount(int amount)
{
    if (amount < 0 || amount > 100)
        throw EvyrX10("Invalid dim amount (0-100)");
}

int DimSteps(int amount)
{
    CheckDimAmount(amount);
    // Adding 50 rounds to the nearest step: 30 gives (660 + 50) / 100 = 7.
    return (amount * kDimStepsAtFullScale + 50) / 100;
}

uint8_t BlockChecksum(const uint8_t* bytes, size_t count)
{
    uint8_t sum = 0;
    // The sum wraps at 256: 0xF0 and 0x20 give 0x10.
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

std::array<uint8_t, 7> ClockMessage(const std::tm& clock, char monitorHouseCode, bool clearBatteryTimer,
                                    bool clearMonitoredStatus)
{
    const uint8_t house = HouseCodeToNibble(monitorHouseCode);
    // The day of the year and the weekday are worked out from the date itself.
    std::tm date = clock;
    date.tm_isdst = -1;
    std::tm normal = date;
    // timegm normalizes the copy and fills in tm_yday and tm_wday; if it fails, the date is used
    // as given.
    if (::timegm(&normal) == -1)
        normal = date;
    const int day = normal.tm_yday;      // 0 (1 January) to 365
    const int weekday = normal.tm_wday;  // 0 Sunday to 6 Saturday
    const int hour = normal.tm_hour;
    // For 13:05 on day 300, a Wednesday: minutes 65, hours 6, day byte 44, and the fifth byte has
    // bits 7 and 3 set.
    return {kClockHeader,
            static_cast<uint8_t>(normal.tm_sec),
            static_cast<uint8_t>(normal.tm_min + (hour % 2 == 1 ? 60 : 0)),
            static_cast<uint8_t>(hour / 2),
            static_cast<uint8_t>(day % 256),
            static_cast<uint8_t>((day / 256) << 7 | (1 << weekday)),
            static_cast<uint8_t>(house << 4 | (clearBatteryTimer ? kClockClearBatteryTimer : 0) |
                                 (clearMonitoredStatus ? kClockClearMonitoredStatus : 0))};
}

uint8_t ClockChecksum(const std::array<uint8_t, 7>& message)
{
    return BlockChecksum(message.data() + 1, message.size() - 1);
}

char CheckRadioAddress(char houseCode, int deviceCode)
{
    const char house = UpCaseChar(houseCode);
    if (!isHouseLetter(house))
        throw EvyrX10("Invalid housecode (A-P)");
    if (deviceCode < 1 || deviceCode > 16)
        throw EvyrX10("Invalid devicecode (1-16)");
    return house;
}

uint16_t EncodeRadioAddress(char house, int device)
{
    const char letter = CheckRadioAddress(house, device);
    uint8_t houseByte = HouseCodes[static_cast<size_t>(letter - 'A')];
    int row = device;
    // Units 9 to 16 reuse rows 1 to 8: unit 12 takes row 4 and sets kRadioUpperUnits in the house
    // byte.
    if (device > 8) {
        houseByte |= kRadioUpperUnits;
        row -= 8;
    }
    return static_cast<uint16_t>(houseByte << 8 | BitsToByte(UnitOnCodes[static_cast<size_t>(row - 1)]));
}

int RadioDimFrames(int amount)
{
    CheckDimAmount(amount);
    // Rounds up: 12 gives 3 frames, 100 gives 20, and 0 gives none.
    return (amount + 4) / 5;
}

}  // namespace legacy_codes
}  // namespace x10
