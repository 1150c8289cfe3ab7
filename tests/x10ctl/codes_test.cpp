#include "x10ctl/codes.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

TEST(X10Codes, EncodesAddressAndFunctionBytes)
{
    const struct {
        char house;
        int unit;
        uint8_t addressByte;
    } addresses[] = {{'A', 1, 0x66}, {'A', 4, 0x6A}, {'P', 16, 0xCC}, {'a', 3, 0x62}, {'M', 13, 0x00}, {'J', 10, 0xFF}};
    for (const auto& a : addresses)
        EXPECT_EQ(HouseCodeToNibble(a.house) << 4 | DeviceCodeToNibble(a.unit), a.addressByte) << a.house << a.unit;

    EXPECT_EQ(HouseCodeToNibble('A') << 4 | FunctionToNibble(fX10On), 0x62);
    EXPECT_EQ(HouseCodeToNibble('M') << 4 | FunctionToNibble(fX10AllUnitsOff), 0x00);
    for (int f = 0; f < 16; ++f)
        EXPECT_EQ(FunctionToNibble(static_cast<TvyrX10Functions>(f)), f);
}

TEST(X10Codes, EveryLetterAndUnitRoundTrips)
{
    for (char h = 'A'; h <= 'P'; ++h)
        for (int unit = 1; unit <= 16; ++unit) {
            const uint8_t b = static_cast<uint8_t>(HouseCodeToNibble(h) << 4 | DeviceCodeToNibble(unit));
            EXPECT_EQ(NibbleToHouseCode(b), h);
            EXPECT_EQ(NibbleToDeviceCode(b), unit);
        }
}

TEST(X10Codes, DecodesReceivedBytes)
{
    EXPECT_EQ(NibbleToHouseCode(0x4C), 'O');
    EXPECT_EQ(NibbleToDeviceCode(0x4C), 16);
    EXPECT_EQ(NibbleToHouseCode(0x04), 'M');
    EXPECT_EQ(NibbleToDeviceCode(0x04), 15);
    EXPECT_EQ(NibbleToHouseCode(0x6D), 'A');
    EXPECT_EQ(NibbleToFunction(0x6D), fX10StatusOn);
}

TEST(X10Codes, ChecksRaiseTheirMessages)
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
    for (const auto& c : cases) {
        try {
            if (c.radio) {
                CheckRadioAddress(c.house, c.unit);
            } else {
                HouseCodeToNibble(c.house);
                DeviceCodeToNibble(c.unit);
            }
            ADD_FAILURE() << "accepted " << int(c.house) << "/" << c.unit;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), c.message) << int(c.house) << "/" << c.unit;
        }
    }
    EXPECT_EQ(CheckRadioAddress('p', 16), 'P');
}

}  // namespace
}  // namespace x10
