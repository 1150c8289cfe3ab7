// Hands calls from other threads to the main thread's event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace x10 {

class MainThreadInvoker {
public:
    // Create on the main thread, with the application object in place.
    MainThreadInvoker();
    ~MainThreadInvoker();

    // Runs `call` on the main thread and waits for it; a failure of the call is
    // raised again here as an Exception with the same message. Calls run one at a time, in the order handed over, also
    // when one of them opens a nested event loop (a message box). On the main
    // thread itself the call runs at once.
    void Invoke(const std::function<void()>& call);

    // Runs `call` on the main thread later, without waiting for it. Safe from any thread.
    void Post(std::function<void()> call);

    // Fails every waiting call, and every later one, with `reason`. Shutdown uses
    // this so that no connection thread waits for a main thread that is busy
    // stopping the server.
    void Cancel(const std::string& reason);

private:
    struct Task {
        std::function<void()> call;
        bool waited = true;  // false: posted, nobody waits for the outcome
        bool done = false;
        bool failed = false;
        std::string message;
    };
    void drain();
    void finish(Task& task, bool failed, const std::string& message);

    // Workers wake the main thread through a pipe rather than by posting Qt events
    // from their own threads, so no Qt code runs off the main thread here.
    int wakeFds_[2] = {-1, -1};
    QObject context_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Task>> queue_;
    bool cancelled_ = false;
    std::string cancelReason_;
    bool running_ = false;  // main thread only
};

}  // namespace x10
