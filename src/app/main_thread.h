// Hands calls from other threads to the main thread's event loop.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace x10 {

class MainThreadInvoker {
public:
    // Create on the main thread, with the application object in place.
    MainThreadInvoker();
    ~MainThreadInvoker();

    // Runs `call` on the main thread and waits for it; an exception of the call is
    // raised again here. Calls run one at a time, in the order handed over, also
    // when one of them opens a nested event loop (a message box). On the main
    // thread itself the call runs at once.
    void Invoke(const std::function<void()>& call);

    // Fails every waiting call, and every later one, with `reason`. Shutdown uses
    // this so that no connection thread waits for a main thread that is busy
    // stopping the server.
    void Cancel(const std::string& reason);

private:
    struct Task {
        std::function<void()> call;
        std::promise<void> done;
    };
    void drain();

    QObject context_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Task>> queue_;
    bool cancelled_ = false;
    std::string cancelReason_;
    bool running_ = false;  // main thread only
};

}  // namespace x10
