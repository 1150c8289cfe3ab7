#include "cm11sim/cm11_simulator.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm11/cm11_link.h"
#include "support/local_time.h"
#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

namespace x10 {
namespace {

using x10sim::Cm11Simulator;
using x10test::WaitUntil;
using namespace std::chrono_literals;

DeviceCommand command(char house, int unit, X10Function function, int amount = 0)
{
    return DeviceCommand{X10Address::Unit(house, unit), function, amount, CommandPath::PowerLine};
}

DeviceCommand houseCommand(char house, X10Function function)
{
    return DeviceCommand{X10Address::House(house), function, 0, CommandPath::PowerLine};
}

// The real link on the real serial layer, against the simulator.
class Cm11LinkTest : public ::testing::Test {
protected:
    // Generous, so a loaded machine does not turn a slow answer into a retry.
    explicit Cm11LinkTest(std::chrono::milliseconds readTimeout = 2000ms) : readTimeout_(readTimeout) {}

    ~Cm11LinkTest() override { link_.reset(); }

    void open(std::function<std::tm()> clock = {})
    {
        Cm11Handlers handlers;
        handlers.heard = [this](const PowerLineReception& r) {
            std::lock_guard lock(mutex_);
            received_.push_back(r.address.Text() + " " + FunctionName(r.function) +
                                (r.amount ? " " + std::to_string(*r.amount) : ""));
        };
        handlers.allSent = [this] { ++allSent_; };
        handlers.commsError = [this] { ++commsErrors_; };
        handlers.powerFail = [this] { ++powerFails_; };
        handlers.note = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            notes_.push_back(text);
        };
        handlers.ended = [this](const std::string& message) {
            std::lock_guard lock(mutex_);
            ended_ = message;
        };
        handlers.localTime = std::move(clock);
        link_ = std::make_unique<Cm11Link>(sim_.SlavePath(), readTimeout_, handlers);
        link_->Start();
    }

    std::vector<std::string> received()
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
    std::unique_ptr<Cm11Link> link_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::string ended_;
    std::atomic<int> allSent_{0};
    std::atomic<int> commsErrors_{0};
    std::vector<std::string> notes_;  // under mutex_
    std::atomic<int> powerFails_{0};
};

TEST_F(Cm11LinkTest, DeviceOnFollowsTheHandshake)
{
    open();
    link_->Queue(command('A', 1, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {"PC 04 66", "IF 6A", "PC 00", "IF 55",
                                               "PC 06 62", "IF 68", "PC 00", "IF 55"};
    EXPECT_TRUE(sim_.WaitFor([&] { return sim_.Commands() == std::vector<std::string>{"A1 ON"}; }));
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11LinkTest, CommandsBecomeTheirBlocks)
{
    open();
    // 22 steps are full scale: (amount x 22 + 50) div 100. A whole house addresses its unit code 0.
    const struct {
        DeviceCommand command;
        std::vector<std::string> blocks;
        const char* heard;
    } cases[] = {
        {command('A', 1, X10Function::Dim, 10), {"04 66", "00", "16 64", "00"}, "A1 DIM 2"},
        {command('A', 1, X10Function::Dim, 50), {"04 66", "00", "5E 64", "00"}, "A1 DIM 11"},
        {command('A', 1, X10Function::Dim, 100), {"04 66", "00", "B6 64", "00"}, "A1 DIM 22"},
        {command('b', 2, X10Function::Bright, 100), {"04 EE", "00", "B6 E5", "00"}, "B2 BRIGHT 22"},
        {command('A', 1, X10Function::Bright, 5), {"04 66", "00", "0E 65", "00"}, "A1 BRIGHT 1"},
        {command('A', 1, X10Function::Dim, 0), {"04 66", "00", "06 64", "00"}, "A1 DIM 0"},
        {command('P', 16, X10Function::Off), {"04 CC", "00", "06 C3", "00"}, "P16 OFF"},
        {houseCommand('A', X10Function::AllUnitsOff), {"04 60", "00", "06 60", "00"}, "A13 ALL UNITS OFF"},
        {houseCommand('B', X10Function::AllLightsOn), {"04 E0", "00", "06 E1", "00"}, "B13 ALL LIGHTS ON"},
        {houseCommand('C', X10Function::AllLightsOff), {"04 20", "00", "06 26", "00"}, "C13 ALL LIGHTS OFF"},
    };
    int passes = 0;
    for (const auto& c : cases) {
        sim_.ClearRecords();
        link_->Queue(c.command);
        ASSERT_TRUE(waitAllSent(++passes)) << c.heard;
        // The simulator writes down what it decoded on its own thread, maybe only after
        // its 0x55 reached the link: wait for it before the next case clears the records.
        EXPECT_TRUE(sim_.WaitFor([&] { return sim_.Commands() == std::vector<std::string>{c.heard}; })) << c.heard;
        EXPECT_EQ(sent(), c.blocks) << c.heard;
    }
    EXPECT_EQ(commsErrors_.load(), 0);
}

// Blocks whose checksum is 0x5A (a poll's byte) or 0xA5 (a power-fail request's):
// the checksum is the checksum. Each arrives once, with no comms error, no poll
// answer and no clock message.
TEST_F(Cm11LinkTest, BlocksWhoseChecksumLooksLikeARequestArriveOnce)
{
    open();
    const struct {
        DeviceCommand command;
        std::vector<std::string> transcript;
        const char* heard;
    } cases[] = {
        // G1's address would sum to 5A under 04; it goes under 0C (a dim bit the interface ignores).
        {command('G', 1, X10Function::On),
         {"PC 0C 56", "IF 62", "PC 00", "IF 55", "PC 06 52", "IF 58", "PC 00", "IF 55"}, "G1 ON"},
        {command('D', 5, X10Function::On),
         {"PC 04 A1", "IF A5", "PC 00", "IF 55", "PC 06 A2", "IF A8", "PC 00", "IF 55"}, "D5 ON"},
        // 63 percent is 14 steps: 76 E4 sums to 5A.
        {command('B', 1, X10Function::Dim, 63),
         {"PC 04 E6", "IF EA", "PC 00", "IF 55", "PC 76 E4", "IF 5A", "PC 00", "IF 55"}, "B1 DIM 14"},
        {command('G', 2, X10Function::Dim, 0),
         {"PC 04 5E", "IF 62", "PC 00", "IF 55", "PC 06 54", "IF 5A", "PC 00", "IF 55"}, "G2 DIM 0"},
    };
    int passes = 0;
    for (const auto& c : cases) {
        sim_.ClearRecords();
        link_->Queue(c.command);
        ASSERT_TRUE(waitAllSent(++passes)) << c.heard;
        EXPECT_TRUE(sim_.WaitFor([&] { return sim_.Commands() == std::vector<std::string>{c.heard}; })) << c.heard;
        EXPECT_EQ(sim_.Transcript(), c.transcript) << c.heard;
    }
    EXPECT_EQ(commsErrors_.load(), 0);
    EXPECT_TRUE(sim_.ClockAnswers().empty());
    EXPECT_TRUE(received().empty());
}

// The interface really polls while a block whose checksum is 5A waits for its
// handshake: the computer takes the 5A for the checksum and writes 00, which the
// polling interface ignores; its next 5A shows it was a poll after all.
TEST_F(Cm11LinkTest, PollThatCollidesWithAChecksumIsAnsweredAndTheBlockStillArrives)
{
    open();
    sim_.PollInsteadOfNextChecksum({0x03, 0x02, 0x66, 0x62}, 0x5A);
    link_->Queue(command('B', 1, X10Function::Dim, 63));
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {
        "PC 04 E6", "IF EA", "PC 00", "IF 55",  // the address block
        "PC 76 E4", "IF 5A", "PC 00",           // a poll, taken for the checksum
        "IF 5A",    "PC C3", "IF 03 02 66 62",  // the poll again, answered
        "PC 76 E4", "IF 5A", "PC 00", "IF 55"};  // the block, once
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"B1 DIM 14"});
    EXPECT_EQ(received(), std::vector<std::string>{"A1 ON"});
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11LinkTest, WhatThePowerLineCannotCarryIsRefusedAndNothingIsQueued)
{
    open();
    const struct {
        DeviceCommand command;
        const char* message;
    } refused[] = {
        {command('A', 1, X10Function::Dim, 101), "Invalid dim amount (0-100)"},
        {command('A', 1, X10Function::Dim, -1), "Invalid dim amount (0-100)"},
        {command('A', 1, X10Function::Bright, 126), "Invalid dim amount (0-100)"},
        {command('A', 1, X10Function::Dim, 2147483647), "Invalid dim amount (0-100)"},
        {command('Q', 1, X10Function::On), "Invalid housecode (A-P or empty for all)"},
        {command('A', 0, X10Function::Off), "Invalid devicecode (1-16)"},
        {command('A', 17, X10Function::On), "Invalid devicecode (1-16)"},
        {command('A', 1, X10Function::Level, 50), "The CM11A cannot send LEVEL"},
    };
    for (const auto& c : refused) {
        try {
            link_->Queue(c.command);
            ADD_FAILURE() << "accepted " << c.command.Text();
        } catch (const X10Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    link_->Queue(command('C', 3, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"C3 ON"});
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 22", "00", "06 22", "00"}));
}

TEST_F(Cm11LinkTest, PollDuringAPassIsAnsweredAndTheBlockResent)
{
    open();
    sim_.PollInsteadOfNextChecksum({0x03, 0x02, 0x66, 0x62});
    link_->Queue(command('B', 2, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    const std::vector<std::string> expected = {"PC 04 EE", "IF 5A", "PC C3", "IF 03 02 66 62", "PC 04 EE", "IF F2",
                                               "PC 00",    "IF 55", "PC 06 E2", "IF E8",         "PC 00",    "IF 55"};
    EXPECT_EQ(sim_.Transcript(), expected);
    EXPECT_EQ(received(), std::vector<std::string>{"A1 ON"});
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11LinkTest, WrongChecksumsResendWithinABound)
{
    open();
    sim_.SetWrongChecksums(2);
    link_->Queue(command('A', 1, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66", "00", "06 62", "00"}));
    EXPECT_EQ(commsErrors_.load(), 0);

    // An interface that never gives the right checksum uses up the attempts too;
    // the failed address block takes its function block with it.
    sim_.ClearRecords();
    sim_.SetWrongChecksums(1000);
    link_->Queue(command('A', 1, X10Function::Off));
    ASSERT_TRUE(waitAllSent(2));
    EXPECT_EQ(commsErrors_.load(), 1);
    const std::vector<std::string> tries(Cm11Link::kAttempts * Cm11Link::kMaxWrongRepliesPerAttempt, "04 66");
    EXPECT_EQ(sent(), tries);
}

TEST_F(Cm11LinkTest, NoiseBeforeTheReadyByteIsSkippedAndTheBlockGoesOutOnce)
{
    // The interface has its 0x00 and sends the block: noise before its 0x55 is no failure,
    // and sending the block again would dim twice.
    open();
    std::atomic<int> delivered{0};
    sim_.NoiseBeforeNextReady({0x12, 0xFF, 0x00});
    link_->Queue(command('A', 1, X10Function::Dim, 30), [&](bool ok) { delivered += ok ? 1 : 100; });
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "00", "3E 64", "00"}));
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 DIM 7"});
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(commsErrors_.load(), 0);
}

TEST_F(Cm11LinkTest, UploadsAreHeardAndTheLinkServesOn)
{
    open();
    sim_.SendPoll({0x05, 0x0A, 0x66, 0x64, 0x69, 0x62});
    ASSERT_TRUE(WaitUntil([&] { return received().size() == 2; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"A1 DIM 50", "A1 ON"}));
    link_->Queue(command('C', 3, X10Function::On));
    ASSERT_TRUE(sim_.WaitFor([&] { return !sim_.Commands().empty(); }));
}

TEST_F(Cm11LinkTest, PowerFailIsAnsweredWithTheClockAndItsHandshake)
{
    std::atomic<int> calls{0};
    std::tm next = x10test::LocalTime(2008, 3, 1, 13, 45, 30);
    // Read before the count goes up: the test changes `next` once it sees the count.
    open([&] {
        const std::tm now = next;
        ++calls;
        return now;
    });
    sim_.SetWrongChecksums(1);
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Transcript().size() >= 7; }));
    EXPECT_EQ(sim_.Transcript(), (std::vector<std::string>{"IF A5", "PC 9B 1E 69 06 3C 40 60", "IF 6A",
                                                           "PC 9B 1E 69 06 3C 40 60", "IF 69", "PC 00", "IF 55"}));

    // 01:07:59 that day sums to 5A, the poll's byte: it is the checksum all the same.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    sim_.ClearRecords();
    next = x10test::LocalTime(2008, 3, 1, 1, 7, 59);
    sim_.SendPowerFail();
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Transcript().size() >= 5; }));
    EXPECT_EQ(sim_.Transcript(),
              (std::vector<std::string>{"IF A5", "PC 9B 3B 43 00 3C 40 60", "IF 5A", "PC 00", "IF 55"}));
    EXPECT_EQ(powerFails_.load(), 2);

    // The request has ended: the interface takes commands again.
    link_->Queue(command('A', 1, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 ON"});
    EXPECT_EQ(commsErrors_.load(), 0);
}

class SilentCm11LinkTest : public Cm11LinkTest {
protected:
    SilentCm11LinkTest() : Cm11LinkTest(100ms) {}
};

TEST_F(SilentCm11LinkTest, AFailedAddressBlockTakesItsFunctionBlockWithIt)
{
    // The function block alone would switch whatever units of the house were selected before.
    sim_.SetSilent(true);
    open();
    link_->Queue(command('A', 1, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 66", "04 66", "04 66"}));
    EXPECT_EQ(commsErrors_.load(), 1);
    EXPECT_FALSE(link_->Failed());
}

TEST_F(SilentCm11LinkTest, ALostFunctionLeavesNoUnitSelectedForTheNextAddressOfItsHouse)
{
    // F4 ON loses its function block on every try: F4 stays selected in the modules, and
    // "F9 OFF" alone would switch F4 off with F9.
    open();
    sim_.DropFunctionBlocks(Cm11Link::kAttempts);
    link_->Queue(command('F', 4, X10Function::On));
    ASSERT_TRUE(waitAllSent(1));
    EXPECT_EQ(commsErrors_.load(), 1);
    // Another house's command needs nothing first.
    link_->Queue(command('A', 1, X10Function::On));
    link_->Queue(command('F', 9, X10Function::Off));
    link_->Queue(command('F', 4, X10Function::On));
    ASSERT_TRUE(WaitUntil([&] { return sim_.Commands().size() >= 4; }));
    EXPECT_EQ(sent(), (std::vector<std::string>{"04 9A", "00", "06 92 (lost)", "06 92 (lost)", "06 92 (lost)",
                                                "04 66", "00", "06 62", "00",  // A1 ON
                                                "06 9F", "00",  // F STATUS REQUEST ends F4's selection
                                                "04 97", "00", "06 93", "00",  // F9 OFF
                                                "04 9A", "00", "06 92", "00"}));  // once is enough
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"A1 ON", "F4 STATUS REQUEST", "F9 OFF", "F4 ON"}));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(notes_, std::vector<std::string>{"The function for F4 was not confirmed: F STATUS REQUEST sent to "
                                               "end its selection before the next address on F"});
}

// The sending pass holds the queue's lock only to take a command out: while it
// waits on a silent interface, a command from another thread is queued at once.
TEST(Cm11Queue, ACommandDoesNotWaitForTheLine)
{
    Cm11Simulator sim;
    sim.SetSilent(true);
    Cm11Link link(sim.SlavePath(), 30s, {});  // one read time-out: far longer than the test waits
    link.Start();
    link.Queue(command('A', 1, X10Function::On));
    ASSERT_TRUE(sim.WaitFor([&] { return !sim.Transcript().empty(); }));  // the pass is waiting for the checksum
    auto queued = std::async(std::launch::async, [&] { link.Queue(command('A', 2, X10Function::On)); });
    EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
    link.Stop();  // cuts the wait short
    queued.get();
}

// ---- the interface behind device control's seam ----

class Observer : public InterfaceObserver {
public:
    void Heard(const HeardEvent& heard) override
    {
        std::lock_guard lock(mutex);
        events.push_back("heard " + heard.address.Text() + " " + FunctionName(heard.function) + " by " +
                         heard.interfaceName);
    }
    void LateFailure(const std::string&, const std::string& message) override
    {
        std::lock_guard lock(mutex);
        events.push_back("failure " + message);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST(Cm11Interface, LogsWhatItSendsAndHearsAndReportsLateFailures)
{
    Cm11Simulator sim;
    x10test::RecordingLogger log;
    Observer observer;
    std::vector<std::string> boxes;
    std::mutex boxMutex;
    Cm11Interface cm11(log, observer, [&](const std::string& text) {
        std::lock_guard lock(boxMutex);
        boxes.push_back(text);
    }, 100ms);
    cm11.UsePort({"COM3", sim.SlavePath()});
    EXPECT_EQ(cm11.PortName(), "COM3");
    InterfaceRequest request{false, "B1 ON", "b1"};
    cm11.Prepare(request);
    ASSERT_TRUE(cm11.IsOpen());
    // Each command is confirmed once, when its function block was acknowledged or given up.
    std::mutex confirmedMutex;
    std::vector<std::string> confirmations;
    auto confirm = [&](const std::string& name) {
        return [&, name](const std::optional<std::string>& failure) {
            std::lock_guard lock(confirmedMutex);
            confirmations.push_back(name + (failure ? ": " + *failure : ": confirmed"));
        };
    };
    auto confirmed = [&] {
        std::lock_guard lock(confirmedMutex);
        return confirmations;
    };
    cm11.Send(request, command('B', 1, X10Function::On), confirm("B1 ON"));
    cm11.Send(request, houseCommand('B', X10Function::AllUnitsOff), confirm("B ALL UNITS OFF"));
    // A command the link refuses is logged as handed over all the same, and goes nowhere.
    EXPECT_THROW(cm11.Send(request, command('B', 17, X10Function::On), confirm("B17 ON")), X10Error);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.Commands().size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return confirmed().size() == 2; }));
    EXPECT_EQ(confirmed(), (std::vector<std::string>{"B1 ON: confirmed", "B ALL UNITS OFF: confirmed"}));
    sim.SendPoll({0x02, 0x01, 0x60});
    ASSERT_TRUE(WaitUntil([&] { return !observer.Events().empty(); }));
    EXPECT_EQ(observer.Events(), std::vector<std::string>{"heard A ALL UNITS OFF by CM11A"});

    sim.SetSilent(true);
    cm11.Send(request, command('B', 1, X10Function::Off), confirm("B1 OFF"));
    ASSERT_TRUE(WaitUntil([&] { return confirmed().size() == 3; }));
    EXPECT_EQ(confirmed()[2], std::string("B1 OFF: ") + Cm11Interface::kCommsErrorMessage);
    EXPECT_EQ(observer.Events().size(), 1u) << "the command's confirmation names it; no failure without a device";
    ASSERT_TRUE(WaitUntil([&] { return log.Has("X10 CM11", "ERROR"); }));
    EXPECT_TRUE(log.Has(" COM ", "CM11 Port = COM3"));
    // The house as the command gave it, unit 0 for a whole house, -1 for none heard.
    EXPECT_TRUE(log.Has("X10 CM11", "Send: b1"));
    EXPECT_TRUE(log.Has("X10 CM11", "Send: b0"));
    EXPECT_TRUE(log.Has("X10 CM11", "Send: b17"));
    EXPECT_TRUE(log.Has("X10 CM11", "Recieve: A-1"));
    EXPECT_TRUE(log.Has("X10 CM11", "All Sent"));

    // The pass that failed is not "All Sent"; the next one that goes out is.
    sim.SetSilent(false);
    cm11.Send(request, command('B', 2, X10Function::On), confirm("B2 ON"));
    ASSERT_TRUE(WaitUntil([&] {
        const auto lines = log.Descriptions("X10 CM11");
        return !lines.empty() && lines.back() == "All Sent" &&
               std::find(lines.begin(), lines.end(), "Send: b2") != lines.end();
    }));
    const auto lines = log.Descriptions("X10 CM11");
    const auto error = std::find(lines.begin(), lines.end(), "ERROR");
    EXPECT_EQ(std::find(error, lines.end(), "All Sent"), std::find(lines.begin(), lines.end(), "Send: b2") + 1)
        << ::testing::PrintToString(lines);
    std::lock_guard lock(boxMutex);
    EXPECT_EQ(boxes, std::vector<std::string>{"X10 CM11 Error Reported"});
}

TEST(Cm11Interface, AnUnpluggedInterfaceIsOpenedAgainByTheNextCommand)
{
    auto sim = std::make_unique<Cm11Simulator>();
    x10test::RecordingLogger log;
    Observer observer;
    Cm11Interface cm11(log, observer, nullptr, 2000ms);
    // The port is reached through a link, as /dev/serial/by-id names an adapter.
    const std::string link = std::filesystem::temp_directory_path() / ("x10-test-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(sim->SlavePath(), link);
    cm11.UsePort({"COM1", link});
    cm11.Prepare({});
    ASSERT_TRUE(cm11.IsOpen());

    // A command still queued when the line fails is given up on. The line fails while the
    // link waits for the checksum of what it wrote, so it is the read that meets the failure
    // (unplugged before the write, the write would).
    std::promise<std::optional<std::string>> dropped;
    sim->SetSilent(true);
    sim->ResetFirstByteTime();
    cm11.Send({}, command('A', 2, X10Function::On),
              [&](const std::optional<std::string>& failure) { dropped.set_value(failure); });
    ASSERT_TRUE(sim->WaitFor([&] { return sim->FirstByteTime().has_value(); }));
    sim->Unplug();
    auto droppedResult = dropped.get_future();
    ASSERT_EQ(droppedResult.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(droppedResult.get().has_value());
    ASSERT_TRUE(WaitUntil([&] { return !observer.Events().empty(); }));
    EXPECT_EQ(observer.Events()[0].rfind("failure Unable to read from com port: ", 0), 0u) << observer.Events()[0];
    EXPECT_FALSE(cm11.IsOpen());
    try {
        cm11.Send({}, command('A', 1, X10Function::On), nullptr);
        FAIL() << "sent while closed";
    } catch (const X10Error& e) {
        EXPECT_EQ(e.message(), "X10 not open.");
    }

    Cm11Simulator replugged;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(replugged.SlavePath(), link);
    cm11.Prepare({});
    cm11.Send({}, command('A', 1, X10Function::On), nullptr);
    EXPECT_TRUE(replugged.WaitFor([&] { return replugged.Commands() == std::vector<std::string>{"A1 ON"}; }));
    cm11.Close();
    std::filesystem::remove(link);
}

TEST(Cm11Interface, OpenFailuresLeaveItClosed)
{
    Cm11Simulator sim;
    x10test::RecordingLogger log;
    Observer observer;
    Cm11Interface cm11(log, observer, nullptr);
    cm11.UsePort({"COM8", "/dev/no-such-port"});
    try {
        cm11.Prepare({});
        FAIL() << "opened a missing port";
    } catch (const ESerialError& e) {
        EXPECT_EQ(e.message(), "Unable to open com port: 2");
    }
    EXPECT_FALSE(cm11.IsOpen());

    // One program at a time on a port.
    cm11.UsePort({"COM1", sim.SlavePath()});
    cm11.Prepare({});
    Cm11Interface other(log, observer, nullptr);
    other.UsePort({"COM1", sim.SlavePath()});
    EXPECT_THROW(other.Prepare({}), ESerialError);
    EXPECT_FALSE(other.IsOpen());

    // Closing lets the port go.
    cm11.Close();
    cm11.Close();
    EXPECT_FALSE(cm11.IsOpen());
    other.Prepare({});
    EXPECT_TRUE(other.IsOpen());
}

TEST(Cm11Interface, InUseItIsOpenedAtOnceHeardWithoutACommandAndOpenedAgainWhenItComesBack)
{
    x10test::RecordingLogger log;
    Observer observer;
    Cm11Interface cm11(log, observer, nullptr, 2000ms, RetryBackoff{20ms, 100ms});
    const auto heardCount = [&] {
        const auto events = observer.Events();
        return std::count(events.begin(), events.end(), "heard A5 ON by CM11A");
    };
    const auto state = [&] { return cm11.Health().state; };
    // The port is a link that points nowhere yet, as /dev/serial/by-id does before the
    // adapter is plugged in.
    const std::string link = std::filesystem::temp_directory_path() / ("x10-keep-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    cm11.UsePort({"COM1", link});
    cm11.SetInUse(true);
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::NotFound; }));
    const InterfaceHealth missing = cm11.Health();
    EXPECT_EQ(missing.name, "CM11A");
    EXPECT_EQ(missing.path, link);
    EXPECT_EQ(missing.error, "Unable to open com port: 2");
    EXPECT_TRUE(missing.nextRetry.has_value());

    // Plugged in: opened by itself, and an upload is heard with no command ever sent.
    auto sim = std::make_unique<Cm11Simulator>();
    std::filesystem::create_symlink(sim->SlavePath(), link);
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::Open; }));
    sim->SendPoll({0x03, 0x02, 0x61, 0x62});  // A5, ON
    ASSERT_TRUE(WaitUntil([&] { return heardCount() == 1; }));

    // Unplugged and plugged in again: heard again, still without a command.
    sim->Unplug();
    // Tried again and found missing (not merely lost), before anything comes back.
    ASSERT_TRUE(WaitUntil([&] { return cm11.Health().error.rfind("Unable to open com port: ", 0) == 0; }));
    sim.reset();
    Cm11Simulator replugged;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(replugged.SlavePath(), link);
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::Open; }));
    replugged.SendPoll({0x03, 0x02, 0x61, 0x62});
    ASSERT_TRUE(WaitUntil([&] { return heardCount() == 2; }));
    EXPECT_TRUE(replugged.Commands().empty());

    // The loss and the return are logged once each time, never each try.
    const auto errors = log.Descriptions(" ERROR");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) { return line.rfind("CM11A at " + link + ": ", 0) == 0; }),
              2)
        << ::testing::PrintToString(errors);
    EXPECT_EQ(log.Descriptions("  INIT ").size(), 2u);

    // No longer in use: let go, and the port is free for another program.
    cm11.SetInUse(false);
    EXPECT_EQ(state(), LinkState::Closed);
    EXPECT_FALSE(cm11.IsOpen());
    Cm11Interface other(log, observer, nullptr);
    other.UsePort({"COM1", link});
    EXPECT_NO_THROW(other.Prepare({}));
    other.Close();
    std::filesystem::remove(link);
}

TEST(SerialDevicePath, PortNamesMapToDevices)
{
    EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath("COM8"), "/dev/ttyS7");
    EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    const ComDeviceLookup lookup = [](int n) { return n == 3 ? std::string("/dev/serial/by-id/usb-x10") : std::string(); };
    EXPECT_EQ(SerialDevicePath("COM3", lookup), "/dev/serial/by-id/usb-x10");
    EXPECT_EQ(SerialDevicePath("COM4", lookup), "/dev/ttyS3");
}

}  // namespace
}  // namespace x10
