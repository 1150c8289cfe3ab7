// The limit on log lines that outsiders can cause, on a clock of its own.

#include "common/flood_limited_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace x10 {
namespace {

using namespace std::chrono_literals;

struct Lines : Logger {
    std::vector<std::string> lines;
    void AddLogEntry(const std::string& title, const std::string& description) override
    {
        lines.push_back(title + "|" + description);
    }
};

class FloodLimitedLogTest : public ::testing::Test {
protected:
    // A fixed start that the test moves by hand; the log reads it through the lambda below.
    FloodLimitedLog::TimePoint now_{std::chrono::steady_clock::time_point{} + 1h};
    Lines log_;
    // Members are built in declaration order, so now_ and log_ exist before limited_ takes them.
    FloodLimitedLog limited_{log_, [this] { return now_; }};
};

TEST_F(FloodLimitedLogTest, OneLineASecondPerAddressAndACountOfTheRest)
{
    // 1000 rounds of 900 µs fill 0.9 s, inside the first second of both addresses, so each writes
    // only its first line and counts the other 999.
    for (int i = 0; i < 1000; ++i) {
        limited_.Add("10.0.0.7", "WEB", "Refused sign-in " + std::to_string(i));
        limited_.Add("10.0.0.8", "WEB", "Refused sign-in");
        now_ += 900us;
    }
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"WEB|Refused sign-in 0", "WEB|Refused sign-in"}));

    now_ += 200ms;
    limited_.Add("10.0.0.7", "TCP", "next");
    EXPECT_EQ(log_.lines.at(2), "WEB|999 more like these from 10.0.0.7 left out");
    EXPECT_EQ(log_.lines.at(3), "TCP|next");

    limited_.Flush();
    ASSERT_EQ(log_.lines.size(), 5u) << "10.0.0.7's new second is not over; 10.0.0.8's is";
    EXPECT_EQ(log_.lines.at(4), "WEB|999 more like these from 10.0.0.8 left out");
    now_ += 1s;
    limited_.Flush();
    EXPECT_EQ(log_.lines.size(), 5u) << "nothing left out since";

    limited_.Add("2001:db8::1", "WEB", "a");
    limited_.Add("2001:db8::2", "WEB", "b");
    now_ += 1s;
    limited_.Flush();
    EXPECT_EQ(log_.lines.back(), "WEB|1 more like it from 2001:db8::/64 left out") << "one /64, one address";
}

TEST_F(FloodLimitedLogTest, AFloodFromEverywhereStaysBounded)
{
    // More addresses than are remembered, all within one second: the ones past the
    // limit share one key and one line.
    const std::size_t addresses = FloodLimitedLog::kMaxAddresses + 500;
    for (std::size_t i = 0; i < addresses; ++i)
        limited_.Add("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256),
                     "TCP", "Refused");
    // One line for each remembered address plus the first line of the shared key; the other 499
    // are only counted.
    EXPECT_EQ(log_.lines.size(), FloodLimitedLog::kMaxAddresses + 1);
    now_ += 1s;
    limited_.Flush();
    EXPECT_EQ(log_.lines.back(), "TCP|499 more like these from other addresses left out");
    limited_.Add("10.9.9.9", "TCP", "later");
    EXPECT_EQ(log_.lines.back(), "TCP|later") << "room again once the second is over";
}

TEST_F(FloodLimitedLogTest, SaysWhetherALineWasWrittenAndCountsEverythingAtTheEnd)
{
    EXPECT_TRUE(limited_.Add("10.0.0.7", "TCP", "first"));
    now_ += 500ms;
    EXPECT_FALSE(limited_.Add("10.0.0.7", "TCP", "second"));
    limited_.Flush();
    EXPECT_EQ(log_.lines.size(), 1u) << "the second is not over";
    // FlushAll also writes counts for seconds not yet over, and a second call finds nothing left
    // to count.
    limited_.FlushAll();
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"TCP|first", "TCP|1 more like it from 10.0.0.7 left out"}));
    limited_.FlushAll();
    EXPECT_EQ(log_.lines.size(), 2u);
}

}  // namespace
}  // namespace x10
