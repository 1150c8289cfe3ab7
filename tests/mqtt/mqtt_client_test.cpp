// When the client gives up MQTT 5 for 3.1.1: only when the broker refuses it in its
// answer, never for a connection that ends without one, and once for good.
#include "mqtt/mqtt_client.h"
#include "support/silent_host.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace x10 {
namespace {

using End = MqttAttemptEnd;

TEST(MqttProtocolChoice, FallsBackOnlyWhenTheBrokerRefusesMqtt5AndForGood)
{
    struct Case {
        const char* what;
        std::vector<End> ends;
        int fallsBackAt;  // the index of the end that makes it fall back; -1: never
    };
    const Case cases[] = {
        {"refused version at once", {End::VersionRefused}, 0},
        {"refused version once the broker is up", {End::NotReached, End::NotReached, End::VersionRefused}, 2},
        {"closed unanswered, however often",
         {End::ClosedUnanswered, End::ClosedUnanswered, End::NotReached, End::ClosedUnanswered, End::ClosedUnanswered},
         -1},
        {"closed unanswered twice, then refused version",
         {End::ClosedUnanswered, End::ClosedUnanswered, End::VersionRefused},
         2},
        {"refused a password in MQTT 5", {End::Refused, End::ClosedUnanswered, End::Refused}, -1},
        {"accepted, then restarts that close early", {End::Accepted, End::ClosedUnanswered, End::ClosedUnanswered}, -1},
        {"accepted, then replaced by a broker that says it has no MQTT 5", {End::Accepted, End::VersionRefused}, 1},
        {"never reached", {End::NotReached, End::NotReached, End::NotReached}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MqttProtocolChoice choice;
        EXPECT_TRUE(choice.Mqtt5());
        for (size_t i = 0; i < c.ends.size(); ++i) {
            EXPECT_EQ(choice.After(c.ends[i]), static_cast<int>(i) == c.fallsBackAt) << "end " << i;
            EXPECT_EQ(choice.Mqtt5(), c.fallsBackAt < 0 || static_cast<int>(i) < c.fallsBackAt) << "after end " << i;
        }
        // Remembered: nothing brings MQTT 5 back, and the fallback is told only once.
        for (const End later : {End::Accepted, End::VersionRefused, End::ClosedUnanswered, End::ClosedUnanswered}) {
            const bool wasMqtt5 = choice.Mqtt5();
            const bool fellBack = choice.After(later);
            if (!wasMqtt5) {
                EXPECT_FALSE(fellBack);
                EXPECT_FALSE(choice.Mqtt5());
            }
        }
    }
}

// A client of the host that never answers, with what it reported.
class SilentHostClient {
public:
    explicit SilentHostClient(std::chrono::milliseconds connectTimeout)
    {
        MqttClient::Options options;
        options.host = "127.0.0.1";
        options.port = host_.Port();
        options.clientId = "silent-host-test";
        options.connectTimeout = connectTimeout;
        options.reconnectDelayMax = 1;
        MqttClient::Callbacks callbacks;
        callbacks.connected = [this](bool, const std::string& reason) { note("connected " + reason); };
        callbacks.disconnected = [this](bool expected, const std::string& reason) {
            note((expected ? "expected: " : "") + reason);
        };
        client_ = std::make_unique<MqttClient>(options, callbacks);
    }

    x10test::SilentHost& Host() { return host_; }
    MqttClient& Client() { return *client_; }
    std::vector<std::string> Reports()
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    void note(const std::string& report)
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
    }

    x10test::SilentHost host_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
    std::unique_ptr<MqttClient> client_;
};

TEST(MqttClientConnect, AnAttemptWithoutAnAnswerIsGivenUpAtItsDeadlineAndTheNextFollows)
{
    SilentHostClient silent(std::chrono::milliseconds(300));
    ASSERT_EQ(silent.Client().Start(), "");
    // A connect given up on waits on until the kernel gives up on it too: two waiting
    // connects are two attempts, the second begun after the first was given up.
    ASSERT_TRUE(x10test::WaitUntil([&] { return silent.Host().WaitingConnects() >= 2; }, std::chrono::seconds(60)));
    const std::vector<std::string> reports = silent.Reports();
    ASSERT_FALSE(reports.empty());
    for (const std::string& report : reports)
        EXPECT_EQ(report, "no answer within 300 ms");
    silent.Client().Stop();
}

TEST(MqttClientConnect, StopNeverWaitsForAConnectUnderWay)
{
    // A deadline far off: the connect is certainly under way when the stop comes.
    SilentHostClient silent(std::chrono::hours(1));
    ASSERT_EQ(silent.Client().Start(), "");
    ASSERT_TRUE(x10test::WaitUntil([&] { return silent.Host().WaitingConnects() >= 1; }));
    const auto stopping = std::chrono::steady_clock::now();
    silent.Client().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(silent.Reports(), std::vector<std::string>{}) << "a connect given up for a stop is no failure";
    EXPECT_FALSE(silent.Client().Publish("x10/status", "online", 1, true)) << "the client has ended";
}

}  // namespace
}  // namespace x10
