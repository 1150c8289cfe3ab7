#include "cm11sim/cm11_simulator.h"
#include "serial/serial_port.h"
#include "support/test_client.h"
#include "x10ctl/x10.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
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
    explicit Cm11Test(std::chrono::milliseconds readTimeout = 2000ms) : readTimeout_(readTimeout), x10_(readTimeout)
    {
        x10_.OnRecvX10 = [this](Object* sender, char h, int d, TvyrX10Functions f, int v, int ext) {
            std::lock_guard lock(mutex_);
            EXPECT_NE(dynamic_cast<TvyrX10CM11ServeThread*>(sender), nullptr) << "raised by the serve thread";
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

    ~Cm11Test() override
    {
        direct_.reset();
        x10_.Close();
    }

    // A serve thread of the component's kind on the simulator's line, for the
    // operations the component itself does not offer; the component stays closed
    // and lends it its handlers.
    TvyrX10CM11ServeThread& directThread()
    {
        direct_ = std::make_unique<TvyrX10CM11ServeThread>(&x10_, sim_.SlavePath(), readTimeout_);
        direct_->Start();
        return *direct_;
    }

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

    const std::chrono::milliseconds readTimeout_;
    Cm11Simulator sim_;
    TvyrX10 x10_;
    std::unique_ptr<TvyrX10CM11ServeThread> direct_;  // after x10_: it goes first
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
    // 22 steps are full scale: (amount x 22 + 50) div 100.
    const struct {
        std::function<void()> issue;
        std::vector<std::string> blocks;
        const char* command;
    } cases[] = {
        {[&] { x10_.DeviceDim('A', 1, 10); }, {"04 66", "00", "16 64", "00"}, "A1 DIM 2"},
        {[&] { x10_.DeviceDim('A', 1, 50); }, {"04 66", "00", "5E 64", "00"}, "A1 DIM 11"},
        {[&] { x10_.DeviceDim('A', 1, 100); }, {"04 66", "00", "B6 64", "00"}, "A1 DIM 22"},
        {[&] { x10_.DeviceBright('b', 2, 100); }, {"04 EE", "00", "B6 E5", "00"}, "B2 BRIGHT 22"},
        {[&] { x10_.DeviceBright('A', 1, 5); }, {"04 66", "00", "0E 65", "00"}, "A1 BRIGHT 1"},
        {[&] { x10_.DeviceDim('A', 1, 0); }, {"04 66", "00", "06 64", "00"}, "A1 DIM 0"},
        {[&] { x10_.DeviceOff('P', 16); }, {"04 CC", "00", "06 C3", "00"}, "P16 OFF"},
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

TEST_F(Cm11Test, OperationsOfTheServeThreadBecomeTheirBlocks)
{
    TvyrX10CM11ServeThread& thread = directThread();
    const struct {
        std::function<void()> issue;
        std::vector<std::string> blocks;
        const char* command;
    } cases[] = {
        {[&] { thread.DeviceAllUnitsOff('A'); }, {"04 60", "00", "06 60", "00"}, "A13 ALL UNITS OFF"},
        {[&] { thread.DeviceAllLightsOn('B'); }, {"04 E0", "00", "06 E1", "00"}, "B13 ALL LIGHTS ON"},
        {[&] { thread.DeviceAllLightsOff('C'); }, {"04 20", "00", "06 26", "00"}, "C13 ALL LIGHTS OFF"},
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
    EXPECT_EQ(commsErrors_.load(), 0);
}

// Blocks whose checksum is 0x5A (a poll's byte) or 0xA5 (a power-fail request's):
// the checksum is the checksum. Each arrives once, with no comms error, no poll
// answer and no clock message.
TEST_F(Cm11Test, BlocksWhoseChecksumLooksLikeARequestArriveOnce)
{
    TvyrX10CM11ServeThread& thread = directThread();
    const struct {
        std::function<void()> issue;
        std::vector<std::string> transcript;
        const char* command;
    } cases[] = {
        // G1's address would sum to 5A under 04; it goes under 0C (a dim bit the interface ignores).
        {[&] { thread.DeviceOn('G', 1); },
         {"PC 0C 56", "IF 62", "PC 00", "IF 55", "PC 06 52", "IF 58", "PC 00", "IF 55"}, "G1 ON"},
        {[&] { thread.DeviceOn('D', 5); },
         {"PC 04 A1", "IF A5", "PC 00", "IF 55", "PC 06 A2", "IF A8", "PC 00", "IF 55"}, "D5 ON"},
        // 63 percent is 14 steps: 76 E4 sums to 5A.
        {[&] { thread.DeviceDim('B', 1, 63); },
         {"PC 04 E6", "IF EA", "PC 00", "IF 55", "PC 76 E4", "IF 5A", "PC 00", "IF 55"}, "B1 DIM 14"},
        {[&] { thread.DeviceDim('G', 2, 0); },
         {"PC 04 5E", "IF 62", "PC 00", "IF 55", "PC 06 54", "IF 5A", "PC 00", "IF 55"}, "G2 DIM 0"},
        {[&] { thread.DeviceStatus('F', 3); },
         {"PC 04 92", "IF 96", "PC 00", "IF 55", "PC 06 9F", "IF A5", "PC 00", "IF 55"}, "F3 STATUS REQUEST"},
    };
    int passes = 0;
    for (const auto& c : cases) {
        sim_.ClearRecords();
        c.issue();
        ASSERT_TRUE(waitAllSent(++passes)) << c.command;
        EXPECT_EQ(sim_.Transcript(), c.transcript) << c.command;
        EXPECT_EQ(sim_.Commands(), std::vector<std::string>{c.command});
    }
    EXPECT_EQ(commsErrors_.load(), 0);
    EXPECT_TRUE(sim_.ClockAnswers().empty());
    EXPECT_TRUE(received().empty());
}

// The interface really polls while a block whose checksum is 5A waits for its
// handshake: the computer takes the 5A for the checksum and writes 00, which the
// polling interface ignores; its next 5A shows it was a poll after all.
TEST_F(Cm11Test, PollThatCollidesWithAChecksumIsAnsweredAndTheBlockStillArrives)
{
    x10_.Open();
    sim_.PollInsteadOfNextChecksum({0x03, 0x02, 0x66, 0x62}, 0x5A);
    x10_.DeviceDim('B', 1, 63);
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {
        "PC 04 E6", "IF EA", "PC 00", "IF 55",                         // the address block
        "PC 76 E4", "IF 5A", "PC 00",                                  // a poll, taken for the checksum
        "IF 5A",    "PC C3", "IF 03 02 66 62",                         // the poll again, answered
        "PC 76 E4", "IF 5A", "PC 00", "IF 55"};                        // the block, once
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"B1 DIM 14"});
    EXPECT_EQ(received(), (std::vector<Received>{{'A', 1, fX10On, 0}}));
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11Test, DimAmountsOutsideZeroToHundredAreRefusedAndNothingIsQueued)
{
    x10_.Open();
    const std::function<void()> refused[] = {
        [&] { x10_.DeviceDim('A', 1, 101); },  [&] { x10_.DeviceDim('A', 1, -1); },
        [&] { x10_.DeviceBright('A', 1, 126); }, [&] { x10_.DeviceBright('A', 1, -20); },
        [&] { x10_.DeviceDim('A', 1, 2147483647); },
    };
    for (const auto& issue : refused) {
        try {
            issue();
            ADD_FAILURE() << "accepted";
        } catch (const EvyrX10& e) {
            EXPECT_EQ(e.message(), "Invalid dim amount (0-100)");
        }
    }
    x10_.DeviceOn('C', 3);
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"C3 ON"});
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 22", "00", "06 22", "00"}));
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

    // An interface that never gives the right checksum uses up the attempts too;
    // the failed address block takes its function block with it.
    sim_.ClearRecords();
    sim_.SetWrongChecksums(1000);
    x10_.DeviceOff('A', 1);
    ASSERT_TRUE(waitAllSent(2));
    EXPECT_EQ(commsErrors_.load(), 1);
    const std::vector<std::string> tries(TvyrX10CM11ServeThread::kAttempts *
                                             TvyrX10CM11ServeThread::kMaxWrongRepliesPerAttempt,
                                         "04 66");
    EXPECT_EQ(sent(), tries);
}

class SilentCm11Test : public Cm11Test {
protected:
    SilentCm11Test() : Cm11Test(100ms) {}
};

TEST_F(SilentCm11Test, AFailedAddressBlockTakesItsFunctionBlockWithIt)
{
    // The function block alone would switch whatever units of the house were selected before.
    sim_.SetSilent(true);
    x10_.Open();
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66"}));
    EXPECT_EQ(commsErrors_.load(), 1);
    EXPECT_TRUE(x10_.IsOpen());
}

TEST_F(SilentCm11Test, AbortLeavesTheRestForTheNextPass)
{
    // The first failure aborts the pass; a command queued before it is left for the next one.
    x10_.OnCommsError = [this](Object*, bool& abort) {
        if (++commsErrors_ == 1) {
            x10_.DeviceOff('B', 2);
            sim_.SetSilent(false);
            abort = true;
        }
    };
    sim_.SetSilent(true);
    x10_.Open();
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(2));
    EXPECT_EQ(commsErrors_.load(), 1);
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"B2 OFF"});  // nothing of A1 ON
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66", "04 EE", "00", "06 E3", "00"}));
}

// The sending pass holds the queue's lock only to take a command out: while it
// waits on a silent interface, a command from another thread is queued at once.
TEST(Cm11Queue, ACommandDoesNotWaitForTheLine)
{
    Cm11Simulator sim;
    sim.SetSilent(true);
    TvyrX10 x10(30s);  // one read time-out: far longer than the test waits
    x10.SetPort(sim.SlavePath());
    x10.Open();
    x10.DeviceOn('A', 1);
    ASSERT_TRUE(sim.WaitFor([&] { return !sim.Transcript().empty(); }));  // the pass is waiting for the checksum
    auto queued = std::async(std::launch::async, [&] { x10.DeviceOn('A', 2); });
    EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
    x10.Close();  // cuts the wait short
    queued.get();
}

TEST(Cm11Uploads, TheSimulatorReadsOneMaskBitPerDataByte)
{
    EXPECT_EQ(Cm11Simulator::DecodeUpload({0x05, 0x0A, 0x66, 0x64, 0x69, 0x62}),
              (std::vector<std::string>{"A1", "A DIM 105", "A ON"}));
    EXPECT_EQ(Cm11Simulator::DecodeUpload({0x04, 0x00, 0x66, 0x6A, 0x62}), (std::vector<std::string>{"A1", "A4", "A3"}));
    EXPECT_EQ(Cm11Simulator::DecodeUpload({0x02, 0x01, 0x60}), (std::vector<std::string>{"A ALL UNITS OFF"}));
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
        // One mask bit per data byte, the dim amount's own included: the final A ON
        // is a function (bit 3), not an address.
        {"dim then on", {{0x05, 0x0A, 0x66, 0x64, 0x69, 0x62}}, {{'A', 1, fX10Dim, 50}, {'A', 1, fX10On, 0}}},
        {"bright amount then address", {{0x06, 0x0A, 0x66, 0x65, 0xD2, 0x62, 0x6A}, {0x02, 0x01, 0x63}},
         {{'A', 1, fX10Bright, 100}, {'A', 1, fX10On, 0}, {'A', 4, fX10Off, 0}}},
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

std::tm localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(Cm11Clock, MessageBytes)
{
    using Bytes = std::array<uint8_t, 7>;
    // Byte 4 is the day of the year from 0 mod 256, bit 7 of byte 5 its ninth bit;
    // byte 6 is the monitored house, bit 1 "clear battery timer", bit 0 "clear
    // monitored status" (bit 2, "purge timers", never).
    const struct {
        std::tm time;
        char house;
        bool clearBatteryTimer;
        bool clearMonitoredStatus;
        Bytes bytes;
    } cases[] = {
        // Saturday 1 March 2008, day 60 from 0.
        {localTime(2008, 3, 1, 13, 45, 30), 'A', false, false, {0x9B, 0x1E, 0x69, 0x06, 0x3C, 0x40, 0x60}},
        // Wednesday 31 December 2008, day 365 of a leap year: 256 + 0x6D.
        {localTime(2008, 12, 31, 23, 59, 59), 'A', false, false, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x60}},
        {localTime(2008, 12, 31, 23, 59, 59), 'A', true, false, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x62}},
        {localTime(2008, 12, 31, 23, 59, 59), 'A', false, true, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x61}},
        {localTime(2008, 12, 31, 23, 59, 59), 'a', true, true, {0x9B, 0x3B, 0x77, 0x0B, 0x6D, 0x88, 0x63}},
        // Sunday 26 October 2008, day 299.
        {localTime(2008, 10, 26, 0, 0, 0), 'p', true, true, {0x9B, 0x00, 0x00, 0x00, 0x2B, 0x81, 0xC3}},
        // 1 January is day 0; a date out of range is worked out first (32 January is 1 February).
        {localTime(2009, 1, 1, 0, 0, 0), 'M', false, false, {0x9B, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}},
        {localTime(2009, 1, 32, 1, 0, 0), 'A', false, false, {0x9B, 0x00, 0x3C, 0x00, 0x1F, 0x01, 0x60}},
    };
    for (const auto& c : cases) {
        const Bytes message = ClockMessage(c.time, c.house, c.clearBatteryTimer, c.clearMonitoredStatus);
        EXPECT_EQ(message, c.bytes) << c.time.tm_mon + 1 << "/" << c.time.tm_mday << " " << c.house
                                    << c.clearBatteryTimer << c.clearMonitoredStatus;
    }
    EXPECT_EQ(ClockChecksum(ClockMessage(localTime(2008, 3, 1, 13, 45, 30), 'A', false, false)), 0x69);
    EXPECT_THROW(ClockMessage(localTime(2008, 1, 1, 0, 0, 0), 'Q', false, false), EvyrX10);
}

TEST_F(Cm11Test, PowerFailIsAnsweredWithTheClockAndItsHandshake)
{
    // Handlers are set before Open; this one sets the clock on its first call only.
    std::atomic<int> calls{0};
    x10_.OnPowerFail = [&calls](Object*, char& house, std::tm& clock, bool&, bool&) {
        EXPECT_EQ(house, 'A');
        if (calls++ > 0)
            return;
        clock = localTime(2008, 3, 1, 13, 45, 30);
    };
    x10_.Open();
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Transcript().size() >= 5; }));
    EXPECT_EQ(sim_.Transcript(),
              (std::vector<std::string>{"IF A5", "PC 9B 1E 69 06 3C 40 60", "IF 69", "PC 00", "IF 55"}));

    // Left alone, the values are the current time and monitored house A.
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.ClockAnswers().size() == 2 && sim_.Transcript().size() >= 10; }));
    EXPECT_EQ(sim_.ClockAnswers()[1][0], 0x9B);
    EXPECT_EQ(sim_.ClockAnswers()[1][6], 0x60);
    EXPECT_EQ(sim_.Transcript().back(), "IF 55");

    // The request has ended: the interface takes commands again, and asked once each time.
    x10_.DeviceOn('A', 1);
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 ON"});
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11Test, ClockHandshakeResendsAfterAWrongChecksumAndTakesA5AAsTheChecksum)
{
    std::atomic<int> calls{0};
    std::tm next = localTime(2008, 3, 1, 13, 45, 30);
    x10_.OnPowerFail = [&](Object*, char&, std::tm& clock, bool&, bool&) {
        clock = next;
        ++calls;  // after the read: the test changes `next` once it sees the count
    };
    x10_.Open();
    sim_.SetWrongChecksums(1);
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Transcript().size() >= 7; }));
    EXPECT_EQ(sim_.Transcript(), (std::vector<std::string>{"IF A5", "PC 9B 1E 69 06 3C 40 60", "IF 6A",
                                                           "PC 9B 1E 69 06 3C 40 60", "IF 69", "PC 00", "IF 55"}));

    // 01:07:59 that day sums to 5A, the poll's byte: it is the checksum all the same.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    sim_.ClearRecords();
    next = localTime(2008, 3, 1, 1, 7, 59);
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Transcript().size() >= 5; }));
    EXPECT_EQ(sim_.Transcript(),
              (std::vector<std::string>{"IF A5", "PC 9B 3B 43 00 3C 40 60", "IF 5A", "PC 00", "IF 55"}));
    EXPECT_EQ(calls.load(), 2);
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
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"A1 DIM 2", "A1 ON"}));  // nothing of the rejected ones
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
