/*
 * Converts between house letters, unit numbers, percentages and the bytes the power-line
 * interfaces exchange. HouseCode and UnitCode return a value's index in kHouseByCode or
 * kUnitByCode, HouseOfCode and UnitOfCode index those tables the other way, and AddressByte and
 * FunctionByte put the house index in the high nibble. ClockMessage builds the clock block whose
 * answer ClockChecksum predicts.
 */
#include "x10/power_line.h"

#include "common/strconv.h"

#include <algorithm>
#include <ctime>

namespace x10 {
namespace {

// Row n of the X10 code table: the house letter and the unit number whose code is n.
constexpr char kHouseByCode[16] = {'M', 'E', 'C', 'K', 'O', 'G', 'A', 'I', 'N', 'F', 'D', 'L', 'P', 'H', 'B', 'J'};
constexpr int kUnitByCode[16] = {13, 5, 3, 11, 15, 7, 1, 9, 14, 6, 4, 12, 16, 8, 2, 10};

}  // namespace

uint8_t HouseCode(char house)
{
    // Lower case is up-cased first; NUL or any other character finds no row and throws.
    const char letter = UpCaseChar(house);
    for (uint8_t code = 0; code < 16; ++code)
        if (kHouseByCode[code] == letter)
            return code;
    throw X10Error(kInvalidPowerLineHouse);
}

uint8_t UnitCode(int unit)
{
    for (uint8_t code = 0; code < 16; ++code)
        if (kUnitByCode[code] == unit)
            return code;
    throw X10Error(kInvalidUnit);
}

char HouseOfCode(uint8_t code)
{
    return kHouseByCode[code & 0x0F];
}

int UnitOfCode(uint8_t code)
{
    return kUnitByCode[code & 0x0F];
}

void CheckDimAmount(int amount)
{
    if (amount < 0 || amount > 100)
        throw X10Error(kInvalidDimAmount);
}

int DimSteps(int amount)
{
    CheckDimAmount(amount);
    // Adding 50 rounds to nearest: 50 percent gives (1100 + 50) / 100 = 11 steps.
    return (amount * kDimStepsAtFullScale + 50) / 100;
}

// A byte of 105 gives 105 * 100 / 210 = 50 percent; the division truncates.
int AmountOfDimByte(uint8_t value)
{
    // Bytes past 210 are not on the scale: full scale, not more than 100 percent.
    return std::min(value, kDimByteFullScale) * 100 / kDimByteFullScale;
}

uint8_t AddressByte(char house, int unit)
{
    // The house is converted on its own line first, so a bad house raises its error before the
    // unit is checked.
    const uint8_t houseCode = HouseCode(house);
    return static_cast<uint8_t>(houseCode << 4 | UnitCode(unit));
}

uint8_t FunctionByte(char house, FunctionCode function)
{
    return static_cast<uint8_t>(HouseCode(house) << 4 | static_cast<uint8_t>(function));
}

uint8_t BlockChecksum(const uint8_t* bytes, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

std::array<uint8_t, 7> ClockMessage(const std::tm& clock, char monitorHouse, bool clearBatteryTimer,
                                    bool clearMonitoredStatus)
{
    const uint8_t house = HouseCode(monitorHouse);
    // The day of the year and the weekday are worked out from the date itself.
    std::tm date = clock;
    // timegm recomputes tm_yday and tm_wday from the date; if it fails, the caller's fields are
    // used as they came.
    date.tm_isdst = -1;
    std::tm normal = date;
    if (::timegm(&normal) == -1)
        normal = date;
    const int day = normal.tm_yday;      // 0 (1 January) to 365
    const int weekday = normal.tm_wday;  // 0 Sunday to 6 Saturday
    const int hour = normal.tm_hour;
    // At 13:05:09 on day 300, a Wednesday: minutes 5 + 60 = 65, hours 13 / 2 = 6, day byte 300 %
    // 256 = 44, and the fifth byte gets bit 7 with bit 3.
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

}  // namespace x10
