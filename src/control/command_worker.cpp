/*
 * Runs queued command jobs one at a time on a thread of its own, in queue order, with each job's
 * finish called after its run on that thread. Enqueue and RunAndWait feed the deque under one
 * mutex; Cancel empties it and fails each dropped job, and every later one, with the first reason,
 * and Stop then sets the stopping flag and joins the thread.
 */
#include "control/command_worker.h"

#include <memory>

namespace x10 {

CommandWorker::CommandWorker() : thread_([this] { loop(); }) {}

CommandWorker::~CommandWorker()
{
    Stop();
}

void CommandWorker::Enqueue(Run run, Finish finish)
{
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            jobs_.push_back(Job{std::move(run), std::move(finish)});
            jobsChanged_.notify_one();
            return;
        }
        reason = cancelReason_;
    }
    finish(CommandOutcome{CommandResult::Failed(reason), true});
}

CommandResult CommandWorker::RunAndWait(Run run)
{
    struct Waiter {
        bool done = false;
        CommandResult result;
    };
    // Shared so the waiter outlives this call: after a cancel the wait may return while the job
    // still runs, and its finish writes into the waiter later.
    auto waiter = std::make_shared<Waiter>();
    Enqueue(std::move(run), [this, waiter](const CommandOutcome& outcome) {
        std::lock_guard lock(mutex_);
        waiter->done = true;
        waiter->result = outcome.result;
        resultsChanged_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // Woken by the finish lambda or by Cancel, whichever comes first.
    resultsChanged_.wait(lock, [&] { return waiter->done || cancelled_; });
    return waiter->done ? waiter->result : CommandResult::Failed(cancelReason_);
}

void CommandWorker::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            jobsChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Reached only while stopping with an empty queue; Stop's Cancel has swapped the queue
            // away before stopping_ is set.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        CommandOutcome outcome;
        // An exception becomes a failed, unreported outcome, so the loop goes on and finish still
        // runs.
        try {
            outcome = job.run();
        } catch (const std::exception& e) {
            outcome = CommandOutcome{CommandResult::Failed(e.what()), false};
        } catch (...) {
            outcome = CommandOutcome{CommandResult::Failed("Unknown error"), false};
        }
        job.finish(outcome);
    }
}

void CommandWorker::Cancel(const std::string& reason)
{
    std::deque<Job> dropped;
    std::string why;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            cancelReason_ = reason;
        }
        why = cancelReason_;
        dropped.swap(jobs_);
    }
    ending_ = true;
    resultsChanged_.notify_all();
    // Finishes run outside the lock, since one such as RunAndWait's locks the same mutex.
    for (Job& job : dropped)
        job.finish(CommandOutcome{CommandResult::Failed(why), true});
}

void CommandWorker::Stop()
{
    Cancel(kEnding);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    jobsChanged_.notify_all();
    // Joining from the command thread itself, as when Stop is reached inside a job, would
    // deadlock, so that case skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

}  // namespace x10
