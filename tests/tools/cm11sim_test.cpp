// The CM11A simulator against literal bytes from the interface's protocol notes: its
// code tables, its reading of blocks and uploads, and the clock message. The program's
// tests trust the simulator's reading, so a wrong byte here must fail here.

#include "cm11sim/cm11_simulator.h"
#include "cm11sim/cm11_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using x10sim::Cm11Simulator;
using Bytes = std::vector<uint8_t>;

// The computer's end of the simulator's line.
class Line {
public:
    explicit Line(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        termios tio{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Line()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool Open() const { return fd_ >= 0; }
    void Write(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // The next byte, or none by the deadline.
    std::optional<uint8_t> Read(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            uint8_t byte = 0;
            if (::read(fd_, &byte, 1) == 1)
                return byte;
        }
    }

    // The next byte that is not a power-fail request (those repeat on their own).
    std::optional<uint8_t> ReadPast0xA5()
    {
        std::optional<uint8_t> byte;
        while ((byte = Read()) == 0xA5) {
        }
        return byte;
    }

    // Sends a block, checks the interface's checksum, agrees and waits for ready.
    void Handshake(const Bytes& block, uint8_t checksum)
    {
        Write(block);
        EXPECT_EQ(ReadPast0xA5(), checksum) << x10sim::Hex(block);
        Write({0x00});
        EXPECT_EQ(ReadPast0xA5(), 0x55) << x10sim::Hex(block);
    }

private:
    int fd_;
};

// Each code in the order of the notes: house A..P and unit 1..16 alike.
TEST(Cm11SimWire, CodesHousesUnitsAndFunctions)
{
    const struct {
        uint8_t code;
        char house;
        int unit;
    } table[] = {
        {0x6, 'A', 1},  {0xE, 'B', 2},  {0x2, 'C', 3},  {0xA, 'D', 4},  {0x1, 'E', 5},  {0x9, 'F', 6},
        {0x5, 'G', 7},  {0xD, 'H', 8},  {0x7, 'I', 9},  {0xF, 'J', 10}, {0x3, 'K', 11}, {0xB, 'L', 12},
        {0x0, 'M', 13}, {0x8, 'N', 14}, {0x4, 'O', 15}, {0xC, 'P', 16},
    };
    for (const auto& row : table) {
        EXPECT_EQ(x10sim::Cm11House(row.code), row.house) << int(row.code);
        EXPECT_EQ(x10sim::Cm11Unit(row.code), row.unit) << int(row.code);
    }
    const char* const functions[16] = {"ALL UNITS OFF", "ALL LIGHTS ON", "ON",           "OFF",
                                       "DIM",           "BRIGHT",        "ALL LIGHTS OFF", "EXTENDED CODE",
                                       "HAIL REQUEST",  "HAIL ACK",      "PRESET DIM 1",   "PRESET DIM 2",
                                       "EXTENDED DATA", "STATUS ON",     "STATUS OFF",     "STATUS REQUEST"};
    for (uint8_t f = 0; f < 16; ++f)
        EXPECT_STREQ(x10sim::Cm11FunctionName(f), functions[f]) << int(f);
    EXPECT_EQ(x10sim::Cm11Sum(Bytes{0x04, 0x66}.data(), 2), 0x6A);
    EXPECT_EQ(x10sim::Cm11Sum(Bytes{0xB6, 0xE5}.data(), 2), 0x9B);  // carries past 8 bits
    EXPECT_EQ(x10sim::Cm11Sum(Bytes{0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}.data(), 6), 0x69);
}

// Blocks as the computer sends them, each with the checksum the interface answers and
// what the simulator makes of the pair.
TEST(Cm11SimWire, BlocksAreAnsweredAndRead)
{
    const struct {
        Bytes address;  // header and code, or empty for a function on its own
        uint8_t addressSum;
        Bytes function;
        uint8_t functionSum;
        const char* command;
    } cases[] = {
        // The same code as house and as unit walks the whole table once.
        {{0x04, 0x66}, 0x6A, {0x06, 0x62}, 0x68, "A1 ON"},
        {{0x04, 0xEE}, 0xF2, {0x06, 0xE3}, 0xE9, "B2 OFF"},
        {{0x04, 0x22}, 0x26, {0x06, 0x22}, 0x28, "C3 ON"},
        {{0x04, 0xAA}, 0xAE, {0x06, 0xA2}, 0xA8, "D4 ON"},
        {{0x04, 0x11}, 0x15, {0x06, 0x12}, 0x18, "E5 ON"},
        {{0x04, 0x99}, 0x9D, {0x06, 0x92}, 0x98, "F6 ON"},
        {{0x04, 0x55}, 0x59, {0x06, 0x52}, 0x58, "G7 ON"},
        {{0x04, 0xDD}, 0xE1, {0x06, 0xD2}, 0xD8, "H8 ON"},
        {{0x04, 0x77}, 0x7B, {0x06, 0x72}, 0x78, "I9 ON"},
        {{0x04, 0xFF}, 0x03, {0x06, 0xF2}, 0xF8, "J10 ON"},
        {{0x04, 0x33}, 0x37, {0x06, 0x32}, 0x38, "K11 ON"},
        {{0x04, 0xBB}, 0xBF, {0x06, 0xB2}, 0xB8, "L12 ON"},
        {{0x04, 0x00}, 0x04, {0x06, 0x02}, 0x08, "M13 ON"},
        {{0x04, 0x88}, 0x8C, {0x06, 0x82}, 0x88, "N14 ON"},
        {{0x04, 0x44}, 0x48, {0x06, 0x42}, 0x48, "O15 ON"},
        {{0x04, 0xCC}, 0xD0, {0x06, 0xC2}, 0xC8, "P16 ON"},
        {{0x04, 0x6C}, 0x70, {0x06, 0x63}, 0x69, "A16 OFF"},
        // The dims are bits 7 to 3 of the function's header.
        {{0x04, 0x66}, 0x6A, {0x5E, 0x64}, 0xC2, "A1 DIM 11"},
        {{0x04, 0xEE}, 0xF2, {0xB6, 0xE5}, 0x9B, "B2 BRIGHT 22"},
        // Every function code, on its own (with no unit selected before).
        {{}, 0, {0x06, 0x60}, 0x66, "A ALL UNITS OFF"},
        {{}, 0, {0x06, 0x61}, 0x67, "A ALL LIGHTS ON"},
        {{}, 0, {0x06, 0x66}, 0x6C, "A ALL LIGHTS OFF"},
        {{}, 0, {0x06, 0x67}, 0x6D, "A EXTENDED CODE"},
        {{}, 0, {0x06, 0x68}, 0x6E, "A HAIL REQUEST"},
        {{}, 0, {0x06, 0x69}, 0x6F, "A HAIL ACK"},
        {{}, 0, {0x06, 0x6A}, 0x70, "A PRESET DIM 1"},
        {{}, 0, {0x06, 0x6B}, 0x71, "A PRESET DIM 2"},
        {{}, 0, {0x06, 0x6C}, 0x72, "A EXTENDED DATA"},
        {{}, 0, {0x06, 0x6D}, 0x73, "A STATUS ON"},
        {{}, 0, {0x06, 0x6E}, 0x74, "A STATUS OFF"},
        {{}, 0, {0x06, 0x6F}, 0x75, "A STATUS REQUEST"},
        {{}, 0, {0x06, 0x36}, 0x3C, "K ALL LIGHTS OFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Its own modules: nothing a case before selected is still selected.
        Cm11Simulator sim;
        Line line(sim.SlavePath());
        ASSERT_TRUE(line.Open());
        if (!c.address.empty())
            line.Handshake(c.address, c.addressSum);
        line.Handshake(c.function, c.functionSum);
        ASSERT_TRUE(sim.WaitFor([&] { return !sim.Commands().empty(); }));
        EXPECT_EQ(sim.Commands(), std::vector<std::string>{c.command});
    }
}

// The modules of a house keep the units addressed since its last function selected for
// later functions, until an address after a function starts anew; other houses' blocks
// do not touch them.
TEST(Cm11SimWire, ModulesKeepTheirSelectionAsTheirHouseLeftIt)
{
    const struct {
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<std::string> commands;
    } cases[] = {
        // F4 addressed, its function lost; A1 ON between: F9 OFF switches F4 too.
        {{{0x04, 0x9A}, {0x04, 0x66}, {0x06, 0x62}, {0x04, 0x97}, {0x06, 0x93}}, {"A1 ON", "F4 OFF", "F9 OFF"}},
        // Two addresses, one function: both; then a function alone: the same two again.
        {{{0x04, 0x66}, {0x04, 0x6E}, {0x06, 0x62}, {0x06, 0x63}}, {"A1 ON", "A2 ON", "A1 OFF", "A2 OFF"}},
        // An address after a function starts a new selection.
        {{{0x04, 0x66}, {0x06, 0x62}, {0x04, 0x6E}, {0x06, 0x63}}, {"A1 ON", "A2 OFF"}},
        // A status request ends a selection as any function does.
        {{{0x04, 0x66}, {0x06, 0x6F}, {0x04, 0x6E}, {0x06, 0x63}}, {"A1 STATUS REQUEST", "A2 OFF"}},
    };
    for (const auto& c : cases) {
        Cm11Simulator sim;
        Line line(sim.SlavePath());
        ASSERT_TRUE(line.Open());
        for (const auto& block : c.blocks)
            line.Handshake(block, static_cast<uint8_t>(block[0] + block[1]));
        ASSERT_TRUE(sim.WaitFor([&] { return sim.Commands().size() >= c.commands.size(); }));
        EXPECT_EQ(sim.Commands(), c.commands);
    }
}

TEST(Cm11SimWire, UploadsAreReadByTheirMask)
{
    const struct {
        Bytes upload;
        std::vector<std::string> events;
    } cases[] = {
        {{0x03, 0x02, 0x35, 0x33}, {"K7", "K OFF"}},
        {{0x03, 0x02, 0xC4, 0xCE}, {"P15", "P STATUS OFF"}},
        {{0x04, 0x02, 0x66, 0x64, 0x69}, {"A1", "A DIM 105"}},
        {{0x04, 0x06, 0x00, 0x05, 0xD2}, {"M13", "M BRIGHT 210"}},
        {{0x02, 0x01, 0x9F}, {"F STATUS REQUEST"}},
        // The size byte bounds the data; a byte past the eighth has no mask bit.
        {{0x02, 0x01, 0x62, 0x63}, {"A ON"}},
        {{0x0B, 0xFF, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x66, 0xEE},
         {"A ON", "A ON", "A ON", "A ON", "A ON", "A ON", "A ON", "A ON", "A1", "B2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cm11Simulator::DecodeUpload(c.upload), c.events) << x10sim::Hex(c.upload);
}

TEST(Cm11SimWire, ClockMessagesAreRead)
{
    using Message = std::array<uint8_t, 7>;
    using Setting = x10sim::Cm11ClockSetting;
    const struct {
        Message message;
        std::optional<Setting> setting;
    } cases[] = {
        // 13:45:30 is minute 45 + 60 of the sixth hour pair; day 60 from 0, a Saturday.
        {{0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}, Setting{30, 45, 13, 60, 0x40, 'A', false, false}},
        // Day 365: 0x6D and the ninth bit in byte 5.
        {{0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x63}, Setting{59, 59, 23, 365, 0x08, 'A', true, true}},
        {{0x9B, 0x00, 0x00, 0x00, 0x2B, 0x81, 0xC2}, Setting{0, 0, 0, 299, 0x01, 'P', true, false}},
        {{0x9B, 0x00, 0x3C, 0x00, 0x1F, 0x01, 0x01}, Setting{0, 0, 1, 31, 0x01, 'M', false, true}},
        // Out of range: a field each.
        {{0x9C, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}, std::nullopt},
        {{0x9B, 0x3C, 0x69, 0x06, 0x3C, 0x40, 0x60}, std::nullopt},
        {{0x9B, 0x1E, 0x78, 0x06, 0x3C, 0x40, 0x60}, std::nullopt},
        {{0x9B, 0x1E, 0x69, 0x0C, 0x3C, 0x40, 0x60}, std::nullopt},
        {{0x9B, 0x1E, 0x69, 0x06, 0x6E, 0xC0, 0x60}, std::nullopt},
        {{0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x00, 0x60}, std::nullopt},
        {{0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x41, 0x60}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes(c.message.begin(), c.message.end());
        EXPECT_EQ(x10sim::DecodeClock(c.message), c.setting) << x10sim::Hex(bytes);
    }
    EXPECT_EQ(x10sim::DescribeClock(*x10sim::DecodeClock({0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x63})),
              "13:45:30, day 60, weekday bit 6, monitored house A, clear battery timer, clear monitored status");
}

// A power failure: 0xA5 until the clock message comes, which is answered with the sum
// of its six bytes after 0x9B; 0x00 then ends the request with 0x55. A message out of
// range is answered all the same and marked.
TEST(Cm11SimWire, PowerFailIsEndedByTheClockMessage)
{
    Cm11Simulator sim;
    sim.SetRequestRepeat(50ms);
    Line line(sim.SlavePath());
    ASSERT_TRUE(line.Open());
    sim.SendPowerFail();
    EXPECT_EQ(line.Read(), 0xA5);
    EXPECT_EQ(line.Read(), 0xA5);  // again, until answered
    // A block is no answer: what the interface sends after it is the request again.
    line.Write({0x04, 0x66});
    const auto afterTheBlock = [&sim]() -> std::optional<std::string> {
        const std::vector<std::string> transcript = sim.Transcript();
        const auto block = std::find(transcript.begin(), transcript.end(), "PC 04 66");
        for (auto it = block; it != transcript.end(); ++it)
            if (it->rfind("IF ", 0) == 0)
                return *it;
        return std::nullopt;
    };
    ASSERT_TRUE(sim.WaitFor([&] { return afterTheBlock().has_value(); }));
    EXPECT_EQ(afterTheBlock(), "IF A5");

    line.Write({0x9B, 0x1E, 0x78, 0x06, 0x3C, 0x40, 0x60});  // minute 120
    EXPECT_EQ(line.ReadPast0xA5(), 0x78);
    line.Write({0x00});
    EXPECT_EQ(line.ReadPast0xA5(), 0x55);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.ClockAnswers().size() == 1; }));
    const std::vector<std::string> transcript = sim.Transcript();
    EXPECT_NE(std::find(transcript.begin(), transcript.end(), "PC 9B 1E 78 06 3C 40 60 (malformed clock)"),
              transcript.end());

    sim.ClearRecords();
    sim.SendPowerFail();
    ASSERT_EQ(line.Read(), 0xA5);
    line.Handshake({0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}, 0x69);
    EXPECT_EQ(sim.ClockAnswers(), (std::vector<std::array<uint8_t, 7>>{{0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}}));
    const std::vector<std::string> set = sim.Transcript();
    EXPECT_NE(std::find(set.begin(), set.end(), "PC 9B 1E 69 06 3C 40 60"), set.end());
    // The request is over: blocks are answered again.
    sim.ClearRecords();
    line.Handshake({0x04, 0x66}, 0x6A);
    line.Handshake({0x06, 0x62}, 0x68);
    ASSERT_TRUE(sim.WaitFor([&] { return !sim.Commands().empty(); }));
    EXPECT_EQ(sim.Commands(), std::vector<std::string>{"A1 ON"});
}

}  // namespace
