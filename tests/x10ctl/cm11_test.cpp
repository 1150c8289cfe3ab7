#include "cm11sim/cm11_simulator.h"
#include "serial/serial_port.h"
#include "support/test_client.h"
#include "x10ctl/x10.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace x10 {
namespace {

using x10sim::Cm11Simulator;
using x10test::WaitUntil;
using namespace std::chrono_literals;

struct Received {
    char house;
    int device;
    TvyrX10Functions func;
    int value;
    bool operator==(const Received&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Received& r)
{
    return out << r.house << r.device << " f" << int(r.func) << " v" << r.value;
}

// The real component on the real serial layer, against the simulator.
class Cm11Test : public ::testing::Test {
protected:
    // Generous, so a loaded machine does not turn a slow answer into a retry.
    explicit Cm11Test(std::chrono::milliseconds readTimeout = 2000ms) : x10_(readTimeout)
    {
        x10_.OnRecvX10 = [this](Object* sender, char h, int d, TvyrX10Functions f, int v, int ext) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(sender, x10_.ServeThread());
            EXPECT_EQ(ext, 0);
            received_.push_back({h, d, f, v});
        };
        x10_.OnAllSent = [this](Object* sender) {
            EXPECT_EQ(sender, &x10_);
            ++allSent_;
        };
        x10_.OnCommsError = [this](Object* sender, bool& abort) {
            EXPECT_EQ(sender, &x10_);
            EXPECT_FALSE(abort);
            ++commsErrors_;
        };
        x10_.OnServeThreadEnded = [this](Object*, const std::string& message) {
            std::lock_guard lock(mutex_);
            ended_ = message;
        };
        x10_.SetPort(sim_.SlavePath());
    }

    ~Cm11Test() override { x10_.Close(); }

    std::vector<Received> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The computer's side of the transcript only.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> pc;
        for (const auto& line : sim_.Transcript())
            if (line.rfind("PC ", 0) == 0)
                pc.push_back(line.substr(3));
        return pc;
    }

    bool waitAllSent(int count) { return WaitUntil([&] { return allSent_.load() >= count; }); }

    Cm11Simulator sim_;
    TvyrX10 x10_;
    std::mutex mutex_;
    std::vector<Received> received_;
    std::string ended_;
    std::atomic<int> allSent_{0};
    std::atomic<int> commsErrors_{0};
};

TEST_F(Cm11Test, DeviceOnFollowsTheHandshake)
{
    x10_.Open();
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {"PC 04 66", "IF 6A", "PC 00", "IF 55",
                                               "PC 06 62", "IF 68", "PC 00", "IF 55"};
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 ON"});
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11Test, CommandsBecomeTheirBlocks)
{
    x10_.Open();
    TvyrX10ServeThread& thread = *x10_.ServeThread();
    const struct {
        std::function<void()> issue;
        std::vector<std::string> blocks;
        const char* command;
    } cases[] = {
        {[&] { x10_.DeviceDim('A', 1, 10); }, {"04 66", "00", "1E 64", "00"}, "A1 DIM 3"},
        {[&] { x10_.DeviceBright('b', 2, 100); }, {"04 EE", "00", "CE E5", "00"}, "B2 BRIGHT 25"},
        {[&] { x10_.DeviceDim('A', 1, 125); }, {"04 66", "00", "FE 64", "00"}, "A1 DIM 31"},
        {[&] { x10_.DeviceDim('A', 1, 126); }, {"04 66", "00", "06 64", "00"}, "A1 DIM 0"},
        {[&] { x10_.DeviceOff('P', 16); }, {"04 CC", "00", "06 C3", "00"}, "P16 OFF"},
        {[&] { thread.DeviceAllUnitsOff('A'); }, {"04 60", "00", "06 60", "00"}, "A13 ALL UNITS OFF"},
        {[&] { thread.DeviceStatus('M', 13); }, {"04 00", "00", "06 0F", "00"}, "M13 STATUS REQUEST"},
        {[&] { thread.SetRingIndicator(true); }, {"EB", "00"}, "RING ON"},
        {[&] { thread.SetRingIndicator(false); }, {"DB", "00"}, "RING OFF"},
    };
    int passes = 0;
    for (const auto& c : cases) {
        sim_.ClearRecords();
        c.issue();
        ASSERT_TRUE(waitAllSent(++passes)) << c.command;
        EXPECT_EQ(sent(), c.blocks) << c.command;
        EXPECT_EQ(sim_.Commands(), std::vector<std::string>{c.command});
    }
}

TEST_F(Cm11Test, PollDuringAPassIsAnsweredAndTheBlockResent)
{
    x10_.Open();
    sim_.PollInsteadOfNextChecksum({0x03, 0x02, 0x66, 0x62});
    x10_.DeviceOn('B', 2);
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {"PC 04 EE", "IF 5A", "PC C3",    "IF 03 02 66 62", "PC 04 EE",
                                               "IF F2",    "PC 00", "IF 55",    "PC 06 E2",       "IF E8",
                                               "PC 00",    "IF 55"};
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(received(), (std::vector<Received>{{'A', 1, fX10On, 0}}));
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11Test, WrongChecksumsResendWithinABound)
{
    x10_.Open();
    sim_.SetWrongChecksums(2);
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66", "00", "06 62", "00"}));
    EXPECT_EQ(commsErrors_.load(), 0);

    // An interface that never gives the right checksum uses up the attempts too.
    sim_.ClearRecords();
    sim_.SetWrongChecksums(1000);
    x10_.DeviceOff('A', 1);
    ASSERT_TRUE(waitAllSent(2));
    EXPECT_EQ(commsErrors_.load(), 2);
    EXPECT_EQ(sent().size(), 2u * 3 * TvyrX10CM11ServeThread::kMaxWrongRepliesPerAttempt);
}

class SilentCm11Test : public Cm11Test {
protected:
    SilentCm11Test() : Cm11Test(100ms) {}
};

TEST_F(SilentCm11Test, SilentInterfaceGetsThreeTriesPerBlock)
{
    sim_.SetSilent(true);
    x10_.Open();
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66", "06 62", "06 62", "06 62"}));
    EXPECT_EQ(commsErrors_.load(), 2);
    EXPECT_TRUE(x10_.IsOpen());
}

TEST_F(SilentCm11Test, AbortLeavesTheRestForTheNextPass)
{
    x10_.OnCommsError = [this](Object*, bool& abort) {
        abort = true;
        ++commsErrors_;
    };
    sim_.SetSilent(true);
    x10_.Open();
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    sim_.SetSilent(false);
    ASSERT_TRUE(waitAllSent(2));
    EXPECT_EQ(commsErrors_.load(), 1);
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A ON"});  // the address block was dropped
}

TEST(Cm11Uploads, RaiseTheirEvents)
{
    using Upload = std::vector<uint8_t>;
    const struct {
        const char* name;
        std::vector<Upload> uploads;
        std::vector<Received> events;
    } cases[] = {
        {"on", {{0x03, 0x02, 0x66, 0x62}}, {{'A', 1, fX10On, 0}}},
        {"dim", {{0x04, 0x02, 0x66, 0x64, 0x69}}, {{'A', 1, fX10Dim, 50}}},
        {"all units off", {{0x02, 0x01, 0x60}}, {{'A', -1, fX10AllUnitsOff, 0}}},
        {"status on", {{0x02, 0x01, 0x6D}}, {{'A', 0, fX10StatusOn, 0}}},
        {"two addresses first", {{0x03, 0x00, 0x66, 0x6A}, {0x02, 0x01, 0x62}},
         {{'A', 1, fX10On, 0}, {'A', 4, fX10On, 0}}},
        {"last device", {{0x03, 0x02, 0x66, 0x62}, {0x02, 0x01, 0x63}}, {{'A', 1, fX10On, 0}, {'A', 1, fX10Off, 0}}},
        {"empty upload skipped", {{0x00}, {0x03, 0x02, 0x66, 0x62}}, {{'A', 1, fX10On, 0}}},
        {"house of the function", {{0x03, 0x02, 0xE6, 0x62}}, {{'A', 1, fX10On, 0}}},
        // Twelve addresses before a function: the oldest is dropped, eleven remain.
        {"twelve addresses",
         {{0x09, 0x00, 0x66, 0x6E, 0x62, 0x6A, 0x61, 0x69, 0x65, 0x6D},
          {0x05, 0x00, 0x67, 0x6F, 0x63, 0x6B},
          {0x02, 0x01, 0x62}},
         {{'A', 2, fX10On, 0}, {'A', 3, fX10On, 0}, {'A', 4, fX10On, 0}, {'A', 5, fX10On, 0}, {'A', 6, fX10On, 0},
          {'A', 7, fX10On, 0}, {'A', 8, fX10On, 0}, {'A', 9, fX10On, 0}, {'A', 10, fX10On, 0}, {'A', 11, fX10On, 0},
          {'A', 12, fX10On, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cm11Simulator sim;
        TvyrX10 x10(2000ms);
        std::mutex mutex;
        std::vector<Received> events;
        x10.OnRecvX10 = [&](Object*, char h, int d, TvyrX10Functions f, int v, int) {
            std::lock_guard lock(mutex);
            events.push_back({h, d, f, v});
        };
        x10.SetPort(sim.SlavePath());
        x10.Open();
        for (const Upload& upload : c.uploads) {
            const size_t before = sim.Transcript().size();
            sim.SendPoll(upload);
            ASSERT_TRUE(sim.WaitFor([&] { return sim.Transcript().size() >= before + 3; }));
        }
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(mutex);
            return events.size() >= c.events.size();
        }));
        // A later command still goes out: the serve thread is alive.
        x10.DeviceOn('C', 3);
        ASSERT_TRUE(sim.WaitFor([&] { return !sim.Commands().empty(); }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(events, c.events);
        x10.Close();
    }
}

TEST(Cm11Clock, MessageBytes)
{
    auto tm = [](int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return t;
    };
    using Bytes = std::array<uint8_t, 7>;
    EXPECT_EQ(TvyrX10CM11ServeThread::ClockMessage(tm(2008, 3, 1, 13, 45, 30), 'A', false, false),
              (Bytes{0x9B, 0x1E, 0x69, 0x06, 0x3D, 0x40, 0x60}));
    // Day 300 of 2008 is a Sunday.
    EXPECT_EQ(TvyrX10CM11ServeThread::ClockMessage(tm(2008, 10, 26, 0, 0, 0), 'p', true, true),
              (Bytes{0x9B, 0x00, 0x00, 0x00, 0x2C, 0x81, 0xC6}));
    EXPECT_THROW(TvyrX10CM11ServeThread::ClockMessage(tm(2008, 1, 1, 0, 0, 0), 'Q', false, false), EvyrX10);
}

TEST_F(Cm11Test, PowerFailIsAnsweredWithTheClock)
{
    // Handlers are set before Open; this one sets the clock on its first call only.
    std::atomic<int> calls{0};
    x10_.OnPowerFail = [&calls](Object*, char& house, std::tm& clock, bool&, bool&) {
        EXPECT_EQ(house, 'A');
        if (calls++ > 0)
            return;
        clock = std::tm{};
        clock.tm_year = 108;
        clock.tm_mon = 2;
        clock.tm_mday = 1;
        clock.tm_hour = 13;
        clock.tm_min = 45;
        clock.tm_sec = 30;
    };
    x10_.Open();
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return !sim_.ClockAnswers().empty(); }));
    EXPECT_EQ(sim_.ClockAnswers()[0], (std::array<uint8_t, 7>{0x9B, 0x1E, 0x69, 0x06, 0x3D, 0x40, 0x60}));

    // Left alone, the values are the current time and monitored house A.
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.ClockAnswers().size() == 2; }));
    EXPECT_EQ(sim_.ClockAnswers()[1][0], 0x9B);
    EXPECT_EQ(sim_.ClockAnswers()[1][6], 0x60);
}

TEST_F(Cm11Test, OnSendX10ReportsEveryCommandOnAnOpenComponent)
{
    std::vector<std::string> sends;
    x10_.OnSendX10 = [&](Object* sender, char h, int d, TvyrX10Functions f, int v, int ext) {
        EXPECT_EQ(sender, &x10_);
        sends.push_back(std::string(1, h) + std::to_string(d) + " f" + std::to_string(f) + " v" + std::to_string(v) +
                        " e" + std::to_string(ext));
    };
    try {
        x10_.DeviceOn('A', 1);
        FAIL() << "sent while closed";
    } catch (const EvyrX10& e) {
        EXPECT_EQ(e.message(), "X10 not open.");
    }
    EXPECT_TRUE(sends.empty());

    x10_.Open();
    x10_.DeviceDim('A', 1, 10);
    try {
        x10_.DeviceOn('Q', 1);
        FAIL() << "accepted house Q";
    } catch (const EvyrX10& e) {
        EXPECT_EQ(e.message(), "Invalid housecode (A-P or empty for all)");
    }
    EXPECT_THROW(x10_.DeviceOff('A', 0), EvyrX10);
    x10_.DeviceOn('A', static_cast<uint8_t>(257));
    EXPECT_EQ(sends, (std::vector<std::string>{"A1 f4 v10 e0", "Q1 f2 v0 e0", "A0 f3 v0 e0", "A1 f2 v0 e0"}));
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Commands().size() == 2; }));
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"A1 DIM 3", "A1 ON"}));  // nothing of the rejected ones
}

TEST_F(Cm11Test, ListenersHearSentAndReceivedUntilTheyGo)
{
    x10_.Open();
    std::mutex mutex;
    std::vector<std::string> heard;
    auto listener = std::make_unique<Component>();
    x10_.AddListener(listener.get(), [&](Object*, char h, int d, TvyrX10Functions f, int, int) {
        std::lock_guard lock(mutex);
        heard.push_back(std::string(1, h) + std::to_string(d) + " f" + std::to_string(f));
    });
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    sim_.SendPoll({0x03, 0x02, 0x6A, 0x63});
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    listener.reset();
    x10_.DeviceOff('A', 1);
    ASSERT_TRUE(waitAllSent(2));
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"A1 f2", "A4 f3"}));
}

TEST_F(Cm11Test, UnpluggedInterfaceClosesTheComponentAndIsReopenedLater)
{
    // The port is reached through a link, as /dev/serial/by-id names an adapter.
    const std::string link = std::filesystem::temp_directory_path() / ("x10-test-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(sim_.SlavePath(), link);
    x10_.SetPort(link);
    x10_.Open();
    ASSERT_TRUE(x10_.IsOpen());

    sim_.Unplug();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex_);
        return !ended_.empty();
    }));
    EXPECT_EQ(ended_.rfind("Unable to read from com port: ", 0), 0u) << ended_;
    EXPECT_FALSE(x10_.IsOpen());
    EXPECT_THROW(x10_.DeviceOn('A', 1), EvyrX10);

    Cm11Simulator replugged;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(replugged.SlavePath(), link);
    x10_.Open();
    x10_.DeviceOn('A', 1);
    EXPECT_TRUE(replugged.WaitFor([&] { return replugged.Commands() == std::vector<std::string>{"A1 ON"}; }));
    x10_.Close();
    std::filesystem::remove(link);
}

TEST_F(Cm11Test, OpenFailuresLeaveTheComponentClosed)
{
    x10_.SetPort("/dev/no-such-port");
    try {
        x10_.Open();
        FAIL() << "opened a missing port";
    } catch (const ESerialError& e) {
        EXPECT_EQ(e.message(), "Unable to open com port: 2");
    }
    EXPECT_FALSE(x10_.IsOpen());

    // One program at a time on a port.
    x10_.SetPort(sim_.SlavePath());
    x10_.Open();
    TvyrX10 other;
    other.SetPort(sim_.SlavePath());
    EXPECT_THROW(other.Open(), ESerialError);
    EXPECT_FALSE(other.IsOpen());

    // Close and open again on the port of that moment.
    x10_.Close();
    x10_.Close();
    EXPECT_FALSE(x10_.IsOpen());
    other.Open();
    EXPECT_TRUE(other.IsOpen());
    other.Close();
    EXPECT_EQ(x10_.Version(), "1.04");
    x10_.SetVersion("9.99");
    EXPECT_EQ(x10_.Version(), "1.04");
}

TEST(SerialDevicePath, PortNamesMapToDevices)
{
    SetComDeviceResolver(nullptr);
    EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath("COM8"), "/dev/ttyS7");
    EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    SetComDeviceResolver([](int n) { return n == 3 ? std::string("/dev/serial/by-id/usb-x10") : std::string(); });
    EXPECT_EQ(SerialDevicePath("COM3"), "/dev/serial/by-id/usb-x10");
    EXPECT_EQ(SerialDevicePath("COM4"), "/dev/ttyS3");
    SetComDeviceResolver(nullptr);
}

}  // namespace
}  // namespace x10
