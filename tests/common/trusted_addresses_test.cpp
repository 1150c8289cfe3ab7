// The addresses that signed in lately, kept over a restart in a file of their own.

#include "common/trusted_addresses.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace x10 {
namespace {

using namespace std::chrono_literals;

class TrustedAddressesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/x10-trusted-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/trusted.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The lambda reads now_ on each call, so moving now_ moves the clock the addresses see.
    TrustedAddresses::Clock clock()
    {
        return [this] { return now_; };
    }
    std::string text() const
    {
        std::ifstream in(file_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string dir_, file_;
    // A fixed start, in whole seconds since the clock's epoch, that the test moves by hand.
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

TEST_F(TrustedAddressesTest, KeptOverARestartForThirtyDaysFromTheLastSignIn)
{
    {
        // Built inside a block so it is gone before the second instance reads the file.
        TrustedAddresses trusted(file_, clock());
        trusted.Trust("192.168.1.20");
        now_ += 10 * 24h;
        trusted.Trust("192.168.1.30");
        // Written for the owner alone.
        struct stat info {};
        ASSERT_EQ(::stat(file_.c_str(), &info), 0);
        // No permission bits are set for group or others.
        EXPECT_EQ(info.st_mode & 077, 0u);
    }
    now_ += 25 * 24h;  // 35 days after the first, 25 after the second
    TrustedAddresses restarted(file_, clock());
    // An empty problem means the file was read without trouble.
    EXPECT_EQ(restarted.LoadProblem(), "");
    EXPECT_FALSE(restarted.Trusted("192.168.1.20"));
    EXPECT_TRUE(restarted.Trusted("192.168.1.30"));
    EXPECT_FALSE(restarted.Trusted("192.168.1.40"));
    // Now 30 days after the second sign-in: trust ends at exactly 30 days.
    now_ += 5 * 24h;
    EXPECT_FALSE(restarted.Trusted("192.168.1.30")) << "30 days have passed";
}

TEST_F(TrustedAddressesTest, WhatCannotBeUsedOfTheFileIsLeftOut)
{
    // The file stores whole seconds, so the case lines are built from now_ in seconds.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    const struct {
        std::string file;
        std::vector<std::string> trusted;
        std::string problem;
    } cases[] = {
        {"x10halvorine-trusted-addresses 1\n" + std::to_string(now - 60) + " 10.0.0.1\n" +
             std::to_string(now + 3600) + " 10.0.0.2\nnonsense\n" + std::to_string(now - 60) + " 10.0.0.3\n",
         {"10.0.0.1", "10.0.0.3"}, ""},  // a time to come and a line that does not read: left out alone
        {"something else\n" + std::to_string(now - 60) + " 10.0.0.1\n", {}, "is damaged"},
    };
    // Each case overwrites the file: a header line, then lines of seconds and an address. An entry
    // stamped after now, or a line that does not read, is dropped alone, while a wrong header
    // drops the whole file as damaged.
    for (const auto& c : cases) {
        std::ofstream(file_) << c.file;
        TrustedAddresses trusted(file_, clock());
        EXPECT_EQ(trusted.LoadProblem(), c.problem) << c.file;
        for (const char* key : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
            EXPECT_EQ(trusted.Trusted(key), std::find(c.trusted.begin(), c.trusted.end(), key) != c.trusted.end())
                << key << " of " << c.file;
    }
}

TEST_F(TrustedAddressesTest, AtMostTheNewestTwoHundredFiftySixAreKept)
{
    TrustedAddresses trusted(file_, clock());
    // i from 0 to kMax gives one address more than is kept; the first, seen longest ago, is
    // dropped both in memory and in the file a restart reads.
    for (std::size_t i = 0; i <= TrustedAddresses::kMax; ++i) {
        trusted.Trust("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        now_ += 1s;
    }
    EXPECT_FALSE(trusted.Trusted("10.0.0.0")) << "the longest unseen went";
    EXPECT_TRUE(trusted.Trusted("10.0.0.1"));
    TrustedAddresses restarted(file_, clock());
    EXPECT_FALSE(restarted.Trusted("10.0.0.0"));
    EXPECT_TRUE(restarted.Trusted("10.0.1.0"));
}

}  // namespace
}  // namespace x10
