/*
 * Checks Cm15Interface against a test USB driver, a recording logger and a recording observer, all
 * owned by one fixture. Prepare writes either a fixed menu line or the command text to the log.
 * Send hands typed commands to the driver, which either confirms each one through the callback or
 * throws. Receptions the driver hears are logged first and only then reported to the observer.
 * SetDriver is how a driver gets attached, and the tests check that replacing it, clearing it or
 * destroying the interface takes the handler off the old driver. A logger that throws must never
 * stop a command or a reception.
 */
#include "interfaces/cm15/cm15_interface.h"
#include "support/recording_logger.h"
#include "support/test_usb_driver.h"

#include <gtest/gtest.h>

using namespace x10;
using x10test::RecordingLogger;
using x10test::TestUsbDriver;
using Entries = std::vector<RecordingLogger::Entry>;

namespace {

// Keeps what it hears, with the log as it stood at that moment.
class RecordingObserver : public InterfaceObserver {
public:
    // Holds a reference so Heard can read how long the log is at the moment each event arrives.
    // The fixture declares the logger first, so it is built before this observer and outlives it.
    explicit RecordingObserver(const RecordingLogger& log) : log_(log) {}
    void Heard(const HeardEvent& heard) override
    {
        heard_.push_back(heard);
        // Records the log's length at this call. WhatTheDeviceHearsIsLoggedThenReportedTyped
        // expects i + 1 for the i-th event, which shows its EVENT line was written before the
        // observer was told.
        logWhenHeard_.push_back(log_.Entries().size());
    }
    // Only the message is kept; the first argument is ignored.
    void LateFailure(const std::string&, const std::string& message) override { failures_.push_back(message); }

    std::vector<HeardEvent> heard_;
    std::vector<size_t> logWhenHeard_;
    std::vector<std::string> failures_;

private:
    const RecordingLogger& log_;
};

class ThrowingLogger : public Logger {
public:
    // Fails on every write. The tests use it to require that Prepare and receptions carry on
    // regardless.
    void AddLogEntry(const std::string&, const std::string&) override { throw Exception("disk full"); }
};

// Builds the command with its fields in order: address, function, amount, path.
DeviceCommand command(X10Address address, X10Function function, int amount, CommandPath path)
{
    return {address, function, amount, path};
}

class Cm15InterfaceTest : public ::testing::Test {
protected:
    RecordingLogger log;
    RecordingObserver observer{log};
    std::shared_ptr<TestUsbDriver> driver = std::make_shared<TestUsbDriver>();
    // Built after log and observer, which it takes by reference, and destroyed before them. A
    // driver is attached only in the tests that call SetDriver.
    Cm15Interface usb{log, observer};
};

TEST_F(Cm15InterfaceTest, PreparingLogsTheTraysLineOrTheCommand)
{
    EXPECT_EQ(usb.Name(), "CM15A/CM19A");
    // A tray request (first field true) logs the fixed MENU line instead of its text. A plain
    // request logs the command text under " USB ".
    usb.Prepare(InterfaceRequest{true, "A1 ON", "A1"});
    usb.Prepare(InterfaceRequest{false, "b1 DIM 20", "b1"});
    EXPECT_EQ(log.Entries(), (Entries{{"  MENU", "Executing CM15_CM19 USB Command"}, {" USB ", "b1 DIM 20"}}));

    // A log that cannot be written costs no command.
    ThrowingLogger broken;
    Cm15Interface quiet(broken, observer);
    EXPECT_NO_THROW(quiet.Prepare(InterfaceRequest{false, "A1 ON", "A1"}));
}

TEST_F(Cm15InterfaceTest, CommandsGoToTheDriverTypedAndItsFailuresToTheCaller)
{
    usb.SetDriver(driver);
    EXPECT_TRUE(usb.Available());
    const std::vector<DeviceCommand> commands = {
        command(X10Address::Unit('A', 1), X10Function::On, 0, CommandPath::PowerLine),
        command(X10Address::Unit('C', 3), X10Function::Dim, 75, CommandPath::Radio),
        command(X10Address::House('B'), X10Function::AllUnitsOff, 0, CommandPath::PowerLine),
    };
    int confirmed = 0;
    for (const DeviceCommand& c : commands)
        usb.Send(InterfaceRequest{false, c.Text(), c.address.Text()}, c,
                 [&](const std::optional<std::string>& failure) { confirmed += failure ? 100 : 1; });
    EXPECT_EQ(confirmed, 3) << "each confirmed once the device answered";
    EXPECT_EQ(driver->Commands(), commands);
    // The path picks the driver verb: PowerLine gives sendplc and Radio gives sendrf, each
    // followed by the command's text.
    EXPECT_EQ(driver->Sent(),
              (std::vector<std::string>{"sendplc | A1 ON", "sendrf | C3 DIM 75", "sendplc | B ALL UNITS OFF"}));
    EXPECT_TRUE(log.Entries().empty());  // sending logs nothing of its own

    // From here on the driver throws. Send must pass the exception on and never call the callback,
    // which would fail the test.
    driver->FailWith("CM15A/CM19A not found");
    try {
        usb.Send(InterfaceRequest{}, commands[0], [](const std::optional<std::string>&) { FAIL() << "confirmed"; });
        ADD_FAILURE() << "a failure went unreported";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "CM15A/CM19A not found");
    }
}

TEST_F(Cm15InterfaceTest, WhatTheDeviceHearsIsLoggedThenReportedTyped)
{
    usb.SetDriver(driver);
    // Each case pairs an event with its log line. An amount of nullopt logs no number while 0 logs
    // "0", as the A DIM and C2 BRIGHT 0 rows show.
    const struct {
        HeardEvent heard;
        const char* logText;
    } cases[] = {
        {{X10Address::Unit('A', 1), FunctionCode::On, std::nullopt, "CM15A", CommandPath::PowerLine},
         "ActiveHome: recvplc A1 ON"},
        {{X10Address::Unit('A', 1), FunctionCode::Dim, 40, "CM15A", CommandPath::PowerLine},
         "ActiveHome: recvplc A1 DIM 40"},
        {{X10Address::Unit('C', 2), FunctionCode::Bright, 0, "CM15A", CommandPath::PowerLine},
         "ActiveHome: recvplc C2 BRIGHT 0"},
        {{X10Address::House('P'), FunctionCode::AllUnitsOff, std::nullopt, "CM15A", CommandPath::PowerLine},
         "ActiveHome: recvplc P ALL UNITS OFF"},
        {{X10Address::House('A'), FunctionCode::StatusRequest, std::nullopt, "CM15A", CommandPath::PowerLine},
         "ActiveHome: recvplc A STATUS REQUEST"},
        {{X10Address::Unit('B', 16), FunctionCode::Off, std::nullopt, "CM19A", CommandPath::Radio},
         "ActiveHome: recvrf B16 OFF"},
        {{X10Address::House('A'), FunctionCode::Dim, std::nullopt, "CM19A", CommandPath::Radio},
         "ActiveHome: recvrf A DIM"},
    };
    Entries expectedLog;
    std::vector<HeardEvent> expectedHeard;
    for (const auto& c : cases) {
        // Pushes the event through the handler that SetDriver installed. The interface is expected
        // to write one EVENT line using the path's recv verb and then call observer.Heard.
        driver->Hear(c.heard);
        expectedLog.push_back({" EVENT", c.logText});
        expectedHeard.push_back(c.heard);
    }
    EXPECT_EQ(log.Entries(), expectedLog);
    EXPECT_EQ(observer.heard_, expectedHeard);
    // Each was in the log before the observer heard of it.
    for (size_t i = 0; i < observer.logWhenHeard_.size(); ++i)
        EXPECT_EQ(observer.logWhenHeard_[i], i + 1);
    EXPECT_TRUE(observer.failures_.empty());
}

TEST_F(Cm15InterfaceTest, AnUnwritableLogDoesNotLoseWhatWasHeard)
{
    ThrowingLogger broken;
    Cm15Interface quiet(broken, observer);
    quiet.SetDriver(driver);
    // The driver gets raw text here. The expected event is what the test driver turns "recvrf"
    // into: A1 ON from a CM15A, by radio.
    driver->Receive("recvrf");
    EXPECT_EQ(observer.heard_, (std::vector<HeardEvent>{{X10Address::Unit('A', 1), FunctionCode::On, std::nullopt,
                                                         "CM15A", CommandPath::Radio}}));
}

TEST_F(Cm15InterfaceTest, WithoutADriverNothingHappens)
{
    EXPECT_FALSE(usb.Available());
    std::optional<std::string> failure;
    // Without a driver, Send neither throws nor stays silent: it reports a failure text through
    // the callback. If it confirmed instead, value_or would give "confirmed" and the check below
    // would fail.
    EXPECT_NO_THROW(usb.Send(InterfaceRequest{},
                             command(X10Address::Unit('A', 1), X10Function::On, 0, CommandPath::PowerLine),
                             [&](const std::optional<std::string>& f) { failure = f.value_or("confirmed"); }));
    EXPECT_EQ(failure, "No CM15A/CM19A USB driver is loaded") << "nothing sent is nothing confirmed";

    // A driver taken away hears for nobody and is sent nothing.
    usb.SetDriver(driver);
    EXPECT_TRUE(driver->HasHandler());
    // Setting null detaches the driver. Available turns false, and the old driver loses its
    // handler, so what it receives afterwards reaches nobody.
    usb.SetDriver(nullptr);
    EXPECT_FALSE(usb.Available());
    EXPECT_FALSE(driver->HasHandler());
    driver->Receive("recvplc");
    // A null callback with no driver attached must not throw, and the command must not reach the
    // old driver.
    usb.Send(InterfaceRequest{}, command(X10Address::Unit('A', 1), X10Function::On, 0, CommandPath::PowerLine),
             nullptr);
    EXPECT_TRUE(driver->Commands().empty());
    EXPECT_TRUE(observer.heard_.empty());
    // The failed send, the detached reception and the null-callback send all leave the log empty.
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(Cm15InterfaceTest, AReplacedOrOutlivedDriverNoLongerReachesTheInterface)
{
    auto second = std::make_shared<TestUsbDriver>();
    usb.SetDriver(driver);
    // Replacing a driver removes the handler from the first one, so only the second can still
    // reach the interface.
    usb.SetDriver(second);
    EXPECT_FALSE(driver->HasHandler());
    EXPECT_TRUE(second->HasHandler());
    driver->Receive("recvplc");
    EXPECT_TRUE(observer.heard_.empty());
    second->Receive("recvplc");
    EXPECT_EQ(observer.heard_.size(), 1u);

    // The driver may outlive the interface: it must not call into it afterwards.
    {
        // Destroying the interface must take its handler off a driver that lives on. Otherwise the
        // driver would still hold a handler into a destroyed object.
        Cm15Interface shortLived(log, observer);
        shortLived.SetDriver(driver);
        EXPECT_TRUE(driver->HasHandler());
    }
    EXPECT_FALSE(driver->HasHandler());
}

}  // namespace
