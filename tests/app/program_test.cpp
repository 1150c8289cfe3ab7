// The built program, run as a person or a service would run it.

#include "app/version.h"
#include "support/program_folder.h"
#include "support/test_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace {

using namespace x10test;

// Runs the built program as a child process inside a fresh temporary folder, with two free ports
// per test. The log and settings file are read back from that folder.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // Both ports are picked again for each test: one for the TCP protocol, one for the web
        // remote.
        port_ = FreePort();
        webPort_ = FreePort();
        MakeProgramFolders(dir_);
    }

    // gtest runs this before the fixture's members are destroyed. So every child still running is
    // killed and reaped before dir_ deletes the folder it works in.
    void TearDown() override
    {
        for (QProcess* p : processes_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
            delete p;
        }
    }

    // The INI file each test writes before a start and reads back with QSettings afterwards.
    QString settingsFile() const { return dir_.filePath("config/Brastovel/X10Halvorine.conf"); }

    // The settings file as a person would write it; the test's port is always in it.
    void writeSettings(const std::string& more = "")
    {
        // Truncates the file each time. `more` is appended as it is, so each of its lines needs
        // its own trailing newline.
        std::ofstream(settingsFile().toStdString())
            << "[General]\nTcpPort=" << port_ << "\nHttpPort=" << webPort_ << "\n" << more;
    }

    // Each process is owned by processes_ and freed in TearDown. With withDisplay, DISPLAY and the
    // offscreen platform are set so the program takes its window path; callers then pass no
    // arguments, leaving out --headless.
    QProcess* start(const QStringList& args = {"--headless"}, bool withDisplay = false)
    {
        auto* p = new QProcess;
        processes_.push_back(p);
        QProcessEnvironment env = ProgramEnvironment(dir_);
        if (withDisplay) {
            // A display, drawn off screen: the program loads its window.
            env.insert("DISPLAY", ":99");
            env.insert("QT_QPA_PLATFORM", "offscreen");
        }
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(dir_.path());
        p->start(program_, args);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // Gives -1 when the child died from a signal. So a test that expects 0 after SIGTERM also
    // shows that the program caught the signal and exited on its own.
    int finish(QProcess* p)
    {
        EXPECT_TRUE(p->waitForFinished(30000));
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }

    // Gives an empty string while the log does not exist yet, since the stream then reads nothing.
    std::string log() const
    {
        std::ifstream in(dir_.filePath("x10halvorine.log").toStdString(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // "title>description" of every line, without the time and CR LF.
    std::vector<std::string> logEntries() const
    {
        std::vector<std::string> entries;
        std::istringstream lines(log());
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_EQ(line.front(), '[');
            EXPECT_EQ(line.back(), '\r');
            // For "[01/01/26]FINISH >x\r" (20 characters), find(']') is 9. The slice starts at 10
            // and takes 20 − 11 = 9 characters, "FINISH >x", dropping the CR.
            entries.push_back(line.substr(line.find(']') + 1, line.size() - line.find(']') - 2));
        }
        return entries;
    }

    // The marker is the last start-up line, so waiting for it means waiting for the whole start.
    bool started() const { return log().find("X10Halvorine [STARTED]") != std::string::npos; }

    QStringList settingsKeys() const { return QSettings(settingsFile(), QSettings::IniFormat).allKeys(); }

    // Each test gets its own folder, so the logs and settings of one test never reach another.
    QTemporaryDir dir_;
    QString program_ = X10_PROGRAM;
    int port_ = 0;
    int webPort_ = 0;
    std::vector<QProcess*> processes_;
};

TEST_F(ProgramTest, StartsServesTheProtocolAndExitsOnSigterm)
{
    writeSettings();
    QProcess* program = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString();

    // The separator line the start-up log prints before and after the system details.
    const std::string rule = "  INIT >" + std::string(98, '-');
    // No CM15A/CM19A is attached: the interface, open from the start, says so once, from
    // its own thread (so at no fixed place among the start-up lines), and tries again by itself.
    const std::string missing =
        " ERROR>CM15A/CM19A at USB: not found (CM15A/CM19A not found); trying again by itself";
    // The missing-interface line comes from another thread at any moment. So the test waits for
    // it, then removes exactly one copy before checking the other 22 lines by position.
    ASSERT_TRUE(WaitUntil([&] { return log().find(missing) != std::string::npos; }, 30s)) << log();
    std::vector<std::string> entries = logEntries();
    EXPECT_EQ(std::erase(entries, missing), 1u);
    ASSERT_EQ(entries.size(), 22u);
    EXPECT_EQ(entries[0], "  INIT >X10Halvorine [STARTING]");
    EXPECT_EQ(entries[1], rule);
    EXPECT_EQ(entries[2], "  INIT >X10Halvorine Version: 1.3.0.91");
    EXPECT_EQ(entries[3].rfind("  INIT >System    : ", 0), 0u);
    EXPECT_EQ(entries[4].rfind("  INIT >IP Address: ", 0), 0u);
    EXPECT_EQ(entries[5].rfind("  INIT >Processor : ", 0), 0u);
    EXPECT_EQ(entries[6], "  INIT >Display   : 0x0 pixels, 0 bpp");
    EXPECT_EQ(entries[7], rule);
    EXPECT_EQ(entries[8], "  INIT >Initialize Registry Settings");
    EXPECT_EQ(entries[9], "  INIT >Socket = " + std::to_string(port_));
    EXPECT_EQ(entries[10], "  INIT >Max Connections = 3");
    EXPECT_EQ(entries[11], "  INIT >MinimizeOnStartup = 0");
    // The built-in password still works, with a warning.
    EXPECT_EQ(entries[12], "WARNING>The password is the built-in default: change it");
    EXPECT_EQ(entries[13], "  INIT >Using USB CM15/CM19");
    // The USB driver is libusb; no CM15A/CM19A is attached here.
    EXPECT_EQ(entries[14], "  INIT >X10 COM Object found and being loaded");
    EXPECT_EQ(entries[15], "  INIT >X10 COM v0");
    // The DLL version is taken from the log, so the VERSION reply can be compared with it without
    // fixing the number here.
    const std::string dllVersion = entries[16].substr(std::string("  INIT >X10 DLL v").size());
    EXPECT_TRUE(std::regex_match(entries[16], std::regex(R"(  INIT >X10 DLL v1\.\d+\.\d+\.\d+)"))) << entries[16];
    EXPECT_EQ(entries[17], "  INIT >X10 ActiveHome COM Object attempting to load...");
    const std::string automationFile = QFileInfo(settingsFile()).dir().filePath("automation.json").toStdString();
    EXPECT_EQ(entries[18], "  AUTO>No automation file " + automationFile + ": no scenes, schedules or triggers yet");
    EXPECT_EQ(entries[19], "  HTTP>Web remote on port " + std::to_string(webPort_) + " (HTTP)");
    // The addresses a phone opens the page at.
    EXPECT_TRUE(std::regex_match(entries[20], std::regex("  HTTP>Web remote at https?://[0-9.]+:" +
                                                         std::to_string(webPort_) + "/(, .*)?")))
        << entries[20];
    EXPECT_EQ(entries[21], "  INIT >X10Halvorine [STARTED]");
    EXPECT_EQ(settingsKeys().size(), 7) << "the three written at start-up, the schedules' seed, the test's HttpPort "
                                           "and the web remote's and the TCP server's last good ports";

    TestClient web;
    ASSERT_TRUE(web.Connect(webPort_));
    web.Send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The health endpoint answers a request that carries no password; only the 15-byte status line
    // is read.
    EXPECT_EQ(web.ReadBytes(15), "HTTP/1.1 200 OK");

    TestClient client, stranger;
    ASSERT_TRUE(client.Connect(port_));
    // 26 bytes: the 24 characters of the greeting plus CR LF.
    EXPECT_EQ(client.ReadBytes(26), "1000 X10Halvorine Server\r\n");
    client.Send("VERSION\r\n");
    // VERSION is answered before any password is given, and a correct PASS gets the same VER~
    // reply.
    EXPECT_EQ(client.ReadReply(), "VER~" + dllVersion);
    client.Send("PASS~lanterns5086\r\n");
    EXPECT_EQ(client.ReadReply(), "VER~" + dllVersion);

    // stranger never sends the password; it shows what a client without one may and may not do.
    ASSERT_TRUE(stranger.Connect(port_));
    EXPECT_EQ(stranger.ReadLine(), "1000 X10Halvorine Server");

    client.Send("LIST\r\n");
    // The devices come back from E1 down to A1, one reply each.
    for (const char* expected : {"Device~X10 Device 05~E1~0", "Device~X10 Device 04~D1~0", "Device~X10 Device 03~C1~0",
                                 "Device~X10 Device 02~B1~0", "Device~X10 Device 01~A1~0"})
        EXPECT_EQ(client.ReadReply(), expected);

    // Every client hears the keep-alive; only those who gave the password hear the list.
    EXPECT_EQ(stranger.ReadLine(8s), "KeepAlive");
    stranger.Send("LIST\n");
    EXPECT_EQ(stranger.ReadReply(), "ERR~Password Required!");
    // After the refused command, the server closes the stranger's connection within ten seconds.
    EXPECT_TRUE(stranger.WaitClosed(10s));

    // The USB interface is chosen and none is attached: the client is told.
    client.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
    EXPECT_EQ(client.ReadReply(), "ERR~CM15A/CM19A not found");

    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    // Exit code 0 means SIGTERM led to an orderly exit, not to the signal's default ending.
    EXPECT_EQ(finish(program), 0);
    EXPECT_NE(program->readAllStandardError().toStdString().find(
                  "x10halvorine: warning: The password is the built-in default: change it"),
              std::string::npos);
    EXPECT_TRUE(client.WaitClosed());
    const std::vector<std::string> after = logEntries();
    // "[EXIT]" is the very last line, and "[EXITING]" comes somewhere before it.
    EXPECT_EQ(after.back(), "FINISH >X10Halvorine [EXIT]");
    EXPECT_NE(std::find(after.begin(), after.end(), "FINISH >X10Halvorine [EXITING]"), after.end());
    // The password must never reach the log, not even through the PASS command that carried it.
    EXPECT_EQ(log().find("lanterns5086"), std::string::npos);
    // The count grows from 7 keys after start-up to 381 after exit: the stop writes back the
    // program's full settings.
    EXPECT_EQ(settingsKeys().size(), 308 + 60 + 2 + 3 + 4 + 2 + 1 + 1)
        << "with the rooms, the location, the MQTT bridge's values that are set and the web remote's values, the schedules' seed, the "
           "web remote's and the TCP server's last good ports and the sensors' supervision time";
}

// automation.json that breaks a rule: the program runs without automation, says why in
// the log and on standard error, and leaves the file as it was, also at exit.
TEST_F(ProgramTest, AnAutomationFileThatCannotBeUsedIsSaidAndKept)
{
    writeSettings();
    const std::string path = QFileInfo(settingsFile()).dir().filePath("automation.json").toStdString();
    // The id "Evening" has capitals, which the rule quoted in `reason` forbids, so the whole file
    // is refused.
    const std::string bytes = R"({"revision": 2, "scenes": [{"id": "Evening", "name": "E", "steps": []}],
                                  "schedules": [], "triggers": []})";
    std::ofstream(path) << bytes;
    QProcess* program = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString();
    const std::string reason = "The automation file " + path +
                               " is not used: scenes[0].id: must be 1 to 32 lower-case letters, digits or '-'. The "
                               "program runs without automation and leaves the file as it is until it is fixed";
    const std::vector<std::string> entries = logEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), " ERROR>" + reason), entries.end());

    // The web page, through the web remote's plugin, says so too, and no save is taken.
    const auto ask = [&](const std::string& head, const std::string& body) {
        // Each request opens a new connection, sends the built-in password as a bearer token and
        // asks to close afterwards. It then reads up to 64 KiB within ten seconds.
        TestClient web;
        EXPECT_TRUE(web.Connect(webPort_));
        web.Send(head + " /api/automation HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer lanterns5086\r\n"
                        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
        return web.ReadBytes(64 * 1024, 10s);
    };
    const std::string shown = ask("GET", "");
    EXPECT_EQ(shown.rfind("HTTP/1.1 200 OK", 0), 0u) << shown;
    // The refusal reason reaches the page word for word, in a "refused" field.
    EXPECT_NE(shown.find("\"refused\":\"" + reason + "\""), std::string::npos) << shown;
    const std::string saved = ask("PUT", R"({"revision": 0, "scenes": []})");
    // Even a valid automation is not saved while the refused file is in place: the reply is 409.
    EXPECT_EQ(saved.rfind("HTTP/1.1 409", 0), 0u) << saved;

    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    EXPECT_EQ(finish(program), 0);
    EXPECT_NE(program->readAllStandardError().toStdString().find("x10halvorine: " + reason + "\n"), std::string::npos);
    std::ifstream in(path, std::ios::binary);
    // The file is byte for byte the same after exit, so shutdown did not rewrite it either.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(ProgramTest, AFifoAtAFileReadAtStartIsRefusedNotWaitedOn)
{
    // Opening a FIFO for reading waits for a writer: the start would hang, deaf to SIGTERM.
    const QDir config = QFileInfo(settingsFile()).dir();
    // Each of these files is read at start, and each is made a FIFO in its own run.
    for (const char* name : {"automation.json", "X10Halvorine-states.json", "X10Halvorine-sessions.json",
                             "X10Halvorine-trusted.txt"}) {
        SCOPED_TRACE(name);
        writeSettings();
        const std::string path = config.filePath(name).toStdString();
        ::unlink(path.c_str());  // written at the last run's end
        // A reader that opened this FIFO would block until a writer came.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        QFile::remove(dir_.filePath("x10halvorine.log"));  // so that "started" is this run's
        QProcess* program = start();
        ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << log();
        const std::string said = log();
        const size_t named = said.find(path);
        EXPECT_NE(named, std::string::npos) << said;
        // "is not a regular file" must come after the path in the log, which ties the refusal to
        // this file.
        EXPECT_NE(said.find("is not a regular file", named), std::string::npos) << said;
        ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
        EXPECT_EQ(finish(program), 0);
        ::unlink(path.c_str());
    }

    // The settings themselves: the start ends, saying why, and the FIFO is left as it is.
    ASSERT_EQ(::unlink(settingsFile().toStdString().c_str()), 0);
    // Unlike the files above, a settings file that cannot be read ends the start with exit code 1.
    ASSERT_EQ(::mkfifo(settingsFile().toStdString().c_str(), 0600), 0);
    QProcess* program = start();
    EXPECT_EQ(finish(program), 1);
    EXPECT_NE(program->readAllStandardError().toStdString().find("Cannot read the settings file \"" +
                                                                  settingsFile().toStdString() +
                                                                  "\": it is not a regular file"),
              std::string::npos);
    // isFile is false for a FIFO, so the FIFO is still there and was not replaced by a regular
    // file.
    EXPECT_EQ(QFileInfo(settingsFile()).isFile(), false);
}

TEST_F(ProgramTest, PortInUseEndsStartUpWithExitCode1)
{
    // The TCP protocol's port, then the web remote's.
    for (const int blocked : {port_, webPort_}) {
        writeSettings("DeviceName1=Kept as stored\n");
        TestClient blocker;
        // Another program listens on the port.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(blocked));
        // If another process took the port after FreePort chose it, bind fails and the test stops
        // here.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 1), 0);

        QProcess* program = start();
        // The blocking socket is closed only after the program has exited, so the port stayed
        // taken for its whole start.
        EXPECT_EQ(finish(program), 1);
        ::close(fd);
        const std::string message = "X10Halvorine could not bind to port " + std::to_string(blocked);
        EXPECT_NE(program->readAllStandardError().toStdString().find(message + "."), std::string::npos);
        // Logged (the USB interface's keeper may say on its own thread, meanwhile, that no
        // CM15A is there), and the start went no further.
        const std::vector<std::string> entries = logEntries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), " ERROR>" + message), entries.end()) << log();
        // "[STARTED]" appears nowhere, in either round, since the log is not removed between them.
        EXPECT_EQ(log().find("[STARTED]"), std::string::npos);
        // The three values written at load and the schedules' seed stay; nothing else was saved.
        QStringList keys = settingsKeys();
        keys.sort();
        // DeviceName1, TcpPort and HttpPort come from the test's file; the other three are written
        // by the program while it loads.
        EXPECT_EQ(keys, (QStringList{"AutomationSeed", "DeviceName1", "HttpPort", "MinimizeOnStartup",
                                     "TcpMaxConnections", "TcpPort"}));
    }
}

TEST_F(ProgramTest, ATcpPortTakenSinceServesOnTheLastOneThatWorkedAndIsRefusedOnThePage)
{
    writeSettings();
    QProcess* first = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << first->readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    EXPECT_EQ(finish(first), 0);
    // The first, normal run stores the port it served on as TcpPortLastGood.
    EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("TcpPortLastGood").toInt(), port_);

    // Another program holds the port the settings name now (set by hand, or before it was
    // taken): the program serves on the last one that worked, and says so.
    // Other programs listen on every address, as the server would.
    const auto listenAnywhere = [](int& port) {
        // Port 0 with a zeroed address lets the kernel pick a free port on every address, and
        // getsockname reads back which one it picked.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        return fd;
    };
    int taken = 0, alsoTaken = 0;
    const int blocker = listenAnywhere(taken);
    const int otherBlocker = listenAnywhere(alsoTaken);
    // The file now names the taken port. TcpPortLastGood points at port_, which has been free
    // again since the first run ended.
    std::ofstream(settingsFile().toStdString())
        << "[General]\nTcpPort=" << taken << "\nHttpPort=" << webPort_ << "\nTcpPortLastGood=" << port_ << "\n";
    // The first run's log out of the way, so that its start is not taken for this one's.
    QFile::remove(dir_.filePath("x10halvorine.log"));
    QProcess* program = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString() << log();
    // The log still reports the configured port as the socket setting, even though the server then
    // binds port_.
    ASSERT_NE(log().find("  INIT >Socket = " + std::to_string(taken) + "\r\n"), std::string::npos) << log();
    const std::string said = "X10Halvorine could not bind to port " + std::to_string(taken) +
                             " (it is in use by another program); using port " + std::to_string(port_) +
                             ", the last one that worked";
    EXPECT_NE(log().find(" ERROR>" + said + "\r\n"), std::string::npos) << log();
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");

    // The page refuses a port that cannot be bound now, before anything is saved.
    httplib::Client web("127.0.0.1", webPort_);
    const httplib::Headers bearer = {{"Authorization", "Bearer lanterns5086"}};
    // alsoTaken cannot be bound at this moment, so it is refused with 400 and a reason before
    // anything is saved.
    const auto refused =
        web.Put("/api/settings", bearer, R"({"tcpPort":)" + std::to_string(alsoTaken) + "}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("tcpPort: port " + std::to_string(alsoTaken) + " is in use by another program"),
              std::string::npos)
        << refused->body;
    // port_ is accepted even though the program itself holds it: its own listening port does not
    // count as in use by another program.
    const auto own = web.Put("/api/settings", bearer, R"({"tcpPort":)" + std::to_string(port_) + "}", "application/json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << own->body;

    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    EXPECT_EQ(finish(program), 0);
    // The fallback warning is repeated on standard error at exit.
    EXPECT_NE(program->readAllStandardError().toStdString().find("x10halvorine: " + said), std::string::npos);
    ::close(blocker);
    ::close(otherBlocker);
}

TEST_F(ProgramTest, WrongTypedSettingEndsStartUpNamingTheValue)
{
    // @ByteArray(...) is QSettings' INI form for a byte array, so DeviceName1 is read back as
    // something other than text.
    writeSettings("DeviceName1=@ByteArray(abc)\n");
    QProcess* program = start();
    EXPECT_EQ(finish(program), 1);
    EXPECT_NE(program->readAllStandardError().toStdString().find("Invalid data type for 'DeviceName1'"),
              std::string::npos);
    // The start stops with this message as the log's last entry.
    EXPECT_EQ(logEntries().back(), " ERROR>Invalid data type for 'DeviceName1'");
}

TEST_F(ProgramTest, SecondInstanceLeavesTheFirstAlone)
{
    writeSettings();
    QProcess* first = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s));
    const std::string logBefore = log();

    QProcess* second = start();
    // The second start prints its message and exits 0, touching neither the log nor the first
    // program.
    EXPECT_EQ(finish(second), 0);
    EXPECT_NE(second->readAllStandardError().toStdString().find("Instance of this application is already running."),
              std::string::npos);
    EXPECT_EQ(log(), logBefore);
    EXPECT_EQ(first->state(), QProcess::Running);

    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
    ::kill(static_cast<pid_t>(first->processId()), SIGINT);
    // SIGINT ends the first run as cleanly as SIGTERM does.
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(logEntries().back(), "FINISH >X10Halvorine [EXIT]");
}

TEST_F(ProgramTest, WarnsOfAnEmptyPasswordListensWhereToldAndKeepsThePreviousLog)
{
    writeSettings("Password=\nListenAddress=127.0.0.1\n");
    // A log left by an earlier run, written in the log's own line format.
    std::ofstream(dir_.filePath("x10halvorine.log").toStdString()) << "[01/01/26]FINISH >the run before\r\n";
    QProcess* program = start();
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString();
    const std::vector<std::string> entries = logEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "  INIT >Listen Address = 127.0.0.1"), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "WARNING>The password is empty: anyone on the network can switch devices"),
              entries.end());
    // The old log was moved, unchanged, to x10halvorine.log.1 before the new one began.
    std::ifstream previous(dir_.filePath("x10halvorine.log.1").toStdString(), std::ios::binary);
    std::stringstream previousText;
    previousText << previous.rdbuf();
    EXPECT_EQ(previousText.str(), "[01/01/26]FINISH >the run before\r\n");

    // The empty password still lets clients in.
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
    client.Send("PASS~\r\n");
    // With an empty password, "PASS~" followed by nothing logs in. value_or turns a missing reply
    // into a failed prefix check instead of an error.
    EXPECT_EQ(client.ReadReply().value_or("").rfind("VER~", 0), 0u);
    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    EXPECT_EQ(finish(program), 0);
    EXPECT_NE(program->readAllStandardError().toStdString().find(
                  "x10halvorine: warning: The password is empty: anyone on the network can switch devices"),
              std::string::npos);
}

TEST_F(ProgramTest, ALogThatIsASymbolicLinkEndsStartUpAndIsNotFollowed)
{
    writeSettings();
    const QString victim = dir_.filePath("victim");
    std::ofstream(victim.toStdString()) << "keep me";
    // The log path is a symbolic link to another file; if the program followed it, the log would
    // overwrite "keep me".
    ASSERT_TRUE(QFile::link(victim, dir_.filePath("x10halvorine.log")));
    QProcess* program = start();
    EXPECT_EQ(finish(program), 1);
    EXPECT_NE(program->readAllStandardError().toStdString().find(
                  "x10halvorine.log\". It is a symbolic link, which the log does not follow."),
              std::string::npos);
    std::ifstream in(victim.toStdString());
    std::string text;
    std::getline(in, text);
    // The target's text survives, so the program never opened the log through the link.
    EXPECT_EQ(text, "keep me");
}

// A way in that the settings switch off costs no memory: its plugin and libraries are
// not even mapped. One that is on and whose plugin is missing ends the start, saying why.
TEST_F(ProgramTest, AWayInIsLoadedOnlyWhenItIsOn)
{
    struct Case {
        std::string settings;
        bool web, mqtt;
    };
    // HttpPort=0 turns the web remote off, and MqttHost with MqttPort turns the MQTT bridge on.
    // Each case states which of the two must then be mapped.
    const std::vector<Case> cases = {
        {"HttpPort=0\n", false, false},
        {"HttpPort=" + std::to_string(webPort_) + "\n", true, false},
        // No broker listens there: the bridge is loaded and keeps trying.
        {"HttpPort=0\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(FreePort()) + "\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::ofstream(settingsFile().toStdString()) << "[General]\nTcpPort=" << port_ << "\n" << c.settings;
        QFile::remove(dir_.filePath("x10halvorine.log"));  // the previous run's says it started
        QProcess* program = start();
        ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString();
        // /proc/<pid>/maps lists every file mapped into the running program, so a plugin or
        // library missing from it was never loaded.
        std::ifstream in("/proc/" + std::to_string(program->processId()) + "/maps");
        const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto mapped = [&maps](const char* name) { return maps.find(name) != std::string::npos; };
        EXPECT_EQ(mapped("/x10halvorine-web.so"), c.web);
        // The Qt network library comes only with the web plugin, and libmosquitto only with the
        // MQTT plugin.
        EXPECT_EQ(mapped("/libQt6Network.so"), c.web);
        EXPECT_EQ(mapped("/x10halvorine-mqtt.so"), c.mqtt);
        EXPECT_EQ(mapped("/libmosquitto.so"), c.mqtt);
        // The widgets library stays unmapped in every headless run.
        EXPECT_FALSE(mapped("/libQt6Widgets.so"));
        const std::vector<std::string> entries = logEntries();
        // The off notice appears exactly once when the web remote is off, and never when it is on.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "  HTTP>Web remote off (HttpPort = 0)"), c.web ? 0 : 1);
        ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
        EXPECT_EQ(finish(program), 0);
    }

    // The program alone, without its plugins beside it. Outside the installed bindir it
    // takes plugins from its own directory only, so installed ones do not stand in.
    QDir(dir_.path()).mkpath("alone");
    // A copy of the program placed in a folder with no plugins beside it.
    program_ = dir_.filePath("alone/x10halvorine");
    ASSERT_TRUE(QFile::copy(X10_PROGRAM, program_));
    writeSettings();
    QProcess* program = start();
    // writeSettings turns the web remote on, so its missing plugin ends the start with exit code
    // 1.
    EXPECT_EQ(finish(program), 1);
    const std::string message = "X10Halvorine could not load the web remote (";
    const std::string error = program->readAllStandardError().toStdString();
    EXPECT_NE(error.find(message), std::string::npos);
    // The error names only the program's own folder, never the installed plugin folder.
    EXPECT_EQ(error.find(X10_PLUGIN_DIR), std::string::npos) << error;
    const std::vector<std::string> entries = logEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().rfind(" ERROR>" + message, 0), 0u) << entries.back();
    // The last log entry is the load failure, and it names the plugin path beside the copied
    // program.
    EXPECT_NE(entries.back().find(dir_.filePath("alone/x10halvorine-web.so").toStdString()), std::string::npos);
}

// A plugin built for another version is refused, saying which file, which version it
// was built for and which the program is: a way in that is on ends the start, and the
// window is done without.
TEST_F(ProgramTest, APluginOfAnotherVersionIsRefused)
{
    QDir(dir_.path()).mkpath("stale");
    program_ = dir_.filePath("stale/x10halvorine");
    ASSERT_TRUE(QFile::copy(X10_PROGRAM, program_));
    const auto refusal = [this](const char* file) {
        return dir_.filePath("stale/").toStdString() + file +
               " was built for X10Halvorine 0.9.0.1; this program is " + X10_VERSION_TEXT;
    };

    ASSERT_TRUE(QFile::copy(X10_OLD_PLUGIN, dir_.filePath("stale/x10halvorine-web.so")));
    writeSettings();
    QProcess* web = start();
    EXPECT_EQ(finish(web), 1);
    // The version refusal is wrapped, in parentheses, inside the load error.
    const std::string message = "X10Halvorine could not load the web remote (" + refusal("x10halvorine-web.so") + ")";
    EXPECT_NE(web->readAllStandardError().toStdString().find(message + "."), std::string::npos) << message;
    ASSERT_FALSE(logEntries().empty());
    EXPECT_EQ(logEntries().back(), " ERROR>" + message);

    ASSERT_TRUE(QFile::copy(X10_OLD_PLUGIN, dir_.filePath("stale/x10halvorine-gui.so")));
    QFile::remove(dir_.filePath("x10halvorine.log"));
    // HttpPort=0 keeps the old web plugin from being loaded, so only the window's plugin is tried.
    std::ofstream(settingsFile().toStdString()) << "[General]\nTcpPort=" << port_ << "\nHttpPort=0\n";
    // With a display and no --headless, the program tries its window. It is refused the old window
    // plugin, carries on headless and exits 0 at SIGTERM.
    QProcess* window = start({}, true);
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << window->readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(window->processId()), SIGTERM);
    EXPECT_EQ(finish(window), 0);
    EXPECT_NE(window->readAllStandardError().toStdString().find(
                  "x10halvorine: cannot load the window (" + refusal("x10halvorine-gui.so") + "); running headless"),
              std::string::npos);
}

TEST_F(ProgramTest, WithADisplayItShowsItsWindow)
{
    writeSettings();
    QProcess* program = start({}, true);
    ASSERT_TRUE(WaitUntil([&] { return started(); }, 30s)) << program->readAllStandardError().toStdString();
    // The window plugin came up: the off-screen desktop has no tray, and the window says so.
    EXPECT_NE(log().find("No system tray available"), std::string::npos);
    TestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
    ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
    EXPECT_EQ(finish(program), 0);
    EXPECT_EQ(logEntries().back(), "FINISH >X10Halvorine [EXIT]");
    // The key count is the same as after a headless run: the window adds no keys of its own.
    EXPECT_EQ(settingsKeys().size(), 308 + 60 + 2 + 3 + 4 + 2 + 1 + 1)
        << "with the rooms, the location, the MQTT bridge's values that are set and the web remote's values, the schedules' seed, the "
           "web remote's and the TCP server's last good ports and the sensors' supervision time";
}

TEST_F(ProgramTest, HelpVersionAndBadOptions)
{
    QProcess* help = start({"--help"});
    EXPECT_EQ(finish(help), 0);
    // Help goes to standard output and lists --headless.
    EXPECT_NE(help->readAllStandardOutput().toStdString().find("--headless"), std::string::npos);
    QProcess* version = start({"--version"});
    EXPECT_EQ(finish(version), 0);
    EXPECT_EQ(version->readAllStandardOutput().toStdString(), "x10halvorine 1.3.0.91\n");
    QProcess* bad = start({"--frobnicate"});
    // An unknown option exits with 2 before anything is logged, so no log file is created.
    EXPECT_EQ(finish(bad), 2);
    EXPECT_FALSE(QFile::exists(dir_.filePath("x10halvorine.log")));
}

}  // namespace
