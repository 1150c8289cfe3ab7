// The security and camera decoder against frames written out from the devices' notes,
// as a CM15A delivers them and, without the 5D, as a CM19A does.
#include "x10/security.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace x10 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text)
{
    Bytes bytes;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

std::optional<SecurityFrame> feed(SecurityDecoder& decoder, const Bytes& bytes)
{
    return decoder.Feed(bytes.data(), bytes.size());
}

SecurityReading reading(uint16_t address, bool wide, SecurityDevice device, SecurityFunction function,
                        SecurityDelay delay, bool lowBattery, uint8_t code)
{
    return {address, wide, device, function, delay, lowBattery, code};
}

TEST(SecurityDecoder, SensorsAndRemotesReadAsTheirDevicesSendThem)
{
    using D = SecurityDevice;
    using F = SecurityFunction;
    using Delay = SecurityDelay;
    struct Case {
        std::string frame;  // as the CM15A delivers it
        SecurityReading expected;
        std::string address;
        std::string word;  // as the log, the feed and the hub name the function
    };
    const std::vector<Case> cases = {
        // DS10A: 8-bit address 11 (its check 1E).
        {"5D 20 11 1E 00 FF", reading(0x11, false, D::DoorWindow, F::Alert, Delay::Max, false, 0x00), "11", "alert"},
        {"5D 20 11 1E 80 7F", reading(0x11, false, D::DoorWindow, F::Normal, Delay::Max, false, 0x80), "11", "normal"},
        {"5D 20 11 1E 04 FB", reading(0x11, false, D::DoorWindow, F::Alert, Delay::Min, false, 0x04), "11", "alert"},
        {"5D 20 11 1E 85 7A", reading(0x11, false, D::DoorWindow, F::Normal, Delay::Min, true, 0x85), "11", "normal"},
        // MS10A, 16-bit address C61B (1B has four one bits: parity 00).
        {"5D 29 C6 C9 0C F3 1B 00", reading(0xC61B, true, D::Motion, F::Motion, Delay::None, false, 0x0C), "C61B", "alert"},
        {"5D 29 C6 C9 8D 72 1B 00", reading(0xC61B, true, D::Motion, F::Clear, Delay::None, true, 0x8D), "C61B", "normal"},
        // 1A has three: parity 80.
        {"5D 29 05 0A 0D F2 1A 80", reading(0x051A, true, D::Motion, F::Motion, Delay::None, true, 0x0D), "051A", "alert"},
        // KR10A.
        {"5D 20 A0 AF 06 F9", reading(0xA0, false, D::Remote, F::ArmAway, Delay::Min, false, 0x06), "A0", "arm"},
        {"5D 20 A0 AF 86 79", reading(0xA0, false, D::Remote, F::Disarm, Delay::None, false, 0x86), "A0", "disarm"},
        {"5D 20 A0 AF 46 B9", reading(0xA0, false, D::Remote, F::LightsOn, Delay::None, false, 0x46), "A0", "lights_on"},
        {"5D 20 A0 AF C6 39", reading(0xA0, false, D::Remote, F::LightsOff, Delay::None, false, 0xC6), "A0", "lights_off"},
        {"5D 20 A0 AF 26 D9", reading(0xA0, false, D::Remote, F::Panic, Delay::None, false, 0x26), "A0", "panic"},
        // SH624.
        {"5D 20 0F 00 0E F1", reading(0x0F, false, D::Remote, F::ArmHome, Delay::Min, false, 0x0E), "0F", "arm_home_min"},
        {"5D 20 0F 00 0A F5", reading(0x0F, false, D::Remote, F::ArmHome, Delay::Max, false, 0x0A), "0F", "arm_home_max"},
        {"5D 20 0F 00 02 FD", reading(0x0F, false, D::Remote, F::ArmAway, Delay::Max, false, 0x02), "0F", "arm_away_max"},
        {"5D 20 0F 00 82 7D", reading(0x0F, false, D::Remote, F::Disarm, Delay::None, false, 0x82), "0F", "disarm"},
        {"5D 20 0F 00 22 DD", reading(0x0F, false, D::Remote, F::Panic, Delay::None, false, 0x22), "0F", "panic"},
        {"5D 20 0F 00 42 BD", reading(0x0F, false, D::Remote, F::LightsOn, Delay::None, false, 0x42), "0F", "lights_on"},
        {"5D 20 0F 00 C2 3D", reading(0x0F, false, D::Remote, F::LightsOff, Delay::None, false, 0xC2), "0F", "lights_off"},
    };
    SecurityDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const Bytes cm15 = hex(c.frame);
        for (const Bytes& frame : {cm15, Bytes(cm15.begin() + 1, cm15.end())}) {
            const std::optional<SecurityFrame> got = feed(decoder, frame);
            ASSERT_TRUE(got && std::holds_alternative<SecurityReading>(*got));
            EXPECT_EQ(std::get<SecurityReading>(*got), c.expected);
            EXPECT_EQ(std::get<SecurityReading>(*got).AddressText(), c.address);
            EXPECT_EQ(SecurityFunctionWord(std::get<SecurityReading>(*got)), c.word);
        }
    }
    EXPECT_EQ(decoder.BadChecks(), 0u);
    EXPECT_EQ(decoder.Unknown(), 0u);
    // The console's arm away at its minimum delay sends the key-chain remote's arm.
    EXPECT_EQ(SecurityFunctionWord(reading(0x0F, false, D::Remote, F::ArmAway, Delay::Min, false, 0x06), true),
              "arm_away_min");
}

TEST(SecurityDecoder, CameraKeysReadWithTheirHouse)
{
    struct Case {
        std::string frame;
        CameraReading expected;
    };
    // chk = (house << 4) + key - 2B: house A is 6, house B 7, house M 0.
    const std::vector<Case> cases = {
        {"5D 14 95 60 06", {'A', CameraKey::Left, 0x60}},
        {"5D 14 A6 61 07", {'B', CameraKey::Right, 0x61}},
        {"5D 14 37 62 00", {'M', CameraKey::Up, 0x62}},
        {"5D 14 98 63 06", {'A', CameraKey::Down, 0x63}},
        {"5D 14 A1 6C 06", {'A', CameraKey::Centre, 0x6C}},
        {"5D 14 A3 6E 06", {'A', CameraKey::Sweep, 0x6E}},
        {"5D 14 89 54 06", {'A', CameraKey::Other, 0x54}},
    };
    SecurityDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const Bytes cm15 = hex(c.frame);
        for (const Bytes& frame : {cm15, Bytes(cm15.begin() + 1, cm15.end())}) {
            const std::optional<SecurityFrame> got = feed(decoder, frame);
            ASSERT_TRUE(got && std::holds_alternative<CameraReading>(*got));
            EXPECT_EQ(std::get<CameraReading>(*got), c.expected);
        }
    }
    EXPECT_EQ(decoder.BadChecks(), 0u);
}

TEST(SecurityDecoder, BadChecksAreDroppedAndCountedOtherFramesLeftAlone)
{
    SecurityDecoder decoder;
    // Not security: a standard frame (A1 ON), a CM15A's answer, a power-line upload, nothing.
    for (const char* other : {"5D 20 60 9F 00 FF", "20 60 9F 00 FF", "55", "5A 03 02 66 62", "5D", ""})
        EXPECT_FALSE(feed(decoder, hex(other))) << other;
    EXPECT_EQ(decoder.BadChecks(), 0u);

    const std::vector<std::string> bad = {
        "5D 20 11 1F 80 7F",        // the address check
        "5D 20 11 1E 80 7E",        // the function's complement
        "5D 29 C6 C9 0C F3 1B 80",  // the parity (1B has an even count)
        "5D 29 05 0A 0D F2 1A 00",  // the parity (1A has an odd count)
        "5D 29 C6 C9 0C F3 1B",     // cut short
        "5D 14 95 60 07",           // the camera's check for another house
        "5D 14 95 60 16",           // no house nibble
        "5D 14 95 60",              // cut short
    };
    for (const std::string& frame : bad)
        EXPECT_FALSE(feed(decoder, hex(frame))) << frame;
    EXPECT_EQ(decoder.BadChecks(), bad.size());

    // Checks that hold around a code no device sends.
    EXPECT_FALSE(feed(decoder, hex("5D 20 11 1E 10 EF")));
    EXPECT_FALSE(feed(decoder, hex("5D 14 A5 70 06")));
    EXPECT_EQ(decoder.Unknown(), 2u);
    EXPECT_EQ(decoder.BadChecks(), bad.size());
}

}  // namespace
}  // namespace x10
