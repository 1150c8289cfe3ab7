// Hands calls from other threads to the main thread's event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace x10 {

class MainThreadInvoker {
public:
    // Create on the main thread, with the application object in place.
    MainThreadInvoker();
    ~MainThreadInvoker();

    // Runs `call` on the main thread later, without waiting for it. Safe from any thread.
    // Calls run one at a time, in the order handed over, also when one of them opens a
    // nested event loop (a message box); a call that raises does not stop the others.
    void Post(std::function<void()> call);

    // Drops every call not yet run, and every later one. Shutdown uses this so that
    // nothing runs into what is being taken down.
    void Cancel();

private:
    void drain();

    // Workers wake the main thread through a pipe rather than by posting Qt events
    // from their own threads, so no Qt code runs off the main thread here.
    int wakeFds_[2] = {-1, -1};
    QObject context_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool cancelled_ = false;
    bool running_ = false;  // main thread only
};

}  // namespace x10
