// The command-line remote against the real server on loopback.

#include "app/core.h"
#include "app/headless_frontend.h"
#include "cm11sim/cm11_simulator.h"
#include "control/command_text.h"
#include "server/tcp_server.h"
#include "support/recording_logger.h"
#include "support/test_client.h"
#include "support/test_core.h"
#include "support/test_usb_driver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <thread>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

// The outcome of one run of the remote; exitCode stays -1 unless the process exited normally, so a
// crash never reads as success or as one of the remote's own codes.
struct RemoteRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the remote while this thread keeps the server's main thread going.
RemoteRun remote(const QStringList& args, const QString& password = QString(), bool withPassword = true)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Dropped from the inherited environment so that a run meant to have no password cannot pick
    // one up from the shell running the tests.
    env.remove("X10HALVORINE_PASSWORD");
    // --wait's HTTP runs on a thread of Qt's own, handed its work by Qt itself: under
    // ThreadSanitizer the remote leaves what happens inside uninstrumented Qt aside.
    if (env.contains("TSAN_OPTIONS"))
        env.insert("TSAN_OPTIONS", env.value("TSAN_OPTIONS") + ":ignore_noninstrumented_modules=1");
    // Without a password the variable is absent, not empty: ServerRefusalsAndLostConnections needs
    // the server's "Password Required!", not a mismatch.
    if (withPassword)
        env.insert("X10HALVORINE_PASSWORD", password);
    p.setProcessEnvironment(env);
    p.start(X10_REMOTE, args);
    p.waitForStarted(10000);
    // The server lives in this process on the main thread, so a plain waitForFinished would starve
    // it; polling in 5 ms slices while pumping events lets it answer, for up to 60 s.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (p.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        p.waitForFinished(5);
    }
    // A process that crashed reports -1 here even though QProcess may still hold some exit code.
    return RemoteRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
               p.readAllStandardError().toStdString()};
}

// Runs the real server in this process, its USB side a test driver whose Sent() list shows what
// each remote command became.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = MakeTestApplication<QCoreApplication>();
        usb_ = std::make_shared<TestUsbDriver>();
        // The factory hands the server the same driver the fixture keeps, so the tests can read
        // what was sent through it.
        server_.SetUsbDriver([this] { return usb_; });
    }
    void TearDown() override
    {
        // The server stops before the application it was started under is destroyed, the reverse
        // of SetUp's order.
        server_.Stop();
        app_.reset();
    }
    // The settings text is the server's own key=value lines; core_ points at the core the server
    // started, for reading its settings and device state.
    void start(const std::string& settings = "") { core_ = &server_.Start(frontEnd_, settings); }
    // Every remote call goes to this server's port, chosen when it started.
    QStringList at(QStringList args) const { return QStringList{"--port", QString::number(server_.Port())} + args; }

    std::unique_ptr<QCoreApplication> app_;
    // Declared before frontEnd_, which is built holding it: the boxes the headless front end shows
    // accumulate here.
    std::ostringstream boxes_;
    HeadlessFrontEnd frontEnd_{boxes_};
    TestCore server_;
    HalvorineCore* core_ = nullptr;
    std::shared_ptr<TestUsbDriver> usb_;
};

TEST_F(RemoteTest, ListsAndSwitchesDevices)
{
    // Slot 2 gets a name with a comma and device type 1, which the listing shows as radio at B1.
    start("DeviceName2=\"Hall, upstairs\"\nDeviceType2=1\n");
    const RemoteRun list = remote(at({"list"}), "lanterns5086");
    EXPECT_EQ(list.exitCode, 0) << list.err;
    std::istringstream lines(list.out);
    std::string header, first, last, line;
    std::getline(lines, header);
    std::getline(lines, first);
    while (std::getline(lines, line))
        last = line;
    // rfind at position 0 is a starts-with test for the header line.
    EXPECT_EQ(header.rfind("NAME", 0), 0u);
    EXPECT_NE(first.find("X10 Device 05"), std::string::npos);
    EXPECT_NE(first.find("E1"), std::string::npos);
    // Names sort descending: "Hall, upstairs" comes after "X10 Device 01".
    EXPECT_NE(last.find("Hall, upstairs"), std::string::npos);
    EXPECT_NE(last.find("B1"), std::string::npos);
    EXPECT_NE(last.find("radio"), std::string::npos);

    const RemoteRun on = remote(at({"on", "A1"}), "lanterns5086");
    EXPECT_EQ(on.exitCode, 0) << on.err;
    EXPECT_EQ(on.out, "MSG~SENDPLC A1 ON\n");
    const RemoteRun dim = remote(at({"--usb-action", "sendrf", "dim", "B2", "5"}), "lanterns5086");
    EXPECT_EQ(dim.exitCode, 0) << dim.err;
    EXPECT_EQ(dim.out, "MSG~SENDRF B2 DIM 5\n");
    const RemoteRun off = remote(at({"all-off"}), "lanterns5086");
    EXPECT_EQ(off.exitCode, 0) << off.err;
    // all-off becomes one OFF per enabled slot, each on that slot's path: B1 is the radio slot, so
    // it goes by sendrf.
    EXPECT_EQ(usb_->Sent(), (std::vector<std::string>{"sendplc | A1 ON", "sendrf | B2 DIM 5", "sendplc | A1 OFF",
                                                       "sendrf | B1 OFF", "sendplc | C1 OFF", "sendplc | D1 OFF",
                                                       "sendplc | E1 OFF"}));
}

TEST_F(RemoteTest, PasswordsFromAFileSurviveBlanksAndQuotes)
{
    // The quotes inside the value are escaped in the settings; the assertion below shows they are
    // read back as plain quote marks.
    start("Password=\"say \\\"hi\\\" ~ now\"\n");
    ASSERT_EQ(core_->Settings().Password(), "say \"hi\" ~ now");
    const std::string file = server_.FilePath("password").toStdString();
    // The file ends in a newline that the remote must drop while keeping the blanks, quotes and
    // tilde of the password.
    std::ofstream(file) << "say \"hi\" ~ now\n";
    // No environment password at all, so a match can only come from the file.
    const RemoteRun run = remote(at({"--password-file", QString::fromStdString(file), "version"}), {}, false);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "VER~1.2.3.4\n");
}

TEST_F(RemoteTest, ServerRefusalsAndLostConnections)
{
    start();
    const RemoteRun wrong = remote(at({"on", "A1"}), "not the password");
    // A refusal by the server exits 1; failing to connect at all exits 3.
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("Passwords Do Not Match!"), std::string::npos);
    const RemoteRun none = remote(at({"list"}), {}, false);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("Password Required!"), std::string::npos);
    // Neither refused request reached the interface.
    EXPECT_TRUE(usb_->Sent().empty());

    const RemoteRun absent = remote({"--port", QString::number(FreePort()), "version"});
    EXPECT_EQ(absent.exitCode, 3);
    EXPECT_NE(absent.err.find("cannot connect"), std::string::npos);
}

TEST_F(RemoteTest, AnInterfaceThatFailsIsAFailureOfTheRemote)
{
    // The CM11A's port cannot be opened: the remote says why and exits 1, so a script knows.
    start("Device=0\nComDevice1=/dev/no-such-port\n");
    const RemoteRun on = remote(at({"on", "A1"}), "lanterns5086");
    EXPECT_EQ(on.exitCode, 1);
    EXPECT_EQ(on.out, "");
    EXPECT_EQ(on.err, "x10halvorine-remote: Unable to open com port: 2\n");
    // The PC is told too, without anybody's request waiting for it.
    EXPECT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return boxes_.str().find("Unable to open com port: 2") != std::string::npos;
    }));
}

// --wait through the web remote, with the CM11A simulator behind it: the confirmation
// the remote waits for is the interface's own.
class RemoteWaitTest : public RemoteTest {
protected:
    void startWeb(const std::string& settings = "")
    {
        // The CM11A simulator's pseudo-terminal is the com port; the web remote listens on
        // loopback at webPort_, and DeviceModule3=1 makes slot 3 an appliance, as the refusal in
        // AFailureOrRefusalIsExitOneWithTheReason shows.
        start("Device=0\nComPort=1\nComDevice1=" + sim_.SlavePath() + "\nHttpPort=" + std::to_string(webPort_) +
              "\nListenAddress=127.0.0.1\nDeviceModule3=1\n" + settings);
    }
    QStringList waiting(QStringList args) const
    {
        // --wait goes through the web remote, so each waiting run also names its port.
        return QStringList{"--wait", "--web-port", QString::number(webPort_)} + args;
    }

    x10sim::Cm11Simulator sim_;
    const int webPort_ = FreePort();
};

TEST_F(RemoteWaitTest, WaitsForTheConfirmationAndSaysWhichWayTheCommandWent)
{
    startWeb();
    const RemoteRun on = remote(waiting({"on", "a1"}), "lanterns5086");
    EXPECT_EQ(on.exitCode, 0) << on.err;
    EXPECT_EQ(on.out, "A1 ON: confirmed by power line through the CM11A\n");
    // Confirmed means the CM11A took it: the simulator decoded it before the remote ended.
    EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 ON"});
    EXPECT_FALSE(core_->Control().StateOf(*ParseAddress("A1")).pending);

    const RemoteRun dim = remote(waiting({"dim", "A1", "30"}), "lanterns5086");
    EXPECT_EQ(dim.exitCode, 0) << dim.err;
    EXPECT_EQ(dim.out, "A1 DIM 30: confirmed by power line through the CM11A\n");
    const RemoteRun off = remote(waiting({"all-off"}), "lanterns5086");
    EXPECT_EQ(off.exitCode, 0) << off.err;
    // All-off is reported under Z99 and says only "confirmed", with no path named.
    EXPECT_EQ(off.out, "Z99 OFF: confirmed\n");
    for (const char* unit : {"A1", "B1", "C1", "D1", "E1"})
        EXPECT_EQ(core_->Control().StateOf(*ParseAddress(unit)).power, PowerState::Off) << unit;
    // The log names the way too.
    EXPECT_TRUE(server_.Logged("  SENT", "A1 ON by power line through the CM11A")) << server_.LogText();
}

TEST_F(RemoteWaitTest, AFailureOrRefusalIsExitOneWithTheReason)
{
    startWeb();
    const struct {
        QStringList args;
        const char* password;
        const char* said;
    } cases[] = {
        {{"on", "P9"}, "lanterns5086", "P9 is in no enabled slot of the web remote"},
        {{"dim", "C1", "20"}, "lanterns5086", "command: slot 3 is an appliance, which only switches on and off"},
        {{"on", "A1"}, "not the password", "Passwords Do Not Match!"},
    };
    for (const auto& each : cases) {
        const RemoteRun run = remote(waiting(each.args), each.password);
        EXPECT_EQ(run.exitCode, 1) << each.args.join(' ').toStdString();
        EXPECT_NE(run.err.find(each.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // None of the refused requests reached the CM11A.
    EXPECT_TRUE(sim_.Commands().empty());

    // The CM11A stops answering: the command is handed over, never confirmed, and the
    // remote says why instead of "done".
    sim_.SetSilent(true);
    const RemoteRun lost = remote(waiting({"on", "B1"}), "lanterns5086");
    EXPECT_EQ(lost.exitCode, 1);
    EXPECT_EQ(lost.out, "");
    EXPECT_NE(lost.err.find("x10halvorine-remote: CM11A comms error: the interface did not confirm a command"),
              std::string::npos)
        << lost.err;
    // With what to do about it, on a line of its own.
    EXPECT_NE(lost.err.find("\nThe CM11A at " + sim_.SlavePath() + " does not answer. Is it plugged into a wall socket?\n"),
              std::string::npos)
        << lost.err;
    // Never confirmed, B1's power stays Unknown rather than On.
    EXPECT_EQ(core_->Control().StateOf(*ParseAddress("B1")).power, PowerState::Unknown);
}

TEST_F(RemoteWaitTest, WithoutTheWebRemoteItSaysSo)
{
    // No HttpPort setting, so nothing listens on webPort_ and --wait cannot reach it; the remote
    // exits 3, as for an unreachable server.
    start();  // the web remote off
    const RemoteRun run = remote(waiting({"on", "A1"}), "lanterns5086");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("cannot reach the web remote at http://127.0.0.1:" + std::to_string(webPort_)),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("--wait needs it on"), std::string::npos);
}

TEST(RemoteUsage, BadCommandLines)
{
    for (const QStringList& args : {QStringList{}, QStringList{"jump"}, QStringList{"on"}, QStringList{"dim", "A1", "x"},
                                    QStringList{"--password", "secret", "list"}, QStringList{"--port", "none", "list"},
                                    QStringList{"--frobnicate", "list"}, QStringList{"--port", "99999999999", "list"},
                                    QStringList{"--wait", "list"}, QStringList{"--wait", "--web-port", "0", "on", "A1"}}) {
        // No server runs in this test, so each of these must fail on the command line alone, with
        // exit 2 and the usage on standard error.
        QProcess p;
        p.start(X10_REMOTE, args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_NE(p.readAllStandardError().indexOf("Usage: x10halvorine-remote"), -1) << "the usage goes with the error";
    }
    // Asked for, the usage is no error: on standard output, exit code 0.
    for (const char* help : {"--help", "-h"}) {
        QProcess p;
        p.start(X10_REMOTE, {help});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0) << help;
        EXPECT_TRUE(p.readAllStandardOutput().startsWith("Usage: x10halvorine-remote")) << help;
        EXPECT_EQ(p.readAllStandardError(), "") << help;
    }
}

// A server that sends keep-alives in the middle of the device list.
TEST(RemoteKeepAlive, KeepAliveLinesAreSkippedWherePutTheyCome)
{
    RecordingLogger log;
    TcpServer server(log);
    server.SetDefaultPort(0);
    // Each call of the handler reads one request line and answers with keep-alive lines before,
    // between and after the real replies.
    server.SetExecuteHandler([](TcpConnection& c) {
        const std::string line = c.ReadLn();
        if (line.rfind("PASS", 0) == 0)
            c.WriteLines({"KeepAlive", "VER~"});
        else if (line == "LIST")
            c.WriteLines({"Device~Lamp~B2~1", "KeepAlive", "Device~Fan~A3~0", "KeepAlive"});
        else if (line == "VERSION")
            c.WriteLines({"KeepAlive", "VER~9"});
    });
    server.Activate();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("X10HALVORINE_PASSWORD", "x");
    p.setProcessEnvironment(env);
    p.start(X10_REMOTE, {"--port", QString::number(server.BoundPort()), "list"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    const std::string out = p.readAllStandardOutput().toStdString();
    // Columns are padded to their widest entry plus two blanks: "NAME" and "Lamp" give width 6,
    // "ADDRESS" gives 9; type 1 lists as radio and 0 as power line.
    EXPECT_EQ(out, "NAME  ADDRESS  TYPE\nLamp  B2       radio\nFan   A3       power line\n");
}

}  // namespace
}  // namespace x10
