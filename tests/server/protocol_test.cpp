#include "server/protocol.h"
#include "server/protocol_endpoint.h"
#include "common/strconv.h"
#include "server/tcp_server.h"
#include "support/fake_device_control.h"
#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// A request is one command, and the reply never echoes a control byte: what breaks either
// is refused in words and nothing reaches device control.
TEST_F(ProtocolTest, ARequestWithMoreThanOneCommandOrWithControlBytesSendsNothing)
{
    const std::string more = "ERR~The command must be one quoted text with nothing after it";
    const std::string control = "ERR~The command must not hold control characters";
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {R"(DEVICE~sendplc~"C3 ON" "D4 ON")", more},
        {R"(DEVICE~sendplc~"C3 ON"~"D4 ON")", more},
        {R"(DEVICE~sendrf~"C3 ON" D4)", more},
        {R"(DEVICE~sendplc~"C3 ON"~)", more},
        {std::string("DEVICE~sendplc~\"\0A1 ON\"", 23), control},
        {"DEVICE~sendplc~\"A1 ON\x1B\"", control},
        {"DEVICE~sendplc~\"A1 ON \x1F\"", control},
        {"DEVICE~sendplc~\"\rA1 ON\"", control},
        {"DEVICE~sendplc~\"A1\tON\"", control},
        {"DEVICE~sendplc~\"A1\x1B[2J ON\"", "ERR~Unknown command \"A1\\x1B[2J ON\""},  // no command: as before
    };
    for (const auto& c : cases) {
        const ProtocolReply reply = handle(c.line);
        EXPECT_EQ(reply.line, c.reply) << EscapeControlBytes(c.line);
        EXPECT_TRUE(reply.error) << EscapeControlBytes(c.line);
    }
    EXPECT_TRUE(control_.ExecutedRequests().empty());
    // Blanks around the words and after the closing quote mark are still no more than one command.
    EXPECT_EQ(handle(R"(DEVICE~sendplc~" A1 ON "  )").line, "MSG~SENDPLC  A1 ON ");
    EXPECT_EQ(control_.ExecutedRequests().size(), 1u);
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

// Names stored before such characters were refused: a client never gets them raw, since a
// NEL or line separator would end its line and an override would turn the text.
TEST_F(ProtocolTest, TheListNeverSendsControlCharactersRaw)
{
    for (int n = 1; n <= 5; ++n) {
        DeviceSlot slot = DefaultSlot(n);
        slot.Enabled = false;
        control_.SetSlot(n, slot);
    }
    const struct {
        int slot;
        const char* name;
        const char* listed;
    } cases[] = {
        {1, "Hall\xc2\x85Porch", "Device~Hall\\xC2\\x85Porch~A1~0"},           // U+0085
        {2, "Hall\xe2\x80\xa8Porch", "Device~Hall\\xE2\\x80\\xA8Porch~B1~0"},  // U+2028
        {3, "\xe2\x80\xaeHall", "Device~\\xE2\\x80\\xAEHall~C1~0"},            // U+202E
        {4, "Hall\r\nDevice~X~A9~0", "Device~Hall\\x0D\\x0ADevice~X~A9~0~D1~0"},
        {5, "Caf\xc3\xa9", "Device~Caf\xc3\xa9~E1~0"},  // other text as it stands
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        DeviceSlot slot = DefaultSlot(c.slot);
        slot.Name = c.name;
        slot.Enabled = true;
        control_.SetSlot(c.slot, slot);
        expected.push_back(c.listed);
    }
    EXPECT_EQ(handle("LIST").line, "");
    ASSERT_EQ(lists_.size(), 1u);
    std::vector<std::string> listed = lists_[0];
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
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

// A protocol behind a server on a free loopback port, its clock the test's own: the
// password throttle's and the log limits'.
class ProtocolOverTcpTest : public ::testing::Test {
protected:
    using TimePoint = std::chrono::steady_clock::time_point;

    ProtocolOverTcpTest() : protocol_(log_, control_, hooks(), [this] { return now_.load(); })
    {
        protocol_.SetErrorPause(std::chrono::milliseconds(10));
        server_.SetDefaultPort(0);
        server_.SetExecuteHandler([this](TcpConnection& c) { protocol_.Execute(c); });
        server_.Activate();
    }

    ProtocolHooks hooks()
    {
        ProtocolHooks hooks;
        hooks.password = [this] {
            std::lock_guard lock(passwordMutex_);
            return password_;
        };
        hooks.versionText = [] { return std::string(); };
        hooks.sendToAuthenticated = [this](const std::vector<std::string>& lines) {
            server_.BroadcastLines(lines, [this](const TcpConnection& c) { return protocol_.SignedIn(c); });
        };
        return hooks;
    }

    void setPassword(const std::string& password)
    {
        std::lock_guard lock(passwordMutex_);
        password_ = password;
    }

    void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

    // A new connection's reply to one request line. After an error reply it waits for the
    // server to close, so that the next connection from the address finds its place free.
    std::optional<std::string> ask(const std::string& line, const std::string& source = "")
    {
        TestClient client;
        if (!client.ConnectFrom(source, server_.BoundPort()) || client.ReadLine() != "1000 X10Halvorine Server")
            return std::nullopt;
        client.Send(line + "\n");
        auto reply = client.ReadLine();
        if (reply && reply->rfind("ERR~", 0) == 0)
            client.WaitClosed();
        return reply;
    }

    // A client from `source` that gave the password, or none.
    std::unique_ptr<TestClient> signedIn(const std::string& source, const std::string& pass = "PASS~pw")
    {
        auto client = std::make_unique<TestClient>();
        if (!client->ConnectFrom(source, server_.BoundPort()) || client->ReadLine() != "1000 X10Halvorine Server")
            return nullptr;
        client->Send(pass + "\n");
        if (client->ReadReply() != "VER~")
            return nullptr;
        return client;
    }

    RecordingLogger log_;
    test::FakeDeviceControl control_;
    std::mutex passwordMutex_;
    std::string password_ = "pw";
    std::atomic<TimePoint> now_{TimePoint{} + 1h};
    CommandProtocol protocol_;
    TcpServer server_{log_, TcpServer::kPasswordGrace, [this] { return now_.load(); }};
};

TEST_F(ProtocolOverTcpTest, GuessingIsThrottledByAddressAndTheWaitEnds)
{
    // A second apart, so that the log has room for each refusal.
    for (int i = 0; i < 5; ++i, advance(1s))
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

TEST_F(ProtocolOverTcpTest, AFloodOfRequestsIsLoggedAtAHundredLinesASecondAndTenBeforeThePassword)
{
    constexpr int kFlood = 1000;
    const struct {
        const char* source;
        bool signedIn;
        int limit;
    } cases[] = {
        {"127.0.4.1", true, RequestLog::kLinesPerSecond},
        {"127.0.4.2", false, RequestLog::kLinesPerSecondWithoutPassword},
    };
    for (const auto& c : cases) {
        log_.Clear();
        TestClient client;
        ASSERT_TRUE(client.ConnectFrom(c.source, server_.BoundPort()));
        ASSERT_EQ(client.ReadLine(), "1000 X10Halvorine Server");
        if (c.signedIn) {
            client.Send("PASS~pw\n");
            ASSERT_EQ(client.ReadLine(), "VER~");
            advance(1s);  // the flood has a second of its own
        }
        std::string flood;
        for (int i = 0; i < kFlood; ++i)
            flood += "VERSION\n";
        client.Send(flood);
        for (int i = 0; i < kFlood; ++i)
            ASSERT_EQ(client.ReadLine(), "VER~") << i;
        client.Close();
        ASSERT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", std::string("Socket Disconnect: ") + c.source); }));

        // All within one second of the clock: the limit's worth, and a count of the rest.
        const std::vector<std::string> commands = log_.Descriptions("COMMAND");
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "VERSION"), c.limit) << c.source;
        EXPECT_EQ(commands.back(), std::to_string(kFlood - c.limit) + " request lines not logged (more than " +
                                       std::to_string(c.limit) + " a second)");
        advance(1s);
    }
}

// The five earlier files the log keeps, 10 MB each: ten minutes of a flood must fit in
// them, so that it cannot push out what came before it.
constexpr std::uint64_t kEarlierLogBytes = 5ull * 10 * 1024 * 1024;
constexpr int kFloodMinutes = 10;

// What the event log writes for an entry: "[12/31/26 23:59:59]" title ">" text CR LF.
std::uint64_t logBytes(const RecordingLogger::Entry& entry)
{
    return 19 + entry.first.size() + 1 + entry.second.size() + 2;
}

TEST_F(ProtocolOverTcpTest, ThePhoneSignsInWhileAHostChurnsConnections)
{
    const int port = server_.BoundPort();
    // One host holds what its address may have without the password...
    TestClient held[TcpServer::kMaxWithoutPasswordPerAddress];
    for (TestClient& c : held) {
        ASSERT_TRUE(c.ConnectFrom("127.0.0.2", port));
        ASSERT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
    }
    // ...and reopens more from several threads as fast as they are closed.
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0}, turnedAway{0};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t)
        churners.emplace_back([&] {
            while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                TestClient c;
                if (!c.ConnectFrom("127.0.0.2", port))
                    continue;
                ++attempts;
                if (c.ReadBytes(1).empty() && c.Closed())
                    ++turnedAway;
            }
        });

    // The phone signs in, asks for the list and leaves, again and again.
    constexpr int kRounds = 20;
    const auto phoneRound = [&] {
        TestClient phone;
        if (!phone.ConnectFrom("127.0.0.3", port) || phone.ReadLine(20s) != "1000 X10Halvorine Server")
            return false;
        phone.Send("PASS~pw\nLIST\n");
        return phone.ReadReply(20s) == "VER~" && phone.ReadReply(20s) == "Device~X10 Device 05~E1~0";
    };
    int served = 0;
    for (int round = 0; round < kRounds; ++round)
        served += phoneRound() ? 1 : 0;
    stop.store(true);
    for (std::thread& t : churners)
        t.join();

    EXPECT_EQ(served, kRounds);
    EXPECT_GT(attempts.load(), 0);
    EXPECT_GT(turnedAway.load(), 0) << "the host's share was full";
}

// The protocol's side of a full house: the password is right, but the signed-in
// clients are as many as allowed. With an empty password, "PASS~" signs in and takes a
// place like any other.
TEST_F(ProtocolOverTcpTest, TheRightPasswordWithNoPlaceLeftIsTurnedAwayAsAFullServer)
{
    server_.SetMaxConnections(1);
    const struct {
        const char* password;
        const char* pass;
    } cases[] = {{"pw", "PASS~pw"}, {"", "PASS~"}};
    for (const auto& c : cases) {
        advance(1s);
        setPassword(c.password);
        auto first = signedIn("127.0.5.1", c.pass);
        ASSERT_TRUE(first) << c.pass;
        EXPECT_EQ(ask(c.pass, "127.0.5.2"), "ERR~Too many connections.") << c.pass;
        EXPECT_TRUE(WaitUntil([&] { return log_.Has(" ERROR", "[127.0.5.2] Too many connections."); }));
        first->Send("VERSION\n");
        EXPECT_EQ(first->ReadReply(), "VER~");

        // Once the first leaves, its place is free.
        first.reset();
        ASSERT_TRUE(WaitUntil([&] { return server_.SignedInCount() == 0; }));
        auto second = signedIn("127.0.5.2", c.pass);
        EXPECT_TRUE(second) << c.pass;
        second.reset();
        ASSERT_TRUE(WaitUntil([&] { return server_.SignedInCount() == 0; }));
        log_.Clear();
    }
}

TEST_F(ProtocolOverTcpTest, EachListCostsTheLinesItLogs)
{
    auto client = signedIn("127.0.6.1");
    ASSERT_TRUE(client);
    advance(1s);
    log_.Clear();
    constexpr int kLists = 20, kDevices = 5;
    std::string lists;
    for (int i = 0; i < kLists; ++i)
        lists += "LIST\n";
    client->Send(lists);
    // Every list reaches the client whole; its lines were logged before it was sent.
    for (int i = 0; i < kLists * kDevices; ++i)
        ASSERT_EQ(client->ReadReply().value_or("").rfind("Device~", 0), 0u) << i;

    // A LIST costs its request line and a line per device: a second's worth is 100 lines
    // of them all, the last list cut short.
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(RequestLog::kLinesPerSecond));
    const auto commands = log_.Descriptions("COMMAND");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "LIST"),
              (RequestLog::kLinesPerSecond + kDevices) / (kDevices + 1));
    EXPECT_EQ(log_.Descriptions(" DEVICE").size(), RequestLog::kLinesPerSecond - commands.size());

    advance(1s);
    client->Send("VERSION\n");
    EXPECT_EQ(client->ReadReply(), "VER~");
    const auto later = log_.Entries();
    ASSERT_EQ(later.size(), entries.size() + 2);
    EXPECT_EQ(later[entries.size()].second,
              std::to_string(kLists * (kDevices + 1) - RequestLog::kLinesPerSecond) +
                  " request lines not logged (more than 100 a second)");
    EXPECT_EQ(later.back(), (RecordingLogger::Entry{"COMMAND", "VERSION"}));
}

// A host that reconnects without end: the first connection of its address in a second is
// logged in full, the others are counted; one that signs in is heard from then on.
TEST_F(ProtocolOverTcpTest, OfAHostThatReconnectsOneConnectionASecondIsHeardUntilItSignsIn)
{
    constexpr int kConnections = 20;
    for (int i = 0; i < kConnections; ++i) {
        TestClient c;
        ASSERT_TRUE(c.ConnectFrom("127.0.0.7", server_.BoundPort()));
        ASSERT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
        c.Send("VERSION\n");
        ASSERT_EQ(c.ReadLine(), "VER~");
        c.Close();
        ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
    }
    auto phone = signedIn("127.0.0.7");
    ASSERT_TRUE(phone);
    phone->Send("LIST\n");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(phone->ReadReply()) << i;
    ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
    phone->Send("VERSION\n");
    ASSERT_EQ(phone->ReadReply(), "VER~");

    const auto connects = log_.Descriptions("SOCKET ");
    EXPECT_EQ(std::count(connects.begin(), connects.end(), "Socket Connect: 127.0.0.7"), 1);
    EXPECT_EQ(log_.Descriptions("COMMAND"), (std::vector<std::string>{"VERSION", "LIST", "VERSION"}));
    EXPECT_EQ(log_.Descriptions(" DEVICE").size(), 5u);

    // Nothing goes unsaid: each of the others' connect, request, close and end, and the
    // phone's connect and password, are in the count.
    advance(1s);
    const std::string count = LeftOutText((kConnections - 1) * 4 + 2, "127.0.0.7");
    EXPECT_TRUE(WaitUntil([&] { return log_.Mentions(count); })) << count;
}

// A flood at full speed from every side, second by second on the test's clock: a host
// guessing passwords on connection after connection, a signed-in client asking for the
// list without end, and connections that say VERSION over and over and go. However much
// is sent, each second adds only so many lines, so ten minutes of it fit in the files the
// log rotates through: what came before the flood is still there after it.
TEST_F(ProtocolOverTcpTest, AFloodWritesABoundedNumberOfLinesASecond)
{
    constexpr int kSeconds = 20, kGuesses = 25, kLists = 40, kVersions = 40, kDevices = 5;
    const int port = server_.BoundPort();
    auto lister = signedIn("127.0.0.3");
    ASSERT_TRUE(lister);
    std::string lists, versions;
    for (int i = 0; i < kLists; ++i)
        lists += "LIST\n";
    for (int i = 0; i < kVersions; ++i)
        versions += "VERSION\n";

    std::vector<size_t> lines;
    std::vector<std::uint64_t> bytes;
    int guessed = 0;
    for (int second = 0; second < kSeconds; ++second) {
        advance(1s);
        const size_t start = log_.Entries().size();
        for (int i = 0; i < kGuesses; ++i) {
            TestClient guesser;
            if (guesser.ConnectFrom("127.0.0.2", port) && guesser.ReadLine() == "1000 X10Halvorine Server") {
                guesser.Send("PASS~guess\n");
                guessed += guesser.ReadLine().value_or("").rfind("ERR~", 0) == 0 ? 1 : 0;
            }
        }
        lister->Send(lists);
        for (int i = 0; i < kLists * kDevices; ++i)
            ASSERT_TRUE(lister->ReadReply()) << second << " " << i;
        TestClient talker;
        ASSERT_TRUE(talker.ConnectFrom("127.0.0.4", port));
        ASSERT_EQ(talker.ReadLine(), "1000 X10Halvorine Server");
        talker.Send(versions);
        for (int i = 0; i < kVersions; ++i)
            ASSERT_EQ(talker.ReadLine(), "VER~") << second << " " << i;
        talker.Close();
        // This second's connections have ended before the clock moves on.
        ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
        const auto entries = log_.Entries();
        lines.push_back(entries.size() - start);
        bytes.push_back(0);
        for (size_t i = start; i < entries.size(); ++i)
            bytes.back() += logBytes(entries[i]);
    }
    lister.reset();
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Disconnect: 127.0.0.3"); }));
    EXPECT_GT(guessed, kSeconds * kGuesses / 2);

    // A second's lines: the signed-in client's share, the share of a connection without
    // the password, and a few for each address's coming and going and counts.
    const size_t bound = RequestLog::kLinesPerSecond + RequestLog::kLinesPerSecondWithoutPassword + 20;
    for (int second = 0; second < kSeconds; ++second)
        EXPECT_LE(lines[second], bound) << "second " << second;
    EXPECT_LT(*std::max_element(bytes.begin(), bytes.end()) * 60 * kFloodMinutes, kEarlierLogBytes);

    // The lists left out are counted, not lost.
    long listLines = 0;
    for (const auto& [title, text] : log_.Entries()) {
        if (text.find(" not logged (more than 100 a second)") != std::string::npos)
            listLines += std::stol(text);
        else if ((title == "COMMAND" && text == "LIST") || title == " DEVICE")
            ++listLines;
    }
    EXPECT_EQ(listLines, kSeconds * kLists * (kDevices + 1));
}

TEST_F(ProtocolOverTcpTest, AClientThatSignsInAfreshForEveryRequestIsHeldToItsAddresssShare)
{
    // Every request on a connection of its own: each connection's request log is new,
    // but the address's budget is not.
    constexpr int kSeconds = 3, kConnections = 60, kDevices = 5;
    std::vector<size_t> lines;
    for (int second = 0; second < kSeconds; ++second) {
        advance(1s);
        const size_t start = log_.Entries().size();
        for (int i = 0; i < kConnections; ++i) {
            auto client = signedIn("127.0.0.5");
            ASSERT_TRUE(client) << second << " " << i;
            client->Send("LIST\n");
            for (int d = 0; d < kDevices; ++d)
                ASSERT_TRUE(client->ReadReply());
        }
        ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
        lines.push_back(log_.Entries().size() - start);
    }
    // Each connection would log about ten lines: 600 a second without the address's share.
    for (int second = 0; second < kSeconds; ++second)
        EXPECT_LE(lines[second], static_cast<size_t>(TcpServer::kLinesPerSignedInAddress + 20)) << second;
    EXPECT_TRUE(log_.Mentions("more like these from 127.0.0.5 left out"));
}

TEST_F(ProtocolOverTcpTest, GuessingFromManyAddressesShutsOutNewcomersButNotTheOwner)
{
    // The owner signed in from its address before.
    ASSERT_TRUE(signedIn("127.0.0.250"));
    int wrong = 0, refused = 0;
    for (int host = 1; host <= 200; ++host) {
        const auto reply = ask("PASS~guess", "127.0.0." + std::to_string(host));
        wrong += reply == "ERR~Passwords Do Not Match!" ? 1 : 0;
        refused += reply == "ERR~Too many attempts, try again later" ? 1 : 0;
    }
    EXPECT_EQ(wrong + refused, 200);
    EXPECT_GE(wrong, PasswordThrottle::kCeilingFailures);
    EXPECT_LE(wrong, PasswordThrottle::kCeilingFailures + 1);
    // A new address is refused even with the right password; the owner's still gets in.
    EXPECT_EQ(ask("PASS~pw", "127.0.0.201"), "ERR~Too many attempts, try again later");
    EXPECT_TRUE(signedIn("127.0.0.250"));
}

// Strangers churning the places before the password from 40 addresses close the oldest
// waiting connection again and again; the owner's phone, which signed in before, waits in
// places of its own and gets in.
TEST(ProtocolEndpointTest, AnAddressThatSignedInLatelyKeepsItsPlaceWhileStrangersChurn)
{
    RecordingLogger log;
    test::FakeDeviceControl control;
    ProtocolEndpoint endpoint(log, control, [] { return std::string("pw"); }, [] { return std::string(); });
    endpoint.Server().SetDefaultPort(0);
    endpoint.Start();
    const int port = endpoint.Server().BoundPort();
    const auto greeted = [port](TestClient& c, const std::string& source) {
        return c.ConnectFrom(source, port) && c.ReadLine() == "1000 X10Halvorine Server";
    };
    {
        TestClient earlier;
        ASSERT_TRUE(greeted(earlier, "127.0.0.250"));
        earlier.Send("PASS~pw\r\n");
        ASSERT_EQ(earlier.ReadReply(), "VER~");
    }

    TestClient owner;
    ASSERT_TRUE(greeted(owner, "127.0.0.250"));  // waits for its password, the oldest of all
    // Each accepted before the next: every one past the first 16 closes the oldest waiting.
    std::vector<std::unique_ptr<TestClient>> strangers;
    for (int host = 1; host <= 40; ++host)
        for (int i = 0; i < 2; ++i) {
            strangers.push_back(std::make_unique<TestClient>());
            EXPECT_TRUE(greeted(*strangers.back(), "127.0.1." + std::to_string(host)));
        }
    owner.Send("PASS~pw\r\n");
    EXPECT_EQ(owner.ReadReply(), "VER~");
    endpoint.Stop();
}

}  // namespace
}  // namespace x10
