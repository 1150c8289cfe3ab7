#include "app/main_thread.h"

#include "common/errors.h"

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
    Cancel();
    notifier_.reset();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void MainThreadInvoker::Post(std::function<void()> call)
{
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        queue_.push_back(std::move(call));
    }
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);  // a full pipe means a wake-up is pending already
}

void MainThreadInvoker::drain()
{
    // A call that runs a nested event loop must not let the next call start inside it.
    if (running_)
        return;
    running_ = true;
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                break;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            call();
        } catch (...) {
            // Nobody waits for a posted call: its failure is its own.
        }
    }
    running_ = false;
}

void MainThreadInvoker::Cancel()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        dropped.swap(queue_);
    }
}

}  // namespace x10
