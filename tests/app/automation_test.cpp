// Automation from end to end: the real core with automation.json beside its settings, a
// CM11A simulator on a pseudo-terminal, and the engine's clock in the test's hand. A
// press heard on the power line runs a scene whose steps reach the line in order; a
// schedule a minute ahead switches its device when the clock gets there.

#include "app/core.h"
#include "cm11sim/cm11_simulator.h"
#include "interfaces/cm11/cm11_interface.h"
#include "support/fake_engine_clock.h"
#include "automation/local_time.h"
#include "support/test_core.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <fstream>
#include <thread>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class SilentFrontEnd : public FrontEnd {
public:
    void ShowMessage(const std::string&, const std::string&, Icon) override {}
};

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    return x10test::SpinUntil(condition, timeout);
}

TEST(AutomationEndToEnd, AHeardPressRunsASceneAndAScheduleSwitchesOnTime)
{
    const auto app = x10test::MakeTestApplication<QCoreApplication>();
    x10sim::Cm11Simulator sim;
    x10test::TestCore server;

    // Now is 18:00:00 local time; the schedule is for 18:01.
    const QDateTime now(QDate(2027, 5, 3), QTime(18, 0));
    auto clock = std::make_shared<automation::test::FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(now.toSecsSinceEpoch())));
    server.SetAutomationClock(clock);
    const std::string automationFile =
        QFileInfo(server.SettingsFile()).dir().filePath("automation.json").toStdString();
    std::ofstream(automationFile) << R"({"revision": 3,
 "scenes": [{"id": "evening", "name": "Evening", "steps": [
     {"address": "A2", "command": "on"},
     {"slot": 3, "command": "off", "pause": 2}]}],
 "schedules": [{"id": "porch-off", "name": "Porch off", "enabled": true,
    "days": ["mon","tue","wed","thu","fri","sat","sun"], "at": "18:01", "do": {"address": "A4", "command": "off"}}],
 "triggers": [{"id": "hall", "name": "Hall", "enabled": true,
    "when": {"address": "A3", "function": "on"}, "do": {"scene": "evening"}}]})";

    SilentFrontEnd frontEnd;
    HalvorineCore& core = server.Start(frontEnd, "Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    EXPECT_EQ(core.Automation().Document().revision, 3);
    EXPECT_TRUE(server.Logged("  AUTO", "Automation read from " + automationFile +
                                            " (revision 3): 1 scene, 1 schedule, 1 trigger"));

    // The CM11A's port opens with the first command; until then nothing is heard.
    core.Interface<Cm11Interface>(InterfaceChoice::Cm11).Prepare({});
    // A3 ON from a wall switch: the upload's mask says address then function; A is house
    // code 6, unit 3 is code 2, On is function 2.
    sim.SendPoll({0x03, 0x02, 0x62, 0x62});
    ASSERT_TRUE(spinUntil([&] { return sim.Commands().size() == 1; })) << server.LogText();
    EXPECT_EQ(sim.Commands(), Strings{"A2 ON"});
    EXPECT_TRUE(core.Automation().SceneRunning("evening"));
    // The second step's pause, once the scene has heard how the first went and waits.
    ASSERT_TRUE(spinUntil([&] {
        const auto armed = clock->ArmedAt();
        return std::find(armed.begin(), armed.end(), clock->Now() + 2s) != armed.end();
    }));
    clock->Advance(2s);
    ASSERT_TRUE(spinUntil([&] { return sim.Commands().size() == 2; }));
    EXPECT_EQ(sim.Commands(), (Strings{"A2 ON", "C1 OFF"})) << "slot 3 is C1";
    EXPECT_TRUE(server.Logged(" SCENE", "Scene evening started by trigger hall: 2 steps"));
    ASSERT_TRUE(spinUntil([&] { return server.Logged(" SCENE", "Scene evening ended: completed, 2 steps, 0 failed"); }));

    clock->Advance(58s);
    ASSERT_TRUE(spinUntil([&] { return sim.Commands().size() == 3; })) << server.LogText();
    EXPECT_EQ(sim.Commands().back(), "A4 OFF");
    const std::string at = automation::LocalIsoText(
        std::chrono::sys_seconds(std::chrono::seconds(now.toSecsSinceEpoch() + 60)), automation::TimeZone::System());
    EXPECT_TRUE(server.Logged(" SCHEDULE", "Schedule porch-off (Porch off) planned " + at + " ran at " + at));

    server.Stop();
    EXPECT_NE(server.LogText().find("X10Halvorine"), std::string::npos);
}

}  // namespace
}  // namespace x10
