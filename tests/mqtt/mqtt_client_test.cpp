// When the client gives up MQTT 5 for 3.1.1: only for a broker that shows it cannot
// speak MQTT 5, never for one that has answered in it, and once for good.
#include "mqtt/mqtt_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace x10 {
namespace {

using End = MqttAttemptEnd;

TEST(MqttProtocolChoice, FallsBackOnlyForABrokerWithoutMqtt5AndForGood)
{
    struct Case {
        const char* what;
        std::vector<End> ends;
        int fallsBackAt;  // the index of the end that makes it fall back; -1: never
    };
    const Case cases[] = {
        {"refused version at once", {End::VersionRefused}, 0},
        {"refused version once the broker is up", {End::NotReached, End::NotReached, End::VersionRefused}, 2},
        {"closed unanswered twice in a row", {End::ClosedUnanswered, End::ClosedUnanswered}, 1},
        {"unreachable between two unanswered closes",
         {End::ClosedUnanswered, End::NotReached, End::ClosedUnanswered},
         2},
        {"a broker going down once, then accepting",
         {End::ClosedUnanswered, End::Accepted, End::ClosedUnanswered, End::ClosedUnanswered},
         -1},
        {"refused a password in MQTT 5", {End::ClosedUnanswered, End::Refused, End::ClosedUnanswered, End::ClosedUnanswered}, -1},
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

}  // namespace
}  // namespace x10
