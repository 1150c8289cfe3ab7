#include "server/tcp_server.h"
#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <thread>

namespace x10 {
namespace {

using namespace x10test;
using namespace std::chrono_literals;

// A server on a free loopback port whose execute handler echoes each line back
// as "<" + line + ">" and records it; the line "PASS" signs the client in, as the right
// password does, or is answered "<full>" when the signed-in clients are as many as allowed.
// The log's limits run on the fixture's clock, which moves on a second at every look, so
// that only the tests that hold it meet them.
class TcpServerTest : public ::testing::Test {
protected:
    using TimePoint = std::chrono::steady_clock::time_point;

    void SetUp() override { makeServer(); }
    void TearDown() override { server_.reset(); }

    void makeServer(std::chrono::milliseconds passwordGrace = TcpServer::kPasswordGrace)
    {
        server_.reset();
        server_ = std::make_unique<TcpServer>(log_, passwordGrace, [this] { return clock(); });
        server_->SetDefaultPort(0);
        server_->SetExecuteHandler([this](TcpConnection& c) {
            const std::string line = c.ReadLn();
            ++lines_;
            if (line == "PASS") {
                if (!c.SignIn()) {
                    c.WriteLn("<full>");
                    return;
                }
                c.SetAuthenticated(true);
            }
            c.WriteLn("<" + line + ">");
        });
    }

    int start()
    {
        server_->Activate();
        return server_->BoundPort();
    }

    TimePoint clock()
    {
        std::lock_guard lock(clockMutex_);
        if (!held_)
            now_ += 1s;
        return now_;
    }
    void holdClock()
    {
        std::lock_guard lock(clockMutex_);
        held_ = true;
    }
    void advanceClock(std::chrono::seconds by)
    {
        std::lock_guard lock(clockMutex_);
        now_ += by;
    }

    static bool signIn(TestClient& client)
    {
        client.Send("PASS\n");
        return client.ReadLine() == "<PASS>";
    }

    // A client from `source` that the server greeted.
    static std::unique_ptr<TestClient> greeted(const std::string& source, int port)
    {
        auto client = std::make_unique<TestClient>();
        if (!client->ConnectFrom(source, port) || client->ReadLine() != "1000 X10Halvorine Server")
            return nullptr;
        return client;
    }

    // Closed by the server before a byte came: refused.
    static bool refused(const std::string& source, int port)
    {
        TestClient client;
        return client.ConnectFrom(source, port) && client.ReadBytes(1).empty() && client.Closed();
    }

    RecordingLogger log_;
    std::mutex clockMutex_;
    TimePoint now_ = TimePoint{} + 1h;
    bool held_ = false;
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

TEST_F(TcpServerTest, TheLimitCountsSignedInClientsAndTheOneTooManyIsNotSignedIn)
{
    server_->SetMaxConnections(3);
    const int port = start();
    TestClient clients[3];
    for (auto& c : clients) {
        ASSERT_TRUE(c.Connect(port));
        ASSERT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
        ASSERT_TRUE(signIn(c));
    }
    EXPECT_EQ(server_->SignedInCount(), 3);
    // Connections without the password do not count against the limit: a fourth
    // client is greeted, but finds no place when it signs in.
    TestClient fourth;
    ASSERT_TRUE(fourth.Connect(port));
    ASSERT_EQ(fourth.ReadLine(), "1000 X10Halvorine Server");
    fourth.Send("PASS\n");
    EXPECT_EQ(fourth.ReadLine(), "<full>");
    EXPECT_EQ(server_->SignedInCount(), 3);
    for (auto& c : clients) {
        c.Send("still here\n");
        EXPECT_EQ(c.ReadLine(), "<still here>");
    }
    // A place that frees up is taken.
    clients[0].Close();
    ASSERT_TRUE(WaitUntil([&] { return server_->SignedInCount() == 2; }));
    EXPECT_TRUE(signIn(fourth));
}

TEST_F(TcpServerTest, NoLimitWhenZero)
{
    server_->SetMaxConnections(0);
    const int port = start();
    TestClient clients[6];
    for (auto& c : clients) {
        ASSERT_TRUE(c.Connect(port));
        EXPECT_EQ(c.ReadLine(), "1000 X10Halvorine Server");
        EXPECT_TRUE(signIn(c));
    }
    EXPECT_EQ(server_->SignedInCount(), 6);
}

TEST_F(TcpServerTest, WithoutThePasswordTwoConnectionsPerAddress)
{
    const int port = start();
    auto first = greeted("127.0.0.5", port), second = greeted("127.0.0.5", port);
    ASSERT_TRUE(first && second);
    // A third from the address is closed at once, and the log says so with its address.
    EXPECT_TRUE(refused("127.0.0.5", port));
    EXPECT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Server Error: [127.0.0.5] Too many connections."); }));
    // Another address is not held up.
    EXPECT_TRUE(greeted("127.0.0.6", port));
    // One that signs in leaves the waiting budget: its address may open another.
    ASSERT_TRUE(signIn(*first));
    const auto third = greeted("127.0.0.5", port);
    EXPECT_TRUE(third);
    EXPECT_TRUE(refused("127.0.0.5", port));
    first->Send("still here\n");
    EXPECT_EQ(first->ReadLine(), "<still here>");
}

TEST_F(TcpServerTest, WhenSixteenWaitForThePasswordTheOldestMakesRoom)
{
    const int port = start();
    // The oldest connection of all signed in: it is never closed to make room.
    auto owner = greeted("127.0.1.1", port);
    ASSERT_TRUE(owner && signIn(*owner));
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < TcpServer::kMaxWithoutPassword; ++i) {
        waiting.push_back(greeted("127.0.1." + std::to_string(1 + i / 2), port));
        ASSERT_TRUE(waiting.back()) << i;
    }
    const auto newcomer = greeted("127.0.1.100", port);
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(waiting.front()->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] {
        return log_.Has("SOCKET ",
                        "Socket Server Error: [127.0.1.1] Too many connections without the password: the oldest is "
                        "closed.");
    }));
    for (size_t i = 1; i < waiting.size(); ++i) {
        waiting[i]->Send("still here\n");
        EXPECT_EQ(waiting[i]->ReadLine(), "<still here>") << i;
    }
    for (TestClient* c : {owner.get(), newcomer.get()}) {
        c->Send("still here\n");
        EXPECT_EQ(c->ReadLine(), "<still here>");
    }
    // And the next newcomer closes the next oldest.
    auto another = greeted("127.0.1.101", port);
    ASSERT_TRUE(another);
    EXPECT_TRUE(waiting[1]->WaitClosed());
    waiting[2]->Send("still here\n");
    EXPECT_EQ(waiting[2]->ReadLine(), "<still here>");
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

    // Enough, over a few rounds, to fill every buffer between the server and a client
    // that never reads; each round stays under what one connection may queue.
    const std::vector<std::string> big(8, std::string(65536, 'k'));
    for (int i = 0; i < 64 && !log_.Mentions("Error trying to send socket command"); ++i) {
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
        // From many addresses, so that connections the server has not yet seen end never
        // fill one address's share.
        ASSERT_TRUE(client.ConnectFrom("127.0.2." + std::to_string(1 + i % 200), port)) << i;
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

TEST_F(TcpServerTest, ClientsWithoutThePasswordAreClosedAfterTheGraceAndThePhoneIsServed)
{
    constexpr auto grace = 500ms;
    makeServer(grace);
    server_->SetMaxConnections(3);
    const int port = start();
    // Three sockets from three hosts, as many as the limit: one silent, one with half a
    // line, one that trickles a byte now and then.
    TestClient silent, half, trickle;
    const char* const sources[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
    TestClient* const waiting[] = {&silent, &half, &trickle};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waiting[i]->ConnectFrom(sources[i], port));
        ASSERT_EQ(waiting[i]->ReadLine(), "1000 X10Halvorine Server");
    }
    const auto connected = std::chrono::steady_clock::now();
    half.Send("VERS");

    // They do not count against the limit: the phone is served meanwhile.
    TestClient phone;
    ASSERT_TRUE(phone.Connect(port));
    ASSERT_EQ(phone.ReadLine(), "1000 X10Halvorine Server");
    ASSERT_TRUE(signIn(phone));

    // Trickling bytes does not put the deadline off.
    while (!trickle.WaitClosed(50ms) && std::chrono::steady_clock::now() < connected + 20s) {
        try {
            trickle.Send("x");
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(trickle.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 10 * grace);
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(half.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
    for (const char* source : sources)
        EXPECT_TRUE(log_.Has("SOCKET ", std::string("Socket Server Error: [") + source + "] No password within 500 ms."));
    EXPECT_EQ(lines_.load(), 1);

    // Once it has given the password the phone stays as long as it likes.
    std::this_thread::sleep_for(3 * grace);
    phone.Send("VERSION\n");
    EXPECT_EQ(phone.ReadLine(), "<VERSION>");
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer enlarges a stack this small by the size of its own thread-local storage.
constexpr size_t kStackAllowed = TcpServer::kConnectionStackSize + 1024 * 1024;
#else
constexpr size_t kStackAllowed = TcpServer::kConnectionStackSize;
#endif

TEST_F(TcpServerTest, NoLimitIsCappedAndConnectionThreadsHaveSmallStacks)
{
    std::atomic<size_t> largestStack{0};
    server_->SetExecuteHandler([&](TcpConnection& c) {
        pthread_attr_t attributes;
        size_t size = 0;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &size);
            ::pthread_attr_destroy(&attributes);
        }
        for (size_t seen = largestStack.load(); size > seen && !largestStack.compare_exchange_weak(seen, size);) {
        }
        const std::string line = c.ReadLn();
        if (line == "PASS" && !c.SignIn()) {
            c.WriteLn("<full>");
            return;
        }
        c.WriteLn("<" + line + ">");
    });
    server_->SetMaxConnections(0);
    const int port = start();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < TcpServer::kMaxSignedIn; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->Connect(port)) << i;
        ASSERT_EQ(clients.back()->ReadLine(), "1000 X10Halvorine Server") << i;
        ASSERT_TRUE(signIn(*clients.back())) << i;
    }
    // The signed-in clients are as many as there may be; the rest of the cap is for
    // connections that have not given the password yet.
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < TcpServer::kMaxWithoutPassword; ++i) {
        waiting.push_back(greeted("127.0.3." + std::to_string(1 + i / 2), port));
        ASSERT_TRUE(waiting.back()) << i;
    }
    waiting.front()->Send("PASS\n");
    EXPECT_EQ(waiting.front()->ReadLine(), "<full>");
    EXPECT_TRUE(refused("127.0.3.100", port));
    EXPECT_TRUE(WaitUntil([&] { return log_.Has("SOCKET ", "Socket Server Error: [127.0.3.100] Too many connections."); }));
    EXPECT_EQ(server_->ConnectionCount(), TcpServer::kConnectionCap);
    EXPECT_TRUE(WaitUntil([&] { return largestStack.load() > 0; }));
    EXPECT_LE(largestStack.load(), kStackAllowed);

    // A place that frees up is taken again.
    clients.front()->Close();
    EXPECT_TRUE(WaitUntil([&] { return server_->SignedInCount() < TcpServer::kMaxSignedIn; }));
    EXPECT_TRUE(signIn(*waiting.front()));
    // The closed connection's place is free once its thread has ended, which may come
    // after its sign-in place was given back.
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() < TcpServer::kConnectionCap; }));
    EXPECT_TRUE(greeted("127.0.3.100", port));
    clients.back()->Send("still here\n");
    EXPECT_EQ(clients.back()->ReadLine(), "<still here>");
}

TEST_F(TcpServerTest, AClientThatNeverReadsIsDroppedWhileTheOthersStayPrompt)
{
    // A send time-out far beyond any round trip below: were the others to wait for the
    // client that never reads, they would wait this long, which no slow machine mistakes
    // for a prompt reply. It is dropped when its queue passes the limit.
    constexpr auto kSendTimeout = 60s;
    server_->SetSendTimeout(kSendTimeout);
    const int port = start();
    TestClient stuck, good;
    ASSERT_TRUE(stuck.Connect(port));
    stuck.ShrinkReceiveBuffer();
    ASSERT_TRUE(good.Connect(port));
    ASSERT_EQ(stuck.ReadLine(), "1000 X10Halvorine Server");
    ASSERT_EQ(good.ReadLine(), "1000 X10Halvorine Server");
    stuck.Send("PASS\n");
    ASSERT_TRUE(WaitUntil([&] { return lines_.load() == 1; }));

    // Device lists of 60 long names (12 kB) as fast as they can be queued, for the
    // clients that gave the password (only the one that never reads); now and then a
    // keep-alive for all.
    std::atomic<bool> stop{false};
    std::atomic<size_t> mostQueued{0};
    std::thread broadcaster([&] {
        const std::vector<std::string> list(60, "Device~" + std::string(200, 'n') + "~A1~0");
        for (int i = 0; !stop.load(); ++i) {
            server_->BroadcastLines(list, [](const TcpConnection& c) { return c.Authenticated(); });
            if (i % 100 == 0)
                server_->BroadcastLines({"KeepAlive"});
            mostQueued.store(std::max(mostQueued.load(), server_->QueuedBytes()));
            std::this_thread::sleep_for(50us);  // leaves the two cores to the clients too
        }
    });

    // Round trips of five requests at once: the replies come promptly and in order.
    std::chrono::steady_clock::duration worst{};
    for (int round = 0; round < 200 || (round < 5000 && server_->ConnectionCount() > 1); ++round) {
        const auto sent = std::chrono::steady_clock::now();
        good.Send("a" + std::to_string(round) + "\nb\nc\nd\ne\n");
        ASSERT_EQ(good.ReadReply(), "<a" + std::to_string(round) + ">");
        for (const char* next : {"<b>", "<c>", "<d>", "<e>"})
            ASSERT_EQ(good.ReadReply(), next);
        worst = std::max(worst, std::chrono::steady_clock::now() - sent);
    }
    stop.store(true);
    broadcaster.join();

    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
    EXPECT_TRUE(log_.Has("  ERROR", "Error trying to send socket command so disconnecting..."));
    EXPECT_TRUE(stuck.WaitClosed(10s));
    // Well under the send time-out, which is what one stuck client used to cost everybody.
    EXPECT_LT(worst, kSendTimeout / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
    EXPECT_LE(mostQueued.load(), TcpConnection::kMaxQueuedBytes + 65536);
}

TEST_F(TcpServerTest, AClientThatReadsTooSlowlyIsDroppedAfterTheSendTimeOut)
{
    server_->SetSendTimeout(1s);
    const int port = start();
    TestClient slow;
    ASSERT_TRUE(slow.Connect(port));
    slow.ShrinkReceiveBuffer();
    ASSERT_EQ(slow.ReadLine(), "1000 X10Halvorine Server");

    // Fill what the system buffers between us, then queue well over what one read takes
    // and well under the queue's limit, so that only the time-out can drop the client.
    // The queue is judged by its size, never by how fast the system takes it.
    constexpr size_t kHeld = 128 * 1024;
    const std::vector<std::string> chunk(8, std::string(32768, 's'));
    for (int i = 0; i < 400 && server_->QueuedBytes() < kHeld; ++i) {
        server_->BroadcastLines(chunk);
        WaitUntil([&] { return server_->QueuedBytes() == 0 || server_->QueuedBytes() >= kHeld; }, 100ms);
    }
    ASSERT_LT(server_->QueuedBytes(), TcpConnection::kMaxQueuedBytes);

    // It takes a little now and then, never all of it: it reads only while the queue holds
    // far more than one read, and no more than a bounded amount in all, whatever the pace
    // of either side. Where the system grows its own buffer and takes the whole queue, more
    // is queued: the system's buffer is bounded, so the queue soon stays.
    size_t read = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!slow.Closed() && std::chrono::steady_clock::now() < start + 30s) {
        if (server_->QueuedBytes() == 0 && server_->ConnectionCount() > 0)
            server_->BroadcastLines(chunk);
        if (server_->QueuedBytes() > kHeld / 2 && read < 64 * 1024)
            read += slow.ReadBytes(1024, 10ms).size();
        if (WaitUntil([&] { return server_->ConnectionCount() == 0; }, 50ms))
            slow.WaitClosed(10s);
    }
    EXPECT_TRUE(slow.Closed());
    EXPECT_TRUE(log_.Has("  ERROR", "Error trying to send socket command so disconnecting..."));
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(TcpServerTest, ListensOnTheAddressGiven)
{
    server_->SetListenAddress("127.0.0.1");
    const int port = start();
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadLine(), "1000 X10Halvorine Server");

    // Only that address is taken: the same port on another loopback address is free,
    // which it would not be had the server bound every address.
    RecordingLogger otherLog;
    TcpServer beside(otherLog);
    beside.SetDefaultPort(port);
    beside.SetListenAddress("127.0.0.2");
    EXPECT_NO_THROW(beside.Activate());
    beside.Deactivate();

    const struct {
        const char* address;
        const char* message;
    } refused[] = {
        {"192.0.2.1", "Cannot assign requested address"},  // no interface here has it
        {"localhost", "The listen address \"localhost\" is not an IPv4 address"},
        {"::1", "The listen address \"::1\" is not an IPv4 address"},
        {"127.0.0.256", "The listen address \"127.0.0.256\" is not an IPv4 address"},
    };
    for (const auto& r : refused) {
        TcpServer other(otherLog);
        other.SetDefaultPort(0);
        other.SetListenAddress(r.address);
        try {
            other.Activate();
            ADD_FAILURE() << "listening on " << r.address;
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), r.message);
        }
        EXPECT_FALSE(other.Active());
    }
}

}  // namespace
}  // namespace x10
