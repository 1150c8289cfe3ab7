// The web remote against floods from loopback: hosts that hold connections open, floods
// of wrong passwords on one connection and from many addresses. Several hosts are played
// from 127.0.0.x source addresses; the password throttle and the log's limit go by a
// clock that stands still unless the test moves it.

#include "web_fixture.h"

#include "app/event_log.h"
#include "common/password_throttle.h"

#include <QFile>

#include <map>
#include <regex>
#include <sstream>

namespace x10test {
namespace {

class WebFloodTest : public WebFixture {
protected:
    int OpenConnections() { return OnMain([&] { return remote_->Connections(); }); }

    // The web remote's log lines that name `address`.
    std::vector<std::string> LinesAbout(const std::string& address) const
    {
        std::vector<std::string> found;
        for (const std::string& line : log_.Descriptions(x10::web::WebRemote::kLogTitle))
            if (line.find("from " + address + " ") != std::string::npos ||
                line.find("from " + address + ":") != std::string::npos)
                found.push_back(line);
        return found;
    }
};

const std::string kHalfRequest = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Not-Yet: ";
const std::string kFeedHeaders = "Authorization: Bearer lanterns5086\r\n";

TEST_F(WebFloodTest, AHostThatReopensHalfSentRequestsCannotLockAPhoneOut)
{
    Start(OnTestClock());
    Serve([&] {
        std::atomic<bool> phoneDone{false};
        std::atomic<int> cut{0};
        // 40 connections from one host, each with half a request line, each reopened as
        // soon as it is cut; for as long as the phone needs, at most a minute.
        std::thread churn([&] {
            std::vector<std::unique_ptr<RawClient>> sockets;
            for (int i = 0; i < 40; ++i) {
                sockets.push_back(std::make_unique<RawClient>("127.0.0.2"));
                if (sockets.back()->Connect(Port()))
                    sockets.back()->Send(kHalfRequest);
            }
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!phoneDone && std::chrono::steady_clock::now() < deadline) {
                std::vector<pollfd> polled;
                for (const auto& socket : sockets)
                    polled.push_back(pollfd{socket->Fd(), POLLIN, 0});
                if (::poll(polled.data(), polled.size(), 50) <= 0)
                    continue;
                for (size_t i = 0; i < polled.size(); ++i) {
                    if (polled[i].revents == 0 || !sockets[i]->WaitClosed(0ms))
                        continue;
                    ++cut;
                    if (sockets[i]->Connect(Port()))
                        sockets[i]->Send(kHalfRequest);
                }
            }
        });
        EXPECT_TRUE(WaitUntil([&] { return cut >= 40; }, 30s)) << "the host is churning";

        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            RawClient phone("127.0.0.3");
            ASSERT_TRUE(phone.Connect(Port()));
            answered += phone.Get("/api/health") == "HTTP/1.1 200 OK" ? 1 : 0;
        }
        EXPECT_EQ(answered, 20);
        EXPECT_LE(OpenConnections(), x10::web::HttpLimits{}.maxPerAddress + 1) << "the host holds its share only";
        phoneDone = true;
        churn.join();
        EXPECT_GE(cut, 40);
    });
    // Each cut is a line outsiders cause: one, while the clock stands still; the count at the stop.
    EXPECT_EQ(LinesAbout("127.0.0.2"),
              std::vector<std::string>{"Connection from 127.0.0.2 closed to make room: 8 open from that address"});
    clock_.Advance(1s);
    remote_->Stop();
    const std::vector<std::string> lines = LinesAbout("127.0.0.2");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]+ more like these from 127\\.0\\.0\\.2 left out")))
        << lines[1];
}

TEST_F(WebFloodTest, ANinthConnectionFromOneAddressTakesThePlaceOfItsOldestWaitingOne)
{
    Start();
    Serve([&] {
        std::vector<std::unique_ptr<RawClient>> host;
        for (int i = 0; i < 8; ++i) {
            host.push_back(std::make_unique<RawClient>("127.0.0.2"));
            ASSERT_TRUE(host.back()->Connect(Port()));
        }
        ASSERT_TRUE(WaitUntil([&] { return OpenConnections() == 8; }));
        // Answered and kept alive, the first now waits for its next request: the
        // shortest wait of all.
        ASSERT_EQ(host[0]->Get("/api/health"), "HTTP/1.1 200 OK");

        RawClient other("127.0.0.3");
        ASSERT_TRUE(other.Connect(Port()));
        std::vector<std::unique_ptr<RawClient>> newer;
        for (size_t oldest : {1, 2}) {
            newer.push_back(std::make_unique<RawClient>("127.0.0.2"));
            ASSERT_TRUE(newer.back()->Connect(Port()));
            EXPECT_TRUE(host[oldest]->WaitClosed()) << oldest;
            EXPECT_EQ(newer.back()->Get("/api/health"), "HTTP/1.1 200 OK") << oldest;
        }
        EXPECT_EQ(host[0]->Get("/api/health"), "HTTP/1.1 200 OK") << "kept";
        EXPECT_EQ(host[7]->Get("/api/health"), "HTTP/1.1 200 OK") << "kept";
        EXPECT_EQ(other.Get("/api/health"), "HTTP/1.1 200 OK") << "another address is not touched";

        // Eight live feeds from one address are all busy: a ninth is closed at once.
        std::vector<std::unique_ptr<RawClient>> feeds;
        for (int i = 0; i < 8; ++i) {
            feeds.push_back(std::make_unique<RawClient>("127.0.0.4"));
            ASSERT_TRUE(feeds.back()->Connect(Port()));
            ASSERT_EQ(feeds.back()->Get("/api/events", kFeedHeaders), "HTTP/1.1 200 OK");
        }
        RawClient ninth("127.0.0.4");
        ASSERT_TRUE(ninth.Connect(Port()));
        EXPECT_TRUE(ninth.WaitClosed());
        EXPECT_EQ(OnMain([&] { return remote_->FeedClients(); }), 8u);
    });
    EXPECT_TRUE(log_.Has("  HTTP", "Connection from 127.0.0.2 closed to make room: 8 open from that address"));
    EXPECT_TRUE(log_.Has("  HTTP", "Connection from 127.0.0.4 refused: 8 open from that address"));
}

std::string readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST_F(WebFloodTest, AWrongPasswordFloodWritesAFewLinesAndTheHistoryStays)
{
    // Log files small enough that the flood, a line per request, would push the first
    // entries out of all six many times over.
    x10::EventLog file(dir_.filePath("x10halvorine.log").toStdString());
    file.SetSizeLimit(4 * 1024);
    file.SetActive(true);
    file.Clear();
    Start(OnTestClock(), &file);

    const struct {
        const char* address;
        int requests;
        bool passwordHeader;
    } hosts[] = {
        {"127.0.0.1", 2000, false},  // the reported flood: one kept-alive connection
        {"127.0.0.2", 500, false},
        {"127.0.0.3", 500, true},
        {"127.0.0.4", 500, false},
    };
    Serve([&] {
        for (const auto& host : hosts) {
            auto client = Client(host.address);
            client->set_keep_alive(true);
            client->set_tcp_nodelay(true);  // the body goes without waiting for the head's acknowledgement
            std::map<int, int> statuses;
            for (int i = 0; i < host.requests; ++i) {
                auto response = host.passwordHeader
                                    ? client->Get("/api/devices", {{"Authorization", "Bearer guess"}})
                                    : client->Post("/api/login", R"({"password":"guess"})", "application/json");
                ASSERT_TRUE(response) << host.address << " " << i;
                ++statuses[response->status];
            }
            EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {429, host.requests - 5}})) << host.address;
        }
    });
    clock_.Advance(1s);
    remote_.reset();

    std::string kept;
    for (int n = x10::EventLog::kKeptFiles; n >= 1; --n)
        kept += readFile(dir_.filePath("x10halvorine.log." + QString::number(n)));
    kept += readFile(dir_.filePath("x10halvorine.log"));
    std::vector<std::string> lines;
    std::istringstream in(kept);
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_replace(line, std::regex("^\\[[^\\]]*\\]  HTTP>|\r$"), ""));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Web remote on port " + std::to_string(Port()) + " (HTTP)",
                         "Web remote at http://127.0.0.1:" + std::to_string(Port()) + "/",
                         "Login from 127.0.0.1: Passwords Do Not Match!",
                         "Login from 127.0.0.2: Passwords Do Not Match!",
                         "Password header from 127.0.0.3: Passwords Do Not Match!",
                         "Login from 127.0.0.4: Passwords Do Not Match!",
                         // Once their second is over, the count of the rest.
                         "1999 more like these from 127.0.0.1 left out",
                         "499 more like these from 127.0.0.2 left out",
                         "499 more like these from 127.0.0.3 left out",
                         "499 more like these from 127.0.0.4 left out",
                     }));
}

TEST_F(WebFloodTest, GuessingFromManyAddressesLocksOutStrangersButNotTheOwner)
{
    Start(OnTestClock());
    Serve([&] {
        const std::string right = R"({"password":"lanterns5086"})";
        const std::string wrong = R"({"password":"guess"})";
        EXPECT_EQ(Client("127.0.0.250")->Post("/api/login", right, "application/json")->status, 200)
            << "the owner's phone signed in before";

        // 200 addresses, one guess each: each stays far below its own limit.
        std::map<int, int> statuses;
        for (int n = 2; n < 202; ++n) {
            auto response = Client("127.0.0." + std::to_string(n))->Post("/api/login", wrong, "application/json");
            ASSERT_TRUE(response) << n;
            ++statuses[response->status];
            if (response->status == 429) {
                EXPECT_EQ(response->get_header_value("Retry-After"), "60") << n;
            }
        }
        const int allowed = x10::PasswordThrottle::kCeilingFailures + 1;
        EXPECT_EQ(statuses, (std::map<int, int>{{401, allowed}, {429, 200 - allowed}}));

        auto stranger = Client("127.0.0.220")->Post("/api/login", right, "application/json");
        ASSERT_TRUE(stranger);
        EXPECT_EQ(stranger->status, 429) << "even with the right password";
        EXPECT_EQ(stranger->get_header_value("Retry-After"), "60");
        EXPECT_FALSE(stranger->has_header("Set-Cookie"));
        EXPECT_EQ(Client("127.0.0.221")->Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}})->status, 429)
            << "nor with the password header";

        EXPECT_EQ(Client("127.0.0.250")->Post("/api/login", right, "application/json")->status, 200);
        EXPECT_EQ(Client("127.0.0.250")->Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}})->status, 200);

        clock_.Advance(61s);
        EXPECT_EQ(Client("127.0.0.220")->Post("/api/login", right, "application/json")->status, 200)
            << "once the guessing has stopped for a minute";
    });
    EXPECT_TRUE(log_.Has("  HTTP", "Login from 127.0.0.220: refused, too many wrong passwords (wait 60 s)"));
}

}  // namespace
}  // namespace x10test
