// Triggers hear what the interfaces heard, never what this program sent, and a radio
// button's repeats start them once.

#include "automation/engine_fakes.h"
#include "automation/trigger_watch.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

namespace x10::automation {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::RecordingControl;
using Strings = std::vector<std::string>;

Trigger trigger(const char* id, int unit, HeardFunction function)
{
    Trigger made;
    made.id = id;
    made.address = X10Address::Unit('A', unit);
    made.function = function;
    return made;
}

class TriggerWatchTest : public ::testing::Test {
protected:
    FakeClock clock_{std::chrono::system_clock::time_point(test::Instant("2027-05-03T18:00:00Z"))};
    RecordingControl control_;
    x10test::RecordingLogger log_;
    Strings ran_;
    TriggerWatch watch_{control_, log_, clock_, [this](const Trigger& t) { ran_.push_back(t.id); }};
};

TEST_F(TriggerWatchTest, HeardFunctionsStartTheirTriggers)
{
    Trigger disabled = trigger("disabled", 5, HeardFunction::Any);
    disabled.enabled = false;
    watch_.Watch({trigger("on", 5, HeardFunction::On), trigger("off", 5, HeardFunction::Off),
                  trigger("any", 5, HeardFunction::Any), trigger("other", 6, HeardFunction::Any), disabled});
    const struct {
        FunctionCode heard;
        Strings ran;
    } cases[] = {
        {FunctionCode::On, {"on", "any"}},
        {FunctionCode::Off, {"off", "any"}},
        {FunctionCode::Dim, {"any"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FunctionName(c.heard));
        ran_.clear();
        clock_.Advance(5s);
        control_.HearUnit('A', 5, c.heard);
        EXPECT_EQ(ran_, c.ran);
    }
    EXPECT_TRUE(log_.Has(kTriggerLogTitle, "Trigger on: heard A5 ON from the CM11A"));

    // What this program sent changes state; it is not heard.
    ran_.clear();
    clock_.Advance(5s);
    ControlEvent sent;
    sent.kind = ControlEvent::Kind::State;
    sent.address = "A5";
    sent.state.power = PowerState::On;
    sent.state.source = StateSource::Sent;
    control_.Emit(sent);
    // The whole house heard switched is no unit's press.
    ControlEvent house;
    house.kind = ControlEvent::Kind::Heard;
    house.heard = HeardEvent{X10Address::House('A'), FunctionCode::AllLightsOn, std::nullopt, "CM11A"};
    control_.Emit(house);
    EXPECT_TRUE(ran_.empty());
}

TEST_F(TriggerWatchTest, SensorEventsStartTheTriggersThatNameThem)
{
    const auto sensorTrigger = [](const char* id, int sensor, const char* event) {
        Trigger made;
        made.id = id;
        made.sensor = sensor;
        made.sensorEvent = event;
        return made;
    };
    // An address trigger for A1 is no sensor trigger for entry 1.
    watch_.Watch({sensorTrigger("opened", 1, "open"), sensorTrigger("door", 1, "any"),
                  sensorTrigger("keys", 3, "lights_on"), trigger("a1", 1, HeardFunction::Any)});
    const auto report = [this](int n, const char* name, const char* event) {
        ControlEvent e;
        e.kind = ControlEvent::Kind::Sensor;
        e.sensor.sensor = n;
        e.sensor.entry = {name, "C61B", SensorKind::Door, true};
        e.sensorEvent = event;
        control_.Emit(e);
    };
    const struct {
        int sensor;
        const char* event;
        Strings ran;
    } cases[] = {
        {1, "open", {"opened", "door"}},
        {1, "closed", {"door"}},
        {1, "", {}},  // a repeat of its state, or found silent
        {3, "lights_on", {"keys"}},
        {3, "lights_off", {}},
        {2, "open", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sensor) + " " + c.event);
        ran_.clear();
        report(c.sensor, "Front door", c.event);
        EXPECT_EQ(ran_, c.ran);
    }
    EXPECT_TRUE(log_.Has(kTriggerLogTitle, "Trigger opened: sensor 1 (Front door, C61B) open"));
}

TEST_F(TriggerWatchTest, RepeatsOfOnePressStartItOnce)
{
    watch_.Watch({trigger("hall", 5, HeardFunction::Any)});
    control_.HearUnit('A', 5, FunctionCode::On);
    clock_.Advance(400ms);
    control_.HearUnit('A', 5, FunctionCode::On);
    clock_.Advance(900ms);  // 1.3 s after the press, but 0.9 s after the last repeat: still held
    control_.HearUnit('A', 5, FunctionCode::On);
    EXPECT_EQ(ran_.size(), 1u);
    control_.HearUnit('A', 5, FunctionCode::Off);
    EXPECT_EQ(ran_.size(), 2u) << "another button";
    clock_.Advance(1s);
    control_.HearUnit('A', 5, FunctionCode::On);
    EXPECT_EQ(ran_.size(), 3u) << "a second press";
    // A wall clock set back does not matter: repeats are timed on the steady clock.
    clock_.Jump(-1h);
    clock_.Advance(1s);
    control_.HearUnit('A', 5, FunctionCode::On);
    EXPECT_EQ(ran_.size(), 4u);
}

}  // namespace
}  // namespace x10::automation
