/*
 * Tests the retry timing and the link keeper that watches one interface's connection. RetryBackoff
 * turns a count of failures into a wait. LinkKeeper is given a logger, a label, an attempt
 * callback and an optional health callback. Keep starts it on a path; Lost, Answering, Opened and
 * Release report events; Health reads the current state, path, error and next retry. FakeDevice
 * takes the place of the hardware, so each test changes its state and then waits until the
 * keeper's attempts see the change.
 */
#include "interfaces/link_keeper.h"

#include "support/recording_logger.h"
#include "support/test_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace x10 {
namespace {

using namespace std::chrono_literals;
using x10test::WaitUntil;

TEST(RetryBackoff, DoublesFromTheFirstWaitUpToTheLongest)
{
    // With the default backoff the wait starts at 1s and doubles with each failure up to a 30s
    // cap. Five failures give 16s, six would give 32s and are held at 30s, and a count as large as
    // 1000 must still give 30s.
    const RetryBackoff backoff;
    const struct {
        int failures;
        std::chrono::milliseconds wait;
    } cases[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {1000, 30s}};
    for (const auto& c : cases)
        EXPECT_EQ(backoff.After(c.failures), c.wait) << c.failures << " failures";
}

// A device that the test plugs in and out: the keeper's attempt reads it.
class FakeDevice {
public:
    InterfaceHealth Attempt()
    {
        // The count is atomic and taken outside the lock, so the test thread can poll it while
        // attempts are made. The state is read under the mutex because Set may run at the same
        // moment.
        ++attempts;
        InterfaceHealth health;
        std::lock_guard lock(mutex);
        health.state = state;
        // Every state other than Open carries the same error text, and the tests match it word for
        // word in the keeper's health and in its log lines.
        if (state != LinkState::Open)
            health.error = "Unable to open com port: 2";
        return health;
    }
    void Set(LinkState now)
    {
        std::lock_guard lock(mutex);
        state = now;
    }
    std::atomic<int> attempts{0};
    std::mutex mutex;
    LinkState state = LinkState::NotFound;
};

class LinkKeeperTest : public ::testing::Test {
protected:
    // The short backoff, 10ms doubling to 40ms, keeps the waits brief. The health callback records
    // each state it is told, under its own mutex, because the test thread reads the list later.
    LinkKeeperTest()
        : keeper_(
              log_, "CM11A", [this](const std::string&) { return device_.Attempt(); },
              [this](const InterfaceHealth& health) {
                  std::lock_guard lock(toldMutex_);
                  told_.push_back(health.state);
              },
              RetryBackoff{10ms, 40ms})
    {
    }

    LinkState state() const { return keeper_.Health().state; }
    size_t errorLines() const { return log_.Descriptions(" ERROR").size(); }
    size_t returnLines() const { return log_.Descriptions("  INIT ").size(); }

    x10test::RecordingLogger log_;
    FakeDevice device_;
    std::mutex toldMutex_;
    std::vector<LinkState> told_;
    // It is declared last, so it is built after the logger, device and list its callbacks use, and
    // destroyed before them.
    LinkKeeper keeper_;
};

TEST_F(LinkKeeperTest, AMissingDeviceIsTriedAgainUntilItComesAndTheLossAndReturnAreLoggedOnce)
{
    EXPECT_EQ(state(), LinkState::Closed);
    keeper_.Keep("/dev/ttyUSB0");
    // Four attempts, with waits of 10, 20 and 40ms between them, show the keeper retrying a
    // missing device by itself. The longest wait is 40ms, so the next retry below lies at most
    // 40ms from now.
    ASSERT_TRUE(WaitUntil([&] { return device_.attempts.load() >= 4; }));
    const InterfaceHealth away = keeper_.Health();
    EXPECT_EQ(away.state, LinkState::NotFound);
    EXPECT_EQ(away.path, "/dev/ttyUSB0");
    EXPECT_EQ(away.error, "Unable to open com port: 2");
    ASSERT_TRUE(away.nextRetry.has_value());
    EXPECT_LE(*away.nextRetry, std::chrono::system_clock::now() + 40ms);
    // Several attempts have failed by now, yet there is only one error line: the loss is logged
    // once, not on each try.
    EXPECT_EQ(log_.Descriptions(" ERROR"),
              std::vector<std::string>{
                  "CM11A at /dev/ttyUSB0: not found (Unable to open com port: 2); trying again by itself"});

    device_.Set(LinkState::Open);
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::Open; }));
    EXPECT_FALSE(keeper_.Health().nextRetry.has_value());
    EXPECT_TRUE(keeper_.Health().error.empty());
    EXPECT_TRUE(log_.Has("  INIT ", "CM11A at /dev/ttyUSB0 is open again"));

    // Open, nothing is tried: the next try comes with a loss.
    const int attempts = device_.attempts.load();
    device_.Set(LinkState::NotFound);
    // While the link is open the keeper tries nothing on its own, so a new attempt can only follow
    // this reported loss.
    keeper_.Lost("Unable to read from com port: 5");
    ASSERT_TRUE(WaitUntil([&] { return device_.attempts.load() > attempts && state() == LinkState::NotFound; }));
    device_.Set(LinkState::Open);
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::Open; }));
    // Two error lines are expected: the first not-found and the loss reported through Lost. Two
    // return lines are expected, one for each reopening.
    EXPECT_EQ(errorLines(), 2u) << "each loss once, never each try";
    EXPECT_EQ(returnLines(), 2u);
    std::lock_guard lock(toldMutex_);
    EXPECT_EQ(told_.front(), LinkState::NotFound);
    EXPECT_EQ(told_.back(), LinkState::Open);
}

TEST_F(LinkKeeperTest, NotAnsweringAndReleaseAreToldAndACommandsOpenCounts)
{
    device_.Set(LinkState::Open);
    keeper_.Keep("/dev/ttyUSB0");
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::Open; }));
    EXPECT_EQ(errorLines(), 0u);
    EXPECT_EQ(returnLines(), 0u) << "opening at start is no return";

    // A repeated Answering(false) must not log a second line, and the state goes back to Open only
    // with Answering(true).
    keeper_.Answering(false);
    EXPECT_EQ(state(), LinkState::NotAnswering);
    keeper_.Answering(false);
    EXPECT_EQ(log_.Descriptions(" ERROR"), std::vector<std::string>{"CM11A at /dev/ttyUSB0: not answering"});
    keeper_.Answering(true);
    EXPECT_EQ(state(), LinkState::Open);

    keeper_.Release();
    EXPECT_EQ(state(), LinkState::Closed);
    EXPECT_FALSE(keeper_.Keeping());
    // After Release, neither Lost nor Opened changes anything until Keep is called again.
    keeper_.Lost("gone");
    keeper_.Opened();
    EXPECT_EQ(state(), LinkState::Closed) << "what comes after the release changes nothing";

    // Kept again on another path that is missing, then opened by a command.
    device_.Set(LinkState::InUse);
    keeper_.Keep("/dev/ttyUSB1");
    ASSERT_TRUE(WaitUntil([&] { return state() == LinkState::InUse; }));
    EXPECT_EQ(keeper_.Health().path, "/dev/ttyUSB1");
    device_.Set(LinkState::Open);
    // A command that opens the device reports it through Opened. This sets Open at once and drops
    // the scheduled retry, without waiting for an attempt.
    keeper_.Opened();
    EXPECT_EQ(state(), LinkState::Open);
    EXPECT_FALSE(keeper_.Health().nextRetry.has_value());
}

TEST(LinkKeeper, ADeviceLostAgainSoonAfterIsTriedLaterNotAtOnce)
{
    x10test::RecordingLogger log;
    FakeDevice device;
    device.Set(LinkState::Open);
    LinkKeeper keeper(
        log, "CM15A/CM19A", [&](const std::string&) { return device.Attempt(); }, {}, RetryBackoff{2s, 60s});
    keeper.Keep("USB");
    ASSERT_TRUE(WaitUntil([&] { return keeper.Health().state == LinkState::Open; }));
    // The first loss is tried again at once.
    keeper.Lost("USB read failed: LIBUSB_ERROR_NO_DEVICE");
    ASSERT_TRUE(WaitUntil([&] { return device.attempts.load() == 2 && keeper.Health().state == LinkState::Open; }));
    // Lost again right after: the next try waits, so a device that opens and fails at once
    // cannot keep the keeper busy.
    keeper.Lost("USB read failed: LIBUSB_ERROR_NO_DEVICE");
    const InterfaceHealth flapping = keeper.Health();
    EXPECT_EQ(flapping.state, LinkState::Failed);
    EXPECT_EQ(flapping.error, "USB read failed: LIBUSB_ERROR_NO_DEVICE");
    ASSERT_TRUE(flapping.nextRetry.has_value());
    EXPECT_GT(*flapping.nextRetry, std::chrono::system_clock::now() + 1s);
    EXPECT_EQ(device.attempts.load(), 2);
    ASSERT_TRUE(WaitUntil([&] { return keeper.Health().state == LinkState::Open; }));
    // The third attempt is the one made after the 2s wait.
    EXPECT_EQ(device.attempts.load(), 3);
}

}  // namespace
}  // namespace x10
