#include "app/main_thread.h"

#include "common/errors.h"

#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace x10 {

MainThreadInvoker::MainThreadInvoker()
{
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception(std::string("Cannot create a pipe: ") + std::strerror(errno));
    notifier_ = std::make_unique<QSocketNotifier>(wakeFds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] {
        char bytes[64];
        while (::read(wakeFds_[0], bytes, sizeof bytes) > 0) {
        }
        drain();
    });
}

MainThreadInvoker::~MainThreadInvoker()
{
    Cancel("The program is ending");
    notifier_.reset();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void MainThreadInvoker::Invoke(const std::function<void()>& call)
{
    if (QThread::currentThread() == context_.thread()) {
        call();
        return;
    }
    auto task = std::make_shared<Task>();
    task->call = call;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            throw Exception(cancelReason_);
        queue_.push_back(task);
    }
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);  // a full pipe means a wake-up is pending already
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&task] { return task->done; });
    // Only the message crosses threads: the waiting side raises its own copy.
    if (task->failed)
        throw Exception(task->message);
}

void MainThreadInvoker::Post(std::function<void()> call)
{
    auto task = std::make_shared<Task>();
    task->call = std::move(call);
    task->waited = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        queue_.push_back(task);
    }
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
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
            finish(*task, false, {});
        } catch (const std::exception& e) {
            finish(*task, true, e.what());
        } catch (...) {
            finish(*task, true, "Unknown error");
        }
    }
    running_ = false;
}

void MainThreadInvoker::finish(Task& task, bool failed, const std::string& message)
{
    {
        std::lock_guard lock(mutex_);
        task.done = true;
        task.failed = failed;
        task.message = message;
    }
    finished_.notify_all();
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
        finish(*task, true, reason);
}

}  // namespace x10
