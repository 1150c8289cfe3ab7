// Device control's command thread: runs commands one at a time, in the order they came
// from whichever way in, and lets the callers that wait for one go when the program ends.
// Only this thread talks to the interfaces, so neither the main thread nor any way in
// ever waits on serial or USB I/O of its own.
#pragma once

#include "control/device_control.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace x10 {

// A command's result, and whether the interface has logged and shown the failure already
// (the tray shows only what nobody showed).
struct CommandOutcome {
    CommandResult result;
    bool reported = false;
};

class CommandWorker {
public:
    using Run = std::function<CommandOutcome()>;
    using Finish = std::function<void(const CommandOutcome&)>;

    // The reason Stop gives every command it fails.
    static constexpr const char* kEnding = "The program is ending";

    CommandWorker();
    ~CommandWorker();  // Stop
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Queues `run`; `finish` gets its outcome on the command thread (a failure for what
    // `run` raises). Once cancelled, `finish` is called at once, on the caller's thread,
    // with the reason, counted as reported: there is nothing to show for it.
    void Enqueue(Run run, Finish finish);
    // Queues `run` and waits for its result; a cancel lets the wait go with the reason,
    // even while `run` is still going.
    CommandResult RunAndWait(Run run);

    // Fails every command still waiting, and every later one, with `reason` (the first
    // reason stays); a command being run ends normally, but nobody waits for it any more.
    void Cancel(const std::string& reason);
    // Cancels with kEnding, then waits for the command thread to end. Harmless twice.
    void Stop();
    // Cancelled: a command that runs a while (all devices) stops between its steps.
    bool Ending() const { return ending_.load(); }

private:
    struct Job {
        Run run;
        Finish finish;
    };
    void loop();

    std::mutex mutex_;
    std::condition_variable jobsChanged_;
    std::condition_variable resultsChanged_;
    std::deque<Job> jobs_;
    bool cancelled_ = false;
    bool stopping_ = false;
    std::string cancelReason_;
    std::atomic<bool> ending_{false};
    std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace x10
