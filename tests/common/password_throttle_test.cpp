// The password throttle shared by the TCP protocol and the web remote, on a clock of its own.

#include "common/password_throttle.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using Verdict = PasswordThrottle::Verdict;

class PasswordThrottleTest : public ::testing::Test {
protected:
    PasswordThrottle::TimePoint now_{std::chrono::steady_clock::time_point{} + 1h};
    PasswordThrottle web_{[this] { return now_; }, std::chrono::minutes(5)};

    Verdict guess(const std::string& address, bool right = false)
    {
        return web_.Check(address, [right] { return right; });
    }
};

TEST_F(PasswordThrottleTest, WaitsDoubleUpToTheLongestAndAlwaysEnd)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(web_.Wait("10.0.0.9"), 0s) << i;
        EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong) << i;
        now_ += 1s;
    }
    // The fifth failure was 1 s ago; the right password waits too.
    EXPECT_EQ(web_.Wait("10.0.0.9"), 29s);
    EXPECT_EQ(guess("10.0.0.9", true), Verdict::Refused);
    EXPECT_EQ(web_.Wait("10.0.0.8"), 0s) << "per address";
    EXPECT_EQ(guess("10.0.0.8", true), Verdict::Right);

    // Once waiting has begun, each wrong password after a wait doubles the next one.
    const std::chrono::seconds expected[] = {30s, 60s, 120s, 240s, 300s, 300s};
    for (std::chrono::seconds wait : expected) {
        now_ += web_.Wait("10.0.0.9");
        ASSERT_EQ(web_.Wait("10.0.0.9"), 0s) << "the wait ends";
        EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong);
        EXPECT_EQ(web_.Wait("10.0.0.9"), std::min(wait * 2, std::chrono::seconds(300)));
    }
    now_ += 299s + 500ms;
    EXPECT_EQ(web_.Wait("10.0.0.9"), 1s) << "rounded up";
    now_ += 500ms;
    EXPECT_EQ(guess("10.0.0.9", true), Verdict::Right);
    EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong) << "a right password forgets the address";
    EXPECT_EQ(web_.Wait("10.0.0.9"), 0s);
}

TEST_F(PasswordThrottleTest, FourSlipsAMinuteNeverWaitAndTheTcpDefaultIsLonger)
{
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(guess("a"), Verdict::Wrong) << i;
        now_ += 16s;
    }
    EXPECT_EQ(web_.Wait("a"), 0s);

    PasswordThrottle tcp([this] { return now_; });
    for (int i = 0; i < 5; ++i)
        tcp.Check("b", [] { return false; });
    for (int i = 0; i < 6; ++i) {
        now_ += tcp.Wait("b");
        tcp.Check("b", [] { return false; });
    }
    EXPECT_EQ(tcp.Wait("b"), 15min);
}

}  // namespace
}  // namespace x10
