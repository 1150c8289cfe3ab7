/*
 * Tests drive Cm15Driver through a ScriptedCm15 device and a MainQueue that collects what the
 * driver posts. Send opens the device on first use, writes each encoded packet and waits for its
 * answer or the time-out before the next, reopening after an unplug or I/O error. Packets the
 * device sends back are decoded on the driver's side and posted as calls; the heard handler runs
 * only when a test calls RunAll, so tests wait on the queue size before running it. The device's
 * Written log is what each test checks, together with its count of opens.
 */
#include "interfaces/cm15/cm15_driver.h"
#include "support/scripted_cm15.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace x10;
using namespace std::chrono_literals;
using x10test::ScriptedCm15;
using x10test::WaitUntil;

namespace {

// Stands in for the main thread's queue: calls posted by the driver run when the test says.
class MainQueue {
public:
    // The returned call captures this, so the queue must outlive any driver holding it; the
    // fixture member does, as each driver is a local of the test body. Posting may come from
    // another thread, hence the lock.
    Cm15Driver::Post Poster()
    {
        return [this](std::function<void()> call) {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        };
    }
    size_t Size()
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // The calls are swapped out under the lock and run after it is released: a call that posts
    // again would otherwise block on the same non-recursive mutex, and its new call waits for the
    // next RunAll.
    void RunAll()
    {
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            calls.swap(calls_);
        }
        for (auto& call : calls)
            call();
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

DeviceCommand byPowerLine(X10Address address, X10Function function, int amount = 0)
{
    return {address, function, amount, CommandPath::PowerLine};
}

DeviceCommand byRadio(X10Address address, X10Function function, int amount = 0)
{
    return {address, function, amount, CommandPath::Radio};
}

const X10Address A1 = X10Address::Unit('A', 1);

// The driver reads local time through this, so the clock answer it writes is fixed bytes, the same
// ones the codec test expects for this time.
std::tm fixedTime()
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 12;
    t.tm_hour = 23;
    t.tm_min = 7;
    t.tm_sec = 32;
    return t;
}

class Cm15DriverTest : public ::testing::Test {
protected:
    // answerTimeout bounds the wait for each packet's answer; tests whose device stays silent pass
    // a short one to stay fast.
    std::shared_ptr<Cm15Driver> make(ScriptedCm15& device, std::chrono::milliseconds answerTimeout = 5s)
    {
        Cm15Driver::Options options;
        options.answerTimeout = answerTimeout;
        options.readSlice = 20ms;
        options.localTime = fixedTime;
        return Cm15Driver::Create(device.Transport(), main.Poster(), options);
    }

    // Returns the thrown message, or "no failure" so a missing throw shows up as a mismatch in the
    // comparison.
    static std::string failure(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    MainQueue main;
};

TEST_F(Cm15DriverTest, OpensOnTheFirstSendAndSendsEachPacketAfterTheLastIsAnswered)
{
    ScriptedCm15 device;
    auto driver = make(device);
    // Version and the attached count are known without opening the device; the first Send opens
    // it.
    EXPECT_EQ(driver->Version(), "9.8.7.6");
    EXPECT_EQ(driver->AttachedAtStart(), 1);
    EXPECT_FALSE(device.IsOpen());

    driver->Send(byPowerLine(A1, X10Function::Dim, 10));
    // A radio dim goes in 5 percent frames: 10 gave two frames in the codec test, so 100 gives
    // twenty, each with the CM15A's EB before it.
    driver->Send(byRadio(X10Address::House('A'), X10Function::Dim, 100));  // twenty frames
    const auto written = device.Written();
    ASSERT_EQ(written.size(), 2u + 20u);
    EXPECT_EQ(written[0], (UsbPacket{0x04, 0x66}));
    // 10 percent of 22 steps is 2.2, kept as 2: (2 << 3) | 6 = 0x16.
    EXPECT_EQ(written[1], (UsbPacket{0x06, 0x64, 0x16}));
    EXPECT_EQ(written[2], (UsbPacket{0xEB, 0x20, 0x60, 0x9F, 0x98, 0x67}));
    // No packet was written while the one before it still waited for its answer.
    EXPECT_EQ(device.WritesBeforeAnswerRead(), 0);
    EXPECT_EQ(device.Opens(), 1);
}

TEST_F(Cm15DriverTest, WithoutAnAnswerTheNextPacketGoesAfterTheTimeOut)
{
    ScriptedCm15 device;
    device.SetAnswers(ScriptedCm15::Answers::Silent);
    auto driver = make(device, 50ms);
    const auto start = std::chrono::steady_clock::now();
    driver->Send(byPowerLine(X10Address::Unit('B', 2), X10Function::Off));
    // Two packets, each waiting out the 50 ms time-out, take at least 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // it waited for each
    EXPECT_EQ(device.Written(), (std::vector<UsbPacket>{UsbPacket{0x04, 0xEE}, UsbPacket{0x06, 0xE3}}));
}

TEST_F(Cm15DriverTest, TheCm19aIsStartedAndItsRefusalIsAnError)
{
    ScriptedCm15 device(Cm15Model::CM19A);
    auto driver = make(device);
    driver->Send(byRadio(A1, X10Function::On));
    // A CM19A gets its startup packets before the first frame, and its frames carry no EB.
    std::vector<UsbPacket> expected = Cm19StartupPackets();
    expected.push_back(UsbPacket{0x20, 0x60, 0x9F, 0x00, 0xFF});
    EXPECT_EQ(device.Written(), expected);

    EXPECT_EQ(failure([&] { driver->Send(byPowerLine(A1, X10Function::On)); }),
              "The CM19A has no power-line interface: use sendrf");
    device.SetAnswers(ScriptedCm15::Answers::Refuse);
    // The refusal is the device's answer to an encodable command, unlike the power-line error,
    // which is thrown before anything is written.
    EXPECT_EQ(failure([&] { driver->Send(byRadio(A1, X10Function::Off)); }), "The CM19A refused the command");
    // Started once: neither failure reopened it.
    EXPECT_EQ(device.Opens(), 1);
}

TEST_F(Cm15DriverTest, NoDeviceIsAClearErrorAndAnUnplugIsRecoveredFrom)
{
    ScriptedCm15 device;
    device.Unplug();
    auto driver = make(device);
    EXPECT_EQ(driver->AttachedAtStart(), 0);
    // The LEVEL command fails with its own reason even without a device, so the command is checked
    // before the device is looked for.
    EXPECT_EQ(failure([&] { driver->Send(byPowerLine(A1, X10Function::On)); }), "CM15A/CM19A not found");
    EXPECT_EQ(failure([&] { driver->Send(byPowerLine(A1, X10Function::Level, 50)); }),
              "Unknown CM15A/CM19A command 'LEVEL' (ON, OFF, DIM or BRIGHT)");

    device.PlugIn();
    // What no model can send is refused before the device is opened.
    EXPECT_EQ(failure([&] { driver->Send(byRadio(X10Address::House('A'), X10Function::AllLightsOn)); }),
              "ALL LIGHTS ON goes by power line only (sendplc)");
    EXPECT_EQ(device.Opens(), 0);
    driver->Send(byPowerLine(A1, X10Function::On));
    device.Unplug();
    EXPECT_EQ(failure([&] { driver->Send(byPowerLine(A1, X10Function::Off)); }), "CM15A/CM19A not found");
    device.PlugIn();
    driver->Send(byPowerLine(A1, X10Function::Off));
    // One open for the first send and one after the unplug; the failed send opened nothing and
    // wrote nothing, so four packets in all.
    EXPECT_EQ(device.Opens(), 2);
    const auto written = device.Written();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[3], (UsbPacket{0x06, 0x63}));
}

TEST_F(Cm15DriverTest, AnIoErrorReopensTheDeviceAndTheCommandGoesOn)
{
    ScriptedCm15 device;
    auto driver = make(device);
    driver->Send(byPowerLine(A1, X10Function::On));
    // One failed write makes the driver reopen and write that packet again, and the command
    // finishes: C3 is 0x22 in both address and function.
    device.FailNextWrites(1);
    driver->Send(byPowerLine(X10Address::Unit('C', 3), X10Function::On));
    EXPECT_EQ(device.Opens(), 2);
    const auto written = device.Written();
    ASSERT_EQ(written.size(), 4u);  // the failed packet went again, nothing twice
    EXPECT_EQ(written[2], (UsbPacket{0x04, 0x22}));
    EXPECT_EQ(written[3], (UsbPacket{0x06, 0x22}));

    // Failing again after the reopen: the error reaches the caller, and the next send works.
    device.FailNextWrites(2);
    // With two failures the write after the reopen fails too, so the error reaches the caller; the
    // failed writes are not in the log, so the next send brings it to six.
    EXPECT_EQ(failure([&] { driver->Send(byPowerLine(A1, X10Function::Off)); }),
              "The CM15A failed: USB write failed: Input/Output Error");
    driver->Send(byPowerLine(A1, X10Function::Off));
    EXPECT_EQ(device.Written().size(), 6u);
}

TEST_F(Cm15DriverTest, ClockRequestsAreAnswered)
{
    ScriptedCm15 device;
    auto driver = make(device);
    driver->Send(byPowerLine(A1, X10Function::On));
    // The device asks for the clock unprompted; the driver writes the answer without any Send.
    device.Send({0xA5});
    const UsbPacket clock = UsbPacket{0x9B, 0x20, 0x43, 0x0B, 0x59, 0xC0, 0x60, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return device.Written().back() == clock; }));
}

TEST_F(Cm15DriverTest, ReceptionsReachTheHandlerOnTheMainThread)
{
    ScriptedCm15 device;
    auto driver = make(device);
    std::vector<HeardEvent> heard;
    std::thread::id thread;
    driver->SetHeardHandler([&](const HeardEvent& event) {
        thread = std::this_thread::get_id();
        heard.push_back(event);
    });
    driver->Send(byPowerLine(A1, X10Function::On));
    device.Send(UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x62});
    device.Send(UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF});
    device.Send(UsbPacket{0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF});  // the remote's repeat
    device.Send(UsbPacket{0x5A, 0x04, 0x02, 0x66, 0x64, 0x54});
    // Four packets but three calls: the radio repeat is dropped as the same frame again.
    ASSERT_TRUE(WaitUntil([&] { return main.Size() == 3; }));
    // The handler runs only inside RunAll, never on the driver's own thread.
    EXPECT_TRUE(heard.empty());  // nothing runs off the main thread
    main.RunAll();
    // Each names the model that heard it.
    EXPECT_EQ(heard, (std::vector<HeardEvent>{{A1, FunctionCode::On, std::nullopt, "CM15A", CommandPath::PowerLine},
                                              {A1, FunctionCode::Off, std::nullopt, "CM15A", CommandPath::Radio},
                                              {A1, FunctionCode::Dim, 40, "CM15A", CommandPath::PowerLine}}));
    EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(Cm15DriverTest, TheCm19aNamesItselfInWhatItHears)
{
    ScriptedCm15 device(Cm15Model::CM19A);
    auto driver = make(device);
    std::vector<HeardEvent> heard;
    driver->SetHeardHandler([&](const HeardEvent& event) { heard.push_back(event); });
    driver->Send(byRadio(A1, X10Function::On));
    // A CM19A radio frame comes without the 5D in front; this one decodes to unit 16.
    device.Send(UsbPacket{0x20, 0x64, 0x9B, 0x58, 0xA7});
    ASSERT_TRUE(WaitUntil([&] { return main.Size() == 1; }));
    main.RunAll();
    EXPECT_EQ(heard, (std::vector<HeardEvent>{
                         {X10Address::Unit('A', 16), FunctionCode::On, std::nullopt, "CM19A", CommandPath::Radio}}));
}

TEST_F(Cm15DriverTest, ReceptionsPostedBeforeTheDriverWentAreDropped)
{
    ScriptedCm15 device;
    auto driver = make(device);
    bool called = false;
    driver->SetHeardHandler([&](const HeardEvent&) { called = true; });
    driver->Send(byPowerLine(A1, X10Function::On));
    device.Send(UsbPacket{0x5A, 0x03, 0x02, 0x66, 0x62});
    ASSERT_TRUE(WaitUntil([&] { return main.Size() == 1; }));
    // Destroying the driver closes the device, and the call it had already posted then finds no
    // driver and does not reach the handler.
    driver.reset();
    EXPECT_FALSE(device.IsOpen());
    main.RunAll();
    EXPECT_FALSE(called);
}

}  // namespace
