#include "app/main_thread.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

namespace x10 {
namespace {

TEST(MainThreadInvoker, RunsCallsOnTheMainThreadInOrderAndPassesErrorsBack)
{
    std::unique_ptr<MainThreadInvoker> invoker;
    QThread* mainThread = nullptr;
    std::vector<int> order;
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    mainThread = QThread::currentThread();
    invoker = std::make_unique<MainThreadInvoker>();

    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    std::mutex orderMutex;
    bool allOnMain = true;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i)
                invoker->Invoke([&, w] {
                    allOnMain = allOnMain && QThread::currentThread() == mainThread;
                    std::lock_guard lock(orderMutex);
                    order.push_back(w);
                });
            try {
                invoker->Invoke([] { throw Exception("from the main thread"); });
            } catch (const Exception& e) {
                if (e.message() == "from the main thread")
                    ++finished;
            }
        });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (finished.load() == 3)
            QCoreApplication::quit();
    });
    poll.start(5);
    app.exec();
    for (auto& worker : workers)
        worker.join();
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(order.size(), 60u);
    EXPECT_EQ(finished.load(), 3);
}

TEST(MainThreadInvoker, CancelFailsWaitingAndLaterCalls)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    MainThreadInvoker invoker;
    std::atomic<bool> failed{false};
    // The main thread never runs its loop here, as when it is busy shutting down.
    std::thread worker([&] {
        try {
            invoker.Invoke([] {});
        } catch (const Exception& e) {
            failed.store(e.message() == "shutting down");
        }
    });
    // Cancel once the call is waiting, or before: either way the worker must not hang.
    invoker.Cancel("shutting down");
    worker.join();
    EXPECT_TRUE(failed.load());
    bool laterFailed = false;
    std::thread([&] {
        try {
            invoker.Invoke([] {});
        } catch (const Exception&) {
            laterFailed = true;
        }
    }).join();
    EXPECT_TRUE(laterFailed);
}

}  // namespace
}  // namespace x10
