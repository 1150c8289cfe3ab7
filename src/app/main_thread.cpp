#include "app/main_thread.h"

#include "common/errors.h"

#include <QThread>

namespace x10 {

MainThreadInvoker::MainThreadInvoker() = default;

MainThreadInvoker::~MainThreadInvoker()
{
    Cancel("The program is ending");
}

void MainThreadInvoker::Invoke(const std::function<void()>& call)
{
    if (QThread::currentThread() == context_.thread()) {
        call();
        return;
    }
    auto task = std::make_shared<Task>();
    task->call = call;
    std::future<void> done = task->done.get_future();
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            throw Exception(cancelReason_);
        queue_.push_back(task);
    }
    QMetaObject::invokeMethod(&context_, [this] { drain(); }, Qt::QueuedConnection);
    done.get();
}

void MainThreadInvoker::drain()
{
    // A call that runs a nested event loop must not let the next call start inside it.
    if (running_)
        return;
    running_ = true;
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                break;
            task = queue_.front();
            queue_.pop_front();
        }
        try {
            task->call();
            task->done.set_value();
        } catch (...) {
            task->done.set_exception(std::current_exception());
        }
    }
    running_ = false;
}

void MainThreadInvoker::Cancel(const std::string& reason)
{
    std::deque<std::shared_ptr<Task>> pending;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            cancelReason_ = reason;
        }
        pending.swap(queue_);
    }
    for (auto& task : pending)
        task->done.set_exception(std::make_exception_ptr(Exception(reason)));
}

}  // namespace x10
