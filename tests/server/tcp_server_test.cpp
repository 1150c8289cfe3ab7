#include "server/tcp_server.h"
#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

// A server on a free loopback port whose execute handler echoes each line back
// as "<" + line + ">" and records it.
class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<TcpServer>(log_);
        server_->SetDefaultPort(0);
        server_->SetExecuteHandler([this](TcpConnection& c) {
            const std::string line = c.ReadLn();
            ++lines_;
            c.WriteLn("<" + line + ">");
        });
    }
    void TearDown() override { server_.reset(); }

    int start()
    {
        server_->Activate();
        return server_->BoundPort();
    }

    RecordingLogger log_;
    std::unique_ptr<TcpServer> server_;
    std::atomic<int> lines_{0};
};

TEST_F(TcpServerTest, GreetsEveryClientFirst)
{
    const int port = start();
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadBytes(26), "1000 X10Halvorine Server\r\n");
    EXPECT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Connect: 127.0.0.1"); }));
}

TEST_F(TcpServerTest, ReadsLinesEndedByLfOrCrLf)
{
    const int port = start();
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    client.ReadLine();
    client.Send("VERSION\nVERSION\r\nA\rB\r\n\n");
    EXPECT_EQ(client.ReadLine(), "<VERSION>");
    EXPECT_EQ(client.ReadLine(), "<VERSION>");
    EXPECT_EQ(client.ReadLine(), "<A\rB>");
    EXPECT_EQ(client.ReadLine(), "<>");
}

TEST_F(TcpServerTest, LineLengthLimit)
{
    const int port = start();
    const std::string longest(TcpConnection::kMaxLineLength, 'x');
    const struct {
        std::string sent;
        bool served;
    } cases[] = {
        {longest + "\n", true},
        {longest + "\r\n", false},  // the CR counts
        {longest + "y\n", false},
        {longest + "yz", false},    // too long before any LF has come
    };
    for (const auto& c : cases) {
        log_.Clear();
        TestClient client;
        ASSERT_TRUE(client.Connect(port));
        client.ReadLine();
        client.Send(c.sent);
        if (c.served) {
            EXPECT_EQ(client.ReadLine(), "<" + longest + ">");
        } else {
            EXPECT_TRUE(client.WaitClosed());
            EXPECT_TRUE(WaitUntil([&] {
                return log_.Has("SOCKET ", "Socket Server Error: [127.0.0.1] Max line length exceeded.");
            }));
        }
    }
}

TEST_F(TcpServerTest, PeerCloseIsLoggedAndPartialLineDropped)
{
    const int port = start();
    {
        TestClient client;
        ASSERT_TRUE(client.Connect(port));
        client.ReadLine();
        client.Send("LIST");  // no LF before the close
    }
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Disconnect: 127.0.0.1"); }));
    EXPECT_TRUE(log_.Has("SOCKET ", "Socket Server Error: [127.0.0.1] Connection Closed Gracefully."));
    EXPECT_EQ(lines_.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(TcpServerTest, ClientsBeyondTheLimitAreClosedWithoutAByte)
{
    server_->SetMaxConnections(3);
    const int port = start();
    TestClient clients[3];
    for (auto& c : clients) {
        ASSERT_TRUE(c.Connect(port));
        ASSERT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
    }
    TestClient fourth;
    ASSERT_TRUE(fourth.Connect(port));  // the kernel accepts; the server then closes it
    EXPECT_EQ(fourth.ReadBytes(1), "");
    EXPECT_TRUE(fourth.Closed());
    for (auto& c : clients) {
        c.Send("still here\n");
        EXPECT_EQ(c.ReadLine(), "<still here>");
    }
}

TEST_F(TcpServerTest, NoLimitWhenZero)
{
    server_->SetMaxConnections(0);
    const int port = start();
    TestClient clients[6];
    for (auto& c : clients) {
        ASSERT_TRUE(c.Connect(port));
        EXPECT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
    }
}

TEST_F(TcpServerTest, BroadcastGoesToChosenConnectionsInOrder)
{
    // The handler marks a connection as chosen when it sends "me".
    server_->SetExecuteHandler([](TcpConnection& c) {
        if (c.ReadLn() == "me") {
            c.SetAuthenticated(true);
            c.WriteLn("ok");
        }
    });
    const int port = start();
    TestClient chosen, other;
    ASSERT_TRUE(chosen.Connect(port));
    ASSERT_TRUE(other.Connect(port));
    chosen.ReadLine();
    other.ReadLine();
    chosen.Send("me\n");
    ASSERT_EQ(chosen.ReadLine(), "ok");

    server_->BroadcastLines({"b", "", "a"}, [](const TcpConnection& c) { return c.Authenticated(); });
    server_->BroadcastLines({"KeepAlive"});
    EXPECT_EQ(chosen.ReadLine(), "b");
    EXPECT_EQ(chosen.ReadLine(), "a");
    EXPECT_EQ(chosen.ReadLine(), "KeepAlive");
    EXPECT_EQ(other.ReadLine(), "KeepAlive");
}

TEST_F(TcpServerTest, ClientThatStopsReadingLosesOnlyItsOwnConnection)
{
    server_->SetSendTimeout(std::chrono::milliseconds(300));
    const int port = start();
    TestClient stuck, good;
    ASSERT_TRUE(stuck.Connect(port));
    stuck.ShrinkReceiveBuffer();
    ASSERT_TRUE(good.Connect(port));
    stuck.ReadLine();
    good.ReadLine();

    // Enough to fill every buffer between the server and a client that never reads.
    const std::vector<std::string> big(64, std::string(65536, 'k'));
    for (int i = 0; i < 8 && !log_.Mentions("Error trying to send socket command"); ++i) {
        server_->BroadcastLines(big);
        for (size_t line = 0; line < big.size(); ++line)
            ASSERT_EQ(good.ReadLine(), big[line]);
    }
    EXPECT_TRUE(log_.Has("  ERROR", "Error trying to send socket command so disconnecting..."));
    EXPECT_TRUE(server_->Active());
    server_->BroadcastLines({"after"});
    EXPECT_EQ(good.ReadLine(), "after");
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
}

TEST_F(TcpServerTest, SecondListenerOnThePortFails)
{
    const int port = start();
    RecordingLogger otherLog;
    TcpServer second(otherLog);
    second.SetDefaultPort(port);
    try {
        second.Activate();
        FAIL() << "bound a port already in use";
    } catch (const EBindError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
}

TEST_F(TcpServerTest, DeactivateClosesEveryConnectionAndStopsListening)
{
    const int port = start();
    TestClient a, b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    a.ReadLine();
    b.ReadLine();
    ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 2; }));
    server_->Deactivate();
    EXPECT_FALSE(server_->Active());
    EXPECT_EQ(server_->ConnectionCount(), 0);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    TestClient late;
    EXPECT_FALSE(late.Connect(port));
}

TEST_F(TcpServerTest, DeactivateGivesUpOnAConnectionThatDoesNotEnd)
{
    // A handler stuck elsewhere (as on a busy main thread) keeps its connection live.
    std::atomic<bool> release{false}, stuck{false};
    server_->SetExecuteHandler([&](TcpConnection& c) {
        c.ReadLn();
        stuck.store(true);
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const int port = start();
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    client.ReadLine();
    client.Send("hold\n");
    ASSERT_TRUE(WaitUntil([&] { return stuck.load(); }));
    try {
        server_->Deactivate();
        ADD_FAILURE() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Terminate Thread Timeout");
    }
    release.store(true);
    server_.reset();  // joins the connection thread once it lets go
}

int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

int threadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

TEST_F(TcpServerTest, ConnectionChurnLeavesNothingBehind)
{
    server_->SetMaxConnections(0);
    const int port = start();
    {
        // One round first, so what the server keeps for good exists before counting.
        TestClient warm;
        ASSERT_TRUE(warm.Connect(port));
        warm.ReadLine();
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
    const int descriptors = openDescriptors();
    const int threads = threadCount();
    for (int i = 0; i < 10000; ++i) {
        TestClient client;
        ASSERT_TRUE(client.Connect(port)) << i;
        ASSERT_EQ(client.ReadLine(), "1000 X10Halvorine Server") << i;
        if (i % 2 == 0)
            client.Send("half a line");  // some leave in the middle of a request
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }, 60s));
    // One more accept joins the threads that ended since the last one.
    {
        TestClient last;
        ASSERT_TRUE(last.Connect(port));
        last.ReadLine();
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return openDescriptors() <= descriptors; })) << openDescriptors() << " > " << descriptors;
    // At most the last connection's thread is not yet joined.
    EXPECT_LE(threadCount(), threads + 1);
}

}  // namespace
}  // namespace x10
