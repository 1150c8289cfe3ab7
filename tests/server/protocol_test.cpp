#include "server/protocol.h"
#include "server/tcp_server.h"
#include "support/fake_device_control.h"
#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

// The protocol over a device control that records what reached it.
class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() : protocol_(log_, control_, hooks()) {}

    ProtocolHooks hooks()
    {
        ProtocolHooks h;
        h.password = [this] { return password_; };
        h.versionText = [] { return std::string("1.2.3.4"); };
        h.sendToAuthenticated = [this](const std::vector<std::string>& lines) { lists_.push_back(lines); };
        return h;
    }

    ProtocolReply handle(const std::string& line, bool authenticated = true)
    {
        return protocol_.Handle(line, authenticated);
    }

    // The requests as the protocol read them: path, the text the log shows, and the reading.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> texts;
        for (const auto& executed : control_.ExecutedRequests()) {
            EXPECT_EQ(executed.origin, CommandOrigin::Network);
            const TextCommand& read = executed.request.command;
            const std::string reading = read.kind == TextCommand::Kind::Command ? read.command.Text() : "refused";
            texts.push_back(std::string(PathAction(read.command.path)) + "|" + executed.request.text + "|" + reading);
        }
        return texts;
    }

    RecordingLogger log_;
    test::FakeDeviceControl control_;
    std::string password_ = "lanterns5086";
    std::vector<std::vector<std::string>> lists_;
    CommandProtocol protocol_;
};

TEST_F(ProtocolTest, RequestsAndReplies)
{
    const struct {
        const char* line;
        const char* reply;
        bool error;
    } cases[] = {
        {"VERSION", "VER~1.2.3.4", false},
        {"  version and more", "VER~1.2.3.4", false},
        {"PASS~lanterns5086", "VER~1.2.3.4", false},
        {"PASSWORD~lanterns5086", "VER~1.2.3.4", false},
        {"PASS lanterns5086", "VER~1.2.3.4", false},
        {"PASS~LANTERNS5086", "ERR~Passwords Do Not Match!", true},
        {"PASS~lanterns 5086", "ERR~Passwords Do Not Match!", true},
        {"PASS", "ERR~List index out of bounds (1)", true},
        {"list", "", false},
        {" LIST ", "", false},
        {"List~anything", "", false},
        {"LISTDEVICE", "", false},
        {R"(DEVICE~sendplc~"A1 ON")", "MSG~SENDPLC A1 ON", false},
        {"DEVICE~sendplc~A1 ON", "ERR~Unknown command \"A1\"", true},  // unquoted: the address alone is left
        {R"(device sendplc "b1 dim 5")", "MSG~SENDPLC B1 DIM 5", false},
        {R"(DEVICE~SendRF~" c3 bright 5 ")", "MSG~SENDRF  C3 BRIGHT 5 ", false},
        {R"(DEVICE~sendplc~"Q1 ON")", "ERR~Unknown command \"Q1 ON\"", true},
        {R"(DEVICE~sendplc~"A1 OFF CONFIRMED")", "ERR~Unknown command \"A1 OFF CONFIRMED\"", true},
        {R"(DEVICE~sendplc~"Z99 DIM 20")", "ERR~Unknown command \"Z99 DIM 20\"", true},
        {"DEVICE~sendplc~", "ERR~Unknown command \"\"", true},
        {"DEVICE~sendplc~\"A1\x0BON\x1B[2J\"", "ERR~Unknown command \"A1\\x0BON\\x1B[2J\"", true},  // shown, not passed on
        {"DEVICE~sendplc", "ERR~List index out of bounds (2)", true},
        {"DEVICE", "ERR~List index out of bounds (1)", true},
        {"VER", "ERR~Unknown TCP Command", true},
        {"LIS", "ERR~Unknown TCP Command", true},
        {"STATUS", "ERR~Unknown TCP Command", true},
        {"", "ERR~Unknown TCP Command", true},
    };
    for (const auto& c : cases) {
        const ProtocolReply reply = handle(c.line);
        EXPECT_EQ(reply.line, c.reply) << c.line;
        EXPECT_EQ(reply.error, c.error) << c.line;
    }
    EXPECT_EQ(lists_.size(), 4u);
    // Read once, here: trimmed and upper-cased, the path from the action word in any case;
    // what is no command never reaches device control.
    EXPECT_EQ(commands(), (std::vector<std::string>{"sendplc|A1 ON|A1 ON", "sendplc|B1 DIM 5|B1 DIM 5",
                                                    "sendrf|C3 BRIGHT 5|C3 BRIGHT 5"}));
}

TEST_F(ProtocolTest, PasswordsWithBlanksNeedQuotes)
{
    password_ = "open ~ sesame";
    EXPECT_EQ(handle(R"(PASS~"open ~ sesame")").line, "VER~1.2.3.4");
    EXPECT_EQ(handle("PASS~open ~ sesame").line, "ERR~Passwords Do Not Match!");
    password_ = "";
    EXPECT_EQ(handle("PASS~").line, "VER~1.2.3.4");
    EXPECT_EQ(handle("PASS").line, "ERR~List index out of bounds (1)");
}

TEST_F(ProtocolTest, ListAndDeviceNeedThePasswordFirst)
{
    bool authenticated = false;
    for (const char* line : {"LIST", R"(DEVICE~sendplc~"A1 ON")", "DEVICE"}) {
        const ProtocolReply reply = protocol_.Handle(line, authenticated);
        EXPECT_EQ(reply.line, "ERR~Password Required!") << line;
        EXPECT_TRUE(reply.error);
    }
    EXPECT_TRUE(lists_.empty());
    EXPECT_TRUE(commands().empty());

    EXPECT_EQ(protocol_.Handle("VERSION", authenticated).line, "VER~1.2.3.4");
    EXPECT_FALSE(authenticated);
    protocol_.Handle("PASS~wrong", authenticated);
    EXPECT_FALSE(authenticated);
    protocol_.Handle("PASS~lanterns5086", authenticated);
    EXPECT_TRUE(authenticated);
    EXPECT_EQ(protocol_.Handle("LIST", authenticated).line, "");
    EXPECT_EQ(lists_.size(), 1u);
}

TEST_F(ProtocolTest, LogsEveryRequestButNeverThePassword)
{
    handle("VERSION");
    handle("pass~lanterns5086");
    handle("PASS~secret-guess");
    handle("STATUS");
    EXPECT_TRUE(log_.Has("COMMAND", "VERSION"));
    EXPECT_TRUE(log_.Has("COMMAND", "pass~********"));
    EXPECT_TRUE(log_.Has("COMMAND", "PASS~********"));
    EXPECT_FALSE(log_.Mentions("lanterns5086"));
    EXPECT_FALSE(log_.Mentions("secret-guess"));
    EXPECT_TRUE(log_.Has(" ERROR", "Passwords Do Not Match!"));
    EXPECT_TRUE(log_.Has(" ERROR", "Unknown TCP Command"));
}

TEST_F(ProtocolTest, ACommandThatFailsBecomesTheErrorReply)
{
    // The interface could not take it: the client hears why, as for every error reply.
    control_.SetResult(CommandResult::Failed("Unable to open com port: 2"));
    const ProtocolReply reply = handle(R"(DEVICE~sendplc~"A1 ON")");
    EXPECT_EQ(reply.line, "ERR~Unable to open com port: 2");
    EXPECT_TRUE(reply.error);
    EXPECT_TRUE(log_.Has(" ERROR", "Unable to open com port: 2"));
    EXPECT_EQ(commands(), std::vector<std::string>{"sendplc|A1 ON|A1 ON"});
}

TEST_F(ProtocolTest, TheListIsTheEnabledSlotsLoggedInSlotOrderAndSortedForTheClients)
{
    DeviceSlot hall = DefaultSlot(7);
    hall.Name = "Hall";
    hall.Enabled = true;
    control_.SetSlot(7, hall);
    DeviceSlot off = DefaultSlot(2);
    off.Enabled = false;
    control_.SetSlot(2, off);
    EXPECT_EQ(handle("LIST").line, "");
    ASSERT_EQ(lists_.size(), 1u);
    EXPECT_EQ(lists_[0], (std::vector<std::string>{"Device~X10 Device 05~E1~0", "Device~X10 Device 04~D1~0",
                                                   "Device~X10 Device 03~C1~0", "Device~X10 Device 01~A1~0",
                                                   "Device~Hall~G1~0"}));
    const std::vector<std::string> logged = log_.Descriptions(" DEVICE");
    EXPECT_EQ(logged, (std::vector<std::string>{"Device~X10 Device 01~A1~0", "Device~X10 Device 03~C1~0",
                                                "Device~X10 Device 04~D1~0", "Device~X10 Device 05~E1~0",
                                                "Device~Hall~G1~0"}));
}

TEST_F(ProtocolTest, WrongPasswordsFromOneAddressMustWaitLongerEachTime)
{
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    int compared = 0;
    ProtocolHooks h = hooks();
    h.password = [&] {
        ++compared;
        return std::string("lanterns5086");
    };
    CommandProtocol protocol(log_, control_, h, [&] { return now; });
    const RequestOrigin guesser{"192.168.1.66"}, phone{"192.168.1.20"};
    const auto pass = [&](const char* word, const RequestOrigin& from) {
        bool authenticated = false;
        return protocol.Handle(std::string("PASS~") + word, authenticated, from).line;
    };
    const std::string wrong = "ERR~Passwords Do Not Match!", wait = "ERR~Too many attempts, try again later",
                      right = "VER~1.2.3.4";

    for (int i = 0; i < 5; ++i, now += 5s)
        EXPECT_EQ(pass("guess", guesser), wrong) << i;
    // The sixth try within the minute is refused without a comparison, even the right one.
    compared = 0;
    EXPECT_EQ(pass("lanterns5086", guesser), wait);
    EXPECT_EQ(compared, 0);
    // Another address is not held up.
    EXPECT_EQ(pass("lanterns5086", phone), right);
    EXPECT_TRUE(log_.Has(" ERROR", "[192.168.1.66] Passwords Do Not Match!"));
    EXPECT_TRUE(log_.Has(" ERROR", "[192.168.1.66] Too many attempts, try again later"));

    // While the failures go on, each wait is twice the last, up to 15 minutes, and ends.
    auto lockedAt = now - 5s;
    for (const std::chrono::seconds w : {30s, 60s, 120s, 240s, 480s, 900s, 900s}) {
        now = lockedAt + w - 1s;
        EXPECT_EQ(pass("guess", guesser), wait) << w.count();
        now = lockedAt + w;
        EXPECT_EQ(pass("guess", guesser), wrong) << w.count();
        lockedAt = now;
    }
    // The right password after the wait lets the address in and forgets the series.
    now = lockedAt + 900s;
    EXPECT_EQ(pass("lanterns5086", guesser), right);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pass("typo", guesser), wrong);
    EXPECT_EQ(pass("lanterns5086", guesser), right);

    // Slips spread out, never five within a minute, never make anybody wait.
    for (int i = 0; i < 12; ++i, now += 15s)
        EXPECT_EQ(pass("slip", phone), wrong) << i;
    EXPECT_EQ(pass("lanterns5086", phone), right);
}

TEST(RequestLog, AtMostAHundredLinesASecondAndACountOfTheRest)
{
    RecordingLogger log;
    RequestLog requests;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    for (int i = 0; i < 250; ++i)
        requests.Add(log, "COMMAND", "VERSION " + std::to_string(i), start + i * 1ms);
    ASSERT_EQ(log.Entries().size(), 100u);
    EXPECT_EQ(log.Entries().back(), (RecordingLogger::Entry{"COMMAND", "VERSION 99"}));
    requests.Add(log, "COMMAND", "LIST", start + 1s);
    ASSERT_EQ(log.Entries().size(), 102u);
    EXPECT_EQ(log.Entries()[100],
              (RecordingLogger::Entry{"COMMAND", "150 request lines not logged (more than 100 a second)"}));
    EXPECT_EQ(log.Entries()[101], (RecordingLogger::Entry{"COMMAND", "LIST"}));
    for (int i = 0; i < 100; ++i)
        requests.Add(log, "COMMAND", "DEVICE", start + 1s + i * 1ms);
    requests.Flush(log);  // the connection ends
    EXPECT_EQ(log.Entries().back(),
              (RecordingLogger::Entry{"COMMAND", "1 request line not logged (more than 100 a second)"}));
    EXPECT_EQ(log.Entries().size(), 202u);
    requests.Flush(log);
    EXPECT_EQ(log.Entries().size(), 202u);
}

TEST(DeviceList, SortsDescendingBytewiseWithEmptyLast)
{
    std::vector<std::string> lines(61);
    lines[1] = DeviceListLine("X10 Device 01", "A1", 0);
    lines[2] = DeviceListLine("X10 Device 02", "B1", 1);
    lines[9] = DeviceListLine("Lamp", "C3", -1);
    lines[10] = DeviceListLine("\xe9t\xe9", "D4", 0);  // bytes above 127 sort high
    lines[11] = DeviceListLine("X10 Device 0", "A1", 0);
    SortDeviceList(lines);
    EXPECT_EQ(lines[0], "Device~\xe9t\xe9~D4~0");
    // Whole lines are compared: "~" (126) after "0" beats "2".
    EXPECT_EQ(lines[1], "Device~X10 Device 0~A1~0");
    EXPECT_EQ(lines[2], "Device~X10 Device 02~B1~1");
    EXPECT_EQ(lines[3], "Device~X10 Device 01~A1~0");
    EXPECT_EQ(lines[4], "Device~Lamp~C3~-1");
    for (size_t i = 5; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].empty());
}

TEST(ConstantTimeEquals, ComparesWholeTexts)
{
    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    EXPECT_FALSE(ConstantTimeEquals(std::string("a\0", 2), "a"));
}

// Over the wire: an error reply, the pause, the server-side close.
TEST(ProtocolOverTcp, ErrorReplyThenPauseAndClose)
{
    RecordingLogger log;
    test::FakeDeviceControl control;
    ProtocolHooks hooks;
    hooks.password = [] { return std::string("pw"); };
    hooks.versionText = [] { return std::string(); };
    CommandProtocol protocol(log, control, hooks);
    protocol.SetErrorPause(std::chrono::milliseconds(300));
    TcpServer server(log);
    server.SetDefaultPort(0);
    server.SetExecuteHandler([&](TcpConnection& c) { protocol.Execute(c); });
    server.Activate();

    TestClient client;
    ASSERT_TRUE(client.Connect(server.BoundPort()));
    client.ReadLine();
    client.Send("VERSION\n");
    EXPECT_EQ(client.ReadLine(), "VER~");
    const auto sent = std::chrono::steady_clock::now();
    client.Send("STATUS\nVERSION\n");
    EXPECT_EQ(client.ReadLine(), "ERR~Unknown TCP Command");
    EXPECT_TRUE(client.WaitClosed());  // the VERSION sent during the pause is never answered
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    EXPECT_TRUE(WaitUntil([&] { return log.Has("SOCKET ", "Socket Disconnected"); }));
    EXPECT_FALSE(log.Mentions("Socket Server Error"));
}

// A protocol behind a server on a free loopback port, its clock the test's own.
class ProtocolOverTcpTest : public ::testing::Test {
protected:
    ProtocolOverTcpTest() : protocol_(log_, control_, hooks(), [this] { return now_.load(); })
    {
        protocol_.SetErrorPause(std::chrono::milliseconds(10));
        server_.SetDefaultPort(0);
        server_.SetExecuteHandler([this](TcpConnection& c) { protocol_.Execute(c); });
        server_.Activate();
    }

    static ProtocolHooks hooks()
    {
        ProtocolHooks hooks;
        hooks.password = [] { return std::string("pw"); };
        hooks.versionText = [] { return std::string(); };
        return hooks;
    }

    // A new connection's reply to one request line.
    std::optional<std::string> ask(const std::string& line)
    {
        TestClient client;
        if (!client.Connect(server_.BoundPort()) || client.ReadLine() != "1000 X10Halvorine Server")
            return std::nullopt;
        client.Send(line + "\n");
        return client.ReadLine();
    }

    RecordingLogger log_;
    test::FakeDeviceControl control_;
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1h};
    CommandProtocol protocol_;
    TcpServer server_{log_};
};

TEST_F(ProtocolOverTcpTest, GuessingIsThrottledByAddressAndTheWaitEnds)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask("PASS~guess" + std::to_string(i)), "ERR~Passwords Do Not Match!");
    EXPECT_EQ(ask("PASS~pw"), "ERR~Too many attempts, try again later");
    EXPECT_TRUE(WaitUntil([&] { return log_.Has(" ERROR", "[127.0.0.1] Too many attempts, try again later"); }));
    EXPECT_TRUE(log_.Has(" ERROR", "[127.0.0.1] Passwords Do Not Match!"));
    EXPECT_FALSE(log_.Mentions("guess"));
    now_.store(now_.load() + 30s);
    EXPECT_EQ(ask("PASS~pw"), "VER~");
}

TEST_F(ProtocolOverTcpTest, TheSlotIsFreedAsSoonAsThePeerClosesAfterAnErrorReply)
{
    protocol_.SetErrorPause(std::chrono::milliseconds(60000));
    server_.SetMaxConnections(1);
    TestClient client;
    ASSERT_TRUE(client.Connect(server_.BoundPort()));
    ASSERT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
    client.Send("STATUS\n");
    ASSERT_EQ(client.ReadLine(), "ERR~Unknown TCP Command");
    client.Close();
    // Far sooner than the pause.
    EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }, 20s));
    EXPECT_TRUE(log_.Has("SOCKET ", "Socket Disconnected"));
    ASSERT_TRUE(client.Connect(server_.BoundPort()));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
}

TEST_F(ProtocolOverTcpTest, AFloodOfRequestsIsLoggedAtAHundredLinesASecond)
{
    constexpr int kFlood = 1000;
    TestClient client;
    ASSERT_TRUE(client.Connect(server_.BoundPort()));
    ASSERT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
    const auto start = std::chrono::steady_clock::now();
    std::string flood;
    for (int i = 0; i < kFlood; ++i)
        flood += "VERSION\n";
    client.Send(flood);
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(client.ReadLine(), "VER~") << i;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Disconnect: 127.0.0.1"); }));

    int logged = 0;
    long leftOut = 0;
    for (const auto& [title, text] : log_.Entries()) {
        if (title != "COMMAND")
            continue;
        if (text == "VERSION")
            ++logged;
        else if (text.find(" not logged (more than 100 a second)") != std::string::npos)
            leftOut += std::stol(text);
    }
    EXPECT_EQ(logged + leftOut, kFlood);
    EXPECT_LE(logged, 100 * (seconds.count() + 1));
    EXPECT_GT(leftOut, 0);
}

}  // namespace
}  // namespace x10
