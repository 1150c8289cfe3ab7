// The command thread on its own: order, failures of a command, and a cancel that lets
// every waiting caller go.

#include "control/command_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace x10 {
namespace {

TEST(CommandWorker, RunsOneAtATimeInOrderAndTurnsWhatARunRaisesIntoItsFailure)
{
    CommandWorker worker;
    std::vector<int> order;  // only the command thread writes it
    std::vector<CommandOutcome> outcomes;
    std::promise<void> lastDone;
    for (int i = 0; i < 5; ++i)
        worker.Enqueue(
            [&order, i] {
                order.push_back(i);
                return CommandOutcome{};
            },
            [](const CommandOutcome&) {});
    worker.Enqueue([]() -> CommandOutcome { throw std::runtime_error("the line is gone"); },
                   [&](const CommandOutcome& outcome) { outcomes.push_back(outcome); });
    worker.Enqueue([]() -> CommandOutcome { throw 42; },
                   [&](const CommandOutcome& outcome) {
                       outcomes.push_back(outcome);
                       lastDone.set_value();
                   });
    lastDone.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].result.message, "the line is gone");
    EXPECT_FALSE(outcomes[0].reported) << "nobody showed it yet";
    EXPECT_EQ(outcomes[1].result.message, "Unknown error");

    const CommandResult result = worker.RunAndWait([] { return CommandOutcome{CommandResult::Failed("no"), true}; });
    EXPECT_EQ(result.message, "no");
}

TEST(CommandWorker, ACancelLetsEveryWaiterGoWhileACommandRuns)
{
    CommandWorker worker;
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<CommandResult> firstResult;
    std::thread first([&] {
        firstResult.set_value(worker.RunAndWait([&] {
            started.set_value();
            released.wait();
            return CommandOutcome{};
        }));
    });
    started.get_future().wait();
    // Queued behind the running one: a caller waiting, and one that does not wait.
    std::promise<CommandResult> secondResult;
    std::thread second([&] { secondResult.set_value(worker.RunAndWait([] { return CommandOutcome{}; })); });
    std::promise<CommandOutcome> dropped;
    worker.Enqueue([] { return CommandOutcome{}; }, [&](const CommandOutcome& o) { dropped.set_value(o); });

    EXPECT_FALSE(worker.Ending());
    worker.Cancel("The server is shutting down");
    worker.Cancel("a second reason");  // the first one stays
    EXPECT_TRUE(worker.Ending());
    // Nobody waits for the running command any more, and the queued ones fail.
    EXPECT_EQ(firstResult.get_future().get().message, "The server is shutting down");
    first.join();
    const CommandOutcome droppedOutcome = dropped.get_future().get();
    EXPECT_EQ(droppedOutcome.result.message, "The server is shutting down");
    EXPECT_TRUE(droppedOutcome.reported) << "nothing to show for a cancelled command";
    // The second caller was either dropped from the queue or never got in: the same answer.
    EXPECT_EQ(secondResult.get_future().get().message, "The server is shutting down");
    second.join();

    // Later commands fail at once, on the caller's thread.
    bool answered = false;
    worker.Enqueue([] { return CommandOutcome{}; }, [&](const CommandOutcome& o) {
        answered = !o.result.ok;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(worker.RunAndWait([] { return CommandOutcome{}; }).message, "The server is shutting down");

    // Stop waits for the running command to end.
    release.set_value();
    worker.Stop();
    worker.Stop();
}

}  // namespace
}  // namespace x10
