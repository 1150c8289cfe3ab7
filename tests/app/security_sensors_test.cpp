// Security sensors from end to end: the real core with a sensor table in its settings, the
// real CM15A driver over a scripted device, and the wall clock in the test's hand. A door
// sensor's frames set its state and tell the feed, and its opening runs a trigger; one that
// stays silent past its supervision time is logged once, and again when it is heard.

#include "app/core.h"
#include "interfaces/cm15/cm15_driver.h"
#include "support/fake_engine_clock.h"
#include "support/scripted_cm15.h"
#include "support/test_core.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace x10 {
namespace {

using namespace std::chrono_literals;

class SilentFrontEnd : public FrontEnd {
public:
    void ShowMessage(const std::string&, const std::string&, Icon) override {}
};

TEST(SecuritySensorsEndToEnd, ADoorSensorOpensClosesAndIsMissedWhenSilent)
{
    const auto app = x10test::MakeTestApplication<QCoreApplication>();
    x10test::ScriptedCm15 device;
    x10test::TestCore server;
    SilentFrontEnd frontEnd;
    const QDateTime start(QDate(2027, 5, 3), QTime(18, 0), QTimeZone::systemTimeZone());
    auto clock = std::make_shared<automation::test::FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(start.toSecsSinceEpoch())));
    server.SetAutomationClock(clock);
    std::ofstream(QFileInfo(server.SettingsFile()).dir().filePath("automation.json").toStdString())
        << R"({"revision": 1, "triggers": [{"id": "door", "name": "Door light", "enabled": true,
              "when": {"sensor": 1, "event": "open"}, "do": {"address": "A2", "command": "on"}}]})";
    HalvorineCore& core = server.Start(
        frontEnd,
        "Device=1\nSensorName1=Front door\nSensorAddress1=c61b\nSensorKind1=door\nSensorEnabled1=1\n"
        "SensorName2=Hall\nSensorAddress2=5A21\nSensorKind2=motion\nSensorEnabled2=1\nSensorSupervision=60\n",
        [&device](HalvorineCore& c) {
            c.SetUsbDriverFactory([&device, &c] {
                return Cm15Driver::Create(device.Transport(),
                                          [&c](std::function<void()> call) { c.MainThread().Post(std::move(call)); });
            });
        });
    std::vector<std::string> events;
    core.Control().Subscribe([&](const ControlEvent& e) {
        if (e.kind == ControlEvent::Kind::Sensor)
            events.push_back(std::to_string(e.sensor.sensor) + " " + e.sensor.state + (e.sensor.batteryLow ? " low" : "") +
                             (e.sensor.silent ? " silent" : ""));
    });
    // No command first: the device is open from the start.

    // The door opens (a burst of five), then closes with a low battery; an unknown sensor speaks.
    for (int i = 0; i < 5; ++i)
        device.Send({0x5D, 0x29, 0xC6, 0xC9, 0x04, 0xFB, 0x1B, 0x00});
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 1; }, 20s));
    clock->Advance(10min);
    device.Send({0x5D, 0x29, 0xC6, 0xC9, 0x85, 0x7A, 0x1B, 0x00});
    device.Send({0x5D, 0x29, 0x12, 0x1D, 0x0C, 0xF3, 0x34, 0x80});
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 2 && !core.Control().UnlistedSecurity().empty(); }, 20s));
    EXPECT_EQ(events, (std::vector<std::string>{"1 open", "1 closed low"}));
    const std::vector<SensorStatus> sensors = core.Control().Sensors();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].entry.address, "C61B");
    EXPECT_EQ(sensors[0].lastHeard, std::chrono::floor<std::chrono::seconds>(clock->Now()));
    EXPECT_EQ(core.Control().UnlistedSecurity().front().address, "1234");
    // The door's opening ran its trigger once (not its closing): A2 ON went out.
    const auto a2On = [&] {
        const auto written = device.Written();
        return std::count(written.begin(), written.end(), x10::UsbPacket{0x04, 0x6E});
    };
    ASSERT_TRUE(x10test::SpinUntil([&] { return a2On() == 1; }, 20s));
    EXPECT_TRUE(server.Logged(" TRIGGER", "Trigger door (Door light): sensor 1 (Front door, C61B) open"));

    // An hour after the start, the hall (never heard) is missed; ten minutes later the door too.
    events.clear();
    clock->Advance(50min + 1s);
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 1; }, 20s));
    EXPECT_EQ(events.front(), "2  silent");
    EXPECT_TRUE(server.Logged(" EVENT", "Hall (5A21, sensor 2) not heard since 2027-05-03 18:00"));
    clock->Advance(10min);
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 2; }, 20s));
    EXPECT_EQ(events.back(), "1 closed low silent");
    clock->Advance(120min);
    device.Send({0x5D, 0x29, 0xC6, 0xC9, 0x84, 0x7B, 0x1B, 0x00});
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 3; }, 20s));
    EXPECT_EQ(events.back(), "1 closed") << "heard again: not silent, and no more events while it was";
    EXPECT_TRUE(server.Logged(" EVENT", "Front door (C61B, sensor 1) heard again"));
    server.Stop();  // the driver goes before the device it uses
}

TEST(SecuritySensorsEndToEnd, AKeptDoorStateComesBackAfterARestartAndItsRepeatRunsNothing)
{
    const auto app = x10test::MakeTestApplication<QCoreApplication>();
    x10test::TestCore server;
    SilentFrontEnd frontEnd;
    const QDateTime start(QDate(2027, 5, 3), QTime(18, 0), QTimeZone::systemTimeZone());
    const auto at = [&](std::chrono::minutes later) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(start.toSecsSinceEpoch())) + later;
    };
    std::ofstream(QFileInfo(server.SettingsFile()).dir().filePath("automation.json").toStdString())
        << R"({"revision": 1, "triggers": [{"id": "door", "name": "Door light", "enabled": true,
              "when": {"sensor": 1, "event": "open"}, "do": {"address": "A2", "command": "on"}}]})";
    const std::string settings =
        "Device=1\nSensorName1=Front door\nSensorAddress1=C61B\nSensorKind1=door\nSensorEnabled1=1\n"
        "SensorName2=Keys\nSensorAddress2=A701\nSensorKind2=keyfob\nSensorEnabled2=1\nSensorSupervision=60\n";
    std::shared_ptr<automation::test::FakeClock> clock;
    const auto run = [&](x10test::ScriptedCm15& device, std::chrono::minutes after) -> HalvorineCore& {
        clock = std::make_shared<automation::test::FakeClock>(at(after));
        server.SetAutomationClock(clock);
        return server.Start(frontEnd, settings, [&device](HalvorineCore& c) {
            c.SetUsbDriverFactory([&device, &c] {
                return Cm15Driver::Create(device.Transport(),
                                          [&c](std::function<void()> call) { c.MainThread().Post(std::move(call)); });
            });
        });
    };
    const auto a2On = [](x10test::ScriptedCm15& device) {
        const auto written = device.Written();
        return std::count(written.begin(), written.end(), x10::UsbPacket{0x04, 0x6E});
    };
    const std::vector<uint8_t> doorOpen{0x5D, 0x29, 0xC6, 0xC9, 0x04, 0xFB, 0x1B, 0x00};

    // Opened at 18:00, with no command sent first: the trigger runs, and the state is kept.
    {
        x10test::ScriptedCm15 device;
        HalvorineCore& core = run(device, 0min);
        device.Send(doorOpen);
        ASSERT_TRUE(x10test::SpinUntil([&] { return a2On(device) == 1; }, 20s)) << server.LogText();
        ASSERT_EQ(core.Control().Sensors().front().state, "open");
        // Kept within a second of the change, with the device states.
        const std::string states = QFileInfo(server.SettingsFile()).dir().filePath("X10Halvorine-states.json").toStdString();
        ASSERT_TRUE(x10test::SpinUntil([&] {
            std::ifstream in(states);
            return std::string(std::istreambuf_iterator<char>(in), {}).find("\"C61B\"") != std::string::npos;
        }, 20s));
        server.Stop();
    }

    // Started again at 18:05: the door is open as it was, heard at 18:00.
    x10test::ScriptedCm15 device;
    HalvorineCore& core = run(device, 5min);
    EXPECT_TRUE(server.Logged("  INIT ", "Sensor states restored: 1"));
    const SensorStatus door = core.Control().Sensors().front();
    EXPECT_EQ(door.state, "open");
    EXPECT_EQ(door.lastHeard, std::chrono::floor<std::chrono::seconds>(at(0min)));
    std::vector<std::string> events;
    core.Control().Subscribe([&](const ControlEvent& e) {
        if (e.kind == ControlEvent::Kind::Sensor)
            events.push_back(std::to_string(e.sensor.sensor) + " " + e.sensor.state + (e.sensor.silent ? " silent" : ""));
    });

    // Missed an hour after its last frame, not an hour after the start; the key-chain never.
    clock->Advance(55min + 1s);
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 1; }, 20s));
    EXPECT_EQ(events.front(), "1 open silent");
    EXPECT_TRUE(server.Logged(" EVENT", "Front door (C61B, sensor 1) not heard since 2027-05-03 18:00"));

    // Its hourly repeat of "open" is heard again, and runs nothing.
    device.Send(doorOpen);
    ASSERT_TRUE(x10test::SpinUntil([&] { return events.size() == 2; }, 20s));
    EXPECT_EQ(events.back(), "1 open");
    // A command after it: commands go out in turn, so a trigger's A2 ON would be out first.
    bool sent = false;
    core.Control().Submit(DeviceCommand{X10Address::Unit('A', 3)}, CommandOrigin::Web,
                          [&](const CommandResult&) { sent = true; });
    ASSERT_TRUE(x10test::SpinUntil([&] { return sent; }, 20s));
    EXPECT_EQ(a2On(device), 0);
    EXPECT_EQ(server.LogText().find(" TRIGGER>Trigger door"), std::string::npos);
    server.Stop();
}

}  // namespace
}  // namespace x10
