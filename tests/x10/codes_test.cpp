/*
 * Checks the X10 code tables against fixed byte values, with no device involved. Power-line
 * addresses and functions are encoded to bytes and decoded back. Bad house letters, units and dim
 * amounts must throw X10Error with exact messages. Dim percentages are converted to power-line
 * steps and radio frame counts. Radio codes are encoded and decoded and wrapped in a CM17 frame.
 * The seven-byte clock message and its checksum are also checked.
 */
#include "x10/power_line.h"
#include "x10/radio.h"

#include "support/local_time.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

TEST(PowerLineCodes, EncodeAddressAndFunctionBytes)
{
    const struct {
        char house;
        int unit;
        uint8_t addressByte;
    } addresses[] = {{'A', 1, 0x66}, {'A', 4, 0x6A}, {'P', 16, 0xCC}, {'a', 3, 0x62}, {'M', 13, 0x00}, {'J', 10, 0xFF}};
    for (const auto& a : addresses)
        EXPECT_EQ(AddressByte(a.house, a.unit), a.addressByte) << a.house << a.unit;

    // Function bytes keep the house's nibble on top, so 'A' with On is 0x62 and 'M' with
    // AllUnitsOff is 0x00.
    EXPECT_EQ(FunctionByte('A', FunctionCode::On), 0x62);
    EXPECT_EQ(FunctionByte('M', FunctionCode::AllUnitsOff), 0x00);
    EXPECT_EQ(FunctionByte('B', FunctionCode::StatusRequest), 0xEF);
}

TEST(PowerLineCodes, EveryLetterAndUnitRoundTrips)
{
    // Covers all 16 × 16 = 256 pairs. HouseOfCode takes the shifted high nibble and UnitOfCode the
    // whole byte; for example, A1 is 0x66, whose nibble 6 gives 'A' and whose byte gives unit 1.
    for (char h = 'A'; h <= 'P'; ++h)
        for (int unit = 1; unit <= 16; ++unit) {
            const uint8_t b = AddressByte(h, unit);
            EXPECT_EQ(HouseOfCode(static_cast<uint8_t>(b >> 4)), h);
            EXPECT_EQ(UnitOfCode(b), unit);
        }
}

TEST(PowerLineCodes, DecodeReceivedBytes)
{
    EXPECT_EQ(HouseOfCode(0x4), 'O');
    EXPECT_EQ(UnitOfCode(0x4C), 16);
    EXPECT_EQ(HouseOfCode(0x0), 'M');
    EXPECT_EQ(UnitOfCode(0x04), 15);
    // Masking with 0x0F keeps only the function nibble (0xD) and drops the house nibble 6.
    EXPECT_STREQ(FunctionName(static_cast<FunctionCode>(0x6D & 0x0F)), "STATUS ON");
}

TEST(X10Checks, RaiseTheirMessages)
{
    const struct {
        char house;
        int unit;
        bool radio;
        const char* message;
    } cases[] = {
        {'Q', 1, false, "Invalid housecode (A-P or empty for all)"},
        {'\0', 1, false, "Invalid housecode (A-P or empty for all)"},
        {'@', 1, false, "Invalid housecode (A-P or empty for all)"},
        {'A', 0, false, "Invalid devicecode (1-16)"},
        {'A', 17, false, "Invalid devicecode (1-16)"},
        {'Q', 1, true, "Invalid housecode (A-P)"},
        {'\0', 1, true, "Invalid housecode (A-P)"},
        {'Q', 17, true, "Invalid housecode (A-P)"},  // the house is checked first
        {'a', 0, true, "Invalid devicecode (1-16)"},
        {'P', -1, true, "Invalid devicecode (1-16)"},
    };
    // The power-line path's message mentions "empty for all", and the radio path's does not. The
    // character '\0' is still refused on both paths.
    for (const auto& c : cases) {
        try {
            if (c.radio)
                EncodeRadio(X10Address::Unit(c.house, c.unit), X10Function::On);
            else
                AddressByte(c.house, c.unit);
            // Reached only when the call returned instead of throwing.
            ADD_FAILURE() << "accepted " << int(c.house) << "/" << c.unit;
        } catch (const X10Error& e) {
            EXPECT_EQ(e.message(), c.message) << int(c.house) << "/" << c.unit;
        }
    }
}

TEST(X10Checks, DimAmountsBecomeStepsWith22AtFullScale)
{
    const struct {
        int amount;
        int steps;
        int radioFrames;
    } cases[] = {{0, 0, 0}, {2, 0, 1}, {3, 1, 1}, {5, 1, 1}, {10, 2, 2}, {30, 7, 6},
                 {50, 11, 10}, {63, 14, 13}, {99, 22, 20}, {100, 22, 20}};
    for (const auto& c : cases) {
        // Power-line steps round (amount × 22 + 50) / 100, so 50 gives 11 and 30 gives 7. Radio
        // frames top out at 20, and an amount of 2 gives no step but one frame.
        EXPECT_EQ(DimSteps(c.amount), c.steps) << c.amount;
        EXPECT_EQ(RadioDimFrames(c.amount), c.radioFrames) << c.amount;
    }
    // Every value outside 0–100, including both int extremes, must throw the same message from
    // both converters.
    for (const int amount : {-1, 101, 126, -20, 2147483647, -2147483647 - 1}) {
        for (const auto& convert : {DimSteps, RadioDimFrames}) {
            try {
                convert(amount);
                ADD_FAILURE() << "accepted " << amount;
            } catch (const X10Error& e) {
                EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
            }
        }
    }
}

TEST(RadioCodes, EncodeAndDecodeBack)
{
    const struct {
        X10Address address;
        X10Function function;
        RadioCode code;
    } cases[] = {
        {X10Address::Unit('A', 1), X10Function::On, {0x60, 0x00}},
        {X10Address::Unit('a', 1), X10Function::Off, {0x60, 0x20}},
        {X10Address::Unit('B', 12), X10Function::Off, {0x74, 0x38}},
        {X10Address::Unit('H', 9), X10Function::On, {0xB4, 0x00}},
        {X10Address::Unit('P', 16), X10Function::Off, {0x34, 0x78}},
        {X10Address::Unit('C', 7), X10Function::On, {0x40, 0x48}},
        {X10Address::Unit('M', 8), X10Function::On, {0x00, 0x58}},
        // Dim and bright act on the whole house: no unit bits, whatever the unit.
        {X10Address::Unit('C', 7), X10Function::Dim, {0x40, 0x98}},
        {X10Address::Unit('A', 12), X10Function::Bright, {0x60, 0x88}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.Text() + " " + FunctionWord(c.function));
        EXPECT_EQ(EncodeRadio(c.address, c.function), c.code);
        const auto heard = DecodeRadio(c.code);
        ASSERT_TRUE(heard);
        const bool dimming = c.function == X10Function::Dim || c.function == X10Function::Bright;
        // The decoder reports an upper-case house, and for dim and bright it reports the house
        // alone because the code has no unit bits.
        EXPECT_EQ(heard->address, dimming ? X10Address::House(static_cast<char>(std::toupper(c.address.house)))
                                          : X10Address::Unit(static_cast<char>(std::toupper(c.address.house)),
                                                             c.address.unit));
        // CodeOf maps the requested function to the function code the decoder reports.
        EXPECT_EQ(heard->function, *CodeOf(c.function));
    }
    // AllUnitsOff has no radio code and must throw.
    EXPECT_THROW(EncodeRadio(X10Address::House('A'), X10Function::AllUnitsOff), X10Error);
    // Codes that are not standard X10 ones: low house bits, a command of no row.
    EXPECT_FALSE(DecodeRadio({0x61, 0x00}));
    EXPECT_FALSE(DecodeRadio({0x60, 0x80}));
    EXPECT_FALSE(DecodeRadio({0x60, 0x01}));
}

TEST(RadioCodes, Cm17FrameWrapsTheCode)
{
    // The two code bytes sit at positions 2 and 3, between two fixed leading bytes and one
    // trailing byte.
    EXPECT_EQ(Cm17Frame({0x74, 0x38}), (std::array<uint8_t, 5>{0xD5, 0xAA, 0x74, 0x38, 0xAD}));
}

TEST(PowerLineClock, MessageBytes)
{
    using Bytes = std::array<uint8_t, 7>;
    // Byte 4 is the day of the year from 0 mod 256, bit 7 of byte 5 its ninth bit;
    // byte 6 is the monitored house, bit 1 "clear battery timer", bit 0 "clear
    // monitored status" (bit 2, "purge timers", never).
    const struct {
        std::tm time;
        char house;
        bool clearBatteryTimer;
        bool clearMonitoredStatus;
        Bytes bytes;
    } cases[] = {
        // Saturday 1 March 2008, day 60 from 0.
        {x10test::LocalTime(2008, 3, 1, 13, 45, 30), 'A', false, false, {0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}},
        // Wednesday 31 December 2008, day 365 of a leap year: 256 + 0x6D.
        {x10test::LocalTime(2008, 12, 31, 23, 59, 59), 'A', false, false, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x60}},
        {x10test::LocalTime(2008, 12, 31, 23, 59, 59), 'A', true, false, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x62}},
        {x10test::LocalTime(2008, 12, 31, 23, 59, 59), 'A', false, true, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x61}},
        {x10test::LocalTime(2008, 12, 31, 23, 59, 59), 'a', true, true, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x63}},
        // Sunday 26 October 2008, day 299.
        {x10test::LocalTime(2008, 10, 26, 0, 0, 0), 'p', true, true, {0x9B, 0x00, 0x00, 0x00, 0x2B, 0x81, 0xC3}},
        // 1 January is day 0; a date out of range is worked out first (32 January is 1 February).
        {x10test::LocalTime(2009, 1, 1, 0, 0, 0), 'M', false, false, {0x9B, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}},
        {x10test::LocalTime(2009, 1, 32, 1, 0, 0), 'A', false, false, {0x9B, 0x00, 0x3C, 0x00, 0x1F, 0x01, 0x60}},
    };
    for (const auto& c : cases) {
        const Bytes message = ClockMessage(c.time, c.house, c.clearBatteryTimer, c.clearMonitoredStatus);
        EXPECT_EQ(message, c.bytes) << c.time.tm_mon + 1 << "/" << c.time.tm_mday << " " << c.house
                                    << c.clearBatteryTimer << c.clearMonitoredStatus;
    }
    // 0x69 is the checksum the interface echoes for this same message in the CM11 handshake tests.
    EXPECT_EQ(ClockChecksum(ClockMessage(x10test::LocalTime(2008, 3, 1, 13, 45, 30), 'A', false, false)), 0x69);
    // An invalid monitored house throws, just as it does in address encoding.
    EXPECT_THROW(ClockMessage(x10test::LocalTime(2008, 1, 1, 0, 0, 0), 'Q', false, false), X10Error);
}

}  // namespace
}  // namespace x10
