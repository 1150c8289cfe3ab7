// The bridge in the built program, end to end: a real broker, the CM11A simulator on the
// serial side, the headless program in between.
#include "cm11sim/cm11_simulator.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_probe.h"
#include "support/mqtt_proxy.h"
#include "support/program_folder.h"
#include "support/silent_host.h"
#include "support/test_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using x10::MqttMessage;
using x10test::JsonObject;
using x10test::MosquittoBroker;
using x10test::MqttProbe;
using x10test::MqttProxy;

// A process's peak resident memory so far (VmHWM), in kB; 0 when it cannot be read.
long peakResidentKb(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

class MqttProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.Start()) << broker_.Output();
        // Slot 1 (A1) a lamp, slot 2 (B1) a lamp, slot 3 (C1) an appliance.
        x10test::WriteProgramSettings(
            dir_, "[General]\nTcpPort=" + std::to_string(x10test::FreePort()) +
                      "\nHttpPort=0\nDevice=0\nComPort=1\nComDevice1=" + sim_.SlavePath() +
                      "\nDeviceModule3=1\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(programBrokerPort()) +
                      "\nMqttClientId=program-test\nMqttBaseTopic=x10\nMqttDiscoveryPrefix=ha\n");
        // One scene, for the hub to run through the plugin and the program's engine.
        std::ofstream(dir_.filePath("config/Brastovel/automation.json").toStdString())
            << R"({"revision": 1, "schedules": [], "triggers": [], "scenes": [{"id": "evening", "name": "Evening",
                  "steps": [{"address": "B1", "command": "on"}, {"slot": 3, "command": "off"}]}]})";
        probe_ = std::make_unique<MqttProbe>(broker_.Port());
        ASSERT_TRUE(probe_->Connect({"x10/#"}));
        startProgram();
    }
    // The broker port the program is given.
    virtual int programBrokerPort() { return broker_.Port(); }
    // Starts the program and waits until its bridge is online.
    void startProgram()
    {
        program_.setProcessEnvironment(x10test::ProgramEnvironment(dir_));
        program_.setWorkingDirectory(dir_.path());
        program_.start(X10_PROGRAM, {"--headless"});
        ASSERT_TRUE(program_.waitForStarted(10000));
        ASSERT_TRUE(probe_->WaitFor(
            [](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "online"; }, 30s))
            << log();
    }
    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            // A regular end: the shutdown stops the bridge, which says "offline" itself.
            program_.terminate();
            ASSERT_TRUE(program_.waitForFinished(30000));
            EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program_.exitCode(), 0) << program_.readAllStandardError().toStdString();
            EXPECT_TRUE(probe_->WaitFor(
                [](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "offline"; }));
            EXPECT_NE(log().find("  MQTT>Disconnected from 127.0.0.1:"), std::string::npos) << log();
        }
    }

    // The states retained on the broker, as a hub that subscribes now finds them: topic -> payload.
    std::map<std::string, std::string> retainedStates() const
    {
        MqttProbe later(broker_.Port());
        EXPECT_TRUE(later.Connect({"x10/+/state"}));
        std::map<std::string, std::string> states;
        for (const MqttMessage& m : later.Messages())
            if (m.retained)
                states[m.topic] = m.payload;
        return states;
    }
    std::string log() const
    {
        std::ifstream in(dir_.filePath("x10halvorine.log").toStdString(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Publishes a set message and waits until the simulator has `count` commands in all.
    std::vector<std::string> set(const std::string& address, const std::string& payload, size_t count)
    {
        probe_->Publish("x10/" + address + "/set", payload, false, 0);
        EXPECT_TRUE(sim_.WaitFor([&] { return sim_.Commands().size() >= count; })) << log();
        return sim_.Commands();
    }
    // Waits for the state message `expected` (JSON) on the address's state topic.
    bool stateIs(const std::string& address, const std::string& expected)
    {
        return probe_->WaitFor([&](const MqttMessage& m) {
            return m.topic == "x10/" + address + "/state" && JsonObject(m.payload) == JsonObject(expected);
        }).has_value();
    }
    bool logged(const std::string& text)
    {
        return x10test::WaitUntil([&] { return log().find(text) != std::string::npos; });
    }

    // 200 MB from anyone on the broker, on a set topic the bridge follows: the broker keeps
    // it back, and the program's memory stays as it was.
    void expectAHugeMessageKeptBack()
    {
        set("A1", "ON", 1);  // whatever a command's handling allocates, it has allocated once
        // Under AddressSanitizer the readings include its shadow memory and allocator, but a
        // message the broker never sends adds to neither: the rise stays as small in any build.
        const long before = peakResidentKb(program_.processId());
        ASSERT_GT(before, 0);

        // On a set topic no slot is at (K7).
        const std::string huge = dir_.filePath("huge.bin").toStdString();
        constexpr std::uintmax_t kHugeSize = 200ull * 1024 * 1024;
        std::ofstream(huge).close();
        std::filesystem::resize_file(huge, kHugeSize);  // sparse: nothing written to the disk
        QProcess publisher;
        publisher.start("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(broker_.Port()), "-q", "1", "-t",
                                          "x10/K7/set", "-f", QString::fromStdString(huge)});
        ASSERT_TRUE(publisher.waitForFinished(120000)) << publisher.errorString().toStdString();
        ASSERT_EQ(publisher.exitCode(), 0) << publisher.readAllStandardError().toStdString();

        // Acknowledged at QoS 1, the message has been handed on to the subscribers: a set
        // sent after it reaches the bridge after it would have. The bridge still works.
        EXPECT_EQ(set("A1", "OFF", 2).back(), "A1 OFF");
        const long after = peakResidentKb(program_.processId());
        RecordProperty("VmHWMBeforeKb", static_cast<int>(before));
        RecordProperty("VmHWMAfterKb", static_cast<int>(after));
        EXPECT_LT(after - before, 5 * 1024) << "peak resident memory " << before << " kB before, " << after << " kB after";
        EXPECT_EQ(log().find("  MQTT>Ignored"), std::string::npos) << "the broker kept it back: " << log();
    }

    MosquittoBroker broker_;
    x10sim::Cm11Simulator sim_;
    QTemporaryDir dir_;
    QProcess program_;
    std::unique_ptr<MqttProbe> probe_;
};

TEST_F(MqttProgramTest, SetMessagesReachTheCm11AsTheirBlocksAndComeBackAsState)
{
    using Commands = std::vector<std::string>;
    EXPECT_EQ(set("A1", "ON", 1), (Commands{"A1 ON"}));
    EXPECT_TRUE(stateIs("A1", R"({"state":"ON","brightness":255})"));
    EXPECT_EQ(set("C1", "ON", 2).back(), "C1 ON");
    EXPECT_EQ(set("A1", "OFF", 3).back(), "A1 OFF");

    // A level from an unknown state: on (full), then down by the difference.
    sim_.ClearRecords();
    // Brightness 64 is level 25: down by 75 of the module's 22 steps.
    EXPECT_EQ(set("B1", R"({"state":"ON","brightness":64})", 2), (Commands{"B1 ON", "B1 DIM 17"}));
    EXPECT_TRUE(stateIs("B1", R"({"state":"ON","brightness":64})"));
    // From a known level only the difference: 191 is level 75, up by 50.
    sim_.ClearRecords();
    EXPECT_EQ(set("B1", R"({"state":"ON","brightness":191})", 1), (Commands{"B1 BRIGHT 11"}));
    EXPECT_TRUE(stateIs("B1", R"({"state":"ON","brightness":191})"));
    EXPECT_TRUE(stateIs("C1", R"({"state":"ON"})")) << "an appliance has no brightness";

    // The raw blocks of one command: the address, then the function, each checksummed.
    sim_.ClearRecords();
    set("A1", "ON", 1);
    const std::vector<std::string> transcript = sim_.Transcript();
    ASSERT_GE(transcript.size(), 2u);
    EXPECT_EQ(transcript[0], "PC 04 66");
}

TEST_F(MqttProgramTest, TheHubRunsASceneThroughItsEntity)
{
    MqttProbe hub(broker_.Port());
    ASSERT_TRUE(hub.Connect({"ha/scene/#"}));
    const auto config = hub.WaitFor("ha/scene/program-test/evening/config");
    ASSERT_TRUE(config) << log();
    EXPECT_EQ(JsonObject(config->payload)["command_topic"].toString(), "x10/scene/evening/set");

    probe_->Publish("x10/scene/evening/set", "ON", false, 0);
    ASSERT_TRUE(sim_.WaitFor([&] { return sim_.Commands().size() >= 2; })) << log();
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"B1 ON", "C1 OFF"}));
    EXPECT_TRUE(logged(" SCENE>Scene evening started by MQTT: 2 steps"));
}

TEST_F(MqttProgramTest, AnUploadIsPublishedAsHeardAndAsTheState)
{
    set("C1", "OFF", 1);  // the controller opens its port with a first command
    // The poll comes once the command is through, as an interface sends it.
    ASSERT_TRUE(logged("X10 CM11>All Sent"));
    sim_.SendPoll({0x03, 0x02, 0x66, 0x62});  // "A1 ON" from a wall switch
    const auto heard = probe_->WaitFor("x10/heard");
    ASSERT_TRUE(heard) << log() << testing::PrintToString(sim_.Transcript());
    EXPECT_EQ(JsonObject(heard->payload), JsonObject(R"({"address":"A1","function":"ON","amount":null,"interface":"CM11A"})"));
    EXPECT_TRUE(stateIs("A1", R"({"state":"ON","brightness":255})"));
    // An address in no slot is heard all the same; nothing heard goes back on the line.
    sim_.SendPoll({0x03, 0x02, 0x35, 0x33});  // "K7 OFF"
    EXPECT_TRUE(probe_->WaitFor([](const MqttMessage& m) {
        return m.topic == "x10/heard" && JsonObject(m.payload)["address"].toString() == "K7";
    }));
    EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"C1 OFF"}));
}

TEST_F(MqttProgramTest, AfterARestartTheRetainedStatesAreThoseFromBefore)
{
    // A lamp set to a level, an appliance switched on, and a lamp switched off at its wall switch.
    set("B1", R"({"state":"ON","brightness":64})", 2);
    set("C1", "ON", 3);
    ASSERT_TRUE(logged("X10 CM11>All Sent"));
    sim_.SendPoll({0x03, 0x02, 0x66, 0x63});  // "A1 OFF"
    ASSERT_TRUE(stateIs("B1", R"({"state":"ON","brightness":64})"));
    ASSERT_TRUE(stateIs("C1", R"({"state":"ON"})"));
    ASSERT_TRUE(probe_->WaitFor("x10/A1/state")) << log();
    const std::map<std::string, std::string> before = retainedStates();
    ASSERT_EQ(before.size(), 3u) << testing::PrintToString(before);

    // A regular end, then a new start from the states it kept.
    program_.terminate();
    ASSERT_TRUE(program_.waitForFinished(30000));
    ASSERT_EQ(program_.exitCode(), 0) << program_.readAllStandardError().toStdString();
    ASSERT_TRUE(probe_->WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "offline"; }));
    probe_->Clear();
    startProgram();

    // The new run publishes each state itself (the broker's copy could hide a silent
    // one), and what it publishes is what was retained before.
    for (const auto& [topic, payload] : before)
        EXPECT_TRUE(probe_->WaitFor(topic)) << topic << " not published again\n" << log();
    for (const auto& [topic, payload] : before) {
        const std::vector<MqttMessage> again = probe_->On(topic);
        ASSERT_FALSE(again.empty()) << topic;
        EXPECT_EQ(JsonObject(again.back().payload), JsonObject(payload)) << topic << ": " << again.back().payload;
    }
    EXPECT_EQ(retainedStates(), before);
    EXPECT_EQ(sim_.Commands().size(), 3u) << "a restart sends nothing";
}

TEST_F(MqttProgramTest, AHugeMessageOnASubscribedTopicNeverReachesTheProgramsMemory)
{
    expectAHugeMessageKeptBack();
}

// The program's first two connections closed without an answer on the way to the broker,
// as a broker going down, a proxy or a firewall in between may close them.
class MqttProgramAfterUnansweredClosesTest : public MqttProgramTest {
protected:
    int programBrokerPort() override
    {
        proxy_ = std::make_unique<MqttProxy>(broker_.Port(), MqttProxy::OnMqtt5::PassThrough, 2);
        return proxy_->Port();
    }
    std::unique_ptr<MqttProxy> proxy_;
};

TEST_F(MqttProgramAfterUnansweredClosesTest, TheBridgeStillSpeaksMqtt5AndAHugeMessageNeverReachesTheProgramsMemory)
{
    EXPECT_EQ(proxy_->Levels(), (std::vector<int>{5, 5, 5}));
    expectAHugeMessageKeptBack();
    EXPECT_EQ(log().find("MQTT 3.1.1"), std::string::npos) << log();
}

TEST_F(MqttProgramTest, AProgramKilledOutrightLeavesOfflineRetained)
{
    ::kill(static_cast<pid_t>(program_.processId()), SIGKILL);
    ASSERT_TRUE(program_.waitForFinished(30000));
    EXPECT_TRUE(probe_->WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "offline"; }));
    MqttProbe later(broker_.Port());
    ASSERT_TRUE(later.Connect({"x10/status"}));
    EXPECT_EQ(later.Last("x10/status"), "offline") << "retained for a hub that looks later";
}

// Asks the web remote's /api/health over and over, on a thread of its own, until told
// to stop: whether each answered, however long the program's main thread was busy.
class HealthWatch {
public:
    explicit HealthWatch(int port) : port_(port), thread_([this] { run(); }) {}
    ~HealthWatch() { Stop(); }

    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    int Answered() const { return answered_; }
    int Unanswered() const { return unanswered_; }

private:
    void run()
    {
        httplib::Client client("127.0.0.1", port_);
        // Far longer than the web remote ever takes, far shorter than a connect can wait.
        client.set_read_timeout(20);
        constexpr int kMostRequests = 10000;
        for (int i = 0; i < kMostRequests; ++i) {
            const auto reply = client.Get("/api/health");
            ++(reply && reply->status == 200 ? answered_ : unanswered_);
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, 50ms, [this] { return stopping_; }))
                return;
        }
    }

    const int port_;
    std::atomic<int> answered_{0};
    std::atomic<int> unanswered_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// A broker host that never answers: the connect to it waits until the kernel gives up,
// some two minutes, and neither a save of other settings nor the program's end may wait
// for it, nor the web remote in the meantime.
TEST(MqttProgramSilentBroker, SavingOtherSettingsAndQuittingNeverWaitForAConnectAndTheWebRemoteAnswersThroughout)
{
    x10test::SilentHost silent;
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    MqttProbe probe(broker.Port());
    ASSERT_TRUE(probe.Connect({"x10/status"}));
    x10sim::Cm11Simulator sim;
    QTemporaryDir dir;
    const int webPort = x10test::FreePort();
    x10test::WriteProgramSettings(
        dir, "[General]\nTcpPort=" + std::to_string(x10test::FreePort()) + "\nHttpPort=" + std::to_string(webPort) +
                 "\nListenAddress=127.0.0.1\nDevice=0\nComPort=1\nComDevice1=" + sim.SlavePath() +
                 "\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(silent.Port()) +
                 "\nMqttClientId=program-test\nMqttBaseTopic=x10\nMqttDiscoveryPrefix=\n");
    auto log = [&] {
        std::ifstream in(dir.filePath("x10halvorine.log").toStdString(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    QProcess program;
    program.setProcessEnvironment(x10test::ProgramEnvironment(dir));
    program.setWorkingDirectory(dir.path());
    program.start(X10_PROGRAM, {"--headless"});
    ASSERT_TRUE(program.waitForStarted(10000));

    httplib::Client web("127.0.0.1", webPort);
    web.set_read_timeout(20);
    ASSERT_TRUE(x10test::WaitUntil([&] { return static_cast<bool>(web.Get("/api/health")); }, 30s)) << log();
    ASSERT_TRUE(x10test::WaitUntil([&] { return silent.WaitingConnects() >= 1; }, 30s)) << log();
    HealthWatch health(webPort);
    // As the settings page saves: the bridge is stopped and started again with them.
    auto save = [&](int mqttPort) {
        const auto begun = std::chrono::steady_clock::now();
        const auto saved = web.Put("/api/settings", {{"Authorization", "Bearer lanterns5086"}},
                                   R"({"mqtt":{"port":)" + std::to_string(mqttPort) + "}}", "application/json");
        EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : httplib::to_string(saved.error()));
        // Generous, and far short of the two minutes the connect may wait.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    };

    save(broker.Port());
    EXPECT_TRUE(probe.WaitFor([](const MqttMessage& m) { return m.topic == "x10/status" && m.payload == "online"; },
                              30s))
        << log();
    // And to the host that never answers again, to quit while its connect waits.
    const int waitingBefore = silent.WaitingConnects();
    save(silent.Port());
    ASSERT_TRUE(x10test::WaitUntil([&] { return silent.WaitingConnects() > waitingBefore; }, 30s)) << log();
    health.Stop();
    EXPECT_GT(health.Answered(), 0);
    EXPECT_EQ(health.Unanswered(), 0);

    const auto quitting = std::chrono::steady_clock::now();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, 20s);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

}  // namespace
