#include "interfaces/cm15/cm15_encode.h"
#include "interfaces/cm15/cm15_receive.h"
#include "x10/power_line.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace x10;
using namespace std::chrono_literals;

namespace {

std::string hex(const UsbPacket& packet)
{
    std::ostringstream out;
    for (size_t i = 0; i < packet.size(); ++i)
        out << (i ? " " : "") << std::uppercase << std::hex << (packet[i] < 16 ? "0" : "") << int(packet[i]);
    return out.str();
}

std::string hex(const std::vector<UsbPacket>& packets)
{
    std::string text;
    for (const UsbPacket& p : packets)
        text += (text.empty() ? "" : " | ") + hex(p);
    return text;
}

constexpr CommandPath PLC = CommandPath::PowerLine;
constexpr CommandPath RF = CommandPath::Radio;

DeviceCommand command(CommandPath path, X10Address address, X10Function function, int amount = 0)
{
    return {address, function, amount, path};
}

X10Address unit(char house, int number)
{
    return X10Address::Unit(house, number);
}

X10Address house(char letter)
{
    return X10Address::House(letter);
}

struct EncodeCase {
    DeviceCommand command;
    Cm15Model model;
    const char* packets;
};

TEST(Cm15Encode, CommandsBecomeThePacketsEachModelTakes)
{
    using F = X10Function;
    const EncodeCase cases[] = {
        // Power line: address then function; dim and bright carry (steps << 3) | 6,
        // 22 steps at full scale.
        {command(PLC, unit('A', 1), F::On), Cm15Model::CM15A, "04 66 | 06 62"},
        {command(PLC, unit('A', 1), F::Off), Cm15Model::CM15A, "04 66 | 06 63"},
        {command(PLC, unit('a', 1), F::On), Cm15Model::CM15A, "04 66 | 06 62"},
        {command(PLC, unit('P', 16), F::On), Cm15Model::CM15A, "04 CC | 06 C2"},
        {command(PLC, unit('A', 1), F::Dim, 10), Cm15Model::CM15A, "04 66 | 06 64 16"},
        {command(PLC, unit('A', 1), F::Bright, 100), Cm15Model::CM15A, "04 66 | 06 65 B6"},
        {command(PLC, unit('A', 1), F::Dim, 50), Cm15Model::CM15A, "04 66 | 06 64 5E"},
        {command(PLC, unit('A', 1), F::Dim, 0), Cm15Model::CM15A, "04 66 | 06 64 06"},
        {command(PLC, unit('A', 1), F::Dim, kDefaultDimAmount), Cm15Model::CM15A, "04 66 | 06 64 16"},
        {command(PLC, house('A'), F::Off), Cm15Model::CM15A, "06 63"},
        // Radio: the frames from the device's notes; the CM15A puts EB before each.
        {command(RF, unit('A', 1), F::On), Cm15Model::CM19A, "20 60 9F 00 FF"},
        {command(RF, unit('A', 1), F::Off), Cm15Model::CM19A, "20 60 9F 20 DF"},
        {command(RF, unit('A', 9), F::On), Cm15Model::CM19A, "20 64 9B 00 FF"},
        {command(RF, unit('M', 1), F::On), Cm15Model::CM19A, "20 00 FF 00 FF"},
        {command(RF, unit('B', 8), F::Off), Cm15Model::CM19A, "20 70 8F 78 87"},
        {command(RF, house('A'), F::Dim, 5), Cm15Model::CM19A, "20 60 9F 98 67"},
        {command(RF, unit('A', 1), F::Dim, 10), Cm15Model::CM19A, "20 60 9F 98 67 | 20 60 9F 98 67"},
        {command(RF, house('C'), F::Bright, 1), Cm15Model::CM19A, "20 40 BF 88 77"},
        {command(RF, house('A'), F::Dim, 0), Cm15Model::CM19A, ""},
        {command(RF, unit('A', 1), F::On), Cm15Model::CM15A, "EB 20 60 9F 00 FF"},
        {command(RF, unit('A', 16), F::Off), Cm15Model::CM15A, "EB 20 64 9B 78 87"},
        // Whole-house functions go to the house alone.
        {command(PLC, house('A'), F::AllUnitsOff), Cm15Model::CM15A, "06 60"},
        {command(PLC, house('b'), F::AllLightsOn), Cm15Model::CM15A, "06 E1"},
        {command(PLC, house('P'), F::AllLightsOff), Cm15Model::CM15A, "06 C6"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.command.Text() + (c.command.path == RF ? " by radio" : " by power line"));
        EXPECT_EQ(hex(EncodeCm15Command(c.command, c.model)), c.packets);
    }
}

TEST(Cm15Encode, BadCommandsAreRefusedWithTheReasonOnEitherModel)
{
    // Texts are read into commands before they reach the interface; what a typed command
    // can still carry wrong is refused here, before the model is looked at.
    using F = X10Function;
    const struct {
        DeviceCommand command;
        const char* message;
    } cases[] = {
        {command(PLC, unit('Q', 1), F::On), "Invalid housecode (A-P)"},
        {command(RF, house('@'), F::Dim, 10), "Invalid housecode (A-P)"},
        {command(PLC, unit('A', 17), F::On), "Invalid devicecode (1-16)"},
        {command(PLC, unit('A', 0), F::On), "Invalid devicecode (1-16)"},
        {command(PLC, unit('A', 1), F::Level, 50), "Unknown CM15A/CM19A command 'LEVEL' (ON, OFF, DIM or BRIGHT)"},
        {command(PLC, unit('A', 1), F::Dim, 101), "Invalid dim amount (0-100)"},
        {command(RF, unit('A', 1), F::Bright, -1), "Invalid dim amount (0-100)"},
        {command(PLC, unit('A', 1), F::AllUnitsOff), "ALL UNITS OFF addresses a whole house: give the house code alone"},
        {command(RF, house('A'), F::AllLightsOn), "ALL LIGHTS ON goes by power line only (sendplc)"},
        {command(PLC, X10Address::All(), F::On), kNoEveryDevice},
    };
    for (const auto& c : cases)
        for (const Cm15Model model : {Cm15Model::CM15A, Cm15Model::CM19A}) {
            SCOPED_TRACE(c.command.Text() + " on the " + ModelName(model));
            try {
                EncodeCm15Command(c.command, model);
                ADD_FAILURE() << "accepted";
            } catch (const X10Error& e) {
                EXPECT_EQ(e.message(), c.message);
            }
            EXPECT_THROW(CheckCm15Command(c.command), X10Error);
        }
}

TEST(Cm15Encode, WhatAModelCannotSendIsRefused)
{
    try {
        EncodeCm15Command(command(PLC, unit('A', 1), X10Function::On), Cm15Model::CM19A);
        ADD_FAILURE() << "power line on a CM19A";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The CM19A has no power-line interface: use sendrf");
    }
    // On and off by radio need a unit; dim and bright do not.
    for (const X10Function function : {X10Function::On, X10Function::Off})
        try {
            EncodeCm15Command(command(RF, house('A'), function), Cm15Model::CM19A);
            ADD_FAILURE() << "radio without a unit";
        } catch (const X10Error& e) {
            EXPECT_EQ(e.message(), "Invalid devicecode (1-16)");
        }

    // The amount's range holds on both paths and both functions.
    for (const CommandPath path : {PLC, RF})
        for (const X10Function function : {X10Function::Dim, X10Function::Bright})
            for (const int amount : {101, -1}) {
                try {
                    EncodeCm15Command(command(path, unit('A', 1), function, amount), Cm15Model::CM15A);
                    ADD_FAILURE() << amount;
                } catch (const X10Error& e) {
                    EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
                }
            }
}

TEST(Cm15Encode, ClockAnswerForAFixedTime)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 12;  // a Saturday, the 346th day of the year
    t.tm_hour = 23;
    t.tm_min = 7;
    t.tm_sec = 32;
    EXPECT_EQ(hex(Cm15ClockAnswer(t)), "9B 20 43 0B 59 C0 60 00");  // the day counted from 0: 345
    t.tm_mon = 0;
    t.tm_mday = 5;  // a Monday, the 5th day: 4 from 0
    t.tm_hour = 8;
    t.tm_min = 0;
    t.tm_sec = 0;
    EXPECT_EQ(hex(Cm15ClockAnswer(t)), "9B 00 00 04 04 02 60 00");
}

TEST(Cm15Receive, PacketsAreClassifiedByModel)
{
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0x55}, Cm15Model::CM15A), Cm15PacketKind::Ready);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0xFF}, Cm15Model::CM19A), Cm15PacketKind::Accepted);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0x00}, Cm15Model::CM19A), Cm15PacketKind::Refused);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0x00}, Cm15Model::CM15A), Cm15PacketKind::Data);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0xA5}, Cm15Model::CM15A), Cm15PacketKind::ClockRequest);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0xA5, 0x10}, Cm15Model::CM15A), Cm15PacketKind::ClockRequest);
    EXPECT_EQ(ClassifyCm15Packet(UsbPacket{0x55, 0x01}, Cm15Model::CM15A), Cm15PacketKind::Data);
}

// "recvplc A1 DIM 40 | recvrf A OFF": the path's old action word, the address, the
// function and the amount.
std::string text(const std::vector<HeardEvent>& heard)
{
    std::string out;
    for (const HeardEvent& h : heard)
        out += (out.empty() ? "" : " | ") + std::string(h.path == RF ? "recvrf " : "recvplc ") + h.address.Text() +
               " " + FunctionName(h.function) + (h.amount ? " " + std::to_string(*h.amount) : "");
    return out;
}

TEST(Cm15Receive, ReceptionsAreDecoded)
{
    const struct {
        UsbPacket packet;
        const char* heard;
    } cases[] = {
        {UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x62}, "recvplc A1 ON"},
        {UsbPacket{0x5A, 0x04, 0x04, 0x66, 0x6E, 0x63}, "recvplc A1 OFF | recvplc A2 OFF"},
        {UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x64, 0x54}, "recvplc A1 DIM 40"},
        {UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x65, 0xD2}, "recvplc A1 BRIGHT 100"},
        // An amount byte past the scale's 210 is full scale, never more than 100 percent.
        {UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x64, 0xFF}, "recvplc A1 DIM 100"},
        {UsbPacket{0x5A, 0x02, 0x01, 0x60}, "recvplc A ALL UNITS OFF"},
        {UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x64}, ""},  // a dim without its amount
        {UsbPacket{0x5A, 0x09, 0x02, 0x66, 0x62}, "recvplc A1 ON"},  // a count beyond the packet
        {UsbPacket{0x5A, 0x00, 0x02, 0x66, 0x62}, ""},  // a count of nothing
        {UsbPacket{0x5A, 0x02}, ""},
        {UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF}, "recvrf A1 ON"},
        {UsbPacket{0x5D, 0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF}, "recvrf A1 OFF"},
        {UsbPacket{0x20, 0x64, 0x9B, 0x00, 0xFF}, "recvrf A9 ON"},  // a CM19A sends no 5D
        {UsbPacket{0x5D, 0x20, 0x64, 0x9B, 0x00, 0xFB}, "recvrf A9 ON"},  // CM15A, units 9 to 16
        {UsbPacket{0x20, 0x60, 0x9F, 0x98, 0x67}, "recvrf A DIM"},
        {UsbPacket{0x20, 0x40, 0xBF, 0x88, 0x77}, "recvrf C BRIGHT"},
        {UsbPacket{0x20, 0x00, 0xFF, 0x00, 0xFF}, "recvrf M1 ON"},
        {UsbPacket{0x20, 0x64, 0x9B, 0x58, 0xA7}, "recvrf A16 ON"},
        {UsbPacket{0x20, 0x60, 0x9E, 0x00, 0xFF}, ""},  // b1 check wrong
        {UsbPacket{0x20, 0x60, 0x9F, 0x00, 0xF0}, ""},  // b3 check wrong
        {UsbPacket{0x20, 0x61, 0x9E, 0x00, 0xFF}, ""},  // not an X10 frame
        {UsbPacket{0x20, 0x60, 0x9F, 0x01, 0xFE}, ""},  // unknown code
        {UsbPacket{0x5D, 0x20, 0x60}, ""},
        {UsbPacket{0x13}, ""},
    };
    auto t = std::chrono::steady_clock::time_point{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heard);
        Cm15Receiver receiver;
        EXPECT_EQ(text(receiver.Feed(c.packet, t)), c.heard);
    }
}

TEST(Cm15Receive, EventsNameTheModelThatHeardThemAndTheirPath)
{
    const auto t = std::chrono::steady_clock::time_point{};
    for (const Cm15Model model : {Cm15Model::CM15A, Cm15Model::CM19A}) {
        SCOPED_TRACE(ModelName(model));
        Cm15Receiver receiver(model);
        EXPECT_EQ(receiver.Feed(UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x64, 0x54}, t),
                  (std::vector<HeardEvent>{{unit('A', 1), FunctionCode::Dim, 40, ModelName(model), PLC}}));
        EXPECT_EQ(receiver.Feed(UsbPacket{0x20, 0x40, 0xBF, 0x88, 0x77}, t),
                  (std::vector<HeardEvent>{{house('C'), FunctionCode::Bright, std::nullopt, ModelName(model), RF}}));
    }
}

TEST(Cm15Receive, AddressesWaitForTheirFunctionAcrossPackets)
{
    Cm15Receiver r;
    const auto t = std::chrono::steady_clock::time_point{};
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x00, 0x66}, t)), "");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x00, 0x6E}, t)), "");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x62}, t)), "recvplc A1 ON | recvplc A2 ON");
    // Used up: a function alone now goes to the unit last addressed in its house, as a
    // held dim button sends its address once (the CM15A alone used to report the house
    // only; every interface now decodes the power line alike). Another house, a
    // house-wide function or a status reply names the house alone.
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x63}, t)), "recvplc A2 OFF");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x03, 0x01, 0x64, 0x2A}, t)), "recvplc A2 DIM 20");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0xE3}, t)), "recvplc B OFF");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x60}, t)), "recvplc A ALL UNITS OFF");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x6D}, t)), "recvplc A STATUS ON");
    // More addresses than are kept: the oldest goes.
    for (size_t i = 0; i < PowerLineDecoder::kMaxPending + 1; ++i)
        r.Feed(UsbPacket{0x5A, 0x02, 0x00, static_cast<uint8_t>(i == 0 ? 0x66 : 0x6E)}, t);
    const auto heard = r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x62}, t);
    ASSERT_EQ(heard.size(), PowerLineDecoder::kMaxPending);
    EXPECT_EQ(heard.front().address, unit('A', 2));
}

TEST(Cm15Receive, RepeatedRadioFramesCountOnce)
{
    Cm15Receiver r;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const UsbPacket on = UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF};
    const UsbPacket onAgainFromCm19 = UsbPacket{0x20, 0x60, 0x9F, 0x00, 0xFF};
    const UsbPacket off = UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF};
    EXPECT_EQ(r.Feed(on, t0).size(), 1u);
    EXPECT_EQ(r.Feed(on, t0 + 100ms).size(), 0u);
    EXPECT_EQ(r.Feed(onAgainFromCm19, t0 + 649ms).size(), 0u);
    EXPECT_EQ(r.Feed(on, t0 + 650ms).size(), 1u);  // a new press
    EXPECT_EQ(r.Feed(off, t0 + 700ms).size(), 1u);  // another frame is never dropped
    EXPECT_EQ(r.Feed(on, t0 + 750ms).size(), 1u);
}

TEST(Cm15Receive, ASensorsBurstIsOneSecurityEventAndOtherFramesAreNone)
{
    Cm15Receiver r;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const UsbPacket alert = UsbPacket{0x5D, 0x29, 0xC6, 0xC9, 0x04, 0xFB, 0x1B, 0x00};  // C61B door alert, min delay
    const UsbPacket alertFromCm19 = UsbPacket{0x29, 0xC6, 0xC9, 0x04, 0xFB, 0x1B, 0x00};
    const UsbPacket normal = UsbPacket{0x5D, 0x29, 0xC6, 0xC9, 0x84, 0x7B, 0x1B, 0x00};
    // A burst of frames 120 ms apart, longer than a second in all: one event.
    const auto first = r.FeedSecurity(alert, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<SecurityReading>(*first).AddressText(), "C61B");
    for (int i = 1; i <= 10; ++i)
        EXPECT_FALSE(r.FeedSecurity(i % 2 ? alertFromCm19 : alert, t0 + i * 120ms)) << "repeat " << i;
    // A second after the burst: the sensor says it again (its hourly report).
    EXPECT_TRUE(r.FeedSecurity(alert, t0 + 2200ms + 1s));
    // Another frame at once is never dropped, nor the first one after it.
    EXPECT_TRUE(r.FeedSecurity(normal, t0 + 3300ms));
    EXPECT_TRUE(r.FeedSecurity(alert, t0 + 3400ms));
    // A standard frame and a power-line upload are none of its business; Feed reads them.
    EXPECT_FALSE(r.FeedSecurity(UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF}, t0 + 4s));
    EXPECT_FALSE(r.FeedSecurity(UsbPacket{0x5A, 0x02, 0x01, 0x62}, t0 + 4s));
    EXPECT_TRUE(r.Feed(alert, t0 + 5s).empty()) << "a security frame is no standard X10 command";
}

}  // namespace
