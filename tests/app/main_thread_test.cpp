#include "app/main_thread.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace x10 {
namespace {

// Calls posted from several threads run on the main thread, each thread's in the order it
// posted them; one that raises does not stop the others.
TEST(MainThreadInvoker, RunsPostedCallsOnTheMainThreadInOrder)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QThread* const mainThread = QThread::currentThread();
    MainThreadInvoker invoker;

    std::map<int, std::vector<int>> order;  // main thread only
    bool allOnMain = true;
    std::atomic<int> ran{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                invoker.Post([&, w, i] {
                    allOnMain = allOnMain && QThread::currentThread() == mainThread;
                    order[w].push_back(i);
                    ++ran;
                });
                if (i == 10)
                    invoker.Post([] { throw Exception("from the main thread"); });
            }
        });
    for (auto& worker : workers)
        worker.join();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (ran.load() == 60)
            QCoreApplication::quit();
    });
    poll.start(5);
    app.exec();
    EXPECT_TRUE(allOnMain);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[static_cast<size_t>(i)] = i;
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(order[w], expected) << "thread " << w;
}

TEST(MainThreadInvoker, CancelDropsWaitingAndLaterCalls)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    MainThreadInvoker invoker;
    bool ran = false;
    // The main thread never runs its loop before the cancel, as when it is busy shutting down.
    std::thread([&] { invoker.Post([&] { ran = true; }); }).join();
    invoker.Cancel();
    invoker.Post([&] { ran = true; });
    // The wake-ups are in the pipe: the loop sees them, but there is nothing left to run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace x10
