/*
 * Tests the CM15A/CM19A codec. Text actions are parsed and encoded into the USB packets each model
 * takes, and bad text or an unsupported model is refused with an exact message. The tests also
 * cover the clock answer for fixed times and how incoming packets are classified per model. On the
 * receive side they check that power-line and radio receptions are decoded, that addresses wait
 * for their function across packets, and that repeated radio frames count once.
 */
#include "activehome/cm15_encode.h"
#include "activehome/cm15_receive.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace x10;
using namespace std::chrono_literals;

namespace {

// Each byte is printed as two uppercase hex digits, with a "0" padded in below 16 and spaces
// between bytes; for example, {0x04, 0x66} becomes "04 66".
std::string hex(const UsbPacket& packet)
{
    std::ostringstream out;
    for (size_t i = 0; i < packet.size(); ++i)
        out << (i ? " " : "") << std::uppercase << std::hex << (packet[i] < 16 ? "0" : "") << int(packet[i]);
    return out.str();
}

// Packets are joined with " | ", and an empty list gives "". The radio "A DIM 0" case relies on
// that empty result.
std::string hex(const std::vector<UsbPacket>& packets)
{
    std::string text;
    for (const UsbPacket& p : packets)
        text += (text.empty() ? "" : " | ") + hex(p);
    return text;
}

struct EncodeCase {
    const char* action;
    const char* parameters;
    Cm15Model model;
    const char* packets;
};

TEST(Cm15Encode, CommandsBecomeThePacketsEachModelTakes)
{
    // Worked dim amounts: DIM 10 gives 0x16 = 22 = (2 << 3) | 6, that is 2 of 22 steps. DIM 50
    // gives 0x5E = (11 << 3) | 6, BRIGHT 100 gives 0xB6 = (22 << 3) | 6, and DIM 0 gives 0x06. A
    // DIM with no amount encodes like 10. A house with no unit ("A OFF") sends the function packet
    // alone. By radio, the number of repeated frames grows with the amount: 5 gives one frame, 10
    // gives two and 0 gives none.
    const EncodeCase cases[] = {
        // Power line: address then function; dim and bright carry (steps << 3) | 6,
        // 22 steps at full scale.
        {"sendplc", "A1 ON", Cm15Model::CM15A, "04 66 | 06 62"},
        {"sendplc", "A1 OFF", Cm15Model::CM15A, "04 66 | 06 63"},
        {"sendplc", "a1 on", Cm15Model::CM15A, "04 66 | 06 62"},
        {"SENDPLC", "P16 ON", Cm15Model::CM15A, "04 CC | 06 C2"},
        {"sendplc", "A1 DIM 10", Cm15Model::CM15A, "04 66 | 06 64 16"},
        {"sendplc", "A1 BRIGHT 100", Cm15Model::CM15A, "04 66 | 06 65 B6"},
        {"sendplc", "A1 DIM 50", Cm15Model::CM15A, "04 66 | 06 64 5E"},
        {"sendplc", "A1 DIM 0", Cm15Model::CM15A, "04 66 | 06 64 06"},
        {"sendplc", "A1 DIM", Cm15Model::CM15A, "04 66 | 06 64 16"},
        {"sendplc", "A OFF", Cm15Model::CM15A, "06 63"},
        // Radio: the frames from the device's notes; the CM15A puts EB before each.
        {"sendrf", "A1 ON", Cm15Model::CM19A, "20 60 9F 00 FF"},
        {"sendrf", "A1 OFF", Cm15Model::CM19A, "20 60 9F 20 DF"},
        {"sendrf", "A9 ON", Cm15Model::CM19A, "20 64 9B 00 FF"},
        {"sendrf", "M1 ON", Cm15Model::CM19A, "20 00 FF 00 FF"},
        {"sendrf", "B8 OFF", Cm15Model::CM19A, "20 70 8F 78 87"},
        {"sendrf", "A DIM 5", Cm15Model::CM19A, "20 60 9F 98 67"},
        {"sendrf", "A1 DIM 10", Cm15Model::CM19A, "20 60 9F 98 67 | 20 60 9F 98 67"},
        {"sendrf", "C BRIGHT 1", Cm15Model::CM19A, "20 40 BF 88 77"},
        {"sendrf", "A DIM 0", Cm15Model::CM19A, ""},
        {"sendrf", "A1 ON", Cm15Model::CM15A, "EB 20 60 9F 00 FF"},
        {"sendrf", "A16 OFF", Cm15Model::CM15A, "EB 20 64 9B 78 87"},
        // Whole-house functions go to the house alone.
        {"sendplc", "A ALL UNITS OFF", Cm15Model::CM15A, "06 60"},
        {"sendplc", "b all lights on", Cm15Model::CM15A, "06 E1"},
        {"sendplc", "P ALL LIGHTS OFF", Cm15Model::CM15A, "06 C6"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.parameters);
        // Parsing and encoding run together, so a case fails if either step throws; SCOPED_TRACE
        // names the action in any failure.
        EXPECT_EQ(hex(EncodeCm15Command(ParseCm15Action(c.action, c.parameters), c.model)), c.packets);
    }
}

// Each case must throw an Exception from parsing alone, and its message is compared in full. The
// 'X' and 'TEN' in the messages show that the parameters are upper-cased before checking, which is
// also why "a1 on" is accepted above.
TEST(Cm15Encode, BadActionsAreRefusedWithTheReason)
{
    const struct {
        const char* action;
        const char* parameters;
        const char* message;
    } cases[] = {
        {"sendx", "A1 ON", "Unknown CM15A/CM19A action 'sendx' (sendplc or sendrf)"},
        {"sendplc", "A1", "Expected an address and a command, such as \"A1 ON\", not 'A1'"},
        {"sendplc", "", "Expected an address and a command, such as \"A1 ON\", not ''"},
        {"sendplc", "Q1 ON", "Invalid housecode (A-P)"},
        {"sendplc", "A17 ON", "Invalid devicecode (1-16)"},
        {"sendplc", "A0 ON", "Invalid devicecode (1-16)"},
        {"sendplc", "AX ON", "'X' is not a valid integer value"},
        {"sendplc", "A1 BLINK", "Unknown CM15A/CM19A command 'BLINK' (ON, OFF, DIM or BRIGHT)"},
        {"sendplc", "A1 DIM 101", "The DIM amount must be 0 to 100, not 101"},
        {"sendrf", "A1 BRIGHT -1", "The BRIGHT amount must be 0 to 100, not -1"},
        {"sendplc", "A1 DIM ten", "'TEN' is not a valid integer value"},
        {"sendplc", "A1 ON NOW", "Unexpected 'NOW' after the command"},
        {"sendplc", "A1 ALL UNITS OFF", "ALL UNITS OFF addresses a whole house: give the house code alone"},
        {"sendrf", "A ALL LIGHTS ON", "ALL LIGHTS ON goes by power line only (sendplc)"},
        {"sendplc", "A ALL", "Unknown CM15A/CM19A command 'ALL' (ON, OFF, DIM or BRIGHT)"},
        {"sendplc", "A ALL UNITS OFF NOW", "Unexpected 'NOW' after the command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.parameters);
        try {
            ParseCm15Action(c.action, c.parameters);
            // Reached only when parsing did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(Cm15Encode, WhatAModelCannotSendIsRefused)
{
    // The model is checked at encoding, not at parsing: the power-line command parses fine and
    // only the CM19A encoder refuses it.
    try {
        EncodeCm15Command(ParseCm15Action("sendplc", "A1 ON"), Cm15Model::CM19A);
        ADD_FAILURE() << "power line on a CM19A";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The CM19A has no power-line interface: use sendrf");
    }
    // On and off by radio need a unit; dim and bright do not.
    EXPECT_THROW(EncodeCm15Command(ParseCm15Action("sendrf", "A ON"), Cm15Model::CM19A), EvyrX10);

    // A command built without the text is held to the amount's range all the same.
    for (const Cm15Path path : {Cm15Path::PowerLine, Cm15Path::Radio})
        for (const int amount : {101, -1}) {
            // The command is filled in directly, bypassing the text parser, to show that the
            // encoder applies its own range check. Its message differs from the parser's "The DIM
            // amount must be 0 to 100" wording.
            Cm15Command command;
            command.path = path;
            command.unit = 1;
            command.function = fX10Dim;
            command.amount = amount;
            try {
                EncodeCm15Command(command, Cm15Model::CM15A);
                ADD_FAILURE() << amount;
            } catch (const EvyrX10& e) {
                EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
            }
        }
}

TEST(Cm15Encode, ClockAnswerForAFixedTime)
{
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December. tm_wday and tm_yday stay zero
    // from t{}, so any weekday or day count in the answer must come from the date fields.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 12;  // a Saturday, the 346th day of the year
    t.tm_hour = 23;
    t.tm_min = 7;
    t.tm_sec = 32;
    EXPECT_EQ(hex(Cm15ClockAnswer(t)), "9B 20 43 0B 59 C0 60 00");  // the day counted from 0: 345
    // The second case reuses t and keeps its year, resetting every other field it needs.
    t.tm_mon = 0;
    t.tm_mday = 5;  // a Monday, the 5th day: 4 from 0
    t.tm_hour = 8;
    t.tm_min = 0;
    t.tm_sec = 0;
    EXPECT_EQ(hex(Cm15ClockAnswer(t)), "9B 00 00 04 04 02 60 00");
}

// The same byte means different things per model: 0x00 alone is a refusal from a CM19A but data
// from a CM15A. A leading 0xA5 is a clock request even with more bytes after it, while 0x55 counts
// as Ready only when it stands alone.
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

// Renders each reception as "action address function" plus the amount when there is one, joined
// with " | ".
std::string text(const std::vector<Cm15Reception>& receptions)
{
    std::string out;
    for (const Cm15Reception& r : receptions)
        out += (out.empty() ? "" : " | ") + r.action + " " + r.address + " " + r.function +
               (r.amount.empty() ? "" : " " + r.amount);
    return out;
}

// Malformed cases must yield nothing rather than throw: a dim without its amount, frames with one
// byte changed, short frames and unknown packets. A count byte larger than the packet still
// decodes the bytes that are present, and a doubled 5D is tolerated.
TEST(Cm15Receive, ReceptionsAreDecoded)
{
    const struct {
        UsbPacket packet;
        const char* heard;
    } cases[] = {
        {UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x62}, "recvplc A1 ON"},
        {UsbPacket{0x5A, 0x04, 0x04, 0x66, 0x6E, 0x63}, "recvplc A1 OFF | recvplc A2 OFF"},
        {UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x64, 0x54}, "recvplc A1 DIM 40"},
        {UsbPacket{0x5A, 0x02, 0x01, 0x60}, "recvplc A ALL UNITS OFF"},
        {UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x64}, ""},  // a dim without its amount
        {UsbPacket{0x5A, 0x09, 0x02, 0x66, 0x62}, "recvplc A1 ON"},  // a count beyond the packet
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
        // A fresh receiver per case keeps addresses and repeat timing from one case from affecting
        // the next.
        Cm15Receiver receiver;
        EXPECT_EQ(text(receiver.Feed(c.packet, t)), c.heard);
    }
}

TEST(Cm15Receive, AddressesWaitForTheirFunctionAcrossPackets)
{
    Cm15Receiver r;
    const auto t = std::chrono::steady_clock::time_point{};
    // An address packet alone reports nothing; the addresses are held until a function arrives.
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x00, 0x66}, t)), "");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x00, 0x6E}, t)), "");
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x62}, t)), "recvplc A1 ON | recvplc A2 ON");
    // Used up: the next function alone names the house only.
    EXPECT_EQ(text(r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x63}, t)), "recvplc A OFF");
    // More addresses than are kept: the oldest goes.
    for (int i = 0; i < Cm15Receiver::kMaxPending + 1; ++i)
        r.Feed(UsbPacket{0x5A, 0x02, 0x00, static_cast<uint8_t>(i == 0 ? 0x66 : 0x6E)}, t);
    const auto heard = r.Feed(UsbPacket{0x5A, 0x02, 0x01, 0x62}, t);
    ASSERT_EQ(heard.size(), static_cast<size_t>(Cm15Receiver::kMaxPending));
    EXPECT_EQ(heard.front().address, "A2");
}

TEST(Cm15Receive, RepeatedRadioFramesCountOnce)
{
    Cm15Receiver r;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const UsbPacket on = UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF};
    const UsbPacket onAgainFromCm19 = UsbPacket{0x20, 0x60, 0x9F, 0x00, 0xFF};
    const UsbPacket off = UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF};
    // A repeat of the same frame is dropped while less than 650 ms have passed since the frame
    // that last counted. The 649 ms case shows the window is not restarted by the dropped repeat
    // at 100 ms. The CM19A form without 5D counts as the same frame.
    EXPECT_EQ(r.Feed(on, t0).size(), 1u);
    EXPECT_EQ(r.Feed(on, t0 + 100ms).size(), 0u);
    EXPECT_EQ(r.Feed(onAgainFromCm19, t0 + 649ms).size(), 0u);
    EXPECT_EQ(r.Feed(on, t0 + 650ms).size(), 1u);  // a new press
    EXPECT_EQ(r.Feed(off, t0 + 700ms).size(), 1u);  // another frame is never dropped
    // Only 100 ms after the on at 650 ms, yet it counts, because the off in between is now the
    // frame that repeats are compared with.
    EXPECT_EQ(r.Feed(on, t0 + 750ms).size(), 1u);
}

}  // namespace
