// The state model and its feed on their own: the effects of sent and heard commands, and
// the delivery of events on the main thread. The test's thread plays the main thread: it
// runs what the model posts there when it says so.

#include "control/device_states.h"
#include "support/posted_calls.h"
#include "support/pending_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace x10 {
namespace {

class DeviceStatesTest : public ::testing::Test {
protected:
    DeviceStatesTest()
    {
        for (int n = 1; n <= kSlotCount; ++n)
            slots_.push_back(DefaultSlot(n));
        for (DeviceSlot& slot : slots_)
            slot.Enabled = false;
    }

    void slot(int n, const std::string& id, DeviceModule module = DeviceModule::Lamp, bool enabled = true)
    {
        DeviceSlot& s = slots_[static_cast<size_t>(n - 1)];
        s.Id = id;
        s.Module = module;
        s.Enabled = enabled;
    }
    // A command sent and confirmed at once, as the radio interfaces do.
    void sent(const DeviceCommand& command)
    {
        const auto change = states_.Sending(command, {command}, slots_);
        states_.StepConfirmed(change, std::nullopt);
        states_.Handed(change);
    }
    static std::string describe(const ControlEvent& e)
    {
        switch (e.kind) {
        case ControlEvent::Kind::State: {
            const DeviceState state = x10test::AsAsked(e.state);
            return e.address +
                   (state.power == PowerState::On    ? " on "
                    : state.power == PowerState::Off ? " off "
                                                     : " unknown ") +
                   (state.level ? std::to_string(*state.level) : "-") + (state.pending ? " pending" : "");
        }
        case ControlEvent::Kind::Heard:
            return "heard " + e.heard.address.Text() + " " + FunctionName(e.heard.function);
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

    std::mutex mutex_;
    x10test::PostedCalls mainThread_;
    std::vector<DeviceSlot> slots_;
    DeviceStates states_{mainThread_.Poster()};
};

TEST_F(DeviceStatesTest, HeardCommandsAndWholeHouses)
{
    const auto a1 = X10Address::Unit('A', 1);
    sent({a1, X10Function::On});
    // A wall switch, a hand-held remote: the state says who heard it.
    states_.Heard({a1, FunctionCode::Off, std::nullopt, "CM11A"}, slots_);
    EXPECT_EQ(states_.StateOf(a1).power, PowerState::Off);
    EXPECT_EQ(states_.StateOf(a1).level, 100);  // kept for the next on
    EXPECT_EQ(states_.StateOf(a1).source, StateSource::Heard);
    EXPECT_EQ(states_.StateOf(a1).interfaceName, "CM11A");
    states_.Heard({a1, FunctionCode::Dim, 40, "CM15A"}, slots_);  // off: full, then down
    EXPECT_EQ(states_.StateOf(a1).power, PowerState::On);
    EXPECT_EQ(states_.StateOf(a1).level, 60);
    EXPECT_EQ(states_.StateOf(a1).interfaceName, "CM15A");
    // What says nothing of a unit's state changes none.
    const DeviceState before = states_.StateOf(a1);
    states_.Heard({a1, FunctionCode::Bright, std::nullopt, "CM19A"}, slots_);  // no amount
    states_.Heard({X10Address::House('A'), FunctionCode::Dim, std::nullopt, "CM19A"}, slots_);
    states_.Heard({a1, FunctionCode::StatusOn, std::nullopt, "CM11A"}, slots_);
    states_.Heard({X10Address::All(), FunctionCode::Off, std::nullopt, "CM11A"}, slots_);
    EXPECT_EQ(states_.StateOf(a1), before);
    EXPECT_EQ(states_.StateOf(X10Address::House('A')), DeviceState{});

    // All lights: the lamps among the enabled slots of the house; all units off: all sixteen.
    slot(1, "B1");
    slot(2, "B2", DeviceModule::Appliance);
    slot(3, "b3 ");
    slot(4, "B4", DeviceModule::Lamp, false);
    slot(5, "C3");
    sent({X10Address::House('B'), X10Function::AllLightsOn});
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 1)).power, PowerState::On);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 2)).power, PowerState::Unknown);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 3)).level, 100);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 4)).power, PowerState::Unknown);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('C', 3)).power, PowerState::Unknown);
    // Heard with the unit that came before it: the house is what counts.
    states_.Heard({X10Address::Unit('B', 9), FunctionCode::AllLightsOff, std::nullopt, "CM11A"}, slots_);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 1)).power, PowerState::Off);
    EXPECT_EQ(states_.StateOf(X10Address::Unit('B', 9)).power, PowerState::Unknown);
    states_.Heard({X10Address::House('B'), FunctionCode::AllUnitsOff, std::nullopt, "CM11A"}, slots_);
    for (int unit = 1; unit <= 16; ++unit)
        EXPECT_EQ(states_.StateOf(X10Address::Unit('B', unit)).power, PowerState::Off) << unit;

    // The slots show the state of the unit their id names, also typed in lower case.
    const auto devices = states_.Devices(slots_);
    ASSERT_EQ(devices.size(), static_cast<size_t>(kSlotCount));
    EXPECT_EQ(devices[2].slot, 3);
    EXPECT_EQ(devices[2].settings.Id, "b3 ");
    EXPECT_EQ(devices[2].state.power, PowerState::Off);
    EXPECT_EQ(devices[2].state.level, 100);
    EXPECT_EQ(devices[4].state, DeviceState{});
}

TEST_F(DeviceStatesTest, APendingCommandIsATargetAndAnUnconfirmedOneLeavesItsDeviceUnknown)
{
    const auto a1 = X10Address::Unit('A', 1);
    sent({a1, X10Function::Off});
    const DeviceState off = states_.StateOf(a1);

    // Handed to the interface, not yet confirmed: the state is still what was confirmed.
    const DeviceCommand dim{a1, X10Function::Level, 40};
    const auto change = states_.Sending(dim, {{a1, X10Function::On}, {a1, X10Function::Dim, 60}}, slots_);
    states_.Handed(change);
    const DeviceState pending = states_.StateOf(a1);
    EXPECT_TRUE(pending.pending);
    EXPECT_EQ(pending.power, PowerState::Off);
    EXPECT_EQ(pending.changed, off.changed);
    ASSERT_TRUE(pending.target);
    EXPECT_EQ(pending.target->power, PowerState::On);
    EXPECT_EQ(pending.target->level, 40);
    // The next command's steps start from where this one takes the lamp.
    EXPECT_EQ(states_.ExpectedOf(a1).level, 40);
    EXPECT_FALSE(states_.ExpectedOf(a1).pending);

    // Its confirmation lost (the interface may have carried it): unknown, not back to off.
    states_.StepConfirmed(change, std::nullopt);
    EXPECT_TRUE(states_.StepConfirmed(change, std::string("CM11A comms error")));
    const DeviceState lost = states_.StateOf(a1);
    EXPECT_EQ(lost.power, PowerState::Unknown);
    EXPECT_FALSE(lost.level);
    EXPECT_FALSE(lost.pending);
    EXPECT_FALSE(lost.target);
    EXPECT_TRUE(states_.Known().empty()) << "nothing a restart could rely on";

    // Refused before it was handed over: as it was.
    sent({a1, X10Function::On});
    const auto refused = states_.Sending({a1, X10Function::Off}, {{a1, X10Function::Off}}, slots_);
    EXPECT_TRUE(states_.StepConfirmed(refused, std::string("No CM15A/CM19A USB driver is loaded")));
    EXPECT_EQ(states_.StateOf(a1).power, PowerState::On);
}

TEST_F(DeviceStatesTest, TheFeedIsDeliveredWhenTheMainThreadRunsIt)
{
    std::vector<std::string> first, second, third;
    states_.Subscribe([&](const ControlEvent& e) { first.push_back(describe(e)); });
    states_.Subscribe([](const ControlEvent&) { throw std::runtime_error("a listener's own fault"); });
    sent({X10Address::Unit('A', 1), X10Function::Dim, 30});
    states_.Heard({X10Address::Unit('A', 2), FunctionCode::On, std::nullopt, "CM11A"}, slots_);
    states_.LateFailure("CM11A comms error");
    states_.SlotsChanged();
    states_.SlotsChanged();  // one undelivered "re-read the slots" says it all
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(mainThread_.Count(), 1u) << "one delivery for all that is waiting";

    mainThread_.RunAll();
    EXPECT_EQ(first, (std::vector<std::string>{"A1 on 70", "heard A2 ON", "A2 on 100", "failure: CM11A comms error",
                                               "slots"}));

    // One that subscribes later hears only what happens after; one gone hears nothing more.
    const auto secondId = states_.Subscribe([&](const ControlEvent& e) { second.push_back(describe(e)); });
    DeviceControl::SubscriptionId self = 0;
    self = states_.Subscribe([&](const ControlEvent& e) {
        third.push_back(describe(e));
        states_.Unsubscribe(self);
    });
    states_.SlotsChanged();
    sent({X10Address::Unit('A', 1), X10Function::Off});
    mainThread_.RunAll();
    states_.Unsubscribe(secondId);
    sent({X10Address::Unit('A', 1), X10Function::On});
    mainThread_.RunAll();
    EXPECT_EQ(second, (std::vector<std::string>{"slots", "A1 off 70"}));
    EXPECT_EQ(third, std::vector<std::string>{"slots"});
    EXPECT_EQ(first.size(), 8u);
}

TEST_F(DeviceStatesTest, ADeliveryPostedBeforeTheModelWentRunsIntoNothing)
{
    std::vector<std::function<void()>> posted;
    bool called = false;
    {
        DeviceStates states([&](std::function<void()> call) { posted.push_back(std::move(call)); });
        states.Subscribe([&](const ControlEvent&) { called = true; });
        states.LateFailure("late");
    }
    ASSERT_EQ(posted.size(), 1u);
    posted[0]();  // the address sanitizer watches for a use after free
    EXPECT_FALSE(called);
}

TEST_F(DeviceStatesTest, UnsubscribeWaitsForACallInProgressOnAnotherThread)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> listenerDone{false};
    const auto id = states_.Subscribe([&](const ControlEvent&) {
        entered.set_value();
        released.wait();
        listenerDone = true;
    });
    states_.LateFailure("late");
    std::thread mainThread([&] { mainThread_.RunAll(); });
    entered.get_future().wait();

    std::promise<void> unsubscribing;
    bool doneWhenUnsubscribed = false;
    std::thread other([&] {
        unsubscribing.set_value();
        states_.Unsubscribe(id);
        doneWhenUnsubscribed = listenerDone.load();
    });
    unsubscribing.get_future().wait();
    release.set_value();
    other.join();
    mainThread.join();
    EXPECT_TRUE(doneWhenUnsubscribed);
}

}  // namespace
}  // namespace x10
