// The bridge against a real mosquitto broker, with a fake device control behind it.
#include "app/main_thread.h"
#include "automation/automation_file.h"
#include "automation/document_json.h"
#include "mqtt/mqtt_bridge.h"
#include "support/fake_engine_clock.h"
#include "support/fake_device_control.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_probe.h"
#include "support/mqtt_proxy.h"
#include "support/recording_logger.h"
#include "support/silent_host.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <fstream>
#include <map>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using x10test::JsonObject;
using x10test::MosquittoBroker;
using x10test::MqttProbe;
using x10test::MqttProxy;

// The application object the main-thread queue needs, once for the whole program.
void ensureApplication()
{
    // QCoreApplication keeps a reference to argc and the argv pointers for its whole life, so they
    // are statics that outlive every test rather than locals of this function.
    static int argc = 1;
    static char name[] = "test_mqtt";
    static char* argv[] = {name, nullptr};
    // The static is initialised only on the first call, and a new application is created only if
    // none exists yet. Later calls from the fixture's SetUpTestSuite and from the standalone tests
    // reuse the same object. It is never deleted.
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;  // lives as long as the test program
}

// The discovery config topics expected for the three fixture slots: discovery prefix, a component
// chosen by the slot's module (lamp as light, appliance as switch, sensor as binary_sensor), the
// client id as node id, then the address.
const char* const kLamp = "ha/light/bridge-test/A1/config";
const char* const kKettle = "ha/switch/bridge-test/B2/config";
const char* const kMotion = "ha/binary_sensor/bridge-test/C3/config";

// Each test gets a freshly started broker and a fake device control holding three enabled slots.
// Bridges are made through startBridge and destroyed in TearDown. Messages go out and come back
// through MqttProbe clients.
class MqttBridgeTest : public ::testing::Test {
protected:
    // Once per suite, because the application object is process-wide.
    static void SetUpTestSuite() { ensureApplication(); }

    void SetUp() override
    {
        // ASSERT stops the test here if the broker cannot start, and prints its output to explain
        // why.
        ASSERT_TRUE(broker_.Start()) << broker_.Output();
        // The slot type decides the command path (PowerLine or Radio, as the command test expects
        // for A1 and B2). The module decides which discovery entity is announced and whether
        // brightness is accepted.
        control_.SetSlot(1, DeviceSlot{"Hall lamp", "A1", DeviceType::PowerLine, true, DeviceModule::Lamp});
        control_.SetSlot(2, DeviceSlot{"Kettle", "B2", DeviceType::Radio, true, DeviceModule::Appliance});
        control_.SetSlot(3, DeviceSlot{"Porch motion", "C3", DeviceType::PowerLine, true, DeviceModule::Sensor});
    }
    void TearDown() override
    {
        // The bridge is destroyed before the log is checked, so lines it writes while stopping are
        // covered by the check below as well.
        bridge_.reset();
        // Checked after every fixture test, including tests that never set a password.
        EXPECT_FALSE(log_.Mentions(kPassword)) << "the password never reaches the log";
    }

    // The port is a parameter so a test can point the bridge at a proxy or a silent host in front
    // of the broker instead of the broker itself.
    MqttBridgeOptions options(int port)
    {
        MqttSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.clientId = "bridge-test";
        settings.baseTopic = "x10";
        settings.discoveryPrefix = "ha";
        MqttBridgeOptions options;
        // The settings are captured by value, so later edits to the local have no effect. Tests
        // that need settings to change between Start calls put their own lambda in place of this
        // one.
        options.settings = [settings] { return settings; };
        options.hostName = "testhost";
        options.version = "1.3.0.91";
        options.interfaceName = [] { return std::string("CM11A"); };
        // The bridge hands main-thread work to mainThread_. That work runs only while events are
        // processed, which is what eventually() does while it polls.
        options.post = [this](std::function<void()> call) { mainThread_.Post(std::move(call)); };
        // The delay range the bridge picks from before acting on a hub's birth message. It is kept
        // to tens of milliseconds so the birth-message test finishes quickly.
        options.hubBirthDelayMin = 20ms;
        options.hubBirthDelayMax = 80ms;
        return options;
    }
    // The default target is the fixture's own broker.
    MqttBridge& startBridge() { return startBridge(options(broker_.Port())); }
    MqttBridge& startBridge(MqttBridgeOptions options)
    {
        // make_unique builds the new bridge first. The assignment then destroys any earlier
        // bridge, so only one bridge at a time stays in bridge_.
        bridge_ = std::make_unique<MqttBridge>(log_, control_, std::move(options));
        bridge_->Start();
        return *bridge_;
    }
    // A probe subscribed to everything, connected once the bridge has said "online"
    // and published its discovery.
    std::unique_ptr<MqttProbe> watch(const std::vector<std::string>& patterns = {"x10/#", "ha/#"})
    {
        // Connect subscribes to the patterns. Retained messages already stored on the broker
        // arrive right after, which lets tests see what a hub starting at that moment would find.
        auto probe = std::make_unique<MqttProbe>(broker_.Port());
        // EXPECT rather than ASSERT, so the probe is returned even when the connect fails and the
        // caller's own checks report the failure.
        EXPECT_TRUE(probe->Connect(patterns));
        return probe;
    }
    bool online(MqttProbe& probe, std::chrono::milliseconds timeout = 10s)
    {
        // It first waits for the retained "online" status, then for slot 3's discovery config.
        // Tests treat the arrival of that config as the discovery having gone out.
        return probe.WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "online"; },
                             timeout) &&
               probe.WaitFor(kMotion);
    }
    // Lets queued work on the main thread run until `condition` holds.
    template <typename Condition>
    bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s)
    {
        // processEvents runs inside every poll. Without it, calls the bridge posted to the main
        // thread would never run, and conditions that depend on them would time out.
        return x10test::WaitUntil(
            [&] {
                QCoreApplication::processEvents();
                return condition();
            },
            timeout);
    }
    // True once any command executed so far has this text, old ones included. A marker text used
    // twice would therefore pass at once the second time.
    bool executed(const std::string& text)
    {
        return eventually([&] {
            for (const auto& e : control_.ExecutedCommands())
                if (e.command.Text() == text)
                    return true;
            return false;
        });
    }
    // Sends a marker command and waits for it: every message the probe sent before has been handled.
    void drain(MqttProbe& probe)
    {
        // P16 is no fixture slot; text commands are still executed for any address, as the K9 case
        // shows. The probe's earlier messages reach the bridge before this marker, so once the
        // marker has run, they have been handled too.
        probe.Publish("x10/command", "P16 OFF");
        ASSERT_TRUE(executed("P16 OFF"));
    }
    // `from` lets a loop case or a later phase look only at the commands executed since its own
    // start.
    std::vector<std::string> executedTexts(size_t from = 0)
    {
        std::vector<std::string> texts;
        const auto all = control_.ExecutedCommands();
        for (size_t i = from; i < all.size(); ++i)
            texts.push_back(all[i].command.Text());
        return texts;
    }
    // A state event marked as heard. Leaving level empty produces a state without brightness.
    void emitState(const std::string& address, PowerState power, std::optional<int> level = std::nullopt)
    {
        ControlEvent event;
        event.kind = ControlEvent::Kind::State;
        event.address = address;
        event.state.power = power;
        event.state.level = level;
        event.state.source = StateSource::Heard;
        control_.Emit(event);
    }

    // Used only by TearDown's log check; the authentication test repeats the same text in its own
    // settings.
    static constexpr const char* kPassword = "pw-7f3a-never-logged";
    MosquittoBroker broker_;
    test::FakeDeviceControl control_;
    x10test::RecordingLogger log_;
    MainThreadInvoker mainThread_;
    // Declared last, so the bridge is destroyed before the members it was built on, even if
    // TearDown is skipped.
    std::unique_ptr<MqttBridge> bridge_;
};

TEST_F(MqttBridgeTest, AnnouncesItselfAndEveryEnabledSlotRetained)
{
    // A disabled slot, which must get no discovery config.
    control_.SetSlot(4, DeviceSlot{"Disabled", "D4", DeviceType::PowerLine, false, DeviceModule::Lamp});
    startBridge();
    // Connected before the bridge is online, so it sees the live messages and is still around to
    // see "offline" at the end.
    auto early = watch();
    ASSERT_TRUE(online(*early));

    // A hub that subscribes later finds it all retained.
    auto probe = watch();
    for (const MqttMessage& m : probe->Messages())
        EXPECT_TRUE(m.retained) << m.topic;
    EXPECT_EQ(probe->Last("x10/status"), "online");
    ASSERT_TRUE(probe->Last(kLamp));
    ASSERT_TRUE(probe->Last(kKettle));
    ASSERT_TRUE(probe->Last(kMotion));
    EXPECT_FALSE(probe->Last("ha/light/bridge-test/D4/config"));

    const QJsonObject lamp = JsonObject(*probe->Last(kLamp));
    EXPECT_EQ(lamp["schema"].toString(), "json");
    // JSON schema with brightness as the only colour mode: the lamp's command and state topics
    // carry JSON.
    EXPECT_EQ(lamp["supported_color_modes"].toArray(), QJsonArray{"brightness"});
    EXPECT_EQ(lamp["command_topic"].toString(), "x10/A1/set");
    EXPECT_EQ(lamp["state_topic"].toString(), "x10/A1/state");
    EXPECT_EQ(lamp["unique_id"].toString(), "bridge-test_A1");
    EXPECT_EQ(lamp["name"].toString(), "Hall lamp");
    EXPECT_EQ(lamp["availability_topic"].toString(), "x10/status");
    // The device name contains the hostName option, the model comes from the interfaceName
    // callback, and the identifier is the client id.
    EXPECT_EQ(lamp["device"].toObject()["name"].toString(), "X10 Halvorine on testhost");
    EXPECT_EQ(lamp["device"].toObject()["model"].toString(), "CM11A");
    EXPECT_EQ(lamp["device"].toObject()["identifiers"].toArray(), QJsonArray{"bridge-test"});
    EXPECT_TRUE(lamp.contains("origin"));
    const QJsonObject kettle = JsonObject(*probe->Last(kKettle));
    EXPECT_EQ(kettle["command_topic"].toString(), "x10/B2/set");
    EXPECT_EQ(kettle["unique_id"].toString(), "bridge-test_B2");
    const QJsonObject motion = JsonObject(*probe->Last(kMotion));
    EXPECT_EQ(motion["device_class"].toString(), "motion");
    EXPECT_EQ(motion["state_topic"].toString(), "x10/C3/state");
    // A sensor is only heard, so its config has a state topic and no command topic.
    EXPECT_FALSE(motion.contains("command_topic"));

    // The connect line names the host, the port and the client id.
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Connecting to 127.0.0.1:" + std::to_string(broker_.Port()) +
                                                    " as bridge-test"));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Connected to 127.0.0.1:" + std::to_string(broker_.Port())));

    // A regular end says "offline" itself.
    bridge_->Stop();
    EXPECT_TRUE(early->WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "offline"; }));
    EXPECT_EQ(watch()->Last("x10/status"), "offline");
}

TEST_F(MqttBridgeTest, CommandMessagesReachDeviceControl)
{
    startBridge();
    auto probe = watch();
    ASSERT_TRUE(online(*probe));

    // One MQTT message and the single command it must become.
    struct Case {
        const char* topic;
        const char* payload;
        const char* command;
        CommandPath path;
    };
    // Brightness is scaled from 0–255 to percent: 128 becomes 128·100/255 ≈ 50.2, so "LEVEL 50";
    // 255 becomes "LEVEL 100". A lowercase "a1" in the topic is uppercased. B2 is a radio slot, so
    // its command takes the Radio path. "all/set" OFF becomes "Z99 OFF". Text commands are
    // uppercased and sent even for K9, which is in no slot.
    const Case cases[] = {
        {"x10/A1/set", "ON", "A1 ON", CommandPath::PowerLine},
        {"x10/A1/set", R"({"state":"OFF"})", "A1 OFF", CommandPath::PowerLine},
        {"x10/A1/set", R"({"state":"ON","brightness":128})", "A1 LEVEL 50", CommandPath::PowerLine},
        {"x10/a1/set", R"({"state":"ON","brightness":255})", "A1 LEVEL 100", CommandPath::PowerLine},
        {"x10/B2/set", "ON", "B2 ON", CommandPath::Radio},
        {"x10/all/set", "OFF", "Z99 OFF", CommandPath::PowerLine},
        {"x10/command", "C3 DIM 20", "C3 DIM 20", CommandPath::PowerLine},
        {"x10/command", "b2 off", "B2 OFF", CommandPath::Radio},
        {"x10/command", "K9 ON", "K9 ON", CommandPath::PowerLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        // Taken before publishing, so each case checks only the command it caused.
        const size_t before = control_.ExecutedCommands().size();
        ASSERT_TRUE(probe->Publish(c.topic, c.payload));
        ASSERT_TRUE(eventually([&] { return control_.ExecutedCommands().size() > before; }));
        const auto executed = control_.ExecutedCommands();
        // Exactly one more command: no message may produce two.
        ASSERT_EQ(executed.size(), before + 1);
        EXPECT_EQ(executed.back().command.Text(), c.command);
        EXPECT_EQ(executed.back().command.path, c.path);
        // The bridge marks every command it executes as coming from MQTT.
        EXPECT_EQ(executed.back().origin, CommandOrigin::Mqtt);
    }
}

TEST_F(MqttBridgeTest, RetainedAndBadCommandsAreLoggedAndIgnoredAndTheConnectionStays)
{
    // An old retained "ON" waits on the broker before the bridge connects.
    auto probe = watch({"x10/#"});
    // The third argument sets the retain flag. The broker stores these and hands them to the
    // bridge when it subscribes, flagged as retained, and the bridge must not act on them.
    ASSERT_TRUE(probe->Publish("x10/A1/set", "ON", true));
    ASSERT_TRUE(probe->Publish("x10/command", "B2 ON", true));
    // Receiving its own messages back shows the broker has stored them before the bridge exists.
    ASSERT_TRUE(probe->WaitFor("x10/A1/set") && probe->WaitFor("x10/command")) << "stored before the bridge comes";
    startBridge();
    // The status topic appearing means the bridge has connected and subscribed.
    ASSERT_TRUE(probe->WaitFor("x10/status"));

    // An unknown word, truncated JSON, brightness for an appliance, a disabled slot, a dim for
    // all, an unknown command, and an oversized text command.
    const std::pair<std::string, std::string> bad[] = {
        {"x10/A1/set", "TOGGLE"},
        {"x10/A1/set", "{\"state\":\"ON\",\"brightness\":"},
        {"x10/B2/set", R"({"state":"ON","brightness":100})"},  // an appliance does not dim
        {"x10/D4/set", "ON"},                                   // no enabled slot
        {"x10/all/set", "DIM"},
        {"x10/command", "A1 SHOUT"},
        // Long, yet under the packet limit: it arrives, and is clipped in the log and the answer.
        {"x10/command", std::string(60000, 'x')},
    };
    for (const auto& [topic, payload] : bad)
        ASSERT_TRUE(probe->Publish(topic, payload));
    // The marker follows every bad message, so once it has run all of them have been handled.
    drain(*probe);

    // Only the marker may have run. If not, the first executed command is printed.
    ASSERT_EQ(control_.ExecutedCommands().size(), 1u) << control_.ExecutedCommands().front().command.Text();
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored a retained command on x10/A1/set: \"ON\""));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored a retained command on x10/command: \"B2 ON\""));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored x10/A1/set \"TOGGLE\": expected ON, OFF or a JSON light command"));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored x10/D4/set: no enabled device at D4"));
    EXPECT_TRUE(log_.Mentions("brightness is for lamps only"));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle,
                         "Ignored x10/command \"A1 SHOUT\": Unknown command \"A1 SHOUT\""));
    // A refused text command is answered on the error topic (clipped like the log); a bad
    // set payload is only logged.
    ASSERT_TRUE(eventually([&] { return probe->On("x10/error").size() == 2; }));
    // The address is empty because a text command has no topic address.
    EXPECT_EQ(JsonObject(probe->On("x10/error")[0].payload),
              JsonObject(R"({"address":"","error":"Unknown command \"A1 SHOUT\""})"));
    // The answer to the 60000-byte command is clipped to under 300 bytes.
    EXPECT_LT(probe->On("x10/error")[1].payload.size(), 300u);
    // Not one of the bad payloads dropped the connection.
    EXPECT_FALSE(log_.Mentions("Lost the connection")) << "a bad payload never ends the connection";
}

// Payloads far over the packet limit that would switch a device were they read: the
// blanks around a command are trimmed.
const std::string kPadding(100 * 1024, ' ');

TEST_F(MqttBridgeTest, MessagesOverThePacketLimitAreKeptBackByTheBrokerAfterConnectionsClosedUnansweredToo)
{
    // A connection closed before any answer (a broker going down, a proxy or a firewall in
    // between) says nothing of the protocol: the bridge stays with MQTT 5 and its limit.
    struct Case {
        const char* what;
        // How many connections the proxy closes without answering before it lets one through.
        int closedFirst;
        // Protocol level 5 is MQTT 5 and level 4 is MQTT 3.1.1.
        std::vector<int> levels;  // of the CONNECTs until the bridge is online
    };
    // The second case needs three CONNECTs, all at level 5: an unanswered close never makes the
    // bridge fall back to 3.1.1.
    const Case cases[] = {
        {"answered at once", 0, {5}},
        {"two connections closed unanswered first", 2, {5, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so the log checks below see only this case.
        log_.Clear();
        const size_t before = control_.ExecutedCommands().size();
        // The proxy forwards MQTT 5 as is after closing the first `closedFirst` connections.
        MqttProxy proxy(broker_.Port(), MqttProxy::OnMqtt5::PassThrough, c.closedFirst);
        startBridge(options(proxy.Port()));
        auto probe = watch();
        // 30 s, because the closed connections cost retry delays before the bridge gets online. On
        // failure the levels seen so far are printed.
        ASSERT_TRUE(online(*probe, 30s)) << testing::PrintToString(proxy.Levels());
        EXPECT_EQ(proxy.Levels(), c.levels) << "MQTT 5, in which the bridge gives the broker its limit";

        // Each payload is the padding (100·1024 = 102400 bytes) plus the command, far over the
        // 65536 bytes the bridge gives the broker as its limit in MQTT 5. The broker must not
        // deliver them. If it did, trimming the blanks would leave a valid command.
        ASSERT_TRUE(probe->Publish("x10/A1/set", "ON" + kPadding));
        ASSERT_TRUE(probe->Publish("x10/command", "B2 ON" + kPadding));
        ASSERT_TRUE(probe->Publish("x10/command", "P16 OFF"));  // the last: all above are handled then
        // Waits for anything new, then requires that the marker was the only command.
        ASSERT_TRUE(eventually([&] { return !executedTexts(before).empty(); }));
        EXPECT_EQ(executedTexts(before), std::vector<std::string>{"P16 OFF"});
        // No "Ignored" line: the bridge never received the oversized messages.
        EXPECT_FALSE(log_.Mentions("Ignored")) << "they never reached the bridge";
        EXPECT_FALSE(log_.Mentions("MQTT 3.1.1"));
        // Stopped while this iteration's proxy still exists; the proxy is destroyed at the end of
        // the loop body.
        bridge_.reset();
    }
}

TEST_F(MqttBridgeTest, ABrokerThatRefusesMqtt5IsSpokenTo311AndMessagesOverTheLimitAreDroppedOnArrival)
{
    struct Case {
        const char* what;
        int closedFirst;
        std::vector<int> levels;  // of the CONNECTs until the bridge is online
    };
    const Case cases[] = {
        {"answers as a 3.1.1 broker", 0, {5, 4}},
        {"answers so after two connections closed unanswered", 2, {5, 5, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        const size_t before = control_.ExecutedCommands().size();
        MqttProxy proxy(broker_.Port(), MqttProxy::OnMqtt5::RefuseVersion, c.closedFirst);
        // The address the bridge logs is the proxy's, since that is where it connects.
        const std::string where = "127.0.0.1:" + std::to_string(proxy.Port());
        startBridge(options(proxy.Port()));
        auto probe = watch();
        ASSERT_TRUE(online(*probe, 30s)) << testing::PrintToString(proxy.Levels());
        EXPECT_EQ(proxy.Levels(), c.levels);
        const std::string fallback = "The broker at " + where +
                                     " does not speak MQTT 5 (Unsupported Protocol Version): using MQTT 3.1.1, which "
                                     "cannot ask it to keep back messages over 65536 bytes; those are dropped as "
                                     "they arrive";
        // On failure the whole log is printed.
        EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, fallback)) << testing::PrintToString(log_.Entries());
        // The word "refused" is kept for brokers that refuse the bridge itself, as with a wrong
        // password.
        EXPECT_FALSE(log_.Mentions("refused")) << "the refusal of MQTT 5 is no refusal of the bridge";

        // Over the limit: dropped unread and logged. Under it: taken.
        ASSERT_TRUE(probe->Publish("x10/A1/set", "ON" + kPadding));
        ASSERT_TRUE(probe->Publish("x10/command", "B2 ON" + kPadding));
        ASSERT_TRUE(probe->Publish("x10/A1/set", "OFF"));
        ASSERT_TRUE(probe->Publish("x10/command", "P16 OFF"));  // the last: all above are handled then
        ASSERT_TRUE(eventually([&] { return executedTexts(before).size() >= 2; }));
        EXPECT_EQ(executedTexts(before), (std::vector<std::string>{"A1 OFF", "P16 OFF"}));
        // The size counted is topic plus payload: "x10/A1/set" is 10 bytes and "ON" 2, so with
        // 102400 bytes of padding the log names 102412 bytes.
        EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored a message of " + std::to_string(10 + 2 + kPadding.size()) +
                                                        " bytes on x10/A1/set: over the limit of 65536 bytes"));
        // "x10/command" is 11 bytes and "B2 ON" 5, so the log names 102416 bytes.
        EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored a message of " + std::to_string(11 + 5 + kPadding.size()) +
                                                        " bytes on x10/command: over the limit of 65536 bytes"));

        // Remembered: the next connection speaks 3.1.1 at once, and the log has said it once.
        proxy.DropConnections();
        ASSERT_TRUE(eventually([&] { return log_.Has(MqttBridge::kLogTitle, "Reconnected to " + where); }));
        const std::vector<int> levels = proxy.Levels();
        // Exactly one more CONNECT, at level 4: the fallback is remembered, and MQTT 5 is not
        // tried again.
        EXPECT_EQ(levels.size(), c.levels.size() + 1);
        EXPECT_EQ(levels.back(), 4);
        const auto lines = log_.Descriptions(MqttBridge::kLogTitle);
        // The fallback line appears once across both connections.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), fallback), 1);
        bridge_.reset();
    }
}

TEST_F(MqttBridgeTest, StatesHeardEventsAndFailuresArePublishedAndNothingHeardIsSentBack)
{
    startBridge();
    auto probe = watch();
    ASSERT_TRUE(online(*probe));

    // Level 40 % becomes brightness 40·255/100 = 102. B2 is an appliance and C3 a sensor, so
    // neither gets brightness. K7 is in no slot and its state is published all the same.
    emitState("A1", PowerState::On, 40);
    emitState("B2", PowerState::On, 100);
    emitState("C3", PowerState::On);
    emitState("K7", PowerState::Off, 100);  // in no slot
    // K7 was emitted last, so its state serves as the point by which the earlier ones are out.
    ASSERT_TRUE(probe->WaitFor("x10/K7/state"));
    EXPECT_EQ(JsonObject(*probe->Last("x10/A1/state")), JsonObject(R"({"state":"ON","brightness":102})"));
    EXPECT_EQ(JsonObject(*probe->Last("x10/B2/state")), JsonObject(R"({"state":"ON"})")) << "no brightness for an appliance";
    EXPECT_EQ(JsonObject(*probe->Last("x10/C3/state")), JsonObject(R"({"state":"ON"})"));
    // A subscriber that is already connected gets the message live, without the retain flag, while
    // the broker still keeps it.
    EXPECT_TRUE(probe->WaitFor("x10/A1/state")->retained == false) << "live to a subscriber, retained on the broker";
    // A raw string compare, so it also fixes the key order of the retained payload.
    EXPECT_EQ(watch({"x10/A1/state"})->Last("x10/A1/state"), R"({"brightness":102,"state":"ON"})");

    ControlEvent heard;
    heard.kind = ControlEvent::Kind::Heard;
    // Address, function, amount and interface. An empty amount appears as null in the payload.
    heard.heard = {X10Address::Unit('K', 7), FunctionCode::On, std::nullopt, "CM11A"};
    control_.Emit(heard);
    heard.heard = {X10Address::House('A'), FunctionCode::Dim, 30, "CM11A"};
    control_.Emit(heard);
    ASSERT_TRUE(eventually([&] { return probe->On("x10/heard").size() == 2; }));
    const auto messages = probe->On("x10/heard");
    EXPECT_EQ(JsonObject(messages[0].payload), JsonObject(R"({"address":"K7","function":"ON","amount":null,"interface":"CM11A"})"));
    EXPECT_EQ(JsonObject(messages[1].payload), JsonObject(R"({"address":"A","function":"DIM","amount":30,"interface":"CM11A"})"));
    // Heard events are not retained.
    EXPECT_FALSE(messages[0].retained);

    // A door sensor's frame on its own topic, never retained; a camera key as heard.
    ControlEvent security;
    security.kind = ControlEvent::Kind::Security;
    // The sensor address 0xC61B appears as "C61B" in both the topic and the payload.
    security.security = {SecurityReading{0xC61B, true, SecurityDevice::DoorWindow, SecurityFunction::Alert,
                                         SecurityDelay::Min, true, 0x05},
                         "CM15A"};
    control_.Emit(security);
    // A camera key goes to the heard topic, not to a security topic, so the heard count rises to
    // 3.
    security.security = {CameraReading{'B', CameraKey::Up, 0x62}, "CM19A"};
    control_.Emit(security);
    ASSERT_TRUE(eventually([&] { return probe->On("x10/heard").size() == 3; }));
    // Exactly one frame on the door sensor's topic.
    ASSERT_EQ(probe->On("x10/security/C61B").size(), 1u);
    EXPECT_EQ(JsonObject(probe->On("x10/security/C61B")[0].payload),
              JsonObject(R"({"address":"C61B","function":"alert","delay":"min","battery_low":true,"tamper":false,
                             "interface":"CM15A"})"));
    EXPECT_FALSE(probe->On("x10/security/C61B")[0].retained);
    EXPECT_EQ(JsonObject(probe->On("x10/heard")[2].payload),
              JsonObject(R"({"camera":"up","house":"B","interface":"CM19A"})"));

    ControlEvent failure;
    failure.kind = ControlEvent::Kind::Failure;
    failure.address = "A1";
    failure.message = "CM11A did not answer";
    control_.Emit(failure);
    // Makes the next executed command fail with this message. The bridge publishes that message on
    // the error topic, with the address from the set topic.
    control_.SetResult(CommandResult::Failed("Unable to open com port: 2"));
    // The failed command is still recorded as executed, as index 0 at 437 shows.
    probe->Publish("x10/B2/set", "OFF");
    ASSERT_TRUE(eventually([&] { return probe->On("x10/error").size() == 2; }));
    EXPECT_EQ(JsonObject(probe->On("x10/error")[0].payload), JsonObject(R"({"address":"A1","error":"CM11A did not answer"})"));
    EXPECT_EQ(JsonObject(probe->On("x10/error")[1].payload), JsonObject(R"({"address":"B2","error":"Unable to open com port: 2"})"));

    // The marker has to succeed so drain can see it.
    control_.SetResult(CommandResult::Done());
    drain(*probe);
    // B2 OFF and the marker only. None of the emitted states, heard events or security frames
    // turned into a command.
    ASSERT_EQ(control_.ExecutedCommands().size(), 2u) << "what was heard or published is never sent out again";
    EXPECT_EQ(control_.ExecutedCommands()[0].command.Text(), "B2 OFF");
}

TEST_F(MqttBridgeTest, ASlotDisabledOrChangedWhileRunningLeavesNoGhostEntity)
{
    startBridge();
    auto probe = watch();
    ASSERT_TRUE(online(*probe));
    // Cleared, so only what the slot change causes is seen.
    probe->Clear();

    // Slot 2 is disabled. Slot 3 changes from sensor to lamp at the same address, so its
    // binary_sensor config must go and a light config appear. Slot 5 is new and already has a
    // state, so that state is published too.
    control_.SetSlot(2, DeviceSlot{"Kettle", "B2", DeviceType::PowerLine, false, DeviceModule::Appliance});
    control_.SetSlot(3, DeviceSlot{"Porch light", "C3", DeviceType::PowerLine, true, DeviceModule::Lamp});
    control_.SetState("E5", DeviceState{PowerState::On, 100, std::nullopt, StateSource::Sent, "", {}, false});
    control_.SetSlot(5, DeviceSlot{"Fan", "E5", DeviceType::PowerLine, true, DeviceModule::Appliance});
    ControlEvent slots;
    slots.kind = ControlEvent::Kind::Slots;
    // The Slots event makes the bridge compare the slots with what it has announced.
    control_.Emit(slots);

    // E5's state serves as the sign that the change has been handled.
    ASSERT_TRUE(probe->WaitFor("x10/E5/state"));
    // An empty payload on a config topic deletes the retained config on the broker. Last returning
    // "" shows that such a removal was sent.
    EXPECT_EQ(probe->Last(kKettle), "");
    EXPECT_EQ(probe->Last(kMotion), "");
    ASSERT_TRUE(probe->Last("ha/light/bridge-test/C3/config"));
    EXPECT_EQ(JsonObject(*probe->Last("ha/light/bridge-test/C3/config"))["name"].toString(), "Porch light");
    ASSERT_TRUE(probe->Last("ha/switch/bridge-test/E5/config"));
    EXPECT_EQ(JsonObject(*probe->Last("x10/E5/state")), JsonObject(R"({"state":"ON"})"));
    // The bridge compares each config with what it sent before, so the unchanged lamp config is
    // not published again.
    EXPECT_FALSE(probe->Last(kLamp)) << "an unchanged config is not sent again";

    // The broker keeps nothing for them: a hub starting now sees no ghost. (The bridge's
    // own configs come back to it; one handled after the change is removed once more,
    // and that empty message may pass by live.)
    auto fresh = watch({"ha/#"});
    // Only a retained or non-empty message counts as a ghost. An empty removal passing by live is
    // allowed.
    auto ghost = [&](const char* topic) {
        for (const MqttMessage& m : fresh->On(topic))
            if (m.retained || !m.payload.empty())
                return true;
        return false;
    };
    EXPECT_FALSE(ghost(kKettle));
    EXPECT_FALSE(ghost(kMotion));
    // The lamp's config is still retained for a new hub.
    EXPECT_TRUE(fresh->Last(kLamp));
}

// The security sensors of the table: door and motion sensors as binary sensors with their
// state and battery, available while heard in time; remotes' buttons as device triggers.
TEST_F(MqttBridgeTest, SecuritySensorsAreBinarySensorsAndRemotesAreDeviceTriggers)
{
    // Wraps a table entry into a status numbered n.
    const auto sensor = [](int n, SensorEntry entry) {
        SensorStatus status;
        status.sensor = n;
        status.entry = std::move(entry);
        return status;
    };
    // Not const: its state and timestamp change later in the test.
    SensorStatus door = sensor(1, {"Front door", "C61B", SensorKind::Door, true});
    const SensorStatus keys = sensor(2, {"Keys", "A701", SensorKind::Keyfob, true});
    const SensorStatus console = sensor(3, {"Console", "11", SensorKind::Console, true});
    control_.SetSensors({door, keys, console});
    startBridge();
    auto probe = watch();
    ASSERT_TRUE(online(*probe));
    // The console's availability serves as the sign that every sensor announcement is out.
    ASSERT_TRUE(eventually([&] { return probe->Last("x10/sensor/11/availability").has_value(); }));

    const QJsonObject doorConfig = JsonObject(*probe->Last("ha/binary_sensor/bridge-test/sensor_C61B/config"));
    EXPECT_EQ(doorConfig["device_class"].toString(), "door");
    EXPECT_EQ(doorConfig["state_topic"].toString(), "x10/sensor/C61B/state");
    EXPECT_EQ(doorConfig["unique_id"].toString(), "bridge-test_sensor_C61B");
    // "all" means the entity is available only while both the bridge status and the sensor's own
    // availability say online.
    EXPECT_EQ(doorConfig["availability_mode"].toString(), "all");
    EXPECT_EQ(doorConfig["availability"].toArray(),
              (QJsonArray{QJsonObject{{"topic", "x10/status"}}, QJsonObject{{"topic", "x10/sensor/C61B/availability"}}}));
    // With the availability list in place, the single availability topic is left out.
    EXPECT_FALSE(doorConfig.contains("availability_topic"));
    const QJsonObject battery = JsonObject(*probe->Last("ha/binary_sensor/bridge-test/sensor_C61B_battery/config"));
    EXPECT_EQ(battery["device_class"].toString(), "battery");
    EXPECT_EQ(battery["entity_category"].toString(), "diagnostic");
    EXPECT_EQ(battery["name"].toString(), "Front door battery");
    // Trigger config topic: node id, sensor address and button.
    QJsonObject trigger = JsonObject(*probe->Last("ha/device_automation/bridge-test/A701_lights_on/config"));
    // Each remote a device of its own, through the bridge: two remotes' same button are two triggers.
    EXPECT_EQ(trigger["device"].toObject()["identifiers"].toArray(), QJsonArray{"bridge-test_A701"});
    EXPECT_EQ(trigger["device"].toObject()["via_device"].toString(), "bridge-test");
    EXPECT_EQ(trigger["device"].toObject()["name"].toString(), "Keys");
    EXPECT_EQ(JsonObject(*probe->Last("ha/device_automation/bridge-test/11_lights_on/config"))["device"]
                  .toObject()["identifiers"]
                  .toArray(),
              QJsonArray{"bridge-test_11"});
    // With the device removed, the rest of the trigger config is compared whole.
    trigger.remove("device");
    EXPECT_EQ(trigger, JsonObject(R"({"automation_type":"trigger","topic":"x10/security/A701",
        "value_template":"{{ value_json.function }}","payload":"lights_on","type":"button_short_press",
        "subtype":"lights_on"})"));
    EXPECT_TRUE(probe->Last("ha/device_automation/bridge-test/A701_panic/config"));
    EXPECT_TRUE(probe->Last("ha/device_automation/bridge-test/11_arm_home_max/config"));
    // A key-chain remote has no arm_home_max trigger, while the console at 524 does.
    EXPECT_FALSE(probe->Last("ha/device_automation/bridge-test/A701_arm_home_max/config")) << "no such key-chain button";
    // Retained "offline" until the sensor is first heard.
    EXPECT_EQ(probe->Last("x10/sensor/C61B/availability"), "offline") << "never heard: not known to be there";
    EXPECT_FALSE(probe->Last("x10/sensor/C61B/state")) << "nothing heard yet";

    // Heard: available, its state retained; found silent: unavailable.
    door.state = "open";
    door.function = "alert";
    // A timestamp in whole seconds, published as an ISO-8601 UTC string in the state payload.
    door.lastHeard = std::chrono::sys_seconds{std::chrono::seconds(1809999000)};
    ControlEvent event;
    event.kind = ControlEvent::Kind::Sensor;
    event.sensor = door;
    control_.Emit(event);
    ASSERT_TRUE(probe->WaitFor("x10/sensor/C61B/state"));
    EXPECT_EQ(JsonObject(*probe->Last("x10/sensor/C61B/state")),
              JsonObject(R"({"state":"open","battery_low":false,"last_heard":"2027-05-11T01:30:00Z"})"));
    // Heard makes the sensor available.
    ASSERT_TRUE(eventually([&] { return probe->Last("x10/sensor/C61B/availability") == "online"; }));
    // A silent sensor turns unavailable, yet its last state stays retained, as 545 checks.
    door.silent = true;
    event.sensor = door;
    control_.Emit(event);
    ASSERT_TRUE(eventually([&] { return probe->Last("x10/sensor/C61B/availability") == "offline"; }));
    EXPECT_TRUE(watch({"x10/sensor/#"})->WaitFor("x10/sensor/C61B/state")->retained);

    // A console's arming is named by mode and delay on the security topic, as its triggers expect.
    ControlEvent frame;
    frame.kind = ControlEvent::Kind::Security;
    // ArmAway with the Min delay, so the function published on the security topic is
    // "arm_away_min".
    frame.security = {SecurityReading{0x11, false, SecurityDevice::Remote, SecurityFunction::ArmAway, SecurityDelay::Min,
                                      false, 0x06},
                      "CM15A"};
    control_.Emit(frame);
    ASSERT_TRUE(probe->WaitFor("x10/security/11"));
    EXPECT_EQ(JsonObject(*probe->Last("x10/security/11"))["function"].toString(), "arm_away_min");

    // The key-chain remote taken out of the table: its triggers and retained values go.
    control_.SetSensors({door, console});
    ControlEvent slots;
    slots.kind = ControlEvent::Kind::Slots;
    control_.Emit(slots);
    // An empty config removes the remote's trigger. Its availability topic is emptied as well.
    ASSERT_TRUE(eventually([&] { return probe->Last("ha/device_automation/bridge-test/A701_panic/config") == ""; }));
    EXPECT_TRUE(eventually([&] { return probe->Last("x10/sensor/A701/availability") == ""; }));
    // The console's triggers stay.
    EXPECT_EQ(probe->Last("ha/device_automation/bridge-test/11_panic/config").value_or("").empty(), false);
}

TEST_F(MqttBridgeTest, ASetMessageForASensorIsRefusedWithAnErrorNamingIt)
{
    startBridge();
    auto probe = watch({"x10/#"});
    ASSERT_TRUE(probe->WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "online"; }));
    // Both payload forms are refused, and so is the lowercase address at 574, which gives three
    // errors in all.
    for (const char* payload : {"ON", R"({"state":"OFF"})"})
        ASSERT_TRUE(probe->Publish("x10/C3/set", payload));
    ASSERT_TRUE(probe->Publish("x10/c3/set", "OFF"));
    drain(*probe);
    // Only the marker ran.
    EXPECT_EQ(executedTexts(), std::vector<std::string>{"P16 OFF"}) << "nothing sent to the sensor";
    ASSERT_TRUE(eventually([&] { return probe->On("x10/error").size() == 3; }));
    for (const MqttMessage& m : probe->On("x10/error"))
        EXPECT_EQ(JsonObject(m.payload),
                  JsonObject(R"({"address":"C3","error":"C3 is a sensor: it is only heard, never switched"})"));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle,
                         "Ignored x10/C3/set \"ON\": C3 is a sensor: it is only heard, never switched"));
}

// The retained discovery configs a hub starting now would find: topic -> payload.
std::map<std::string, std::string> retainedConfigs(int port)
{
    // A new client receives only what the broker keeps, so the retained messages show what a hub
    // starting now would see.
    MqttProbe probe(port);
    EXPECT_TRUE(probe.Connect({"ha/#"}));
    std::map<std::string, std::string> configs;
    for (const MqttMessage& m : probe.Messages())
        if (m.retained && m.topic.ends_with("/config") && !m.payload.empty())
            configs[m.topic] = m.payload;
    return configs;
}

TEST_F(MqttBridgeTest, ANewClientIdBaseTopicOrNodeIdLeavesTheHubExactlyOneDevice)
{
    struct Run {
        const char* clientId;
        const char* baseTopic;
        // An empty string means no instanceId callback is set. The node id is then the client id,
        // as 645 computes.
        const char* instanceId;  // empty: none, as before instance ids (the node id is the client id's)
    };
    struct Case {
        const char* what;
        Run first;
        Run second;
    };
    // A new client id, a new base topic, and a change from no instance id to an instance id; the
    // last case changes both the instance id and the client id.
    const Case cases[] = {
        {"a new client id", {"bridge-test", "x10", "inst-7"}, {"bridge-renamed", "x10", "inst-7"}},
        {"a new base topic", {"bridge-test", "x10", "inst-7"}, {"bridge-test", "house/x10", "inst-7"}},
        {"a node id from an earlier version", {"bridge-test", "x10", ""}, {"bridge-test", "x10", "inst-7"}},
        {"a new client id after an earlier version", {"bridge-test", "x10", ""}, {"bridge-renamed", "x10", "inst-7"}},
    };
    const std::string url = "http://192.0.2.7:6080/";
    // Another instance on this host, on a base topic of its own: never taken for this one.
    const std::string neighbour = "ha/light/garage-node/A1/config";
    const std::string neighbourConfig =
        R"({"availability_topic":"garage/status","device":{"identifiers":["garage-node"],"name":"X10 Halvorine on testhost"}})";
    // The three slots of the fixture only, so that each config can be followed, a door
    // sensor (with its battery) and a key-chain remote (a device of its own).
    for (int n : {4, 5})
        control_.SetSlot(n, DeviceSlot{"", "", DeviceType::PowerLine, false, DeviceModule::Lamp});
    // One door sensor, which adds its battery entity, and one key-chain remote, which is a device
    // of its own.
    SensorStatus door, keys;
    door.sensor = 1;
    door.entry = {"Front door", "C61B", SensorKind::Door, true};
    keys.sensor = 2;
    keys.entry = {"Keys", "A701", SensorKind::Keyfob, true};
    control_.SetSensors({door, keys});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A broker per case, so no retained message from an earlier case carries over.
        MosquittoBroker broker;
        ASSERT_TRUE(broker.Start()) << broker.Output();
        // Starts the bridge with the fixture options, this run's client id and base topic, an
        // instance id only when one is given, and a configuration URL.
        auto run = [&](const Run& r) {
            MqttBridgeOptions o = options(broker.Port());
            MqttSettings settings = o.settings();
            settings.clientId = r.clientId;
            settings.baseTopic = r.baseTopic;
            o.settings = [settings] { return settings; };
            // Tests the first character: an empty string sets no callback.
            if (*r.instanceId)
                o.instanceId = [id = std::string(r.instanceId)](const std::string&) { return id; };
            o.configurationUrl = [url] { return url; };
            startBridge(std::move(o));
        };
        // The node id is the instance id when one is set, otherwise the client id.
        const std::string firstNode = *c.first.instanceId ? c.first.instanceId : c.first.clientId;
        const std::string secondNode = *c.second.instanceId ? c.second.instanceId : c.second.clientId;
        const std::string secondStatus = std::string(c.second.baseTopic) + "/status";

        MqttProbe watcher(broker.Port());
        ASSERT_TRUE(watcher.Connect({"ha/#"}));
        // Retained, so the bridge finds it when it starts.
        ASSERT_TRUE(watcher.Publish(neighbour, neighbourConfig, true));
        run(c.first);
        // Slot 3's config serves as the sign that the first run is out. On failure the log is
        // printed.
        ASSERT_TRUE(watcher.WaitFor("ha/binary_sensor/" + firstNode + "/C3/config")) << testing::PrintToString(log_.Entries());
        // The first bridge stops and its retained configs stay on the broker. The second run has
        // to deal with them.
        bridge_.reset();
        // Only messages from the second run are looked at below.
        watcher.Clear();

        run(c.second);
        // Each config of the first run is either replaced or removed, and the new ones are out.
        for (const char* topic : {"ha/light/%/A1/config", "ha/switch/%/B2/config", "ha/binary_sensor/%/C3/config"}) {
            std::string first = topic, second = topic;
            first.replace(first.find('%'), 1, firstNode);
            second.replace(second.find('%'), 1, secondNode);
            ASSERT_TRUE(watcher.WaitFor([&](const MqttMessage& m) {
                // The new config must point its availability at the new base topic.
                return m.topic == second && JsonObject(m.payload)["availability_topic"].toString().toStdString() == secondStatus;
            })) << second;
            // Only when the node id changed does the old topic need an empty removal. With the
            // same node id, the new config replaces the old one on the same topic.
            if (first != second) {
                ASSERT_TRUE(watcher.WaitFor([&](const MqttMessage& m) { return m.topic == first && m.payload.empty(); }))
                    << first << " stays";
            }
        }

        const std::map<std::string, std::string> configs = retainedConfigs(broker.Port());
        std::map<std::string, int> devices;  // identifier -> configs
        for (const auto& [topic, payload] : configs)
            for (const auto& identifier : JsonObject(payload)["device"].toObject()["identifiers"].toArray())
                ++devices[identifier.toString().toStdString()];
        // Under the node: 3 slots plus the door and its battery, so 5. Under the remote's own
        // identifier: its 5 buttons. The neighbour: 1.
        EXPECT_EQ(devices, (std::map<std::string, int>{{secondNode, 3 + 2}, {secondNode + "_A701", 5}, {"garage-node", 1}}))
            << "the slots, the door and its battery, the remote's five buttons";
        EXPECT_EQ(configs.count(neighbour), 1u);
        for (const auto& [topic, payload] : configs) {
            if (topic == neighbour)
                continue;
            const QJsonObject config = JsonObject(payload);
            const QString listensOn = config.contains("state_topic") ? config["state_topic"].toString() : config["topic"].toString();
            // rfind with position 0 is a prefix test: each config listens under the new base
            // topic.
            EXPECT_EQ(listensOn.toStdString().rfind(std::string(c.second.baseTopic) + "/", 0), 0u) << topic;
            const QJsonObject device = config["device"].toObject();
            EXPECT_EQ(device["manufacturer"].toString(), "Brastovel");
            EXPECT_EQ(device["configuration_url"].toString().toStdString(), url);
        }
        // The removal line is logged exactly when the node id changed.
        EXPECT_EQ(firstNode != secondNode,
                  log_.Mentions("Removed a discovery config published under an earlier node id"));
        // The neighbour's topic is never even mentioned.
        EXPECT_FALSE(log_.Mentions(neighbour));
        bridge_.reset();
        log_.Clear();
    }
}

// Saved on the page while running: the bridge starts again under the new base topic or
// client id, and what it had published under the old one is emptied on its way out.
TEST_F(MqttBridgeTest, ANameChangedWhileRunningLeavesNothingUnderTheOldOne)
{
    SensorStatus door;
    door.sensor = 1;
    door.entry = {"Front door", "C61B", SensorKind::Door, true};
    door.state = "open";
    door.lastHeard = std::chrono::sys_seconds{std::chrono::seconds(1809999000)};
    control_.SetSensors({door});
    // A1 has a state, so a retained state topic exists under the old base.
    control_.SetState("A1", DeviceState{PowerState::On, 100, std::chrono::system_clock::now(), StateSource::Sent, "", {}});
    MqttBridgeOptions o = options(broker_.Port());
    // Shared, so edits made after start are read the next time the bridge asks for settings.
    auto settings = std::make_shared<MqttSettings>(o.settings());
    o.settings = [settings] { return *settings; };
    startBridge(std::move(o));
    auto probe = watch({"x10/#", "ha/#", "house/#"});
    ASSERT_TRUE(online(*probe));
    ASSERT_TRUE(probe->WaitFor("x10/A1/state"));
    ASSERT_TRUE(probe->WaitFor("x10/sensor/C61B/state"));

    // A new base topic, then Stop and Start, as a save on the page does.
    settings->baseTopic = "house/x10";
    bridge_->Stop();
    bridge_->Start();
    // Each retained topic under the old base gets an empty message, its status included.
    for (const char* topic : {"x10/A1/state", "x10/sensor/C61B/state", "x10/sensor/C61B/availability", "x10/status"})
        EXPECT_TRUE(probe->WaitFor([&](const MqttMessage& m) { return m.topic == topic && m.payload.empty(); }))
            << topic << " stays";
    ASSERT_TRUE(probe->WaitFor("house/x10/A1/state"));
    // Every remaining retained config listens under the new base topic.
    const auto left = retainedConfigs(broker_.Port());
    for (const auto& [topic, payload] : left) {
        const QJsonObject config = JsonObject(payload);
        const QString listensOn = config.contains("state_topic") ? config["state_topic"].toString() : config["topic"].toString();
        EXPECT_TRUE(listensOn.startsWith("house/x10/")) << topic;
    }
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle,
                         "Removing what was published as bridge-test under x10: the bridge starts again under another name"));

    // Saved with nothing changed: the bridge goes and comes back as itself; nothing is emptied.
    log_.Clear();
    probe->Clear();
    bridge_->Stop();
    bridge_->Start();
    // Back online under the same new status topic.
    ASSERT_TRUE(probe->WaitFor([](const MqttMessage& m) { return m.topic == "house/x10/status" && m.payload == "online"; }));
    // No removal when the name stayed the same.
    EXPECT_FALSE(log_.Mentions("Removing what was published"));
}

TEST_F(MqttBridgeTest, ConfigsLeftFromAnEarlierRunForSlotsNoLongerEnabledAreRemoved)
{
    auto probe = watch({"ha/#"});
    // Under this bridge's node id but for no slot, so it is a leftover. The stranger is under
    // another node id.
    const std::string ghost = "ha/light/bridge-test/H8/config";
    const std::string stranger = "ha/light/other-bridge/H8/config";
    ASSERT_TRUE(probe->Publish(ghost, R"({"name":"Old"})", true));
    ASSERT_TRUE(probe->Publish(stranger, R"({"name":"Not ours"})", true));
    startBridge();
    // The leftover is emptied as the bridge starts.
    ASSERT_TRUE(probe->WaitFor([&](const MqttMessage& m) { return m.topic == ghost && m.payload.empty(); }));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle,
                         "Removed the discovery config of a device no longer enabled: " + ghost));
    // A new probe still receives the stranger's retained config unchanged.
    EXPECT_EQ(watch({"ha/#"})->Last(stranger), R"({"name":"Not ours"})") << "another bridge's entities stay";
}

TEST_F(MqttBridgeTest, AHubBirthMessageBringsDiscoveryAndStatesAgain)
{
    startBridge();
    auto probe = watch();
    ASSERT_TRUE(online(*probe));
    emitState("A1", PowerState::On, 100);
    ASSERT_TRUE(probe->WaitFor("x10/A1/state"));
    // Only what the birth message causes is looked at below.
    probe->Clear();

    // The hub only publishes, so it subscribes to nothing.
    auto hub = std::make_unique<MqttProbe>(broker_.Port());
    ASSERT_TRUE(hub->Connect({}));
    // The status topic under the discovery prefix.
    hub->Publish("ha/status", "online");
    ASSERT_TRUE(probe->WaitFor("x10/A1/state"));
    EXPECT_TRUE(probe->Last(kLamp));
    EXPECT_TRUE(probe->Last(kKettle));
    EXPECT_TRUE(probe->Last(kMotion));
    const auto messages = probe->Messages();
    // The last message is the state: configs are published first, states after them.
    EXPECT_EQ(messages.back().topic, "x10/A1/state") << "discovery first, then the states";

    // "offline" from the hub asks for nothing.
    probe->Clear();
    // "offline" from the hub causes nothing.
    hub->Publish("ha/status", "offline");
    drain(*probe);
    // The marker ran, and no config came in the meantime.
    EXPECT_FALSE(probe->Last(kLamp));
}

TEST_F(MqttBridgeTest, ABrokerRestartIsSurvivedAndEverythingIsPublishedAgain)
{
    startBridge();
    {
        auto probe = watch();
        ASSERT_TRUE(online(*probe));
        emitState("A1", PowerState::On, 60);
        ASSERT_TRUE(probe->WaitFor("x10/A1/state"));
    }
    // With nothing persisted, the restarted broker is empty, so everything has to be published
    // again.
    broker_.Stop();  // no persistence: the broker forgets every retained message
    const std::string where = "127.0.0.1:" + std::to_string(broker_.Port());
    // The loss is logged before the B2 event, so that event happens while the bridge is
    // disconnected.
    ASSERT_TRUE(eventually([&] { return log_.Mentions("Lost the connection to " + where); }));
    emitState("B2", PowerState::On);  // changes while away are not lost
    ASSERT_TRUE(broker_.Start()) << broker_.Output();

    auto probe = watch();
    ASSERT_TRUE(online(*probe)) << "reconnected by itself";
    ASSERT_TRUE(probe->WaitFor("x10/B2/state"));
    EXPECT_TRUE(probe->WaitFor("x10/A1/state"));
    EXPECT_TRUE(probe->Last(kLamp));
    // A1's remembered state is published again: level 60 gives brightness 60·255/100 = 153.
    EXPECT_EQ(JsonObject(*probe->Last("x10/A1/state")), JsonObject(R"({"state":"ON","brightness":153})"));

    // One line for the loss and one for the return, however many attempts lay between.
    ASSERT_TRUE(eventually([&] { return log_.Has(MqttBridge::kLogTitle, "Reconnected to " + where); }));
    // rfind(..., 0) == 0 tests whether the line starts with the text. A failed retry counts as a
    // loss line too.
    int losses = 0, returns = 0;
    for (const auto& [title, text] : log_.Entries()) {
        losses += text.rfind("Lost the connection", 0) == 0 || text.rfind("Cannot connect", 0) == 0;
        returns += text.rfind("Reconnected", 0) == 0;
    }
    // One loss line and one return line, however many retries lay between them.
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(returns, 1);
}

TEST_F(MqttBridgeTest, ABrokerThatIsNotThereAtStartUpIsWaitedFor)
{
    // The broker is down before the bridge starts.
    broker_.Stop();
    // What the web remote's status shows of the bridge follows it.
    // Shared: the bridge outlives this block and says "off" when it stops.
    const auto shared = std::make_shared<SharedLinkStatus>();
    SharedLinkStatus& link = *shared;
    MqttBridgeOptions withLink = options(broker_.Port());
    // The bridge reports its connection status through this callback.
    withLink.linkChanged = [shared](LinkStatus status) { shared->Set(std::move(status)); };
    startBridge(std::move(withLink));
    const std::string where = "127.0.0.1:" + std::to_string(broker_.Port());
    ASSERT_TRUE(eventually([&] { return log_.Mentions("Cannot connect to " + where); })) << "the program runs on";
    // While it retries, the status is "retrying" and carries an error.
    ASSERT_TRUE(eventually([&] { return link.Get().state == "retrying" && !link.Get().error.empty(); }));
    ASSERT_TRUE(broker_.Start()) << broker_.Output();
    auto probe = watch();
    // 30 s, to allow for the retry spacing.
    ASSERT_TRUE(eventually([&] { return probe->Last("x10/status") == "online"; }, 30s));
    ASSERT_TRUE(eventually([&] { return link.Get().state == "connected"; }));
    // Connecting clears the error.
    EXPECT_EQ(link.Get().error, "");
    EXPECT_TRUE(probe->WaitFor(kLamp));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Connected to " + where));

    // One still waiting for its broker ends at once when the program does.
    const int nowhere = x10test::FreePort();
    // A local bridge that is never connected. Stop must return even though it is still retrying.
    MqttBridge waiting(log_, control_, options(nowhere));
    waiting.Start();
    ASSERT_TRUE(eventually([&] { return log_.Mentions("Cannot connect to 127.0.0.1:" + std::to_string(nowhere)); }));
    waiting.Stop();
    // Not running after Stop.
    EXPECT_FALSE(waiting.Running());
}

TEST_F(MqttBridgeTest, NewSettingsWhileAConnectWaitsForAHostThatNeverAnswersTakeEffectAtOnce)
{
    // Its port takes connects that stay waiting and never get an answer.
    x10test::SilentHost silent;
    // What the settings say, changed on the way as the web remote's save changes them.
    auto port = std::make_shared<int>(silent.Port());
    MqttBridgeOptions changing = options(broker_.Port());
    // The port is read on every call, so the restart below picks up the new value.
    changing.settings = [base = changing.settings, port] {
        MqttSettings settings = base();
        settings.port = *port;
        return settings;
    };
    startBridge(std::move(changing));
    // Plain WaitUntil: only the pending connect matters here, and no main-thread work.
    ASSERT_TRUE(x10test::WaitUntil([&] { return silent.WaitingConnects() >= 1; })) << "the connect is under way";

    // The program takes new settings by stopping the bridge and starting it again, on its
    // main thread: the stop never waits for the connect (the kernel would give up on it
    // only after some two minutes).
    *port = broker_.Port();
    const auto stopping = std::chrono::steady_clock::now();
    bridge_->Stop();
    // The stop returns within 2 s while the connect is still pending.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_FALSE(bridge_->Running());
    // Made before Start, so it receives the "online" live.
    auto probe = watch();
    bridge_->Start();
    EXPECT_TRUE(online(*probe));
    // The abandoned connect is not logged as a failure.
    EXPECT_FALSE(log_.Mentions("Cannot connect")) << "a connect given up for a stop is no failure";
}

// The automation engine behind the bridge: two scenes and two schedules, one of them off.
const char* const kAutomation = R"({"revision": 7,
 "scenes": [{"id": "evening", "name": "Evening", "steps": [
     {"address": "A1", "command": "on"}, {"address": "B2", "command": "off"}]},
   {"id": "night", "name": "Night", "steps": [{"address": "A", "command": "all-lights-off"}]}],
 "schedules": [
   {"id": "porch-off", "name": "Porch off", "enabled": true, "days": ["mon","tue","wed","thu","fri","sat","sun"],
    "at": "23:00", "do": {"scene": "night"}},
   {"id": "holiday", "name": "Holiday lights", "enabled": false, "days": ["sat","sun"],
    "at": "18:00", "do": {"address": "A1", "command": "on"}}],
 "triggers": []})";

// Scenes appear under the scene component, and schedules appear as switches with a "schedule_"
// prefix on the id.
const char* const kEveningScene = "ha/scene/bridge-test/evening/config";
const char* const kNightScene = "ha/scene/bridge-test/night/config";
const char* const kPorchSwitch = "ha/switch/bridge-test/schedule_porch-off/config";
const char* const kHolidaySwitch = "ha/switch/bridge-test/schedule_holiday/config";

// Adds an automation engine loaded from a temporary file holding kAutomation, with UTC as its time
// zone and a fake clock.
class MqttBridgeAutomationTest : public MqttBridgeTest {
protected:
    void SetUp() override
    {
        MqttBridgeTest::SetUp();
        // The temporary stream is flushed and closed at the end of this statement, before Load
        // reads the file.
        std::ofstream(path(), std::ios::binary) << kAutomation;
        automation::EngineSettings settings;
        settings.zone = automation::TimeZone::Utc();
        engine_.Load(path(), settings);
        // The engine must accept saves, or the switch test could not write revisions.
        ASSERT_FALSE(engine_.RefusingSaves()) << engine_.RefusalReason();
        engine_.Start();
    }
    void TearDown() override
    {
        // The base TearDown destroys the bridge first, because the bridge holds a pointer to
        // engine_.
        MqttBridgeTest::TearDown();
        engine_.Stop();
    }
    std::string path() const { return dir_.filePath("automation.json").toStdString(); }
    MqttBridge& startWithEngine()
    {
        MqttBridgeOptions o = options(broker_.Port());
        // A raw pointer: the engine must outlive the bridge.
        o.automation = &engine_;
        return startBridge(std::move(o));
    }
    // Online with its automation announced (the last schedule's state goes out last).
    bool announced(MqttProbe& probe)
    {
        // The holiday schedule's state serves as the sign that the automation has been announced.
        return online(probe) && probe.WaitFor("x10/schedule/holiday/state");
    }
    // The document as automation.json now holds it.
    automation::AutomationDocument saved() const
    {
        // Reads the file again rather than the engine's copy, so tests check what was written to
        // disk.
        const automation::AutomationFileReading reading = automation::ReadAutomationFile(path(), std::nullopt);
        EXPECT_TRUE(reading.document) << reading.problem;
        return reading.document.value_or(automation::AutomationDocument{});
    }

    QTemporaryDir dir_;
    // A fixed instant at 12:00 UTC. The 23:00 schedule is therefore 11 hours ahead.
    automation::test::FakeClock clock_{std::chrono::system_clock::time_point(
        automation::test::Instant("2027-05-03T12:00:00Z"))};
    // Built from base-class members, which are constructed before this one.
    automation::AutomationEngine engine_{control_, log_, clock_};
};

TEST_F(MqttBridgeAutomationTest, EachSceneIsASceneEntityThatRunsOnOn)
{
    // An old retained "ON" waits on the broker before the bridge connects.
    auto probe = watch();
    // A retained "ON" that the bridge must ignore when it subscribes.
    ASSERT_TRUE(probe->Publish("x10/scene/night/set", "ON", true));
    ASSERT_TRUE(probe->WaitFor("x10/scene/night/set")) << "stored before the bridge comes";
    startWithEngine();
    ASSERT_TRUE(announced(*probe));

    const QJsonObject scene = JsonObject(*probe->Last(kEveningScene));
    EXPECT_EQ(scene["name"].toString(), "Evening");
    EXPECT_EQ(scene["unique_id"].toString(), "bridge-test_scene_evening");
    EXPECT_EQ(scene["command_topic"].toString(), "x10/scene/evening/set");
    EXPECT_EQ(scene["payload_on"].toString(), "ON");
    EXPECT_EQ(scene["availability_topic"].toString(), "x10/status");
    // The scene shares the device of the slots.
    EXPECT_EQ(scene["device"].toObject(), JsonObject(*probe->Last(kLamp))["device"].toObject())
        << "the bridge's one device";
    EXPECT_TRUE(scene.contains("origin"));
    EXPECT_TRUE(probe->Last(kNightScene));
    for (const MqttMessage& m : watch({"ha/scene/#"})->Messages())
        EXPECT_TRUE(m.retained) << m.topic;

    ASSERT_TRUE(probe->Publish("x10/scene/evening/set", "ON"));
    // B2 OFF is the scene's last step. Once it has run, both steps are checked in order.
    ASSERT_TRUE(executed("B2 OFF"));
    EXPECT_EQ(executedTexts(), (std::vector<std::string>{"A1 ON", "B2 OFF"})) << "the steps, in order";
    // A scene's steps are marked as automation, not as MQTT.
    EXPECT_EQ(control_.ExecutedCommands()[0].origin, CommandOrigin::Automation);
    EXPECT_TRUE(log_.Has(automation::kSceneLogTitle, "Scene evening started by MQTT: 2 steps"))
        << testing::PrintToString(log_.Entries());

    // Anything but "ON", a scene that is not there, a retained "ON": logged, nothing run.
    const std::pair<std::string, std::string> ignored[] = {
        {"x10/scene/evening/set", "OFF"},
        {"x10/scene/evening/set", R"({"state":"ON"})"},
        {"x10/scene/nowhere/set", "ON"},
    };
    for (const auto& [topic, payload] : ignored)
        ASSERT_TRUE(probe->Publish(topic, payload));
    drain(*probe);
    // From index 2, past the scene's two steps: only the marker ran.
    EXPECT_EQ(executedTexts(2), std::vector<std::string>{"P16 OFF"});
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored x10/scene/evening/set \"OFF\": expected ON"));
    // Looked up on the main thread.
    EXPECT_TRUE(eventually([&] {
        return log_.Has(MqttBridge::kLogTitle, "Ignored x10/scene/nowhere/set: There is no scene \"nowhere\"");
    }));
    EXPECT_TRUE(eventually(
        [&] { return log_.Has(MqttBridge::kLogTitle, "Ignored a retained command on x10/scene/night/set: \"ON\""); }));
}

TEST_F(MqttBridgeAutomationTest, EachScheduleIsAConfigSwitchThatPausesIt)
{
    startWithEngine();
    auto probe = watch();
    ASSERT_TRUE(announced(*probe));

    const QJsonObject porch = JsonObject(*probe->Last(kPorchSwitch));
    EXPECT_EQ(porch["name"].toString(), "Porch off");
    EXPECT_EQ(porch["unique_id"].toString(), "bridge-test_schedule_porch-off");
    EXPECT_EQ(porch["entity_category"].toString(), "config");
    EXPECT_EQ(porch["command_topic"].toString(), "x10/schedule/porch-off/set");
    EXPECT_EQ(porch["state_topic"].toString(), "x10/schedule/porch-off/state");
    EXPECT_EQ(porch["payload_on"].toString(), "ON");
    EXPECT_EQ(porch["payload_off"].toString(), "OFF");
    EXPECT_EQ(porch["availability_topic"].toString(), "x10/status");
    EXPECT_TRUE(probe->Last(kHolidaySwitch));
    auto retained = watch({"x10/schedule/#"});
    // The retained state follows each schedule's enabled flag.
    EXPECT_EQ(retained->Last("x10/schedule/porch-off/state"), "ON");
    EXPECT_EQ(retained->Last("x10/schedule/holiday/state"), "OFF");

    // Off from the hub: saved with the next revision, the state retained, the schedule paused.
    probe->Clear();
    // The engine saves, moving the revision from 7 to 8.
    ASSERT_TRUE(probe->Publish("x10/schedule/porch-off/set", "OFF"));
    ASSERT_TRUE(probe->WaitFor("x10/schedule/porch-off/state"));
    EXPECT_EQ(probe->Last("x10/schedule/porch-off/state"), "OFF");
    EXPECT_EQ(watch({"x10/schedule/#"})->Last("x10/schedule/porch-off/state"), "OFF");
    EXPECT_EQ(saved().revision, 8);
    EXPECT_FALSE(saved().schedules[0].enabled);
    EXPECT_TRUE(log_.Has(automation::kAutomationLogTitle, "Schedule porch-off switched off by MQTT (revision 8)"));
    // The config does not depend on enabled, so it is not resent.
    EXPECT_FALSE(probe->Last(kPorchSwitch)) << "its config is unchanged: not sent again";
    EXPECT_FALSE(probe->Last("x10/schedule/holiday/state")) << "only the state that changed";
    // From 12:00 the clock moves 12 hours, past 23:00. With porch-off paused, its scene does not
    // run.
    clock_.Advance(std::chrono::hours(12));
    EXPECT_TRUE(executedTexts().empty()) << "23:00 passed without the scene";

    // Bad payloads and an unknown schedule change nothing.
    ASSERT_TRUE(probe->Publish("x10/schedule/porch-off/set", "TOGGLE"));
    ASSERT_TRUE(probe->Publish("x10/schedule/nowhere/set", "ON"));
    drain(*probe);
    // Refused payloads save nothing, so the revision stays 8.
    EXPECT_EQ(saved().revision, 8);
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Ignored x10/schedule/porch-off/set \"TOGGLE\": expected ON or OFF"));
    // Looked up on the main thread.
    EXPECT_TRUE(eventually([&] {
        return log_.Has(MqttBridge::kLogTitle, "Ignored x10/schedule/nowhere/set: There is no schedule \"nowhere\"");
    }));

    // The file cannot be written: the hub is told so, and its switch is put back to "OFF".
    ASSERT_TRUE(QFile::remove(QString::fromStdString(path())));
    ASSERT_TRUE(QDir(dir_.path()).mkpath("automation.json/inside"));
    probe->Clear();
    ASSERT_TRUE(probe->Publish("x10/schedule/porch-off/set", "ON"));
    ASSERT_TRUE(probe->WaitFor("x10/error"));
    ASSERT_TRUE(probe->WaitFor("x10/schedule/porch-off/state"));
    // The state goes back to "OFF", and the engine keeps the schedule disabled.
    EXPECT_EQ(probe->Last("x10/schedule/porch-off/state"), "OFF");
    EXPECT_FALSE(engine_.Document().schedules[0].enabled);
    EXPECT_TRUE(log_.Mentions("Schedule porch-off not switched on: "));
}

TEST_F(MqttBridgeAutomationTest, ADocumentChangeAnnouncesNewEntitiesAndClearsRemovedOnes)
{
    // Left on the broker by an earlier run, for a scene since removed by hand.
    const std::string leftover = "ha/scene/bridge-test/breakfast/config";
    auto probe = watch();
    ASSERT_TRUE(probe->Publish(leftover, R"({"name":"Breakfast"})", true));
    ASSERT_TRUE(probe->WaitFor(leftover)) << "stored before the bridge comes";
    startWithEngine();
    ASSERT_TRUE(announced(*probe));
    // Removed as the bridge starts.
    ASSERT_TRUE(probe->WaitFor([&](const MqttMessage& m) { return m.topic == leftover && m.payload.empty(); }));
    EXPECT_TRUE(log_.Has(MqttBridge::kLogTitle, "Removed the discovery config of a scene or schedule no longer in "
                                                "the automation: " + leftover));
    probe->Clear();

    // The night scene and the holiday schedule go, the evening is renamed, a morning comes.
    automation::AutomationDocument changed = engine_.Document();
    changed.scenes[0].name = "Late evening";
    changed.scenes[1] = automation::Scene{"morning", "Morning", changed.scenes[0].steps};
    changed.schedules[0].action.scene = "morning";
    changed.schedules.pop_back();
    // 7 is the revision the change is based on; it matches the file's.
    ASSERT_EQ(engine_.Replace(changed, 7).status, automation::ReplaceResult::Status::Replaced);

    // Holiday's retained state is emptied, and that is awaited as the sign the change was handled.
    ASSERT_TRUE(probe->WaitFor("x10/schedule/holiday/state"));
    EXPECT_EQ(probe->Last(kNightScene), "");
    EXPECT_EQ(probe->Last(kHolidaySwitch), "");
    EXPECT_EQ(probe->Last("x10/schedule/holiday/state"), "");
    EXPECT_EQ(JsonObject(*probe->Last(kEveningScene))["name"].toString(), "Late evening");
    EXPECT_EQ(JsonObject(*probe->Last("ha/scene/bridge-test/morning/config"))["command_topic"].toString(),
              "x10/scene/morning/set");
    // The action changed, but the config does not carry it, so nothing is resent.
    EXPECT_FALSE(probe->Last(kPorchSwitch)) << "unchanged: not sent again";
    EXPECT_FALSE(probe->Last(kLamp)) << "the devices' configs are not touched";

    // A hub starting now finds only what the document holds.
    auto fresh = watch({"ha/#", "x10/schedule/#"});
    std::vector<std::string> configs;
    for (const MqttMessage& m : fresh->Messages())
        if (m.retained && !m.payload.empty() && (m.topic.find("/scene/") != std::string::npos ||
                                                 m.topic.find("schedule") != std::string::npos))
            configs.push_back(m.topic);
    std::sort(configs.begin(), configs.end());
    EXPECT_EQ(configs, (std::vector<std::string>{"ha/scene/bridge-test/evening/config",
                                                 "ha/scene/bridge-test/morning/config", kPorchSwitch,
                                                 "x10/schedule/porch-off/state"}));

    // And the new scene runs.
    ASSERT_TRUE(probe->Publish("x10/scene/morning/set", "ON"));
    // Morning's steps end with B2 OFF.
    ASSERT_TRUE(executed("B2 OFF"));
}

TEST_F(MqttBridgeAutomationTest, WithoutAnEngineNoSceneOrScheduleIsOnTheBroker)
{
    // No automation option, so no engine.
    startBridge();  // as a program without automation would
    auto probe = watch({"#"});
    ASSERT_TRUE(online(*probe));
    ASSERT_TRUE(probe->Publish("x10/scene/evening/set", "ON"));
    drain(*probe);
    EXPECT_EQ(executedTexts(), std::vector<std::string>{"P16 OFF"});
    for (const MqttMessage& m : probe->Messages())
        EXPECT_TRUE(m.topic.find("scene") == std::string::npos || m.topic == "x10/scene/evening/set") << m.topic;
    EXPECT_FALSE(probe->Last("x10/schedule/porch-off/state"));
}

TEST(MqttBridgeAuthentication, UserAndPasswordOpenTheBrokerAndAWrongPasswordIsLoggedOnce)
{
    ensureApplication();
    // The broker allows only this user and password.
    MosquittoBroker broker({"hub", "pw-7f3a-never-logged"});
    ASSERT_TRUE(broker.Start()) << broker.Output();
    test::FakeDeviceControl control;
    MainThreadInvoker mainThread;
    // The wrong password comes first, then the right one, on the same broker.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        // A new log per run, so counts refer to one run.
        x10test::RecordingLogger log;
        MqttSettings settings;
        settings.host = "127.0.0.1";
        settings.port = broker.Port();
        settings.user = "hub";
        settings.password = right ? "pw-7f3a-never-logged" : "pw-wrong-never-logged";
        settings.baseTopic = "x10";
        MqttBridgeOptions options;
        options.settings = [settings] { return settings; };
        options.post = [&](std::function<void()> call) { mainThread.Post(std::move(call)); };
        MqttBridge bridge(log, control, options);
        bridge.Start();
        // The probe uses the right credentials in both runs.
        MqttProbe probe(broker.Port(), "hub", "pw-7f3a-never-logged");
        ASSERT_TRUE(probe.Connect({"x10/status"}));
        if (right) {
            EXPECT_TRUE(probe.WaitFor("x10/status"));
            EXPECT_TRUE(log.Mentions(", user hub"));
        } else {
            ASSERT_TRUE(x10test::WaitUntil([&] { return log.Mentions("refused the connection"); }));
            // The attempts go on (1 s apart, then 2 s...): after the second refusal, the log still has one line.
            auto refusedTwice = [&] {
                const std::string output = broker.Output();
                const size_t first = output.find("not authorised");
                return first != std::string::npos && output.find("not authorised", first + 1) != std::string::npos;
            };
            ASSERT_TRUE(x10test::WaitUntil(refusedTwice)) << broker.Output();
            int refusals = 0;
            for (const auto& [title, text] : log.Entries())
                refusals += text.find("refused") != std::string::npos;
            // One "refused" line, however many refusals.
            EXPECT_EQ(refusals, 1);
            EXPECT_FALSE(probe.Last("x10/status"));
        }
        // Stops the retrying bridge.
        bridge.Stop();
        EXPECT_FALSE(log.Mentions("never-logged"));
    }
}

TEST(MqttBridgeSettings, NoHostLeavesTheBridgeOffAndAMissingCaFileStopsIt)
{
    test::FakeDeviceControl control;
    x10test::RecordingLogger log;
    // Default settings have no host.
    MqttSettings settings;  // as on a first start: no host
    MqttBridgeOptions options;
    options.settings = [&settings] { return settings; };
    // A no-op: nothing is to reach the main thread.
    options.post = [](std::function<void()>) {};
    MqttBridge off(log, control, options);
    off.Start();
    // No host: not running, no listener on the device control, nothing logged.
    EXPECT_FALSE(off.Running());
    EXPECT_EQ(control.ListenerCount(), 0u);
    EXPECT_TRUE(log.Entries().empty());

    settings.host = "127.0.0.1";
    // A CA file that does not exist.
    settings.caFile = "/nonexistent/ca.pem";
    // No client id is set, so the id is derived from the host name; 1168 expects it to end in
    // "-box".
    options.hostName = "box";
    MqttBridge tls(log, control, options);
    tls.Start();
    // Without its CA file the bridge stays off and registers no listener.
    EXPECT_FALSE(tls.Running()) << "never falls back to plain text when TLS was asked for";
    EXPECT_EQ(control.ListenerCount(), 0u);
    EXPECT_EQ(tls.ClientId(), "x10halvorine-box");
    EXPECT_TRUE(log.Mentions("The bridge is off: TLS with CA file /nonexistent/ca.pem not possible"));
}

}  // namespace
}  // namespace x10
