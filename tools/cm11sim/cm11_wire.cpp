/*
 * Turns CM11A wire values into text and numbers for the simulator. Four-bit house and unit codes
 * are mapped back to their position in kCm11Codes by search, function names are looked up by the
 * low nibble, and checksums are byte sums modulo 256. DecodeClock checks a clock message and
 * unpacks it into a Cm11ClockSetting, which DescribeClock formats.
 */
#include "cm11sim/cm11_wire.h"

#include <bit>
#include <cstdio>

namespace x10sim {
namespace {

// The names are ordered by Cm11Function value, so the low nibble of a function byte indexes them
// directly.
const char* const kFunctionNames[16] = {"ALL UNITS OFF", "ALL LIGHTS ON", "ON",        "OFF",
                                        "DIM",           "BRIGHT",        "ALL LIGHTS OFF", "EXTENDED CODE",
                                        "HAIL REQUEST",  "HAIL ACK",      "PRESET DIM 1",   "PRESET DIM 2",
                                        "EXTENDED DATA", "STATUS ON",     "STATUS OFF",     "STATUS REQUEST"};

// The position (0 for A or 1) of a 4-bit code in the table. Every nibble has one.
int position(uint8_t code)
{
    // Only the low nibble is compared: 0xE is at index 1, so it reads as house B or unit 2.
    for (size_t i = 0; i < kCm11Codes.size(); ++i)
        if (kCm11Codes[i] == (code & 0x0F))
            return static_cast<int>(i);
    return 0;  // unreachable: the table holds all sixteen codes
}

}  // namespace

char Cm11House(uint8_t code)
{
    return static_cast<char>('A' + position(code));
}

int Cm11Unit(uint8_t code)
{
    return 1 + position(code);
}

const char* Cm11FunctionName(uint8_t code)
{
    return kFunctionNames[code & 0x0F];
}

uint8_t Cm11Sum(const uint8_t* bytes, size_t count)
{
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    // The sum is kept in unsigned and then masked, so 0x04 + 0x66 gives 0x6A and 0xFF + 0x02 gives
    // 0x01.
    return static_cast<uint8_t>(sum & 0xFF);
}

std::optional<Cm11ClockSetting> DecodeClock(const std::array<uint8_t, 7>& message)
{
    if (message[0] != kClockHeader)
        return std::nullopt;
    const int seconds = message[1];
    const int minutes = message[2];     // 60 more in odd hours
    const int halfHours = message[3];  // the hours halved
    // The top bit of byte 5 becomes bit 8: byte 4 0x2C with byte 5 0x80 gives day 300.
    const int day = message[4] | (message[5] & 0x80) << 1;
    const uint8_t weekdays = message[5] & 0x7F;
    if (seconds > 59 || minutes > 119 || halfHours > 11 || day > 365 || std::popcount(weekdays) != 1)
        return std::nullopt;
    Cm11ClockSetting setting;
    setting.seconds = seconds;
    setting.minutes = minutes % 60;
    // Minutes 75 with halved hours 6 give 13:15.
    setting.hours = halfHours * 2 + (minutes >= 60 ? 1 : 0);
    setting.dayOfYear = day;
    setting.weekdays = weekdays;
    setting.monitoredHouse = Cm11House(message[6] >> 4);
    setting.clearBatteryTimer = (message[6] & 0x02) != 0;
    setting.clearMonitoredStatus = (message[6] & 0x01) != 0;
    return setting;
}

std::string DescribeClock(const Cm11ClockSetting& setting)
{
    char text[96];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d, day %d, weekday bit %d, monitored house %c", setting.hours,
                  setting.minutes, setting.seconds, setting.dayOfYear, std::countr_zero(setting.weekdays),
                  setting.monitoredHouse);
    std::string described = text;
    if (setting.clearBatteryTimer)
        described += ", clear battery timer";
    if (setting.clearMonitoredStatus)
        described += ", clear monitored status";
    return described;
}

}  // namespace x10sim
