// Remote control from end to end: a TCP client on loopback, the real core and
// dispatch, and simulated interfaces behind them.

#include "interfaces/cm15/cm15_driver.h"
#include "app/core.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm17/cm17_interface.h"
#include "model/device_table.h"
#include "cm11sim/cm11_simulator.h"
#include "support/recording_modem_lines.h"
#include "support/scripted_cm15.h"
#include "support/test_client.h"
#include "support/test_core.h"
#include "support/test_usb_driver.h"
#include "support/pending_state.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

class RecordingFrontEnd : public FrontEnd {
public:
    explicit RecordingFrontEnd(std::function<std::string()> logSnapshot) : logSnapshot_(std::move(logSnapshot)) {}
    void ShowMessage(const std::string& text, const std::string&, Icon) override
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(text);
        logAtBox_.push_back(logSnapshot_());
    }
    std::vector<std::string> Boxes() const
    {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> LogAtBox() const
    {
        std::lock_guard lock(mutex_);
        return logAtBox_;
    }

private:
    std::function<std::string()> logSnapshot_;
    mutable std::mutex mutex_;
    std::vector<std::string> boxes_;
    std::vector<std::string> logAtBox_;
};

class RemoteControlTest : public ::testing::Test {
protected:
    RemoteControlTest() : frontEnd_([this] { return server_.LogText(); }) {}

    void SetUp() override { app_ = MakeTestApplication<QCoreApplication>(); }

    void TearDown() override
    {
        server_.Stop();
        app_.reset();
    }

    void settings(const std::string& more) { settings_ = more; }

    void useUsbDriver()
    {
        usb_ = std::make_shared<TestUsbDriver>();
        server_.SetUsbDriver([this] { return usb_; });
    }

    void start(const std::function<void(HalvorineCore&)>& beforeStart = {},
               std::chrono::milliseconds serialReadTimeout = 2000ms)
    {
        core_ = &server_.Start(frontEnd_, settings_, beforeStart, serialReadTimeout);
    }

    // The USB interface, with the real CM15A driver over a scripted device.
    void startOnCm15(ScriptedCm15& device)
    {
        settings("Device=1\n");
        start([&device](HalvorineCore& core) {
            core.SetUsbDriverFactory([&device, &core] {
                return Cm15Driver::Create(device.Transport(), [&core](std::function<void()> call) {
                    core.MainThread().Post(std::move(call));
                });
            });
        });
    }

    // Runs the client's script on its own thread while this thread serves the event loop.
    void client(const std::function<void(TestClient&)>& script)
    {
        std::atomic<bool> done{false};
        std::thread thread([&] {
            TestClient c;
            if (c.Connect(server_.Port())) {
                EXPECT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
                script(c);
            } else {
                ADD_FAILURE() << "cannot connect";
            }
            done = true;
        });
        spinUntil([&] { return done.load(); }, 60s);
        thread.join();
    }

    // Serves the event loop until `condition` holds.
    bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
    {
        return SpinUntil(condition, timeout);
    }

    bool logged(const std::string& title, const std::string& text) const { return server_.Logged(title, text); }

    void authenticate(TestClient& c)
    {
        c.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~" + (usb_ ? usb_->Version() : std::string()));
    }

    std::unique_ptr<QCoreApplication> app_;
    RecordingFrontEnd frontEnd_;
    TestCore server_;
    std::string settings_;
    HalvorineCore* core_ = nullptr;
    std::shared_ptr<TestUsbDriver> usb_;
};

TEST_F(RemoteControlTest, TheWholeExampleExchangeOnTheCm11)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start();
    client([&](TestClient& c) {
        c.Send("VERSION\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~");
        c.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~");
        c.Send("LIST\r\n");
        for (const char* line : {"Device~X10 Device 05~E1~0", "Device~X10 Device 04~D1~0", "Device~X10 Device 03~C1~0",
                                 "Device~X10 Device 02~B1~0", "Device~X10 Device 01~A1~0"})
            EXPECT_EQ(c.ReadReply(), line);
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");
        c.Send("DEVICE~sendplc~\"B1 DIM 5\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC B1 DIM 5");
        c.Send("STATUS\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~Unknown TCP Command");
        EXPECT_TRUE(c.WaitClosed(10s));
    });
    ASSERT_TRUE(sim.WaitFor([&] { return sim.Commands().size() == 2; }));
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"A1 ON", "B1 DIM 1"}));
    const auto transcript = sim.Transcript();
    EXPECT_EQ(std::vector<std::string>(transcript.begin(), transcript.begin() + 8),
              (std::vector<std::string>{"PC 04 66", "IF 6A", "PC 00", "IF 55", "PC 06 62", "IF 68", "PC 00", "IF 55"}));
    EXPECT_TRUE(logged("COMMAND", "DEVICE~sendplc~\"A1 ON\""));
    EXPECT_TRUE(logged(" COM ", "CM11 Port = COM1"));
    EXPECT_TRUE(logged("X10 CM11", "Send: A1"));
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "All Sent"); }));
    EXPECT_TRUE(frontEnd_.Boxes().empty());
}

TEST_F(RemoteControlTest, FieldsAsTheClientSplitsThem)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start();
    client([&](TestClient& c) {
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~Password Required!");
        EXPECT_TRUE(c.WaitClosed(10s));
    });
    // Unquoted, the blank ends the field: "A1" alone is left, which is no command.
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~A1 ON\r\n");
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(c.ReadReply(), "ERR~Unknown command \"A1\"");
        EXPECT_TRUE(c.WaitClosed(10s));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
    });
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~List index out of bounds (2)");
        EXPECT_TRUE(c.WaitClosed(10s));
    });
    EXPECT_TRUE(sim.Transcript().empty()) << "no command, so nothing went to the interface";
}

TEST_F(RemoteControlTest, Cm11FailuresAreShownLoggedAndAnsweredAsErrors)
{
    x10sim::Cm11Simulator sim;
    settings("TcpMaxConnections=0\nDevice=0\nComDevice1=/dev/no-such-port\nComDevice2=" + sim.SlavePath() + "\n");
    start();
    const std::string box =
        "CM11 hardware either not present or another application has it in use on COM port.  Please close the "
        "ActiveHome software or any other software that may be using it.\r\n\r\n";
    // Each failure is the client's error reply, after which the server closes the connection.
    const auto refused = [&](const std::string& text, const std::string& message, bool waitForClose = false) {
        client([&](TestClient& c) {
            authenticate(c);
            c.Send("DEVICE~sendplc~\"" + text + "\"\r\n");
            EXPECT_EQ(c.ReadReply(), "ERR~" + message) << text;
            if (waitForClose) {
                EXPECT_TRUE(c.WaitClosed(10s));
            }
        });
    };
    refused("C3 DIM 5", "Unable to open com port: 2", true);
    EXPECT_TRUE(spinUntil([&] { return frontEnd_.Boxes().size() == 1; }));
    EXPECT_EQ(frontEnd_.Boxes()[0], box + "Unable to open com port: 2");
    EXPECT_TRUE(logged(" ERROR  ", "CM11 hardware not present or active on ComPort. Unable to open com port: 2"));
    EXPECT_TRUE(logged(" ERROR", "Unable to open com port: 2"));

    // The simulator's port, handed to the interfaces as the window and the settings page do.
    core_->Settings().SetComPort(2);
    core_->ComPortChanged();
    // What is no command is refused before any interface is touched: the client's error,
    // the log's, and no box on the PC. The first design's substring rules switched
    // devices nobody named here ("Z99 DIM 20" every device off, "A1 OFF CONFIRMED" A1 on).
    const char* const texts[] = {"C3 DIM", "A257 ON", "A", "Q1 ON", "B2 DIM 101",
                                 "Z99 DIM 20", "Z99 STATUS", "Z99", "A1 OFF CONFIRMED", "A1 BUTTON"};
    for (const char* text : texts)
        refused(text, std::string("Unknown command \"") + text + "\"");
    for (const char* text : texts)
        EXPECT_TRUE(logged(" ERROR", std::string("Unknown command \"") + text + "\"")) << text;
    EXPECT_EQ(frontEnd_.Boxes().size(), 1u);
    EXPECT_TRUE(sim.Transcript().empty()) << "nothing reached the line, A1 least of all";
}

TEST_F(RemoteControlTest, AllDevicesThroughTheUsbInterface)
{
    useUsbDriver();
    settings("Device=1\nDeviceType2=1\nDeviceType3=-1\nDeviceID4=Z99\nDeviceID6=z99\nDeviceEnabled6=1\n");
    start();
    EXPECT_TRUE(logged("  INIT ", "X10 COM Object found and being loaded"));
    EXPECT_TRUE(logged("  INIT ", "X10 COM v1"));
    EXPECT_TRUE(logged("  INIT ", "X10 DLL v1.2.3.4"));
    EXPECT_TRUE(logged("  INIT ", "X10 ActiveHome COM Object attempting to load..."));
    EXPECT_EQ(core_->X10DllVersion(), "1.2.3.4");

    client([&](TestClient& c) {
        c.Send("VERSION\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~1.2.3.4");
        authenticate(c);
        c.Send("DEVICE~SENDPLC~\"z99 on\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC Z99 ON");
        c.Send("DEVICE~SendRF~\" b7  bright 5 \"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDRF  B7  BRIGHT 5 ");
    });
    // Slot order, action by slot type, the all-devices slots left out.
    // The driver gets the command as read: " b7  bright 5 " is B7 BRIGHT 5.
    const std::vector<std::string> expected = {"sendplc | A1 ON", "sendrf | B1 ON", "sendplc | C1 ON",
                                               "sendplc | E1 ON", "sendrf | B7 BRIGHT 5"};
    EXPECT_EQ(usb_->Sent(), expected);
    EXPECT_TRUE(logged("   ALL", "DEVICE~sendplc~\"A1 ON\""));
    EXPECT_TRUE(logged("   ALL", "DEVICE~sendrf~\"B1 ON\""));
    EXPECT_TRUE(logged(" USB ", "A1 ON"));

    // A failure of the USB call reaches the client.
    usb_->FailWith("USB interface gone");
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~USB interface gone");
    });

    usb_->Receive("recvplc");
    EXPECT_TRUE(logged(" EVENT", "ActiveHome: recvplc A1 ON"));
}

TEST_F(RemoteControlTest, TheCm15aThroughTheUsbDriver)
{
    ScriptedCm15 device;
    startOnCm15(device);
    EXPECT_TRUE(logged("  INIT ", "X10 COM v1"));  // one device at start-up
    EXPECT_TRUE(logged("  INIT ", "X10 DLL v9.8.7.6"));

    client([&](TestClient& c) {
        c.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~9.8.7.6");
        c.Send("DEVICE~sendplc~\"A1 DIM 10\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 DIM 10");
        c.Send("DEVICE~sendrf~\"B9 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDRF B9 OFF");
        device.Unplug();
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~CM15A/CM19A not found");
    });
    const std::vector<UsbPacket> sent = {{0x04, 0x66}, {0x06, 0x64, 0x16}, {0xEB, 0x20, 0x74, 0x8B, 0x20, 0xDF}};
    EXPECT_EQ(device.Written(), sent);

    // Heard by radio, logged on the main thread.
    device.PlugIn();
    client([&](TestClient& c) {
        c.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~9.8.7.6");
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");
    });
    device.Send({0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF});
    EXPECT_TRUE(spinUntil([&] { return logged(" EVENT", "ActiveHome: recvrf A1 OFF"); }));
    server_.Stop();  // the driver goes before the device it uses
}

TEST_F(RemoteControlTest, FirecrackerSendsTheFrameOrNothing)
{
    x10sim::Cm11Simulator pty;
    settings("Device=2\nComDevice1=" + pty.SlavePath() + "\n");
    auto lines = std::make_shared<RecordingModemLines>(true, true);
    start([&](HalvorineCore& core) { core.Interface<Cm17Interface>(InterfaceChoice::Cm17).Transmitter().SetModemLines(lines); });
    EXPECT_TRUE(logged("  INIT ", "Firecracker Port = COM1"));
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendrf~\"B12 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDRF B12 OFF");
        EXPECT_EQ(RecordingModemLines::Bits(lines->Changes()), "1101010110101010" "01110100" "00111000" "10101101");
        lines->Clear();
        c.Send("DEVICE~sendrf~\"A1 STOP\"\r\n");
        EXPECT_EQ(c.ReadReply(), "ERR~Unknown command \"A1 STOP\"");
        EXPECT_TRUE(lines->Changes().empty()) << "no command: no frame";
    });
    EXPECT_TRUE(logged(" COM ", "CM17 Port = COM1"));
    EXPECT_TRUE(frontEnd_.Boxes().empty());

    core_->DeviceMenuItemClick(2, X10Function::On);  // sent on device control's thread
    EXPECT_TRUE(spinUntil([&] { return logged("  MENU", "CM17 Result Code = 0"); }));
    EXPECT_EQ(RecordingModemLines::Bits(lines->Changes()), "1101010110101010" "01110000" "00000000" "10101101");
    EXPECT_TRUE(logged("  MENU", "Executing CM17 Command"));
}

TEST_F(RemoteControlTest, TrayPathDiffersFromTheNetworkPath)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\nDeviceID2=b1\n");
    start();
    core_->DeviceMenuItemClick(3, X10Function::Dim);
    core_->DeviceMenuItemClick(2, X10Function::On);  // the slot's text as typed
    ASSERT_TRUE(sim.WaitFor([&] { return sim.Commands().size() == 2; }));
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"C1 DIM 2", "B1 ON"}));
    EXPECT_TRUE(logged("  MENU", "Executing Menu Option 3"));
    EXPECT_TRUE(logged("  MENU", "Turning device C1 DIM 10"));
    EXPECT_TRUE(logged("  MENU", "Executing CM11_CM12 Command"));
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "Send: b1"); }));
    EXPECT_FALSE(logged(" COM ", "CM11 Port = COM1")) << "the tray path logs no port";

    core_->Settings().SetComPort(5);
    core_->ComPortChanged();
    core_->DeviceMenuItemClick(1, X10Function::Off);
    ASSERT_TRUE(spinUntil([&] { return !frontEnd_.Boxes().empty(); }));
    ASSERT_EQ(frontEnd_.Boxes().size(), 1u);
    EXPECT_EQ(frontEnd_.Boxes()[0], "CM11/12 hardware not present or active on ComPort.\r\n\r\nUnable to open com port: 2");
    EXPECT_TRUE(logged(" ERROR", "CM11/12 hardware not present or active on ComPort. Unable to open com port: 2"));
}

TEST_F(RemoteControlTest, TrayPathOnUsbChoosesTheActionByType)
{
    useUsbDriver();
    settings("Device=1\nDeviceType2=1\nDeviceType3=-1\nDeviceID5=Z99\n");
    start();
    core_->DeviceMenuItemClick(1, X10Function::On);
    core_->DeviceMenuItemClick(2, X10Function::Bright);
    core_->DeviceMenuItemClick(3, X10Function::Off);
    ASSERT_TRUE(spinUntil([&] { return usb_->Sent().size() == 3; }));
    EXPECT_EQ(usb_->Sent(), (std::vector<std::string>{"sendplc | A1 ON", "sendrf | B1 BRIGHT 10", "sendrf | C1 OFF"}));
    EXPECT_TRUE(logged("  MENU", "Executing CM15_CM19 USB Command"));

    // The all-devices slot from the tray: Off switches every device off; Dim is no function
    // of all devices, and the tray shows why instead of switching anything.
    core_->DeviceMenuItemClick(5, X10Function::Off);
    ASSERT_TRUE(spinUntil([&] { return usb_->Sent().size() == 7; }));
    const auto sent = usb_->Sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
              (std::vector<std::string>{"sendplc | A1 OFF", "sendrf | B1 OFF", "sendplc | C1 OFF", "sendplc | D1 OFF"}));
    core_->DeviceMenuItemClick(5, X10Function::Dim);
    ASSERT_TRUE(spinUntil([&] { return !frontEnd_.Boxes().empty(); }));
    EXPECT_EQ(frontEnd_.Boxes(), std::vector<std::string>{"Unknown command \"Z99 DIM 10\""});
    EXPECT_EQ(usb_->Sent().size(), 7u);
}

TEST_F(RemoteControlTest, ControllerEventsAreLogged)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start({}, 200ms);  // the silent interface below times out quickly
    core_->Interface<Cm11Interface>(InterfaceChoice::Cm11).Prepare({});
    sim.SendPoll({0x03, 0x02, 0x66, 0x62});
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "Recieve: A1"); }));
    sim.SendPoll({0x02, 0x01, 0x60});
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "Recieve: A-1"); }));
    sim.SendPowerFail();
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "Power Fail"); }));
    // The clock's whole handshake, up to the interface's ready byte, before it goes silent:
    // cut short, the interface would ask again in the middle of the commands below.
    ASSERT_TRUE(sim.WaitFor([&] {
        const auto transcript = sim.Transcript();
        return !sim.ClockAnswers().empty() && !transcript.empty() && transcript.back() == "IF 55";
    }));

    // A comms error: logged on the link's thread, then the box, which that thread does not wait for.
    // One for the command: the failed address block takes its function block with it.
    sim.SetSilent(true);
    core_->DeviceMenuItemClick(1, X10Function::On);
    EXPECT_TRUE(spinUntil([&] { return frontEnd_.Boxes().size() == 1; }));
    EXPECT_EQ(frontEnd_.Boxes()[0], "X10 CM11 Error Reported");
    EXPECT_NE(frontEnd_.LogAtBox()[0].find("]X10 CM11>ERROR\r\n"), std::string::npos);

    // The pass that failed is not "All Sent"; the next one, which goes out, is.
    sim.SetSilent(false);
    core_->DeviceMenuItemClick(1, X10Function::Off);
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "All Sent"); })) << server_.LogText();
    const std::string text = server_.LogText();
    const size_t error = text.find("]X10 CM11>ERROR\r\n");
    ASSERT_NE(error, std::string::npos);
    EXPECT_GT(text.find("X10 CM11>All Sent\r\n", error), text.find("X10 CM11>Send: ", error)) << text;
}

TEST_F(RemoteControlTest, ClientsThatVanishOrStopReadingCostTheOthersNothing)
{
    // Every slot offered, with long names: each list is about 14 KB.
    std::string slots;
    for (int n = 1; n <= 60; ++n)
        slots += "DeviceEnabled" + std::to_string(n) + "=1\nDeviceName" + std::to_string(n) + "=" +
                 std::string(200, 'n') + "\n";
    settings("TcpMaxConnections=0\n" + slots);
    constexpr auto sendTimeout = 300ms;
    start([&](HalvorineCore& core) { core.Server().SetSendTimeout(sendTimeout); });

    // The main thread's longest stall, as a timer that should tick every 10 ms sees it.
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration worst{};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        worst = std::max(worst, now - last);
        last = now;
    });
    ticker.start(10);

    const char* const dropped = "Error trying to send socket command so disconnecting...";
    client([&](TestClient& good) {
        authenticate(good);
        TestClient stuck;
        ASSERT_TRUE(stuck.Connect(server_.Port()));
        stuck.ShrinkReceiveBuffer();
        EXPECT_EQ(stuck.ReadLine(), "1000 X10Halvorine Server");
        authenticate(stuck);

        // Clients that ask for the list and vanish before it comes.
        for (int i = 0; i < 20; ++i) {
            TestClient gone;
            ASSERT_TRUE(gone.Connect(server_.Port()));
            EXPECT_EQ(gone.ReadLine(), "1000 X10Halvorine Server");
            authenticate(gone);
            gone.Send("LIST\r\n");
            if (i % 2 == 0)
                gone.Reset();
        }
        // Lists until the client that does not read has been dropped. Every LIST goes to every
        // client that gave the password, so the reader also gets the lists others asked for:
        // it reads up to the answer to VERSION, and every line before it must be whole.
        std::set<std::string> listLines;
        for (int slot = 1; slot <= 60; ++slot)
            listLines.insert("Device~" + std::string(200, 'n') + "~" + DefaultSlot(slot).Id + "~0");
        const auto readUpToVersion = [&] {
            int lines = 0;
            for (std::optional<std::string> reply; (reply = good.ReadReply()) != "VER~"; ++lines) {
                if (!reply)
                    return -1;
                EXPECT_EQ(listLines.count(*reply), 1u) << *reply;
            }
            return lines;
        };
        for (int i = 0; i < 3000 && core_->Server().ConnectionCount() > 1; ++i) {
            good.Send("LIST\r\nVERSION\r\n");
            const int lines = readUpToVersion();
            ASSERT_GE(lines, 60);
            ASSERT_EQ(lines % 60, 0);
        }
        EXPECT_EQ(core_->Server().ConnectionCount(), 1);
        EXPECT_TRUE(logged("  ERROR", dropped));
        good.Send("VERSION\r\n");
        EXPECT_EQ(readUpToVersion() % 60, 0);
    });
    ticker.stop();
    EXPECT_LT(worst, sendTimeout + 2s) << "the main thread stalled for "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}

TEST_F(RemoteControlTest, ALogThatCannotBeWrittenCostsNoCommand)
{
    useUsbDriver();
    settings("Device=1\n");
    start();
    // A folder in the log's place: nothing can write it, not even root.
    const std::filesystem::path log = server_.LogFile();
    std::filesystem::rename(log, log.string() + ".before");
    std::filesystem::create_directory(log);

    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");
        c.Send("LIST\r\n");
        EXPECT_EQ(c.ReadReply(), "Device~X10 Device 05~E1~0");
    });
    EXPECT_EQ(usb_->Sent(), std::vector<std::string>{"sendplc | A1 ON"});

    // Writable again: what was held back comes out, in order, with the next entry. (The
    // client signs in: from an address that connected within the second, only a client
    // that gives the password is logged in full.)
    std::filesystem::remove(log);
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("VERSION\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~1.2.3.4");
    });
    EXPECT_TRUE(spinUntil([&] { return logged("COMMAND", "VERSION"); }));
    const std::string text = server_.LogText();
    const size_t pass = text.find("COMMAND>PASS~********");
    const size_t usb = text.find(" USB >A1 ON");
    const size_t list = text.find("COMMAND>LIST");
    EXPECT_NE(pass, std::string::npos);
    EXPECT_LT(pass, usb);
    EXPECT_LT(usb, list);
    EXPECT_LT(list, text.find("COMMAND>VERSION"));
    server_.Stop();
}

TEST_F(RemoteControlTest, InterfaceLostDuringABlockIsLoggedAndTheNextCommandReopensIt)
{
    // The port is named by a link, as /dev/serial/by-id names an adapter that comes and goes.
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("x10-fault-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    auto sim = std::make_unique<x10sim::Cm11Simulator>();
    std::filesystem::create_symlink(sim->SlavePath(), link);
    settings("Device=0\nComDevice1=" + link.string() + "\n");
    start();

    sim->SetSilent(true);  // the first block goes out and its checksum never comes
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");
    });
    ASSERT_TRUE(sim->WaitFor([&] { return !sim->Transcript().empty(); }));
    EXPECT_EQ(sim->Transcript().front(), "PC 04 66");
    sim->Unplug();
    EXPECT_TRUE(spinUntil([&] { return logged("X10 CM11", "Unable to read from com port: 5"); }));
    EXPECT_TRUE(spinUntil([&] { return !core_->Interface<Cm11Interface>(InterfaceChoice::Cm11).IsOpen(); }));

    x10sim::Cm11Simulator replugged;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(replugged.SlavePath(), link);
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"B2 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC B2 OFF");
    });
    EXPECT_TRUE(replugged.WaitFor([&] { return replugged.Commands() == std::vector<std::string>{"B2 OFF"}; }));
    server_.Stop();
    std::filesystem::remove(link);
}

// The events a subscriber heard, as short texts.
std::string describe(const ControlEvent& e)
{
    switch (e.kind) {
    case ControlEvent::Kind::State: {
        const DeviceState state = x10test::AsAsked(e.state);
        const char* power = state.power == PowerState::On ? "on" : state.power == PowerState::Off ? "off" : "?";
        return e.address + " " + power + " " + (state.level ? std::to_string(*state.level) : "-") +
               (state.source == StateSource::Heard  ? " heard by " + state.interfaceName
                : state.source == StateSource::Sent ? " sent"
                                                    : "") +
               (state.pending ? " pending" : "");
    }
    case ControlEvent::Kind::Heard:
        return "heard " + e.heard.address.Text() + " " + FunctionName(e.heard.function) + " by " + e.heard.interfaceName;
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

TEST_F(RemoteControlTest, StateFollowsWhatIsSentAndWhatTheCm11Uploads)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start();
    std::vector<std::string> events;
    core_->Control().Subscribe([&](const ControlEvent& e) {
        if (e.kind != ControlEvent::Kind::Interface)
            events.push_back(describe(e));
    });
    const auto a1 = X10Address::Unit('A', 1);
    EXPECT_EQ(core_->Control().StateOf(a1), DeviceState{});

    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 DIM 30\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 DIM 30");
    });
    // Asked for at once, confirmed when the interface acknowledged the function block.
    EXPECT_EQ(x10test::AsAsked(core_->Control().StateOf(a1)).level, 70);
    ASSERT_TRUE(spinUntil([&] { return logged("X10 CM11", "All Sent"); }));
    ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back() == "A1 on 70 sent"; }));
    // Pending until the interface acknowledged the function block: told so unless the
    // acknowledgement came before the command thread had handed the whole command over.
    if (events.front() == "A1 on 70 sent pending")
        events.erase(events.begin());
    EXPECT_EQ(events, (std::vector<std::string>{"A1 on 70 sent"}));

    // A wall switch turns A1 off; the interface uploads it.
    sim.SendPoll({0x03, 0x02, 0x66, 0x63});
    ASSERT_TRUE(spinUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"A1 on 70 sent", "heard A1 OFF by CM11A", "A1 off 70 heard by CM11A"}));
    const DeviceState state = core_->Control().StateOf(a1);
    EXPECT_EQ(state.power, PowerState::Off);
    EXPECT_EQ(state.source, StateSource::Heard);
    EXPECT_EQ(core_->Control().Devices()[0].state, state);
}

TEST_F(RemoteControlTest, DeviceStatesSurviveARestartAndADamagedFileStartsNothingUnknown)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start();
    const auto a1 = X10Address::Unit('A', 1);
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 DIM 30\"\r\nDEVICE~sendplc~\"A2 OFF\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 DIM 30");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A2 OFF");
    });
    ASSERT_TRUE(spinUntil([&] { return !core_->Control().StateOf(X10Address::Unit('A', 2)).pending; }));
    // Written within a second of the change, without waiting for the exit.
    const QString stateFile = server_.FilePath("X10Halvorine-states.json");
    ASSERT_TRUE(spinUntil([&] {
        QFile file(stateFile);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"A2\"");
    }));
    core_->Shutdown();
    server_.Stop();

    start();
    const DeviceState restored = core_->Control().StateOf(a1);
    EXPECT_EQ(restored.power, PowerState::On);
    EXPECT_EQ(restored.level, 70);
    EXPECT_EQ(restored.source, StateSource::Restored);
    EXPECT_EQ(core_->Control().StateOf(X10Address::Unit('A', 2)).power, PowerState::Off);
    EXPECT_TRUE(logged("  INIT ", "Device states restored: 2"));
    server_.Stop();

    {
        QFile file(stateFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"format\":1,\"devices\":{\"A1\":{\"sta");
    }
    start();
    EXPECT_EQ(core_->Control().StateOf(a1), DeviceState{});
    EXPECT_TRUE(logged(" ERROR", "The device state file " + stateFile.toStdString() +
                                     " is damaged: every device starts unknown"));
}

TEST_F(RemoteControlTest, StateFollowsWhatTheCm15aHears)
{
    ScriptedCm15 device;
    startOnCm15(device);
    std::vector<std::string> events;
    core_->Control().Subscribe([&](const ControlEvent& e) {
        if (e.kind != ControlEvent::Kind::Interface)
            events.push_back(describe(e));
    });
    client([&](TestClient& c) {
        c.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~9.8.7.6");
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");  // the driver opens the device, and hears from then on
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");
    });
    // A hand-held remote switches A1 off by radio.
    device.Send({0x5D, 0x20, 0x60, 0x9F, 0x20, 0xDF});
    ASSERT_TRUE(spinUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"A1 on 100 sent", "heard A1 OFF by CM15A", "A1 off 100 heard by CM15A"}));
    EXPECT_EQ(core_->Control().StateOf(X10Address::Unit('A', 1)).interfaceName, "CM15A");
    EXPECT_TRUE(logged(" EVENT", "ActiveHome: recvrf A1 OFF"));
    server_.Stop();  // the driver goes before the device it uses
}

TEST_F(RemoteControlTest, WhileTheCm11IsSilentEveryoneElseIsAnsweredPromptly)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    // Each block waits three read time-outs for its checksum from the silent interface.
    constexpr auto readTimeout = 2000ms;
    constexpr auto prompt = readTimeout / 2;
    start({}, readTimeout);
    sim.SetSilent(true);

    // One client's commands wait on the interface: the second while the first is on the line.
    std::atomic<bool> busyDone{false};
    std::thread busy([&] {
        TestClient c;
        ASSERT_TRUE(c.Connect(server_.Port()));
        c.ReadLine();
        c.Send("PASS~lanterns5086\r\nDEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~");
        // The other client's device list comes here too, whenever it asks: it gave the password.
        const auto replyPastLists = [&c] {
            std::optional<std::string> reply;
            while ((reply = c.ReadReply(60s)) && reply->rfind("Device~", 0) == 0) {
            }
            return reply;
        };
        EXPECT_EQ(replyPastLists(), "MSG~SENDPLC A1 ON");
        EXPECT_TRUE(sim.WaitFor([&] { return !sim.Transcript().empty(); }));
        c.Send("DEVICE~sendplc~\"B1 ON\"\r\n");
        EXPECT_EQ(replyPastLists(), "MSG~SENDPLC B1 ON");
        busyDone = true;
    });
    ASSERT_TRUE(sim.WaitFor([&] { return !sim.Transcript().empty(); }));

    // Another client, meanwhile: version, list and the keep-alive's beat, well within one read time-out.
    client([&](TestClient& c) {
        using Clock = std::chrono::steady_clock;
        auto started = Clock::now();
        c.Send("VERSION\r\n");
        EXPECT_EQ(c.ReadReply(), "VER~");
        EXPECT_LT(Clock::now() - started, prompt);
        authenticate(c);
        started = Clock::now();
        c.Send("LIST\r\n");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(c.ReadReply().value_or("").rfind("Device~", 0), 0u);
        EXPECT_LT(Clock::now() - started, prompt);
        std::optional<Clock::time_point> last;
        for (int beats = 0; beats < 2;) {
            const auto line = c.ReadLine(std::chrono::milliseconds(HalvorineCore::kKeepAliveMs) + prompt);
            ASSERT_TRUE(line) << "no keep-alive in time";
            if (*line != "KeepAlive")
                continue;
            if (last) {
                EXPECT_LT(Clock::now() - *last, std::chrono::milliseconds(HalvorineCore::kKeepAliveMs) + prompt);
            }
            last = Clock::now();
            ++beats;
        }
    });
    EXPECT_TRUE(spinUntil([&] { return busyDone.load(); }, 60s));
    busy.join();
}

TEST_F(RemoteControlTest, ACm11CommsErrorAfterTheReplyReachesTheLogTheBoxAndTheFeed)
{
    x10sim::Cm11Simulator sim;
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start({}, 200ms);  // the silent interface below times out quickly
    std::vector<std::string> events;
    core_->Control().Subscribe([&](const ControlEvent& e) {
        if (e.kind != ControlEvent::Kind::Interface)
            events.push_back(describe(e));
    });
    sim.SetSilent(true);
    client([&](TestClient& c) {
        authenticate(c);
        c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(c.ReadReply(), "MSG~SENDPLC A1 ON");  // queued: the reply cannot wait for the line
    });
    // Pending until the three tries are over, then unknown (the CM11A may have carried it
    // all the same), and the failure names the device.
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"A1 on 100 sent pending", "A1 ? - sent",
                                                std::string("failure: A1 ON: ") + Cm11Interface::kCommsErrorMessage}));
    EXPECT_EQ(core_->Control().StateOf(X10Address::Unit('A', 1)).power, PowerState::Unknown);
    EXPECT_FALSE(core_->Control().StateOf(X10Address::Unit('A', 1)).pending);
    EXPECT_TRUE(logged("X10 CM11", "ERROR"));
    EXPECT_TRUE(logged(" ERROR", std::string("A1 ON was not confirmed: ") + Cm11Interface::kCommsErrorMessage));
    EXPECT_TRUE(spinUntil([&] { return !frontEnd_.Boxes().empty(); }));
    EXPECT_EQ(frontEnd_.Boxes()[0], "X10 CM11 Error Reported");
}

TEST_F(RemoteControlTest, TypedCommandsOfOtherWaysInReachTheInterfaceInUse)
{
    x10sim::Cm11Simulator sim;
    useUsbDriver();
    settings("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
    start();
    // As a web remote or an MQTT bridge would: typed commands, from threads of their own
    // (device control needs nothing of the main thread to hand a command over).
    const auto execute = [&](const DeviceCommand& command, CommandOrigin origin) {
        CommandResult result;
        std::thread([&] { result = core_->Control().Execute(command, origin); }).join();
        return result;
    };
    EXPECT_TRUE(execute({X10Address::House('A'), X10Function::AllUnitsOff}, CommandOrigin::Web).ok);
    EXPECT_TRUE(execute({X10Address::Unit('B', 2), X10Function::Level, 40}, CommandOrigin::Mqtt).ok);
    EXPECT_TRUE(sim.WaitFor([&] { return sim.Commands().size() == 3; }));
    const auto commands = sim.Commands();
    // The controller puts an address block before a whole-house function too; the house is what counts.
    EXPECT_EQ(commands[0].front(), 'A');
    EXPECT_NE(commands[0].find(" ALL UNITS OFF"), std::string::npos) << commands[0];
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 1, commands.end()),
              (std::vector<std::string>{"B2 ON", "B2 DIM 13"}));  // 60 percent is 13 of 22 steps
    // Confirmed once the CM11A acknowledged the last block.
    EXPECT_TRUE(spinUntil([&] {
        const DeviceState b2 = core_->Control().StateOf(X10Address::Unit('B', 2));
        return !b2.pending && b2.level == 40;
    }));
    EXPECT_EQ(core_->Control().StateOf(X10Address::Unit('A', 9)).power, PowerState::Off);

    core_->InterfaceChanged(InterfaceChoice::Cm15);
    EXPECT_TRUE(execute({X10Address::Unit('C', 3), X10Function::Level, 25, CommandPath::Radio}, CommandOrigin::Web).ok);
    EXPECT_EQ(usb_->Sent(), (std::vector<std::string>{"sendrf | C3 ON", "sendrf | C3 DIM 75"}));
    EXPECT_EQ(execute({X10Address::Unit('C', 17), X10Function::On}, CommandOrigin::Web).message,
              "Invalid devicecode (1-16)");
}

// Something start-up does raises what is no error object (here the USB driver's maker):
// the start ends with exit code 1 and says so, instead of running on with no way in.
TEST_F(RemoteControlTest, AStartThatFailsWithoutAnErrorObjectEndsWithAMessage)
{
    settings("Device=1\n");
    server_.SetUsbDriver([]() -> std::shared_ptr<UsbDriver> { throw 42; });
    EXPECT_THROW(start(), std::runtime_error);  // the test core's word for a start that returned 1
    const std::string message = "X10Halvorine could not start: an unknown error occurred.";
    EXPECT_EQ(frontEnd_.Boxes(), std::vector<std::string>{message});
    EXPECT_TRUE(logged(" ERROR", message));
    EXPECT_FALSE(logged("  INIT ", "X10Halvorine [STARTED]"));
}

// A new password ends every TCP session that gave the old one: its next request is refused
// and the connection closed, and it hears no more device lists; a client that gives the new
// password goes on.
TEST_F(RemoteControlTest, APasswordChangeEndsTheSessionsOfTheOldOneAndFreesTheirPlaces)
{
    start();  // three signed-in places, the default
    client([&](TestClient& first) {
        authenticate(first);
        // One after the other: an address has only two places before the password.
        TestClient second, third, fourth;
        for (TestClient* c : {&second, &third, &fourth}) {
            ASSERT_TRUE(c->Connect(server_.Port()));
            EXPECT_EQ(c->ReadLine(), "1000 X10Halvorine Server");
            if (c != &fourth)
                authenticate(*c);
        }
        fourth.Send("PASS~lanterns5086\r\n");
        EXPECT_EQ(fourth.ReadReply(), "ERR~Too many connections.");

        core_->Settings().SetPassword("a new one 5086");
        // Ended without a request of their own: idle sessions hold no place either.
        for (TestClient* c : {&first, &second, &third})
            EXPECT_TRUE(c->WaitClosed(10s));

        TestClient renewed;
        ASSERT_TRUE(renewed.Connect(server_.Port()));
        EXPECT_EQ(renewed.ReadLine(), "1000 X10Halvorine Server");
        renewed.Send("PASS~\"a new one 5086\"\r\n");
        EXPECT_EQ(renewed.ReadReply(), "VER~");
        renewed.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        EXPECT_EQ(renewed.ReadReply(), "MSG~SENDPLC A1 ON");
    });
}

TEST_F(RemoteControlTest, AnAddressThatSignedInBeforeARestartGetsInThroughAGuessingFloodAfterIt)
{
    const auto ask = [&](const std::string& source, const std::string& password) {
        TestClient c;
        if (!c.ConnectFrom(source, server_.Port()) || c.ReadLine() != "1000 X10Halvorine Server")
            return std::optional<std::string>();
        c.Send("PASS~" + password + "\r\n");
        return c.ReadReply();
    };
    start();
    client([&](TestClient&) { EXPECT_EQ(ask("127.0.0.5", "lanterns5086"), "VER~"); });
    // Kept for its owner alone, beside the settings.
    const QFileInfo kept(server_.FilePath("X10Halvorine-trusted.txt"));
    ASSERT_TRUE(kept.isFile());
    EXPECT_EQ(kept.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    server_.Stop();

    start();
    client([&](TestClient&) {
        // Eight addresses guess five times each: more failures than the door lets strangers by.
        int refused = 0;
        for (int host = 1; host <= 8; ++host)
            for (int i = 0; i < 5; ++i)
                refused += ask("127.0.1." + std::to_string(host), "guess") == "ERR~Too many attempts, try again later";
        EXPECT_GT(refused, 0) << "the flood reached the ceiling";
        EXPECT_EQ(ask("127.0.2.1", "lanterns5086"), "ERR~Too many attempts, try again later") << "a newcomer waits";
        EXPECT_EQ(ask("127.0.0.5", "lanterns5086"), "VER~") << "the owner gets in";
    });
}

}  // namespace
}  // namespace x10
