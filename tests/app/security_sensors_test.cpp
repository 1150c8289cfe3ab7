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
    // The driver opens the device with its first command, and hears from then on.
    bool sent = false;
    core.Control().Submit(DeviceCommand{X10Address::Unit('A', 1)}, CommandOrigin::Web,
                          [&](const CommandResult&) { sent = true; });
    ASSERT_TRUE(x10test::SpinUntil([&] { return sent; }, 20s));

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

}  // namespace
}  // namespace x10
