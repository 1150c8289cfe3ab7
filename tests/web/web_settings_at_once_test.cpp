// Settings saved from the page that the running program takes at once, through the
// core's settings hook: the MQTT bridge reconnects to a real broker with its new values,
// and the automation engine plans its sun times for a new location.

#include "web_fixture.h"

#include "app/headless_frontend.h"
#include "support/fake_engine_clock.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_probe.h"
#include "support/test_core.h"

#include <QDir>
#include <QTimeZone>
#include <QFileInfo>

#include <fstream>
#include <sstream>

namespace x10test {
namespace {

// Checks that settings saved through the web API take effect in the running program without a
// restart. A fixture starts a test core on a free local port with a device that cannot open. It
// then sends authorised PUT requests to /api/settings and reads /api/status. The first test
// watches two real MQTT brokers to see the bridge move between them, switch off and switch back
// on. The second gives the automation engine a fixed clock, then checks that a new location moves
// the planned sunset and that clearing a location a schedule needs is refused.
class WebSettingsAtOnceTest : public ::testing::Test {
protected:
    WebSettingsAtOnceTest() { TestApplication(); }

    // The fixed lines come first and the caller's keys are appended after ListenAddress, so the
    // settings each test passes must end every key with a newline.
    void start(const std::string& settings)
    {
        core_.Start(frontEnd_, "Device=0\nComPort=1\nComDevice1=/nonexistent/ttyX10\nHttpPort=" +
                                   std::to_string(webPort_) + "\nListenAddress=127.0.0.1\n" + settings);
    }

    // The 20-second read timeout covers a save that waits for the bridge to reconnect; callers
    // test the Result before dereferencing it.
    httplib::Result put(const std::string& body)
    {
        httplib::Client client("127.0.0.1", webPort_);
        client.set_read_timeout(20);
        return client.Put("/api/settings", {{"Authorization", "Bearer lanterns5086"}}, body, "application/json");
    }
    QJsonObject status()
    {
        httplib::Client client("127.0.0.1", webPort_);
        client.set_read_timeout(20);
        return Json(client.Get("/api/status", {{"Authorization", "Bearer lanterns5086"}}));
    }
    std::string log() const { return core_.LogText(); }

    // Members are built in declaration order, so boxes_ exists before frontEnd_ takes a reference
    // to it, and webPort_ is chosen before core_ starts on it.
    std::ostringstream boxes_;
    x10::HeadlessFrontEnd frontEnd_{boxes_};
    const int webPort_ = FreePort();
    TestCore core_;
};

// Both topic and payload must match exactly; an empty payload is a distinct, expected value.
bool isStatus(const MqttMessage& m, const std::string& topic, const std::string& payload)
{
    return m.topic == topic && m.payload == payload;
}

TEST_F(WebSettingsAtOnceTest, SavedMqttSettingsReconnectTheBridgeAndAnEmptyHostEndsIt)
{
    MosquittoBroker first;
    MosquittoBroker second;
    ASSERT_TRUE(first.Start()) << first.Output();
    ASSERT_TRUE(second.Start()) << second.Output();
    // Both probes subscribe before the core starts, so the first "online" on the old base topic is
    // not missed.
    MqttProbe before(first.Port());
    MqttProbe after(second.Port());
    ASSERT_TRUE(before.Connect({"x10/#"}));
    ASSERT_TRUE(after.Connect({"home/#"}));
    start("MqttHost=127.0.0.1\nMqttPort=" + std::to_string(first.Port()) +
          "\nMqttClientId=at-once-test\nMqttBaseTopic=x10\nMqttDiscoveryPrefix=\n");
    ASSERT_TRUE(before.WaitFor([](const MqttMessage& m) { return isStatus(m, "x10/status", "online"); }, 30s))
        << log();

    ServeWhile([&] {
        auto saved = put(R"({"mqtt":{"port":)" + std::to_string(second.Port()) + R"(,"baseTopic":"home"}})");
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->status, 200) << saved->body;
        EXPECT_EQ(Json(saved).value("message").toString(), "Saved.");
    });
    // The old broker hears the bridge leave, emptying what it published under the old base
    // topic (no ghost device stays there); the new one hears it arrive on the new topic.
    EXPECT_TRUE(before.WaitFor([](const MqttMessage& m) { return isStatus(m, "x10/status", ""); }, 30s)) << log();
    EXPECT_TRUE(after.WaitFor([](const MqttMessage& m) { return isStatus(m, "home/status", "online"); }, 30s))
        << log();
    EXPECT_NE(log().find("New settings: the bridge connects to 127.0.0.1:" + std::to_string(second.Port())),
              std::string::npos)
        << log();

    // Saved again unchanged: no reconnect.
    after.Clear();
    // This save changes no MQTT value, only comPort. The wait below shows that "offline" is the
    // first home/status message after Clear, which means no reconnect happened here.
    ServeWhile([&] { ASSERT_EQ(put(R"({"mqtt":{"baseTopic":"home"},"comPort":2})")->status, 200); });
    ServeWhile([&] {
        // An empty host turns the bridge off, and status reports it as "off" straight after the
        // save.
        auto saved = put(R"({"mqtt":{"host":""}})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200) << saved->body;
        EXPECT_EQ(status().value("mqtt").toObject().value("state").toString(), "off");
    });
    const auto offline = after.WaitFor([](const MqttMessage& m) { return m.topic == "home/status"; }, 30s);
    ASSERT_TRUE(offline) << log();
    EXPECT_EQ(offline->payload, "offline") << "no reconnect in between";
    EXPECT_NE(log().find("New settings: the bridge is off"), std::string::npos) << log();

    // And on again.
    after.Clear();
    ServeWhile([&] { EXPECT_EQ(put(R"({"mqtt":{"host":"127.0.0.1"}})")->status, 200); });
    EXPECT_TRUE(after.WaitFor([](const MqttMessage& m) { return isStatus(m, "home/status", "online"); }, 30s))
        << log();
}

TEST_F(WebSettingsAtOnceTest, ANewLocationPlansTheSunTimesAgainAndOneTheyNeedIsNotCleared)
{
    // Now is noon on a June day in the system's time zone; the schedule runs at sunset.
    const QDateTime now(QDate(2027, 6, 21), QTime(12, 0), QTimeZone::systemTimeZone());
    // The fake clock is fixed at noon local time, converted through epoch seconds, so every
    // planned run is computed from the same instant.
    const auto from = std::chrono::sys_seconds(std::chrono::seconds(now.toSecsSinceEpoch()));
    core_.SetAutomationClock(std::make_shared<x10::automation::test::FakeClock>(from));
    // The file is written beside the settings file before start, so the engine loads it at
    // startup. It holds one schedule that runs every day at sunset and switches A1 on.
    std::ofstream(QFileInfo(core_.SettingsFile()).dir().filePath("automation.json").toStdString())
        << R"({"revision": 1, "scenes": [], "triggers": [], "schedules": [{"id": "dusk", "name": "Dusk",
 "days": ["mon","tue","wed","thu","fri","sat","sun"], "sun": "sunset", "do": {"address": "A1", "command": "on"}}]})";
    start("Latitude=52.37\nLongitude=4.9\n");
    x10::automation::AutomationEngine& engine = core_.Core().Automation();
    // The lambda asks for one run of "dusk" from the fixed instant. If no run is planned it
    // returns the default, epoch-zero time point, which the checks below compare against.
    const auto sunset = [&] {
        const auto runs = engine.Runs("dusk", from, 1);
        return runs && !runs->runs.empty() ? runs->runs.front().at : std::chrono::sys_seconds{};
    };
    const auto amsterdam = sunset();
    ASSERT_NE(amsterdam, std::chrono::sys_seconds{});

    ServeWhile([&] {
        auto saved = put(R"({"latitude":-33.8688,"longitude":151.2093})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200) << saved->body;
    });
    const auto sydney = sunset();
    EXPECT_NE(sydney, std::chrono::sys_seconds{});
    // Some nine hours apart, whatever day each falls on.
    const auto apart = std::chrono::abs(sydney - amsterdam) % std::chrono::hours(24);
    EXPECT_GT(std::min(apart, std::chrono::hours(24) - apart), std::chrono::hours(3));

    ServeWhile([&] {
        // Clearing the location is refused with 400 because the schedule is sun-based. The checks
        // after it show the saved latitude, the engine's state and the planned sunset are all left
        // unchanged.
        auto refused = put(R"({"latitude":null,"longitude":null})");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(Json(refused).value("error").toString().toStdString(),
                  "latitude: the schedule \"Dusk\" runs by the sun, which needs the location");
    });
    EXPECT_EQ(core_.Core().Settings().Latitude(), "-33.8688");
    EXPECT_FALSE(engine.RefusingSaves());
    EXPECT_EQ(sunset(), sydney);
}

}  // namespace
}  // namespace x10test
