#include "cm11sim/cm11_simulator.h"
#include "support/recording_modem_lines.h"
#include "support/test_client.h"
#include "x10ctl/cm17_serve_thread.h"
#include "x10ctl/x10.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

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
        // Dim and bright act on the whole house: its byte without unit bits, then 98 or 88.
        {[&] { x10_.DeviceDim('C', 7, 10); }, {"D5 AA 40 98 AD", "D5 AA 40 98 AD"}},
        {[&] { x10_.DeviceBright('A', 12, 10); }, {"D5 AA 60 88 AD", "D5 AA 60 88 AD"}},
        {[&] { x10_.DeviceDim('A', 1, 3); }, {"D5 AA 60 98 AD"}},
        {[&] { x10_.DeviceBright('P', 16, 1); }, {"D5 AA 30 88 AD"}},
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
    // A serve thread of the radio kind on a terminal of its own, for the operation
    // the component does not offer; the component lends it its handlers.
    x10sim::Cm11Simulator pty;
    auto lines = std::make_shared<RecordingModemLines>();
    TvyrX10CM17ServeThread thread(&x10_, pty.SlavePath(), 1000ms, lines);
    thread.Start();
    thread.DeviceAllUnitsOff('A');
    ASSERT_TRUE(x10test::WaitUntil([&] { return lines->Changes().size() >= 16 * 86; }, 30s));
    const std::vector<std::string> frames = framesIn(lines->Changes());
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_EQ(frames[0], "D5 AA 60 20 AD");
    EXPECT_EQ(frames[8], "D5 AA 64 20 AD");
    EXPECT_EQ(frames[15], "D5 AA 64 78 AD");
    EXPECT_THROW(thread.DeviceAllLightsOn('A'), EvyrX10);
}

TEST_F(Cm17Test, RefusedCommandsQueueNothing)
{
    int sends = 0;
    x10_.OnSendX10 = [&](Object*, char, int, TvyrX10Functions, int, int) { ++sends; };
    EXPECT_THROW(x10_.DeviceOn('Q', 1), EvyrX10);
    EXPECT_THROW(x10_.DeviceOn('A', 17), EvyrX10);
    for (const int amount : {101, -1, 851, 2147483647}) {
        try {
            x10_.DeviceBright('A', 1, amount);
            ADD_FAILURE() << amount;
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
        }
    }
    EXPECT_THROW(x10_.DeviceDim('A', 17, 10), EvyrX10);  // by radio too, the address is checked
    x10_.DeviceDim('A', 1, 0);  // no frame, but the command is reported
    x10_.DeviceOn('D', 4);
    EXPECT_EQ(waitFrames(1), std::vector<std::string>{"D5 AA 50 18 AD"});
    EXPECT_EQ(sends, 9);
}

// Lines that hold every change until they are let go: a frame stuck on the lines.
class HeldLines : public ModemLines {
public:
    int Set(ModemLine, bool) override
    {
        std::unique_lock lock(mutex_);
        ++changes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return 0;
    }
    bool WaitForAChange()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return changes_ > 0; });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    bool released_ = false;
};

// Frames are clocked out without the queue's lock: a command queued while a frame
// is on the lines does not wait for it.
TEST(Cm17Queue, ACommandDoesNotWaitForTheLines)
{
    x10sim::Cm11Simulator pty;
    auto lines = std::make_shared<HeldLines>();
    TvyrX10 x10;
    x10.SetInterfaceType(ifX10CM17);
    x10.SetPort(pty.SlavePath());
    x10.SetModemLines(lines);
    x10.Open();
    x10.DeviceOn('A', 1);
    ASSERT_TRUE(lines->WaitForAChange());
    auto queued = std::async(std::launch::async, [&] { x10.DeviceDim('A', 1, 100); });
    const bool done = queued.wait_for(10s) == std::future_status::ready;
    lines->Release();
    EXPECT_TRUE(done);
    queued.get();
    x10.Close();
}

}  // namespace
}  // namespace x10
