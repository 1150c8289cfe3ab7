/*
 * Checks the frame building under TFireCracker: ByteToBits gives eight characters with the most
 * significant bit first, and BuildFrame turns an address and command into 40 bits. The worked
 * tables give those bits as hex bytes. They also list the housecode and devicecode messages for
 * refused addresses, and the conversion error for a unit that is not a whole integer.
 */
#include "common/errors.h"
#include "firecracker/frame.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace x10 {
namespace {

// The frame's five bytes in hex, "D5 AA 60 00 AD".
std::string hexOf(const std::string& bits)
{
    std::string out;
    // Packs each full group of 8 characters into a byte, first character highest: "11010101" gives
    // D5. A partial group at the end is dropped.
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
        unsigned value = 0;
        for (size_t j = 0; j < 8; ++j)
            value = value << 1 | (bits[i + j] == '1');
        char hex[4];
        // Two hex digits plus the terminator fit the 4-byte buffer.
        std::snprintf(hex, sizeof hex, "%02X", value);
        out += (out.empty() ? "" : " ") + std::string(hex);
    }
    return out;
}

TEST(ByteToBits, MostSignificantBitFirst)
{
    EXPECT_EQ(ByteToBits(0xD5), "11010101");
    EXPECT_EQ(ByteToBits(0x00), "00000000");
    EXPECT_EQ(ByteToBits(0x01), "00000001");
}

TEST(BuildFrame, WorkedFrames)
{
    const struct {
        const char* address;
        TCommandType command;
        const char* bytes;
    } cases[] = {
        {"A1", ctOn, "D5 AA 60 00 AD"},   {"a1", ctOff, "D5 AA 60 20 AD"},  {"B12", ctOff, "D5 AA 74 38 AD"},
        {"H9", ctOn, "D5 AA B4 00 AD"},   {"P16", ctOff, "D5 AA 34 78 AD"}, {"C7", ctDim, "D5 AA 40 98 AD"},
        {"A12", ctBright, "D5 AA 60 88 AD"},
        {"m8", ctOn, "D5 AA 00 58 AD"},   {"C0", ctDim, "D5 AA 40 98 AD"},  {"C20", ctBright, "D5 AA 40 88 AD"},
        {"D-3", ctDim, "D5 AA 50 98 AD"}, {"A+1", ctOn, "D5 AA 60 00 AD"},
    };
    for (const auto& c : cases) {
        const std::string frame = BuildFrame(c.address, c.command);
        EXPECT_EQ(frame.size(), 40u);
        // The command is printed as an int so the failure message shows the enum's value.
        EXPECT_EQ(hexOf(frame), c.bytes) << c.address << " " << int(c.command);
    }
}

TEST(BuildFrame, RefusesAddressesItCannotSendFaithfully)
{
    const struct {
        const char* address;
        TCommandType command;
        const char* message;
    } cases[] = {
        {"Z1", ctOn, "Invalid housecode (A-P)"},   {"Q1", ctDim, "Invalid housecode (A-P)"},
        {"", ctOn, "Invalid housecode (A-P)"},     {"A0", ctOn, "Invalid devicecode (1-16)"},
        {"A17", ctOff, "Invalid devicecode (1-16)"}, {"A-1", ctOff, "Invalid devicecode (1-16)"},
    };
    for (const auto& c : cases) {
        try {
            BuildFrame(c.address, c.command);
            ADD_FAILURE() << "built a frame for " << c.address;
        } catch (const EFireCracker& e) {
            EXPECT_EQ(e.message(), c.message) << c.address;
        }
    }
}

TEST(BuildFrame, UnitThatIsNoNumberIsAConversionError)
{
    const struct {
        const char* address;
        const char* message;
    } cases[] = {{"A", "'' is not a valid integer value"}, {"AB", "'B' is not a valid integer value"},
                 {"A1 ", "'1 ' is not a valid integer value"}};
    for (const auto& c : cases) {
        try {
            BuildFrame(c.address, ctBright);
            ADD_FAILURE() << c.address;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace x10
