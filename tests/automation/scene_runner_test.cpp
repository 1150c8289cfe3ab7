// Scenes as device control sees them: steps in order with their pauses, slots looked up
// when their step runs, failures logged while the scene goes on, restarts, stops and the
// limit of scenes at once. The clock is the test's own: pauses pass without waiting.

#include "automation/engine_fakes.h"
#include "automation/scene_runner.h"
#include "support/recording_logger.h"

#include <gtest/gtest.h>

namespace x10::automation {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::RecordingControl;
using Strings = std::vector<std::string>;

Step step(const char* address, X10Function function, int pause = 0, std::optional<int> amount = std::nullopt)
{
    Step made;
    made.command.address = ParseAddress(address);
    made.command.function = function;
    made.command.amount = amount;
    made.pause = pause;
    return made;
}

Step slotStep(int slot, X10Function function, int pause = 0, std::optional<int> amount = std::nullopt)
{
    Step made = step("A1", function, pause, amount);
    made.command.address.reset();
    made.command.slot = slot;
    return made;
}

class SceneRunnerTest : public ::testing::Test {
protected:
    SceneRunnerTest()
    {
        control_.SetSlot(3, DeviceSlot{"Lamp", "C3", DeviceType::PowerLine, true, DeviceModule::Lamp});
    }
    Scene scene(const char* id, std::vector<Step> steps) { return Scene{id, id, std::move(steps)}; }
    // "started evening by web", "ended evening stopped 1/0" (steps made / failed)
    Strings events() const
    {
        Strings out;
        for (const EngineEvent& e : events_)
            out.push_back(e.kind == EngineEvent::Kind::SceneStarted
                              ? "started " + e.id + " by " + e.by
                              : "ended " + e.id + (e.end == EngineEvent::SceneEnd::Completed ? " completed " : " stopped ") +
                                    std::to_string(e.stepsDone) + "/" + std::to_string(e.failedSteps));
        return out;
    }

    FakeClock clock_{std::chrono::system_clock::time_point(test::Instant("2027-05-03T18:00:00Z"))};
    RecordingControl control_;
    x10test::RecordingLogger log_;
    std::vector<EngineEvent> events_;
    SceneRunner runner_{control_, log_, clock_, [this](const EngineEvent& e) { events_.push_back(e); }};
};

TEST_F(SceneRunnerTest, StepsGoInOrderAfterTheirPauses)
{
    runner_.Run(scene("evening", {step("A2", X10Function::On), slotStep(3, X10Function::Level, 2, 40),
                                  step("B", X10Function::AllLightsOff, 60)}),
                "web");
    EXPECT_EQ(control_.sent, Strings{"A2 ON"});
    EXPECT_EQ(clock_.ArmedAt(), std::vector{clock_.Now() + 2s}) << "the second step's pause";
    clock_.Advance(1999ms);
    EXPECT_EQ(control_.sent.size(), 1u);
    clock_.Advance(1ms);
    EXPECT_EQ(control_.sent, (Strings{"A2 ON", "C3 LEVEL 40"})) << "slot 3's address, looked up now";
    clock_.Advance(59s);
    EXPECT_EQ(control_.sent.size(), 2u);
    EXPECT_TRUE(runner_.Running("evening"));
    clock_.Advance(1s);
    EXPECT_EQ(control_.sent, (Strings{"A2 ON", "C3 LEVEL 40", "B ALL LIGHTS OFF"}));
    EXPECT_FALSE(runner_.Running("evening"));
    EXPECT_EQ(control_.origins, std::vector(3, CommandOrigin::Automation));
    EXPECT_EQ(events(), (Strings{"started evening by web", "ended evening completed 3/0"}));
    EXPECT_EQ(log_.Descriptions(kSceneLogTitle),
              (Strings{"Scene evening started by web: 3 steps", "Scene evening ended: completed, 3 steps, 0 failed"}));
}

// Whatever goes wrong with one step is said, and the next step still goes out.
TEST_F(SceneRunnerTest, AFailedOrSkippedStepIsLoggedAndTheSceneGoesOn)
{
    control_.SetSlot(4, DeviceSlot{"Broken", "Q40", DeviceType::PowerLine, true, DeviceModule::Lamp});
    control_.SetSlot(5, DeviceSlot{"Off", "E5", DeviceType::PowerLine, false, DeviceModule::Lamp});
    control_.SetSlot(6, DeviceSlot{"Hall", "F6", DeviceType::Radio, true, DeviceModule::Sensor});
    control_.SetSlot(7, DeviceSlot{"Kettle", "G7", DeviceType::PowerLine, true, DeviceModule::Appliance});
    control_.SetSlot(8, DeviceSlot{"All", "Z99", DeviceType::PowerLine, true, DeviceModule::Lamp});
    control_.failing = {"A2 OFF"};
    const struct {
        Step step;
        const char* logged;  // after "Scene s step 1 "
        bool failed;
    } cases[] = {
        {step("A2", X10Function::Off), "(A2 off) failed: refused A2 OFF", true},
        {slotStep(4, X10Function::On), "(slot 4 on) failed: slot 4 (\"Q40\") reads as no unit address", true},
        {slotStep(8, X10Function::On), "(slot 8 on) failed: slot 8 (\"Z99\") reads as no unit address", true},
        {slotStep(5, X10Function::On), "(slot 5 on) failed: slot 5 is disabled", true},
        {slotStep(7, X10Function::Dim, 0, 20), "(slot 7 dim 20) failed: G7 is an appliance: it only switches on and off", true},
        {slotStep(6, X10Function::On), "(slot 6 on) skipped: F6 is a sensor: it is only heard, never switched", false},
        // The sensor's address named directly: device control would send it; the scene does not.
        {step("F6", X10Function::Off), "(F6 off) skipped: F6 is a sensor: it is only heard, never switched", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        control_.sent.clear();
        events_.clear();
        log_.Clear();
        runner_.Run(scene("s", {c.step, step("A3", X10Function::On, 5)}), "web");
        clock_.Advance(5s);
        EXPECT_EQ(control_.sent.back(), "A3 ON");
        EXPECT_TRUE(log_.Has(kSceneLogTitle, std::string("Scene s step 1 ") + c.logged));
        EXPECT_EQ(events(), (Strings{"started s by web", std::string("ended s completed 2/") + (c.failed ? "1" : "0")}));
    }
}

TEST_F(SceneRunnerTest, RestartStopAndTheLimit)
{
    const Scene slow = scene("slow", {step("A1", X10Function::On), step("A2", X10Function::On, 30)});
    EXPECT_EQ(runner_.Run(slow, "web"), SceneRunner::Start::Started);
    clock_.Advance(20s);
    // Started again while running: the first run ends, the new one begins from its first step.
    EXPECT_EQ(runner_.Run(slow, "trigger hall"), SceneRunner::Start::Restarted);
    EXPECT_EQ(control_.sent, (Strings{"A1 ON", "A1 ON"}));
    clock_.Advance(20s);
    EXPECT_EQ(control_.sent.size(), 2u) << "the first run's pause was stopped with it";
    clock_.Advance(10s);
    EXPECT_EQ(control_.sent, (Strings{"A1 ON", "A1 ON", "A2 ON"}));
    EXPECT_EQ(events(), (Strings{"started slow by web", "ended slow stopped 1/0", "started slow by trigger hall",
                                 "ended slow completed 2/0"}));
    EXPECT_TRUE(log_.Has(kSceneLogTitle, "Scene slow ended: stopped after 1 of 2 steps, 0 failed (to start again)"));

    // Stopped: its pause ends nothing more out.
    runner_.Run(slow, "web");
    EXPECT_TRUE(runner_.Stop("slow"));
    EXPECT_FALSE(runner_.Stop("slow"));
    clock_.Advance(60s);
    EXPECT_EQ(control_.sent.size(), 4u);
    EXPECT_EQ(events().back(), "ended slow stopped 1/0");

    // Sixteen at once; the seventeenth is refused, a restart of a running one is not.
    for (int i = 0; i < SceneRunner::kMaxRunning; ++i)
        ASSERT_EQ(runner_.Run(scene(("s" + std::to_string(i)).c_str(), slow.steps), "web"), SceneRunner::Start::Started);
    EXPECT_EQ(runner_.Run(scene("one-more", slow.steps), "web"), SceneRunner::Start::TooMany);
    EXPECT_TRUE(log_.Has(kSceneLogTitle, "Scene one-more not started (by web): 16 scenes are running already"));
    EXPECT_EQ(runner_.Run(scene("s3", slow.steps), "web"), SceneRunner::Start::Restarted);
    EXPECT_EQ(clock_.ArmedAt().size(), 16u);
    clock_.Advance(30s);
    EXPECT_EQ(runner_.RunningCount(), 0);
    EXPECT_EQ(runner_.Run(scene("one-more", slow.steps), "web"), SceneRunner::Start::Started);

    // At shutdown every run still pausing is stopped and told once.
    runner_.Run(scene("two-more", slow.steps), "web");
    events_.clear();
    runner_.StopAll();
    EXPECT_EQ(events(), (Strings{"ended one-more stopped 1/0", "ended two-more stopped 1/0"}));
    EXPECT_TRUE(log_.Has(kSceneLogTitle, "Scene two-more ended: stopped after 1 of 2 steps, 0 failed"));
    EXPECT_EQ(runner_.RunningCount(), 0);
}

// A result that comes after its run was stopped belongs to nobody: the stopped run sends
// nothing more, and the run started since is not disturbed.
TEST_F(SceneRunnerTest, LateResultsOfAStoppedRunAreIgnored)
{
    control_.holding = true;
    const Scene two = scene("two", {step("A1", X10Function::On), step("A2", X10Function::On)});
    runner_.Run(two, "web");
    runner_.Run(two, "web");
    EXPECT_EQ(control_.sent, (Strings{"A1 ON", "A1 ON"}));
    control_.holding = false;
    control_.Release();
    EXPECT_EQ(control_.sent, (Strings{"A1 ON", "A1 ON", "A2 ON"}));
    EXPECT_EQ(events().back(), "ended two completed 2/0");
}

// The power line's confirmation may fail after the step's result was fine: while the
// scene runs, the step counts as failed.
TEST_F(SceneRunnerTest, AConfirmationThatFailsLaterCountsAgainstItsStep)
{
    runner_.Run(scene("e", {step("A2", X10Function::Dim, 0, 20), step("A3", X10Function::On, 10)}), "web");
    ControlEvent failure;
    failure.kind = ControlEvent::Kind::Failure;
    failure.address = "A2";
    failure.command = "DIM 20";
    failure.message = "no acknowledgement";
    control_.Emit(failure);
    clock_.Advance(10s);
    EXPECT_TRUE(log_.Has(kSceneLogTitle, "Scene e step 1 (A2 DIM 20) failed: not confirmed: no acknowledgement"));
    EXPECT_EQ(events().back(), "ended e completed 2/1");
}

}  // namespace
}  // namespace x10::automation
