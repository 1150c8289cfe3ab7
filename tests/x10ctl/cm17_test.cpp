#include "cm11sim/cm11_simulator.h"
#include "serial/modem_lines.h"
#include "support/test_client.h"
#include "x10ctl/cm17_serve_thread.h"
#include "x10ctl/x10.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

using Change = RecordingModemLines::Change;
using namespace std::chrono_literals;

// The frames in recorded line changes: each starts with a reset (both lines
// low), then standby, then two changes per bit, then standby.
std::vector<std::string> framesIn(const std::vector<Change>& changes)
{
    std::vector<std::string> frames;
    size_t i = 0;
    while (i + 2 + 2 + 80 + 2 <= changes.size()) {
        EXPECT_FALSE(changes[i + 1].dtr || changes[i + 1].rts) << "reset";
        EXPECT_GE(changes[i + 2].time - changes[i + 1].time, 5ms) << "reset lasts 5 ms";
        EXPECT_TRUE(changes[i + 3].dtr && changes[i + 3].rts) << "standby";
        std::string hex;
        for (int byte = 0; byte < 5; ++byte) {
            int value = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const Change& second = changes[i + 4 + 2 * (byte * 8 + bit) + 1];
                // Each bit's sleep starts in a bit state: exactly one line low.
                EXPECT_NE(second.dtr, second.rts);
                value = value << 1 | (second.dtr ? 0 : 1);
            }
            char text[4];
            std::snprintf(text, sizeof text, "%02X", value);
            hex += (hex.empty() ? "" : " ") + std::string(text);
        }
        frames.push_back(hex);
        i += 2 + 2 + 80;
        EXPECT_TRUE(changes[i + 1].dtr && changes[i + 1].rts) << "standby after the frame";
        i += 2;
    }
    EXPECT_EQ(i, changes.size()) << "changes left over";
    return frames;
}

TEST(TvyrX10CM17ServeThread, EncodesRadioAddresses)
{
    const struct {
        char house;
        int device;
        uint16_t code;
    } cases[] = {{'A', 1, 0x6000}, {'a', 1, 0x6000}, {'B', 12, 0x7418}, {'H', 9, 0xB400},
                 {'P', 16, 0x3458}, {'C', 7, 0x4048}, {'M', 8, 0x0058}};
    for (const auto& c : cases)
        EXPECT_EQ(TvyrX10CM17ServeThread::EncodeRadioAddress(c.house, c.device), c.code) << c.house << c.device;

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
            TvyrX10CM17ServeThread::EncodeRadioAddress(b.house, b.device);
            ADD_FAILURE() << b.house << b.device;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), b.message);
        }
    }
}

// The component in its radio variant, on a pseudo-terminal, its lines recorded.
class Cm17Test : public ::testing::Test {
protected:
    Cm17Test()
    {
        x10_.SetInterfaceType(ifX10CM17);
        x10_.SetPort(pty_.SlavePath());
        x10_.SetModemLines(lines_);
        x10_.OnAllSent = [this](Object*) { ++events_; };
        x10_.OnCommsError = [this](Object*, bool&) { ++events_; };
        x10_.Open();
    }
    ~Cm17Test() override { x10_.Close(); }

    std::vector<std::string> waitFrames(size_t count)
    {
        EXPECT_TRUE(x10test::WaitUntil([&] { return lines_->Changes().size() >= count * 86; }, 30s));
        return framesIn(lines_->Changes());
    }

    x10sim::Cm11Simulator pty_;  // only its terminal: a CM17A answers nothing
    std::shared_ptr<RecordingModemLines> lines_ = std::make_shared<RecordingModemLines>();
    TvyrX10 x10_;
    std::atomic<int> events_{0};
};

TEST_F(Cm17Test, CommandsBecomeFrames)
{
    const struct {
        std::function<void()> issue;
        std::vector<std::string> frames;
    } cases[] = {
        {[&] { x10_.DeviceOn('A', 1); }, {"D5 AA 60 00 AD"}},
        {[&] { x10_.DeviceOff('a', 1); }, {"D5 AA 60 20 AD"}},
        {[&] { x10_.DeviceOff('B', 12); }, {"D5 AA 74 38 AD"}},
        {[&] { x10_.DeviceOn('H', 9); }, {"D5 AA B4 00 AD"}},
        {[&] { x10_.DeviceDim('C', 7, 10); }, {"D5 AA 40 D8 AD", "D5 AA 40 D8 AD"}},
        {[&] { x10_.DeviceBright('A', 12, 10); }, {"D5 AA 64 98 AD", "D5 AA 64 98 AD"}},
        {[&] { x10_.DeviceDim('A', 1, 3); }, {"D5 AA 60 90 AD"}},
    };
    for (const auto& c : cases) {
        lines_->Clear();
        c.issue();
        EXPECT_EQ(waitFrames(c.frames.size()), c.frames);
    }
    EXPECT_EQ(events_.load(), 0) << "the radio thread raises no events";
}

TEST_F(Cm17Test, AllUnitsOffSendsSixteenFrames)
{
    x10_.ServeThread()->DeviceAllUnitsOff('A');
    const std::vector<std::string> frames = waitFrames(16);
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_EQ(frames[0], "D5 AA 60 20 AD");
    EXPECT_EQ(frames[8], "D5 AA 64 20 AD");
    EXPECT_EQ(frames[15], "D5 AA 64 78 AD");
    EXPECT_THROW(x10_.ServeThread()->DeviceAllLightsOn('A'), EvyrX10);
}

TEST_F(Cm17Test, RefusedCommandsQueueNothing)
{
    int sends = 0;
    x10_.OnSendX10 = [&](Object*, char, int, TvyrX10Functions, int, int) { ++sends; };
    EXPECT_THROW(x10_.DeviceOn('Q', 1), EvyrX10);
    EXPECT_THROW(x10_.DeviceOn('A', 17), EvyrX10);
    EXPECT_THROW(x10_.DeviceDim('A', 1, 851), EvyrX10);  // 171 frames do not fit
    EXPECT_THROW(x10_.DeviceBright('A', 1, 2147483647), EvyrX10);
    x10_.DeviceDim('A', 1, 0);  // no frame, but the command is reported
    x10_.DeviceOn('D', 4);
    EXPECT_EQ(waitFrames(1), std::vector<std::string>{"D5 AA 50 18 AD"});
    EXPECT_EQ(sends, 6);
}

}  // namespace
}  // namespace x10
