// Device control over a recording interface: results, the all-devices command, LEVEL,
// the tray, and device state and the event feed as the commands reach them. The test's
// thread plays the main thread: it runs what device control posts there when it says so.

#include "common/errors.h"
#include "control/x10_device_control.h"
#include "support/posted_calls.h"
#include "support/recording_logger.h"
#include "support/pending_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace x10 {
namespace {

using namespace std::chrono_literals;

class RecordingInterface : public X10Interface {
public:
    std::string Name() const override { return "TEST"; }
    bool Available() const override { return available.load(); }
    void Prepare(const InterfaceRequest& request) override
    {
        std::lock_guard lock(mutex_);
        prepared_.push_back(request.text);
        if (!prepareFailure_.empty())
            throw Exception(prepareFailure_);
    }
    void Send(const InterfaceRequest&, const DeviceCommand& command, Confirmation confirmed) override
    {
        {
            std::lock_guard lock(mutex_);
            if (command.Text() == refuse_)
                throw Exception("refused " + command.Text());
            sent_.push_back(std::string(PathAction(command.path)) + " " + command.Text());
            if (holding_) {
                held_.push_back(std::move(confirmed));
                return;
            }
        }
        confirmed(std::nullopt);
    }
    // Confirmations wait until Release, as the CM11A's wait for the power line.
    void Hold()
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Answers the held confirmations in order: the first `failFrom` confirmed, the rest failed.
    void Release(std::size_t failFrom, const std::string& failure = "not acknowledged")
    {
        std::vector<Confirmation> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            holding_ = false;
        }
        for (std::size_t i = 0; i < held.size(); ++i)
            held[i](i < failFrom ? std::nullopt : std::optional<std::string>(failure));
    }
    std::optional<FailureReport> Report(const InterfaceRequest& request, const std::string& message) const override
    {
        if (!reports.load())
            return std::nullopt;
        return FailureReport{" ERROR", std::string(request.trayWording ? "tray: " : "") + "TEST failed. " + message,
                             "Box: " + message};
    }

    std::vector<std::string> Sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> Prepared() const
    {
        std::lock_guard lock(mutex_);
        return prepared_;
    }
    void FailPrepare(const std::string& message)
    {
        std::lock_guard lock(mutex_);
        prepareFailure_ = message;
    }
    void Refuse(const std::string& commandText)
    {
        std::lock_guard lock(mutex_);
        refuse_ = commandText;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        sent_.clear();
        prepared_.clear();
    }

    std::atomic<bool> available{true};
    std::atomic<bool> reports{true};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::vector<std::string> prepared_;
    std::string prepareFailure_;
    std::string refuse_;
    bool holding_ = false;
    std::vector<Confirmation> held_;
};

class DeviceControlTest : public ::testing::Test {
protected:
    DeviceControlTest()
        : control_(
              settings_, log_,
              mainThread_.Poster(),
              [this](const std::string& text) {
                  std::lock_guard lock(mutex_);
                  boxes_.push_back(text);
              })
    {
        settings_.SetInterface(InterfaceChoice::Cm11);
        control_.SetInterface(InterfaceChoice::Cm11, &interface_);
    }

    std::vector<std::string> boxes()
    {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    // The events a listener heard, as short texts.
    static std::string describe(const ControlEvent& e)
    {
        switch (e.kind) {
        case ControlEvent::Kind::State: {
            const DeviceState state = x10test::AsAsked(e.state);
            const char* power = state.power == PowerState::On ? "on" : state.power == PowerState::Off ? "off" : "?";
            return e.address + " " + power + " " + (state.level ? std::to_string(*state.level) : "-") +
                   (state.source == StateSource::Heard ? " heard by " + state.interfaceName : " sent") +
                   (state.pending ? " pending" : "");
        }
        case ControlEvent::Kind::Heard:
            return "heard " + e.heard.address.Text() + " " + FunctionName(e.heard.function) +
                   (e.heard.amount ? " " + std::to_string(*e.heard.amount) : "");
        case ControlEvent::Kind::Failure:
            return "failure: " + (e.address.empty() ? "" : e.address + " " + e.command + ": ") + e.message;
        case ControlEvent::Kind::Slots:
            return "slots";
        case ControlEvent::Kind::Security:
            return "security";
        case ControlEvent::Kind::Sensor:
            return "sensor " + std::to_string(e.sensor.sensor) + ": " + e.sensor.state;
        case ControlEvent::Kind::Interface:
            return std::string("interface ") + e.health.name + ": " + LinkStateWord(e.health.state);
        }
        return "?";
    }
    void enable(int n, const std::string& id, DeviceType type = DeviceType::PowerLine,
                DeviceModule module = DeviceModule::Lamp)
    {
        DeviceSlot slot = settings_.Slot(n);
        slot.Id = id;
        slot.Type = type;
        slot.Module = module;
        slot.Enabled = true;
        settings_.SetSlot(n, slot);
    }
    void disableDefaults()
    {
        for (int n = 1; n <= 5; ++n) {
            DeviceSlot slot = settings_.Slot(n);
            slot.Enabled = false;
            settings_.SetSlot(n, slot);
        }
    }
    CommandResult text(const std::string& command, const std::string& action = "sendplc")
    {
        return control_.Execute(ReadDeviceRequest(action, command), CommandOrigin::Network);
    }

    std::mutex mutex_;
    x10test::PostedCalls mainThread_;
    std::vector<std::string> boxes_;
    x10test::RecordingLogger log_;
    LiveSettings settings_;
    RecordingInterface interface_;
    X10DeviceControl control_;
};

TEST_F(DeviceControlTest, ResultsOfTextsAndTypedCommands)
{
    const struct {
        const char* text;
        bool ok;
        const char* message;
        const char* sent;  // what reached the interface, if anything
        bool prepared;     // whether the interface was made ready for it
    } cases[] = {
        {" a1 on ", true, "", "sendplc A1 ON", true},
        {"c3 dim 5", true, "", "sendplc C3 DIM 5", true},
        // What is no command is refused before the interface is touched.
        {"A1 STOP", false, "Unknown command \"A1 STOP\"", nullptr, false},
        {"C3 DIM", false, "Unknown command \"C3 DIM\"", nullptr, false},
        {"Q1 ON", false, "Unknown command \"Q1 ON\"", nullptr, false},
        {"  ", false, "Unknown command \"\"", nullptr, false},
        {"B1 OFF", false, "refused B1 OFF", nullptr, true},
    };
    interface_.Refuse("B1 OFF");
    for (const auto& c : cases) {
        interface_.Clear();
        const CommandResult result = text(c.text);
        EXPECT_EQ(result.ok, c.ok) << c.text;
        EXPECT_EQ(result.message, c.message) << c.text;
        EXPECT_EQ(interface_.Sent(), c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{}) << c.text;
        EXPECT_EQ(interface_.Prepared().size(), c.prepared ? 1u : 0u) << c.text;
    }
    // The interface reported its own failure: a log line and a box, in its words; a text
    // that is no command is the way in's to answer, with no box on the PC.
    EXPECT_EQ(boxes(), std::vector<std::string>{"Box: refused B1 OFF"});
    EXPECT_TRUE(log_.Has(" ERROR", "TEST failed. refused B1 OFF"));

    // Typed commands are checked before they queue; good ones go the same way.
    EXPECT_EQ(control_.Execute({X10Address::Unit('A', 17), X10Function::On}, CommandOrigin::Web).message,
              "Invalid devicecode (1-16)");
    EXPECT_TRUE(control_.Execute({X10Address::House('B'), X10Function::AllUnitsOff, 0, CommandPath::Radio},
                                 CommandOrigin::Mqtt)
                    .ok);
    EXPECT_EQ(interface_.Sent(), std::vector<std::string>{"sendrf B ALL UNITS OFF"});
}

TEST_F(DeviceControlTest, ARequestMadeByHandPassesTheChecksOfAReadOne)
{
    // Not read from text, so nothing checked it: the check fails it as a reading would
    // have, before the interface is touched.
    const struct {
        DeviceCommand command;
        const char* message;
    } cases[] = {
        {{X10Address::Unit('A', 17), X10Function::On}, "Invalid devicecode (1-16)"},
        {{X10Address::All(), X10Function::Dim, 5}, "All devices (Z99) take ON or OFF only, not DIM"},
    };
    for (const auto& c : cases) {
        interface_.Clear();
        CommandRequest request;
        request.command.kind = TextCommand::Kind::Command;
        request.command.command = c.command;
        request.text = c.command.Text();
        EXPECT_EQ(control_.Execute(request, CommandOrigin::Network).message, c.message);
        EXPECT_TRUE(interface_.Prepared().empty());
        EXPECT_TRUE(interface_.Sent().empty());
    }
    EXPECT_TRUE(boxes().empty());
}

TEST_F(DeviceControlTest, AnInterfaceThatCannotBeReadiedIsWhatTheClientHears)
{
    interface_.FailPrepare("Unable to open com port: 2");
    EXPECT_EQ(text("C3 DIM 5").message, "Unable to open com port: 2");
    EXPECT_EQ(text("A1 OFF").message, "Unable to open com port: 2");
    EXPECT_TRUE(interface_.Sent().empty());

    // Without a report of its own the failure is left to the way in: no box, no log line.
    interface_.reports = false;
    EXPECT_EQ(text("A1 ON").message, "Unable to open com port: 2");
    EXPECT_EQ(boxes().size(), 2u);

    // No interface to send with: nothing happens, as it always did.
    interface_.available = false;
    EXPECT_TRUE(text("A1 ON").ok);
    settings_.SetInterface(InterfaceChoice::None);
    EXPECT_TRUE(text("A1 ON").ok);
}

TEST_F(DeviceControlTest, AFailedCommandIsToldOnTheFeedWhicheverWayItCameInAndLoggedOnce)
{
    std::vector<std::string> heard;
    control_.Subscribe([&](const ControlEvent& e) { heard.push_back(describe(e)); });
    interface_.reports = false;  // the interface logs nothing of its own
    interface_.FailPrepare("Unable to open com port: 2");
    const struct {
        CommandOrigin origin;
        bool loggedHere;  // the ways in that do not log their failures themselves
    } cases[] = {{CommandOrigin::Web, true}, {CommandOrigin::Mqtt, true}, {CommandOrigin::Network, false},
                 {CommandOrigin::Automation, false}};
    for (const auto& c : cases) {
        heard.clear();
        log_.Clear();
        const CommandResult result = control_.Execute(DeviceCommand{X10Address::Unit('B', 2), X10Function::Off}, c.origin);
        EXPECT_FALSE(result.ok);
        mainThread_.RunAll();
        EXPECT_EQ(heard, std::vector<std::string>{"failure: B2 OFF: Unable to open com port: 2"});
        EXPECT_EQ(log_.Has(" ERROR", "B2 OFF: Unable to open com port: 2"), c.loggedHere);
    }
    // A text that is no command names no device: the way in answers it, nothing else.
    heard.clear();
    EXPECT_FALSE(text("Q1 ON").ok);
    mainThread_.RunAll();
    EXPECT_TRUE(heard.empty());
}

TEST_F(DeviceControlTest, AllDevicesSwitchesEveryEnabledSlotOnItsOwnPath)
{
    disableDefaults();
    enable(1, "A1");
    enable(2, "b2", DeviceType::Radio);
    enable(3, "Z99");
    enable(4, " z99 ");
    enable(5, "C3", DeviceType::None);
    enable(6, "E1 X");  // an address that does not read: left out, the others still switch
    enable(7, "D4");
    EXPECT_EQ(text("z99 off").message, "Unknown command \"E1 X OFF\"");
    EXPECT_EQ(interface_.Sent(), (std::vector<std::string>{"sendplc A1 OFF", "sendrf B2 OFF", "sendplc C3 OFF",
                                                           "sendplc D4 OFF"}));
    EXPECT_EQ(log_.Descriptions("   ALL"),
              (std::vector<std::string>{"DEVICE~sendplc~\"A1 OFF\"", "DEVICE~sendrf~\"b2 OFF\"",
                                        "DEVICE~sendplc~\"C3 OFF\"", "DEVICE~sendplc~\"E1 X OFF\"",
                                        "DEVICE~sendplc~\"D4 OFF\""}));

    // A failure the interface reported does not stop the others; the result is the first.
    interface_.Clear();
    DeviceSlot unreadable = settings_.Slot(6);
    unreadable.Enabled = false;
    settings_.SetSlot(6, unreadable);
    interface_.Refuse("B2 ON");
    const CommandResult result = control_.Execute({X10Address::All(), X10Function::On}, CommandOrigin::Web);
    EXPECT_EQ(result.message, "refused B2 ON");
    EXPECT_EQ(interface_.Sent(), (std::vector<std::string>{"sendplc A1 ON", "sendplc C3 ON", "sendplc D4 ON"}));

    // One left to the caller ends the loop there.
    interface_.Clear();
    interface_.reports = false;
    EXPECT_EQ(text("Z99 ON").message, "refused B2 ON");
    EXPECT_EQ(interface_.Sent(), std::vector<std::string>{"sendplc A1 ON"});
}

TEST_F(DeviceControlTest, WithARadioInterfaceEachSlotGoesToTheInterfaceThatReachesIt)
{
    RecordingInterface radio;
    control_.SetInterface(InterfaceChoice::Cm17, &radio);
    settings_.SetRadioInterface(InterfaceChoice::Cm17);
    disableDefaults();
    enable(1, "A1");
    enable(2, "b2", DeviceType::Radio);
    // Disabled slots say nothing about a path: only the request's word or an enabled slot.
    const auto disabledSlot = [&](int n, const char* id, DeviceType type) {
        DeviceSlot slot = settings_.Slot(n);
        slot.Id = id;
        slot.Type = type;
        slot.Enabled = false;
        settings_.SetSlot(n, slot);
    };
    disabledSlot(3, "D4", DeviceType::Radio);
    enable(4, "E5", DeviceType::Radio);
    disabledSlot(5, "E5", DeviceType::PowerLine);
    disabledSlot(6, "F1", DeviceType::PowerLine);

    struct Case {
        const char* action;
        const char* command;
        const char* main;   // what the main interface got, or ""
        const char* radio;  // what the radio interface got, or ""
    };
    const Case cases[] = {
        {"sendrf", "A1 ON", "sendplc A1 ON", ""},   // a power-line slot: always the main interface
        {"sendplc", "B2 ON", "", "sendrf B2 ON"},   // a radio slot: the radio interface
        {"sendplc", "D4 OFF", "sendplc D4 OFF", ""},  // only in disabled slots: by the word
        {"sendrf", "D4 OFF", "", "sendrf D4 OFF"},
        {"sendrf", "F1 OFF", "", "sendrf F1 OFF"},
        {"sendplc", "F1 OFF", "sendplc F1 OFF", ""},
        {"sendplc", "E5 OFF", "", "sendrf E5 OFF"},   // the enabled slot, not the disabled one
        {"sendrf", "C9 ON", "", "sendrf C9 ON"},    // in no slot: by the request's word
        {"sendplc", "C9 ON", "sendplc C9 ON", ""},
        {"sendrf", "F ALL LIGHTS OFF", "", "sendrf F ALL LIGHTS OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.command);
        interface_.Clear();
        radio.Clear();
        EXPECT_TRUE(text(c.command, c.action).ok);
        EXPECT_EQ(interface_.Sent(), *c.main ? std::vector<std::string>{c.main} : std::vector<std::string>{});
        EXPECT_EQ(radio.Sent(), *c.radio ? std::vector<std::string>{c.radio} : std::vector<std::string>{});
    }

    // Z99 sends each enabled slot through its own interface, and a radio interface that
    // cannot be reached does not stop the power line.
    interface_.Clear();
    radio.Clear();
    radio.FailPrepare("Unable to open com port: 2");
    EXPECT_EQ(text("Z99 OFF").message, "Unable to open com port: 2");
    EXPECT_EQ(interface_.Sent(), std::vector<std::string>{"sendplc A1 OFF"});
    EXPECT_EQ(radio.Prepared(), (std::vector<std::string>{"B2 OFF", "E5 OFF"}));
    EXPECT_EQ(log_.Descriptions(" ERROR").back(), "TEST failed. Unable to open com port: 2");

    // No radio interface: everything as asked, to the main one; the main one named again
    // as the radio one: the same.
    interface_.Clear();
    radio.Clear();
    settings_.SetRadioInterface(InterfaceChoice::None);
    EXPECT_TRUE(text("B2 ON").ok);
    EXPECT_EQ(interface_.Sent(), std::vector<std::string>{"sendplc B2 ON"});
    settings_.SetInterface(InterfaceChoice::Cm17);
    settings_.SetRadioInterface(InterfaceChoice::Cm17);
    radio.FailPrepare("");
    EXPECT_TRUE(text("A1 ON", "sendrf").ok);
    EXPECT_EQ(radio.Sent(), std::vector<std::string>{"sendrf A1 ON"});
    control_.Stop();
}

TEST_F(DeviceControlTest, LevelStepsFromWhatIsKnown)
{
    const auto a1 = X10Address::Unit('A', 1);
    const auto level = [&](int amount) {
        interface_.Clear();
        EXPECT_TRUE(control_.Execute({a1, X10Function::Level, amount}, CommandOrigin::Web).ok);
        return interface_.Sent();
    };
    // Unknown: on (full), then down to the level.
    EXPECT_EQ(level(30), (std::vector<std::string>{"sendplc A1 ON", "sendplc A1 DIM 70"}));
    EXPECT_EQ(control_.StateOf(a1).level, 30);
    // Known: by the difference, either way, or not at all.
    EXPECT_EQ(level(45), std::vector<std::string>{"sendplc A1 BRIGHT 15"});
    EXPECT_EQ(level(5), std::vector<std::string>{"sendplc A1 DIM 40"});
    EXPECT_TRUE(level(5).empty());
    // Off: the kept level says nothing about the lamp; on again from full.
    EXPECT_TRUE(text("A1 OFF").ok);
    EXPECT_EQ(level(100), std::vector<std::string>{"sendplc A1 ON"});
    EXPECT_EQ(control_.StateOf(a1).level, 100);
}

TEST_F(DeviceControlTest, StateFollowsSentAndHeardCommands)
{
    const auto a1 = X10Address::Unit('A', 1);
    EXPECT_EQ(control_.StateOf(a1), DeviceState{});  // unknown until something is sent or heard

    const auto before = std::chrono::system_clock::now();
    const struct {
        const char* text;
        PowerState power;
        std::optional<int> level;
    } steps[] = {
        {"A1 DIM 20", PowerState::On, 80},  // from unknown: full, then down
        {"A1 DIM 90", PowerState::On, 0},
        {"A1 BRIGHT 30", PowerState::On, 30},
        {"A1 OFF", PowerState::Off, 30},  // the level stays for the next on
        {"A1 BRIGHT 10", PowerState::On, 100},
        {"A1 ON", PowerState::On, 100},
    };
    for (const auto& step : steps) {
        EXPECT_TRUE(text(step.text).ok);
        const DeviceState state = control_.StateOf(a1);
        EXPECT_EQ(state.power, step.power) << step.text;
        EXPECT_EQ(state.level, step.level) << step.text;
        EXPECT_EQ(state.source, StateSource::Sent);
        ASSERT_TRUE(state.changed);
        EXPECT_GE(*state.changed, before);
    }

    // Heard: a wall switch. (What each heard function does is the state model's own test.)
    control_.Heard({X10Address::Unit('A', 1), FunctionCode::Off, std::nullopt, "CM11A"});
    EXPECT_EQ(control_.StateOf(a1).power, PowerState::Off);
    EXPECT_EQ(control_.StateOf(a1).source, StateSource::Heard);
    EXPECT_EQ(control_.StateOf(a1).interfaceName, "CM11A");

    // Whole houses, by the slots as the settings hold them: all units off reaches all
    // sixteen; all lights only the lamps in the slots.
    disableDefaults();
    enable(1, "B1");
    enable(2, "B2", DeviceType::PowerLine, DeviceModule::Appliance);
    enable(3, "B3");
    enable(4, "C3");
    EXPECT_TRUE(control_.Execute({X10Address::House('B'), X10Function::AllLightsOn}, CommandOrigin::Web).ok);
    EXPECT_EQ(control_.StateOf(X10Address::Unit('B', 1)).power, PowerState::On);
    EXPECT_EQ(control_.StateOf(X10Address::Unit('B', 2)).power, PowerState::Unknown);
    EXPECT_EQ(control_.StateOf(X10Address::Unit('B', 3)).level, 100);
    EXPECT_EQ(control_.StateOf(X10Address::Unit('C', 3)).power, PowerState::Unknown);
    control_.Heard({X10Address::House('B'), FunctionCode::AllUnitsOff, std::nullopt, "CM11A"});
    for (int unit = 1; unit <= 16; ++unit)
        EXPECT_EQ(control_.StateOf(X10Address::Unit('B', unit)).power, PowerState::Off) << unit;

    // The slots show the state of their addresses, also when typed in lower case.
    enable(5, " b3");
    const auto devices = control_.Devices();
    ASSERT_EQ(devices.size(), static_cast<size_t>(kSlotCount));
    EXPECT_EQ(devices[4].slot, 5);
    EXPECT_EQ(devices[4].state.power, PowerState::Off);
    EXPECT_EQ(devices[4].state.level, 100);
    EXPECT_EQ(devices[3].state, DeviceState{});
}

TEST_F(DeviceControlTest, AStateCountsWhenTheInterfaceConfirmsItAndAFailureLeavesItUnknownAndNamed)
{
    std::vector<std::string> heard;
    control_.Subscribe([&](const ControlEvent& e) { heard.push_back(describe(e)); });
    const auto d1 = X10Address::Unit('D', 1);
    EXPECT_TRUE(text("D1 ON").ok);
    mainThread_.RunAll();
    heard.clear();

    // Held as the CM11A holds a block until the power line acknowledged it: the reply
    // comes at once, the state waits.
    interface_.Hold();
    EXPECT_TRUE(text("D1 OFF").ok);
    EXPECT_TRUE(control_.StateOf(d1).pending);
    EXPECT_EQ(control_.StateOf(d1).power, PowerState::On) << "what was confirmed, until the interface confirms";
    EXPECT_EQ(control_.StateOf(d1).target->power, PowerState::Off);
    EXPECT_EQ(control_.KnownStates().at("D1").power, PowerState::On) << "what a restart keeps is what was confirmed";
    interface_.Release(0, "CM11A comms error");
    mainThread_.RunAll();
    EXPECT_EQ(heard, (std::vector<std::string>{"D1 off 100 sent pending", "D1 ? - sent",
                                               "failure: D1 OFF: CM11A comms error"}));
    EXPECT_FALSE(control_.StateOf(d1).pending);
    EXPECT_EQ(control_.StateOf(d1).power, PowerState::Unknown) << "the interface may have carried it all the same";
    EXPECT_TRUE(log_.Has(" ERROR", "D1 OFF was not confirmed: CM11A comms error"));

    // A level from off is one change with its final level, confirmed when every step is.
    heard.clear();
    EXPECT_TRUE(text("D1 OFF").ok);
    interface_.Hold();
    EXPECT_TRUE(control_.Execute(DeviceCommand{d1, X10Function::Level, 40}, CommandOrigin::Web).ok);
    interface_.Release(1);
    mainThread_.RunAll();
    EXPECT_EQ(heard, (std::vector<std::string>{"D1 off - sent", "D1 on 40 sent pending", "D1 ? - sent",
                                               "failure: D1 LEVEL 40: not acknowledged"}))
        << "never the full brightness between, and after the failed second step nothing is sure";
    heard.clear();
    interface_.Hold();
    EXPECT_TRUE(control_.Execute(DeviceCommand{d1, X10Function::Level, 40}, CommandOrigin::Web).ok);
    interface_.Release(2);
    mainThread_.RunAll();
    EXPECT_EQ(heard, (std::vector<std::string>{"D1 on 40 sent pending", "D1 on 40 sent"}));
}

TEST_F(DeviceControlTest, AFloodFromOneWayInLeavesTheOthersTheirPlacesInTheQueue)
{
    // The CM11A holds each command until the power line took it: a hub flooding requests
    // fills its own places and what nobody else keeps, never the owner's.
    interface_.Hold();
    const DeviceCommand off{X10Address::Unit('E', 5), X10Function::Off};
    int carried = 0;
    std::string refusal;
    for (int i = 0; i < 200; ++i) {
        const CommandResult result = control_.Execute(off, CommandOrigin::Mqtt);
        carried += result.ok ? 1 : 0;
        if (!result.ok)
            refusal = result.message;
    }
    EXPECT_EQ(carried, WaitingShares::kAll - 4 * WaitingShares::kOwn);
    EXPECT_EQ(refusal, "Too many commands from the hub wait for the TEST: try again in a moment");
    for (const CommandOrigin owner : {CommandOrigin::Network, CommandOrigin::Web, CommandOrigin::Tray,
                                      CommandOrigin::Automation})
        EXPECT_TRUE(control_.Execute({X10Address::Unit('A', 1), X10Function::On}, owner).ok);
    // Confirmed (or given up on), their places are free again.
    interface_.Release(5);
    EXPECT_TRUE(control_.Execute(off, CommandOrigin::Mqtt).ok);
    EXPECT_EQ(interface_.Sent().size(), static_cast<size_t>(carried + 4 + 1));
}

TEST(WaitingSharesTest, EachWayInKeepsItsOwnPlacesWhateverTheOthersTake)
{
    using O = CommandOrigin;
    WaitingShares shares;
    // Automation takes all it can: every other way in keeps its own.
    int taken = 0;
    while (shares.Take(O::Automation))
        ++taken;
    EXPECT_EQ(taken, WaitingShares::kAll - 4 * WaitingShares::kOwn);
    for (const O other : {O::Network, O::Tray, O::Web, O::Mqtt}) {
        for (int i = 0; i < WaitingShares::kOwn; ++i)
            EXPECT_TRUE(shares.Take(other)) << WaitingShares::WayIn(other) << " " << i;
        EXPECT_FALSE(shares.Take(other)) << "beyond its own, while the rest is taken";
    }
    // A change of three steps holds its place until the last is confirmed; a failure
    // gives it back at once.
    shares.Give(O::Web);
    ASSERT_TRUE(shares.Take(O::Web));
    shares.Hold(7, O::Web, 3);
    shares.Confirmed(7);
    shares.Confirmed(7);
    EXPECT_FALSE(shares.Take(O::Web));
    shares.Confirmed(7);
    EXPECT_TRUE(shares.Take(O::Web));
    shares.Hold(8, O::Web, 2);
    shares.Ended(8);
    shares.Confirmed(8);  // a late step of an ended change changes nothing
    EXPECT_EQ(shares.Waiting(O::Web), WaitingShares::kOwn - 1);
}

TEST_F(DeviceControlTest, ASensorIsHeardNeverSwitched)
{
    disableDefaults();
    enable(1, "E1");
    enable(2, "E2", DeviceType::Radio, DeviceModule::Sensor);
    enable(3, "E3", DeviceType::PowerLine, DeviceModule::Appliance);
    const auto e2 = X10Address::Unit('E', 2);

    // The command still goes out (the address may be a lamp's too), but the sensor's
    // state is what it last reported.
    EXPECT_TRUE(text("E2 ON").ok);
    EXPECT_EQ(interface_.Sent().back(), "sendplc E2 ON");
    EXPECT_EQ(control_.StateOf(e2).power, PowerState::Unknown);
    EXPECT_TRUE(control_.Execute({X10Address::House('E'), X10Function::AllUnitsOff}, CommandOrigin::Web).ok);
    EXPECT_EQ(control_.StateOf(e2).power, PowerState::Unknown);
    EXPECT_EQ(control_.StateOf(X10Address::Unit('E', 3)).power, PowerState::Off);

    // All devices skips it.
    interface_.Clear();
    EXPECT_TRUE(text("Z99 ON").ok);
    EXPECT_EQ(interface_.Sent(), (std::vector<std::string>{"sendplc E1 ON", "sendplc E3 ON"}));

    control_.Heard({e2, FunctionCode::On, std::nullopt, "CM15A", CommandPath::Radio});
    EXPECT_EQ(control_.StateOf(e2).power, PowerState::On);
    EXPECT_EQ(control_.StateOf(e2).source, StateSource::Heard);
}

TEST_F(DeviceControlTest, RestoredStatesShowUntilSomethingNewIsKnown)
{
    DeviceState lamp{PowerState::On, 60, std::chrono::system_clock::now(), StateSource::Heard, "CM11A", {}};
    control_.RestoreStates({{"A1", lamp}, {"A2", DeviceState{PowerState::Off, 100, {}, StateSource::Sent, "", {}}}});
    const DeviceState restored = control_.StateOf(X10Address::Unit('A', 1));
    EXPECT_EQ(restored.source, StateSource::Restored);
    EXPECT_EQ(restored.level, 60);
    EXPECT_EQ(restored.changed, lamp.changed);
    EXPECT_EQ(control_.Devices().at(0).state.power, PowerState::On) << "slot 1 is A1";

    // A level is stepped from the restored one.
    EXPECT_TRUE(control_.Execute(DeviceCommand{X10Address::Unit('A', 1), X10Function::Level, 50}, CommandOrigin::Web).ok);
    EXPECT_EQ(interface_.Sent().back(), "sendplc A1 DIM 10");
    const auto known = control_.KnownStates();
    EXPECT_EQ(known.at("A1").level, 50);
    EXPECT_EQ(known.at("A1").source, StateSource::Sent);
    EXPECT_EQ(known.at("A2").source, StateSource::Restored);
}

TEST_F(DeviceControlTest, EachListenerHearsEveryChangeOnceInOrderOnTheMainThread)
{
    std::vector<std::string> first, second;
    const auto mainThread = std::this_thread::get_id();
    bool offThread = false;
    control_.Subscribe([&](const ControlEvent& e) {
        offThread |= std::this_thread::get_id() != mainThread;
        first.push_back(describe(e));
    });
    text("A1 ON");
    control_.Heard({X10Address::Unit('A', 1), FunctionCode::Dim, 20, "CM11A"});
    control_.LateFailure("CM11A", "CM11A comms error");
    EXPECT_TRUE(first.empty()) << "nothing is delivered off the main thread";

    // One that subscribes later hears only what happens after.
    mainThread_.RunAll();
    const auto secondId = control_.Subscribe([&](const ControlEvent& e) { second.push_back(describe(e)); });
    text("A1 OFF");
    mainThread_.RunAll();
    EXPECT_EQ(first, (std::vector<std::string>{"A1 on 100 sent", "heard A1 DIM 20", "A1 on 80 heard by CM11A",
                                               "failure: CM11A comms error", "A1 off 80 sent"}));
    EXPECT_EQ(second, std::vector<std::string>{"A1 off 80 sent"});
    EXPECT_FALSE(offThread);

    // Gone at once, also from inside a listener: no later event reaches it.
    control_.Unsubscribe(secondId);
    int calls = 0;
    DeviceControl::SubscriptionId self = 0;
    self = control_.Subscribe([&](const ControlEvent&) {
        ++calls;
        control_.Unsubscribe(self);
    });
    text("A1 ON");
    text("B1 ON");
    mainThread_.RunAll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(first.size(), 7u);
}

TEST_F(DeviceControlTest, SlotChangesAreAnEvent)
{
    std::vector<std::string> heard;
    control_.Subscribe([&](const ControlEvent& e) { heard.push_back(describe(e)); });
    DeviceSlot slot = settings_.Slot(9);
    settings_.SetSlot(9, slot);  // the same values: no change
    mainThread_.RunAll();
    EXPECT_TRUE(heard.empty());

    slot.Name = "Porch";
    settings_.SetSlot(9, slot);
    slot.Name = "Porch light";
    settings_.SetSlot(9, slot);  // one undelivered "re-read the slots" says it all
    mainThread_.RunAll();
    EXPECT_EQ(heard, std::vector<std::string>{"slots"});
    EXPECT_EQ(control_.Devices()[8].settings.Name, "Porch light");

    settings_.SetSlot(9, DefaultSlot(9));
    text("A1 ON");
    settings_.SetSlot(9, slot);
    mainThread_.RunAll();
    EXPECT_EQ(heard, (std::vector<std::string>{"slots", "slots", "A1 on 100 sent", "slots"}));
}

TEST_F(DeviceControlTest, TheTrayDoesNotWaitAndShowsWhatFailed)
{
    enable(2, "b1", DeviceType::Radio);
    control_.SubmitTrayItem(2, X10Function::Dim);
    EXPECT_TRUE(log_.Has("  MENU", "Executing Menu Option 2"));
    EXPECT_TRUE(log_.Has("  MENU", "Turning device b1 DIM 10"));
    // The next command queues behind it; once it is done, so is the tray's.
    EXPECT_TRUE(text("A1 ON").ok);
    EXPECT_EQ(interface_.Sent(), (std::vector<std::string>{"sendrf B1 DIM 10", "sendplc A1 ON"}));

    interface_.Refuse("B1 OFF");
    control_.SubmitTrayItem(2, X10Function::Off);
    EXPECT_TRUE(text("A1 ON").ok);
    EXPECT_TRUE(log_.Has(" ERROR", "tray: TEST failed. refused B1 OFF"));
    // Not reported by the interface: the tray shows the bare message.
    interface_.reports = false;
    control_.SubmitTrayItem(2, X10Function::Off);
    EXPECT_TRUE(text("A1 ON").ok);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Box: refused B1 OFF", "refused B1 OFF"}));

    // The tray has four items; anything else is the caller's mistake, and nothing is logged for it.
    const size_t logged = log_.Descriptions("  MENU").size();
    EXPECT_THROW(control_.SubmitTrayItem(2, X10Function::Level), X10Error);
    EXPECT_EQ(log_.Descriptions("  MENU").size(), logged);
}

TEST_F(DeviceControlTest, SubmitAnswersOnTheMainThreadAndCancelReleasesEveryWaiter)
{
    std::vector<std::string> results;
    control_.Submit({X10Address::Unit('A', 1), X10Function::On}, CommandOrigin::Web,
                    [&](const CommandResult& r) { results.push_back(r.ok ? "done" : r.message); });
    control_.Submit({X10Address::Unit('A', 0), X10Function::On}, CommandOrigin::Web,
                    [&](const CommandResult& r) { results.push_back(r.ok ? "done" : r.message); });
    EXPECT_TRUE(text("B1 ON").ok);  // behind the first
    mainThread_.RunAll();
    // A command that fails its check is answered without queueing: in either order.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"Invalid devicecode (1-16)", "done"}));

    control_.Cancel("The server is shutting down");
    EXPECT_EQ(text("A1 ON").message, "The server is shutting down");
    control_.Submit({X10Address::Unit('A', 1), X10Function::On}, CommandOrigin::Web,
                    [&](const CommandResult& r) { results.push_back(r.message); });
    mainThread_.RunAll();
    EXPECT_EQ(results.back(), "The server is shutting down");
}

// Many ways in at once, with the interfaces reporting and listeners coming and going:
// every command gets its own result and every event arrives once (the thread sanitizer
// watches the rest).
TEST_F(DeviceControlTest, WaysInAtOnce)
{
    int events = 0;
    control_.Subscribe([&](const ControlEvent&) { ++events; });
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                const std::string address = std::string(1, static_cast<char>('A' + w)) + std::to_string(i % 16 + 1);
                if (!text(address + " DIM " + std::to_string(i)).ok)
                    ++failures;
            }
            ++finished;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
            control_.Heard({X10Address::Unit('P', 1), i % 2 ? FunctionCode::On : FunctionCode::Off, std::nullopt, "CM11A"});
        ++finished;
    });
    std::thread subscriber([&] {
        while (!done)
            control_.Unsubscribe(control_.Subscribe([](const ControlEvent&) {}));
    });
    // Delivering meanwhile, as the main thread would.
    while (finished < 4)
        mainThread_.RunAll();
    for (auto& thread : threads)
        thread.join();
    done = true;
    subscriber.join();
    mainThread_.RunAll();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(interface_.Sent().size(), 150u);
    EXPECT_EQ(events, 150 + 100);
}

}  // namespace
}  // namespace x10
