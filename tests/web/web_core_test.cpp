// The web remote in the program's core, with the real device control and a simulated
// CM11A: API commands become the right blocks on the serial line, and changes from the
// TCP protocol and from the power line reach the live feed.

#include "web_fixture.h"

#include "app/core.h"
#include "app/headless_frontend.h"
#include "cm11sim/cm11_simulator.h"
#include "support/test_core.h"

#include <sstream>

namespace x10test {
namespace {

class WebCoreTest : public ::testing::Test {
protected:
    WebCoreTest() { TestApplication(); }

    // The CM11A simulator is COM1; slot 3 (C1) is an appliance, slot 4 (D1) a motion sensor.
    void start(const std::string& settings = "Device=0\nComPort=1\n")
    {
        core_.Start(frontEnd_, "ComDevice1=" + sim_.SlavePath() + "\nHttpPort=" + std::to_string(webPort_) +
                                   "\nListenAddress=127.0.0.1\nDeviceModule3=1\nDeviceModule4=2\n" + settings);
    }

    httplib::Result post(const std::string& path, const std::string& body)
    {
        httplib::Client client("127.0.0.1", webPort_);
        client.set_read_timeout(20);
        return client.Post(path, {{"Authorization", "Bearer lanterns5086"}}, body, "application/json");
    }

    // Waits until the simulator has decoded exactly these commands since the last call.
    bool received(const std::vector<std::string>& expected)
    {
        const bool arrived = sim_.WaitFor([&] { return sim_.Commands().size() >= expected.size(); }, 20s);
        const std::vector<std::string> commands = sim_.Commands();
        sim_.ClearRecords();
        EXPECT_EQ(commands, expected);
        return arrived && commands == expected;
    }

    x10sim::Cm11Simulator sim_;
    std::ostringstream boxes_;
    x10::HeadlessFrontEnd frontEnd_{boxes_};
    const int webPort_ = FreePort();
    TestCore core_;
};

TEST_F(WebCoreTest, ApiCommandsReachTheCm11aAsTheRightBlocks)
{
    start();
    ServeWhile([&] {
        ASSERT_EQ(post("/api/devices/1", R"({"command":"on"})")->status, 200);
        ASSERT_TRUE(sim_.WaitFor([&] { return !sim_.Commands().empty(); }, 20s));
        const std::vector<std::string> transcript = sim_.Transcript();
        ASSERT_TRUE(received({"A1 ON"}));
        const auto address = std::find(transcript.begin(), transcript.end(), "PC 04 66");
        ASSERT_NE(address, transcript.end()) << "the address block of A1";
        EXPECT_NE(std::find(address, transcript.end(), "PC 06 62"), transcript.end()) << "then A's On";

        const struct {
            const char* path;
            const char* body;
            std::vector<std::string> blocks;
            const char* state;
        } cases[] = {
            // Percent in, the CM11A's 22 steps out.
            {"/api/devices/1", R"({"command":"dim","amount":30})", {"A1 DIM 7"}, R"("level":70)"},
            {"/api/devices/1", R"({"command":"bright"})", {"A1 BRIGHT 2"}, R"("level":80)"},
            // From an unknown state: on, then down from full.
            {"/api/devices/2", R"({"command":"level","amount":40})", {"B1 ON", "B1 DIM 13"}, R"("level":40)"},
            // From a known level: the difference.
            {"/api/devices/2", R"({"command":"level","amount":70})", {"B1 BRIGHT 7"}, R"("level":70)"},
            {"/api/devices/3", R"({"command":"off"})", {"C1 OFF"}, R"("state":"off")"},
            // What Z99 does: every enabled device in turn, but the sensor at D1.
            {"/api/all", R"({"command":"off"})", {"A1 OFF", "B1 OFF", "C1 OFF", "E1 OFF"}, R"("state":"off")"},
        };
        for (const auto& c : cases) {
            auto response = post(c.path, c.body);
            ASSERT_TRUE(response) << c.body;
            EXPECT_EQ(response->status, 200) << c.body << " " << response->body;
            EXPECT_NE(response->body.find(c.state), std::string::npos) << c.body << " " << response->body;
            EXPECT_TRUE(received(c.blocks)) << c.path << " " << c.body;
        }
    });
    EXPECT_TRUE(core_.Logged("  HTTP", "Command from 127.0.0.1: B1 LEVEL 40"));
}

TEST_F(WebCoreTest, AWaitingCommandIsAnsweredOnceTheCm11aConfirmedIt)
{
    start();
    ServeWhile([&] {
        const auto waited = post("/api/devices/1", R"({"command":"on","wait":true})");
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->status, 200) << waited->body;
        // Answered after the CM11A took it: confirmed, and by which way.
        EXPECT_EQ(sim_.Commands(), std::vector<std::string>{"A1 ON"});
        for (const char* part : {R"("interface":"CM11A")", R"("path":"powerline","pending":false)", R"("state":"on")"})
            EXPECT_NE(waited->body.find(part), std::string::npos) << part << " in " << waited->body;

        for (const char* body : {R"({"command":"on","wait":"yes"})", R"({"command":"on","wait":1})"}) {
            const auto refused = post("/api/devices/1", body);
            EXPECT_EQ(refused->status, 400) << body;
            EXPECT_NE(refused->body.find("wait: must be true or false"), std::string::npos) << refused->body;
        }
        EXPECT_EQ(post("/api/all", R"({"command":"off","wait":"now"})")->status, 400);
    });
}

TEST_F(WebCoreTest, TcpRequestsAndTheWallSwitchReachTheFeed)
{
    start();
    ServeWhile([&] {
        FeedReader feed(webPort_, {{"Authorization", "Bearer lanterns5086"}});
        ASSERT_TRUE(feed.WaitFor("retry: 3000\n\n"));

        TestClient tcp;
        ASSERT_TRUE(tcp.Connect(core_.Port()));
        ASSERT_TRUE(tcp.ReadLine());
        tcp.Send("PASS~lanterns5086\r\nDEVICE~sendplc~\"C1 ON\"\r\n");
        EXPECT_EQ(tcp.ReadReply().value_or("").rfind("VER~", 0), 0u);
        EXPECT_EQ(tcp.ReadReply(), "MSG~SENDPLC C1 ON");
        EXPECT_TRUE(feed.WaitFor(R"("address":"C1","changed":")")) << feed.Text();
        // Sending (the state still what was known, the target what was asked), then
        // confirmed once the CM11A acknowledged it.
        EXPECT_TRUE(feed.WaitFor(R"("module":"appliance","name":"X10 Device 03","pending":true,"room":"","slot":3,"source":null,)"
                                 R"("state":"unknown","target":{"level":null,"state":"on"},"type":"powerline"},"type":"device"})"))
            << feed.Text();
        EXPECT_TRUE(feed.WaitFor(R"("module":"appliance","name":"X10 Device 03","path":"powerline","pending":false,"room":"","slot":3,"source":"sent",)"
                                 R"("state":"on","type":"powerline"},"type":"device"})"))
            << feed.Text();

        // The motion sensor at D1 reports On over the power line, once C1's exchange is over
        // (a poll between a checksum and its acknowledgement is another matter).
        ASSERT_TRUE(sim_.WaitFor([&] {
            const auto transcript = sim_.Transcript();
            return transcript.size() >= 2 && transcript[transcript.size() - 2] == "PC 00" && transcript.back() == "IF 55" &&
                   std::find(transcript.begin(), transcript.end(), "PC 06 22") != transcript.end();
        }));
        sim_.SendPoll({0x03, 0x02, 0xA6, 0xA2});

        EXPECT_TRUE(feed.WaitFor(R"(data: {"address":"D1","amount":null,"function":"ON","interface":"CM11A",)"
                                 R"("type":"heard"})"))
            << feed.Text();
        EXPECT_TRUE(feed.WaitFor(R"("module":"sensor","name":"X10 Device 04","path":"powerline","pending":false,"room":"","slot":4,"source":"heard","state":"on")"))
            << feed.Text();
        OnMain([&] { core_.Stop(); });
        EXPECT_TRUE(feed.WaitEnded());
    });
}

TEST_F(WebCoreTest, TheSettingsPageSwitchesTheInterfaceAtOnce)
{
    // A Firecracker on a port that is not there: the command fails with the port's message.
    start("Device=2\nComDevice2=/nonexistent/ttyX10\nComPort=2\n");
    ServeWhile([&] {
        auto failed = post("/api/devices/1", R"({"command":"on"})");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 502);
        EXPECT_NE(Json(failed).value("error").toString().indexOf("Unable to open com port"), -1) << failed->body;

        httplib::Client client("127.0.0.1", webPort_);
        auto saved = client.Put("/api/settings", {{"Authorization", "Bearer lanterns5086"}},
                                R"({"interface":"cm11","comPort":1})", "application/json");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, 200) << saved->body;
        EXPECT_EQ(post("/api/devices/1", R"({"command":"on"})")->status, 200);
        EXPECT_TRUE(received({"A1 ON"}));
    });
    EXPECT_EQ(core_.Core().Settings().Interface(), x10::InterfaceChoice::Cm11);
}

}  // namespace
}  // namespace x10test
