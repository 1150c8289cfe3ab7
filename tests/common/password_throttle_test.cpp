// The password throttle shared by the TCP protocol and the web remote, on a clock of its own.

#include "common/password_throttle.h"

#include "common/address_group.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using Verdict = PasswordThrottle::Verdict;

class PasswordThrottleTest : public ::testing::Test {
protected:
    PasswordThrottle::TimePoint now_{std::chrono::steady_clock::time_point{} + 1h};
    // The second argument is the longest wait, 300 s here, where the doubling below stops.
    PasswordThrottle web_{[this] { return now_; }, std::chrono::minutes(5)};

    Verdict guess(const std::string& address, bool right = false)
    {
        // The password is only known through the callback, which lets Check refuse without
        // checking it.
        return web_.Check(address, [right] { return right; });
    }
};

TEST_F(PasswordThrottleTest, WaitsDoubleUpToTheLongestAndAlwaysEnd)
{
    // Five wrong guesses a second apart pass with no wait; the fifth starts a 30 s wait, so 1 s
    // later 29 s remain.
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
    // Each round jumps to the end of the wait and fails once more: 30 s becomes 60, 120 and 240,
    // then 480 and 600 are both held at 300.
    for (std::chrono::seconds wait : expected) {
        now_ += web_.Wait("10.0.0.9");
        ASSERT_EQ(web_.Wait("10.0.0.9"), 0s) << "the wait ends";
        EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong);
        EXPECT_EQ(web_.Wait("10.0.0.9"), std::min(wait * 2, std::chrono::seconds(300)));
    }
    // 0.5 s remains of the 300 s wait; Wait reports whole seconds, rounded up.
    now_ += 299s + 500ms;
    EXPECT_EQ(web_.Wait("10.0.0.9"), 1s) << "rounded up";
    now_ += 500ms;
    EXPECT_EQ(guess("10.0.0.9", true), Verdict::Right);
    EXPECT_EQ(guess("10.0.0.9"), Verdict::Wrong) << "a right password forgets the address";
    EXPECT_EQ(web_.Wait("10.0.0.9"), 0s);
}

TEST_F(PasswordThrottleTest, FourSlipsAMinuteNeverWaitAndTheTcpDefaultIsLonger)
{
    // Guesses 16 s apart never put more than four into any minute, so no wait ever begins.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(guess("a"), Verdict::Wrong) << i;
        now_ += 16s;
    }
    EXPECT_EQ(web_.Wait("a"), 0s);

    // Built with the clock alone: five failures and six doubled waits end at 15 minutes, the
    // default longest wait, since 960 s and 1800 s are both held there.
    PasswordThrottle tcp([this] { return now_; });
    for (int i = 0; i < 5; ++i)
        tcp.Check("b", [] { return false; });
    for (int i = 0; i < 6; ++i) {
        now_ += tcp.Wait("b");
        tcp.Check("b", [] { return false; });
    }
    EXPECT_EQ(tcp.Wait("b"), 15min);
}

TEST_F(PasswordThrottleTest, GuessesFromManyAddressesHoldStrangersButNotTheOwner)
{
    EXPECT_EQ(guess("192.168.1.20", true), Verdict::Right) << "the owner's phone, earlier";
    EXPECT_EQ(guess("192.168.1.30", true), Verdict::Right) << "a visitor, once";
    now_ += 24h * 29;

    // 31 guesses from 31 addresses within a minute: none of them is held by its own limit.
    for (int i = 1; i <= 31; ++i) {
        EXPECT_EQ(guess("127.0.0." + std::to_string(i)), Verdict::Wrong) << i;
        now_ += 1s;
    }
    bool asked = false;
    EXPECT_EQ(web_.Check("127.0.0.200", [&] { return asked = true; }), Verdict::Refused);
    EXPECT_FALSE(asked) << "a refused address is not even checked";
    // The first of the 31 came at the start and now is 31 s later, so 29 s remain until it is a
    // minute old.
    EXPECT_EQ(web_.Wait("127.0.0.200"), 29s) << "until the first of the 31 is a minute old";
    EXPECT_EQ(guess("192.168.1.20"), Verdict::Wrong) << "the owner's address may still try";
    EXPECT_EQ(guess("192.168.1.20", true), Verdict::Right);
    EXPECT_EQ(web_.Wait("192.168.1.20"), 0s);

    now_ += 30s;
    EXPECT_EQ(guess("127.0.0.200", true), Verdict::Right) << "the ceiling lifts once the guesses stop";

    // Trust lasts 30 days from the last right password.
    now_ += 24h;
    for (int i = 1; i <= 31; ++i)
        guess("127.0.1." + std::to_string(i));
    EXPECT_EQ(guess("192.168.1.30", true), Verdict::Refused) << "last signed in 30 days ago";
    EXPECT_EQ(guess("192.168.1.20", true), Verdict::Right);
    EXPECT_EQ(guess("127.0.0.200", true), Verdict::Right) << "signed in a day ago";
}

TEST_F(PasswordThrottleTest, AnIpv6HostIsOneAddressForItsWholeSlash64)
{
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(guess("2001:db8:1:2::" + std::to_string(i)), Verdict::Wrong) << i;
    EXPECT_EQ(guess("2001:db8:1:2:aaaa::1", true), Verdict::Refused);
    EXPECT_EQ(guess("2001:db8:1:3::1", true), Verdict::Right) << "the next /64 is another host";
}

TEST(AddressGroupTest, CountsAnIpv6Slash64AsOneAddress)
{
    // IPv4 and IPv4-mapped addresses stay one address; an IPv6 address becomes its lower-case /64
    // with any zone dropped; other text is kept as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.7", "10.0.0.7"},
        {"::ffff:10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"phone", "phone"},
        {"", ""},
    };
    for (const auto& [address, group] : cases)
        EXPECT_EQ(AddressGroup(address), group) << address;
}

}  // namespace
}  // namespace x10
