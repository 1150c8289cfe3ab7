/*
 * Checks the X10 code helpers against fixed tables. Address bytes are built by shifting the house
 * nibble into the high four bits and OR-ing in the unit or function nibble, and are then decoded
 * back. The checks must throw EvyrX10 with exact messages, in a set order. Dim amounts convert to
 * wire steps or radio frames. Address text parses into a house and an optional unit, and radio
 * addresses encode to 16-bit codes.
 */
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
    // Lowercase houses encode like uppercase ones: 'a' 3 shares the high nibble of 'A' 1 and 'A'
    // 4.
    for (const auto& a : addresses)
        EXPECT_EQ(HouseCodeToNibble(a.house) << 4 | DeviceCodeToNibble(a.unit), a.addressByte) << a.house << a.unit;

    EXPECT_EQ(HouseCodeToNibble('A') << 4 | FunctionToNibble(fX10On), 0x62);
    EXPECT_EQ(HouseCodeToNibble('M') << 4 | FunctionToNibble(fX10AllUnitsOff), 0x00);
    // Each of the sixteen function values maps to itself, so the enum order is the order of the
    // nibbles.
    for (int f = 0; f < 16; ++f)
        EXPECT_EQ(FunctionToNibble(static_cast<TvyrX10Functions>(f)), f);
}

TEST(X10Codes, EveryLetterAndUnitRoundTrips)
{
    // Decoding inverts encoding for all 256 house and unit pairs, so no two pairs share a byte.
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
    // One byte carries both halves: its high nibble decodes to the house and its low nibble to the
    // function.
    EXPECT_EQ(NibbleToHouseCode(0x6D), 'A');
    EXPECT_EQ(NibbleToFunction(0x6D), fX10StatusOn);
}

TEST(X10Codes, ChecksRaiseTheirMessages)
{
    // The wire housecode message allows an empty code for all houses, but the radio one does not.
    // A '\0' house is still refused by both checks.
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
                // The house is converted before the unit, so a bad house throws before the unit is
                // looked at.
                HouseCodeToNibble(c.house);
                DeviceCodeToNibble(c.unit);
            }
            ADD_FAILURE() << "accepted " << int(c.house) << "/" << c.unit;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), c.message) << int(c.house) << "/" << c.unit;
        }
    }
    // On success the radio check returns the house in uppercase.
    EXPECT_EQ(CheckRadioAddress('p', 16), 'P');
}

TEST(X10Codes, DimAmountsBecomeStepsWith22AtFullScale)
{
    // Steps and radio frames round differently. Amount 2 gives no step but one frame, 30 gives 7
    // steps but 6 frames, and 99 and 100 both reach the full 22 steps and 20 frames.
    const struct {
        int amount;
        int steps;
        int radioFrames;
    } cases[] = {{0, 0, 0}, {2, 0, 1}, {3, 1, 1}, {5, 1, 1}, {10, 2, 2}, {30, 7, 6},
                 {50, 11, 10}, {63, 14, 13}, {99, 22, 20}, {100, 22, 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(DimSteps(c.amount), c.steps) << c.amount;
        EXPECT_EQ(RadioDimFrames(c.amount), c.radioFrames) << c.amount;
    }
    // Values just outside 0-100 and both extremes of int are refused with the same message by both
    // conversions.
    for (const int amount : {-1, 101, 126, -20, 2147483647, -2147483647 - 1}) {
        for (const auto& convert : {DimSteps, RadioDimFrames}) {
            try {
                convert(amount);
                ADD_FAILURE() << "accepted " << amount;
            } catch (const EvyrX10& e) {
                EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
            }
        }
    }
}

TEST(X10Codes, AddressTextsAreReadOnce)
{
    const struct {
        const char* text;
        UnitPart unitPart;
        char house;
        std::optional<int> unit;
    } cases[] = {
        {"A1", UnitPart::Required, 'A', 1},  {"p16", UnitPart::Required, 'P', 16},
        {"C", UnitPart::Optional, 'C', {}},  {"c20", UnitPart::Optional, 'C', 20},  // range is the caller's
        {"D-3", UnitPart::Required, 'D', -3}, {"A+1", UnitPart::Required, 'A', 1},
    };
    for (const auto& c : cases) {
        const WrittenAddress address = ParseAddress(c.text, c.unitPart);
        EXPECT_EQ(address.house, c.house) << c.text;
        EXPECT_EQ(address.unit, c.unit) << c.text;
    }
    // Text must begin with a letter from A to P, so empty text and a leading digit both get the
    // radio housecode message.
    for (const char* text : {"Q1", "", "@1", "11"}) {
        try {
            ParseAddress(text, UnitPart::Optional);
            ADD_FAILURE() << text;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), "Invalid housecode (A-P)") << text;
        }
    }
    // A missing unit where one is required, or a unit that is not a number, throws EConvertError
    // rather than EvyrX10.
    EXPECT_THROW(ParseAddress("A", UnitPart::Required), EConvertError);
    EXPECT_THROW(ParseAddress("AX", UnitPart::Optional), EConvertError);
}

TEST(X10Codes, EncodesRadioAddresses)
{
    const struct {
        char house;
        int device;
        uint16_t code;
    } cases[] = {{'A', 1, 0x6000}, {'a', 1, 0x6000}, {'B', 12, 0x7418}, {'H', 9, 0xB400},
                 {'P', 16, 0x3458}, {'C', 7, 0x4048}, {'M', 8, 0x0058}};
    for (const auto& c : cases)
        EXPECT_EQ(EncodeRadioAddress(c.house, c.device), c.code) << c.house << c.device;

    const struct {
        char house;
        int device;
        const char* message;
    } bad[] = {{'Q', 1, "Invalid housecode (A-P)"},
               {'\0', 1, "Invalid housecode (A-P)"},
               {'A', 17, "Invalid devicecode (1-16)"},
               {'A', 0, "Invalid devicecode (1-16)"},
               {'Q', 17, "Invalid housecode (A-P)"}};
    for (const auto& b : bad) {
        try {
            EncodeRadioAddress(b.house, b.device);
            ADD_FAILURE() << b.house << b.device;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), b.message);
        }
    }
    EXPECT_EQ(kRadioDim, 0x98);
    EXPECT_EQ(kRadioBright, 0x88);
}

}  // namespace
}  // namespace x10
