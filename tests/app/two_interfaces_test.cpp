// A power-line interface and a radio one side by side, through the real core: each slot
// goes to the interface that reaches it, on ports of their own or on the one port a CM17A
// shares with the CM11A it is plugged in front of.

#include "app/core.h"
#include "cm11sim/cm11_simulator.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm17/cm17_interface.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_probe.h"
#include "support/recording_modem_lines.h"
#include "support/test_client.h"
#include "support/test_core.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

class QuietFrontEnd : public FrontEnd {
public:
    void ShowMessage(const std::string& text, const std::string&, Icon) override
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(text);
    }
    std::vector<std::string> Boxes() const
    {
        std::lock_guard lock(mutex_);
        return boxes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> boxes_;
};

// A CM17A frame's 40 bits for a code (written out here, not taken from the program):
// the header D5 AA, the two code bytes, the footer AD.
std::string frameBits(uint8_t first, uint8_t second)
{
    std::string bits;
    for (const uint8_t byte : {uint8_t{0xD5}, uint8_t{0xAA}, first, second, uint8_t{0xAD}})
        for (int i = 7; i >= 0; --i)
            bits += (byte >> i) & 1 ? '1' : '0';
    return bits;
}

// Slots 1-3: A1-A3 on the power line; slots 4-6: B1-B3 by radio.
const char* const kSlots =
    "DeviceID1=A1\nDeviceType1=0\nDeviceEnabled1=1\n"
    "DeviceID2=A2\nDeviceType2=0\nDeviceEnabled2=1\n"
    "DeviceID3=A3\nDeviceType3=0\nDeviceEnabled3=1\n"
    "DeviceID4=B1\nDeviceType4=1\nDeviceEnabled4=1\n"
    "DeviceID5=B2\nDeviceType5=1\nDeviceEnabled5=1\n"
    "DeviceID6=B3\nDeviceType6=1\nDeviceEnabled6=1\n";

class TwoInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override { app_ = MakeTestApplication<QCoreApplication>(); }
    void TearDown() override
    {
        core_.Stop();
        app_.reset();
    }

    // Runs each client's script on a thread of its own while this thread serves the event loop.
    void clients(const std::vector<std::function<void(TestClient&)>>& scripts)
    {
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        // One signs in at a time: a host gets only two connections without the password.
        std::mutex signingIn;
        for (const auto& script : scripts)
            threads.emplace_back([&, script] {
                TestClient c;
                std::unique_lock lock(signingIn);
                if (c.Connect(core_.Port())) {
                    EXPECT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
                    c.Send("PASS~lanterns5086\r\n");
                    EXPECT_EQ(c.ReadReply(), "VER~");
                    lock.unlock();
                    script(c);
                } else {
                    ADD_FAILURE() << "cannot connect";
                }
                ++done;
            });
        spinUntil([&] { return done.load() == static_cast<int>(scripts.size()); }, 60s);
        for (std::thread& t : threads)
            t.join();
    }
    bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
    {
        return SpinUntil(condition, timeout);
    }
    static void send(TestClient& c, const std::string& command, const std::string& reply = "")
    {
        c.Send("DEVICE~sendplc~\"" + command + "\"\r\n");
        EXPECT_EQ(c.ReadReply(), reply.empty() ? "MSG~SENDPLC " + command : reply) << command;
    }

    std::unique_ptr<QCoreApplication> app_;
    QuietFrontEnd frontEnd_;
    TestCore core_;
};

TEST_F(TwoInterfacesTest, OnPortsOfTheirOwnEachSlotGoesToItsInterfaceAndAFailureStaysWithIt)
{
    x10sim::Cm11Simulator cm11;
    x10sim::Cm11Simulator radioPort;  // a second pseudo-terminal for the CM17A; its lines are recorded
    auto lines = std::make_shared<RecordingModemLines>(true, true);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Output();
    core_.Start(frontEnd_,
                std::string(kSlots) + "Device=0\nComPort=1\nComDevice1=" + cm11.SlavePath() +
                    "\nRadioDevice=2\nRadioComPort=2\nComDevice2=" + radioPort.SlavePath() +
                    "\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.Port()) + "\n",
                [&](HalvorineCore& core) {
                    core.Interface<Cm17Interface>(InterfaceChoice::Cm17).Transmitter().SetModemLines(lines);
                });
    EXPECT_TRUE(core_.Logged("  INIT ", "Using COM CM11/CM12"));
    EXPECT_TRUE(core_.Logged("  INIT ", "Radio Device = CM17A"));
    EXPECT_TRUE(core_.Logged("  INIT ", "Firecracker Port = COM2"));
    // The hub's device names both interfaces.
    MqttProbe probe(broker.Port());
    ASSERT_TRUE(probe.Connect({"homeassistant/#"}));
    const auto config = probe.WaitFor([](const MqttMessage& m) {
        return m.topic.size() > 10 && m.topic.compare(m.topic.size() - 10, 10, "/A1/config") == 0;
    });
    ASSERT_TRUE(config);
    EXPECT_EQ(JsonObject(config->payload)["device"].toObject()["model"].toString(), "CM11A + CM17A");

    clients({[&](TestClient& c) {
        send(c, "B2 ON");
        send(c, "A1 ON");
        send(c, "C5 ON");  // in no slot: the request's word decides
        c.Send("DEVICE~sendrf~\"C6 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDRF C6 OFF");
    }});
    ASSERT_TRUE(cm11.WaitFor([&] { return cm11.Commands().size() == 2; }));
    EXPECT_EQ(cm11.Commands(), (std::vector<std::string>{"A1 ON", "C5 ON"}));
    EXPECT_EQ(RecordingModemLines::Bits(lines->Changes()), frameBits(0x70, 0x10) + frameBits(0x40, 0x70));
    EXPECT_TRUE(core_.Logged(" COM ", "CM17 Port = COM2"));

    // Z99 through both; the radio interface failing stops neither the power line nor the other slots.
    cm11.ClearRecords();
    lines->Clear();
    lines->FailAfter(0, EIO);
    clients({[&](TestClient& c) { send(c, "Z99 OFF", "ERR~Unable to set signal: 5"); }});
    ASSERT_TRUE(cm11.WaitFor([&] { return cm11.Commands().size() == 3; }));
    EXPECT_EQ(cm11.Commands(), (std::vector<std::string>{"A1 OFF", "A2 OFF", "A3 OFF"}));
    EXPECT_TRUE(spinUntil([&] { return frontEnd_.Boxes().size() == 3; }));
    EXPECT_TRUE(core_.Logged(" ERROR", "CM17 hardware not present or active on ComPort. Unable to set signal: 5"));
}

// Modem lines that note, at each change, how many bytes the computer had sent the CM11A
// by then, and make the CM11A poll in the middle of the first frame.
class WatchedLines : public RecordingModemLines {
public:
    explicit WatchedLines(x10sim::Cm11Simulator& cm11) : cm11_(cm11) {}
    int Set(ModemLine line, bool raised) override
    {
        {
            std::lock_guard lock(mutex_);
            const auto transcript = cm11_.Transcript();
            pcBytes_.push_back(std::count_if(transcript.begin(), transcript.end(),
                                             [](const std::string& l) { return l.rfind("PC ", 0) == 0; }));
            // The 42nd change is halfway through the first frame (the link's own two come first).
            if (pcBytes_.size() == 42)
                cm11_.SendPoll({0x03, 0x02, 0x66, 0x62});  // A1, A ON
        }
        return RecordingModemLines::Set(line, raised);
    }
    std::vector<long> PcBytes() const
    {
        std::lock_guard lock(mutex_);
        return pcBytes_;
    }

private:
    x10sim::Cm11Simulator& cm11_;
    mutable std::mutex mutex_;
    std::vector<long> pcBytes_;
};

TEST_F(TwoInterfacesTest, ACm17aOnTheCm11asPortPulsesItsFramesBetweenTheExchanges)
{
    x10sim::Cm11Simulator cm11;
    auto lines = std::make_shared<WatchedLines>(cm11);
    core_.Start(frontEnd_,
                std::string(kSlots) + "Device=0\nComPort=1\nComDevice1=" + cm11.SlavePath() +
                    "\nRadioDevice=2\nRadioComPort=1\n",
                [&](HalvorineCore& core) { core.Interface<Cm11Interface>(InterfaceChoice::Cm11).SetModemLines(lines); });

    // Three clients at once, power line and radio interleaved.
    clients({[&](TestClient& c) {
                 for (const char* command : {"A1 ON", "A2 ON", "A3 ON"})
                     send(c, command);
             },
             [&](TestClient& c) {
                 for (const char* command : {"B1 ON", "B2 ON", "B3 ON"})
                     send(c, command);
             },
             [&](TestClient& c) {
                 send(c, "B1 OFF");
                 send(c, "A1 OFF");
             }});
    constexpr size_t kFrames = 4;
    constexpr size_t kChangesPerFrame = 2 + 2 * 40;  // standby, then each bit down and up
    ASSERT_TRUE(cm11.WaitFor([&] { return cm11.Commands().size() == 4; }));
    ASSERT_TRUE(spinUntil([&] { return lines->Changes().size() == 2 + kFrames * kChangesPerFrame; }));

    // Every command arrived once, each on its own interface.
    std::vector<std::string> powerLine = cm11.Commands();
    std::sort(powerLine.begin(), powerLine.end());
    EXPECT_EQ(powerLine, (std::vector<std::string>{"A1 OFF", "A1 ON", "A2 ON", "A3 ON"}));
    const std::vector<RecordingModemLines::Change> changes = lines->Changes();
    std::vector<std::string> frames;
    for (size_t f = 0; f < kFrames; ++f) {
        const auto begin = changes.begin() + static_cast<long>(2 + f * kChangesPerFrame);
        frames.push_back(RecordingModemLines::Bits({begin, begin + static_cast<long>(kChangesPerFrame)}));
    }
    std::sort(frames.begin(), frames.end());
    std::vector<std::string> expected{frameBits(0x70, 0x00), frameBits(0x70, 0x10), frameBits(0x70, 0x08),
                                      frameBits(0x70, 0x20)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(frames, expected);

    // The lines went high when the port opened and are high after every frame: the
    // CM17A's standby, which lets the CM11A's data through.
    EXPECT_TRUE(changes[1].dtr && changes[1].rts);
    for (size_t f = 1; f <= kFrames; ++f)
        EXPECT_TRUE(changes[1 + f * kChangesPerFrame].dtr && changes[1 + f * kChangesPerFrame].rts) << "frame " << f;

    // The computer sent the CM11A nothing while a frame was on the lines: the poll that came
    // in the middle of the first one was answered after it.
    const std::vector<long> pcBytes = lines->PcBytes();
    for (size_t f = 0; f < kFrames; ++f) {
        const size_t first = 2 + f * kChangesPerFrame;
        EXPECT_EQ(pcBytes[first], pcBytes[first + kChangesPerFrame - 1]) << "frame " << f;
    }
    EXPECT_TRUE(spinUntil([&] { return core_.Logged("X10 CM11", "Recieve: A1"); }));
}

}  // namespace
}  // namespace x10
