/*
 * Runs one background thread per keeper that calls the attempt until the device opens, spacing
 * failed tries with RetryBackoff. Keep starts or redirects the keeping, and Release and Stop end
 * it. Lost, Opened and Answering report what the interface saw between tries. All shared state
 * sits under mutex_, while the attempt, the log and the Changed callback run with it released. Any
 * call that changes the goal bumps generation_, which voids the attempt already in flight.
 */
#include "interfaces/link_keeper.h"

#include "interfaces/x10_interface.h"

namespace x10 {

std::chrono::milliseconds RetryBackoff::After(int failures) const
{
    std::chrono::milliseconds wait = first;
    for (int i = 1; i < failures && wait < most; ++i)
        wait *= 2;
    return std::min(wait, most);
}

LinkKeeper::LinkKeeper(Logger& log, std::string name, Attempt attempt, Changed changed, RetryBackoff backoff)
    : log_(log), name_(std::move(name)), attempt_(std::move(attempt)), changed_(std::move(changed)), backoff_(backoff)
{
    health_.name = name_;
}

LinkKeeper::~LinkKeeper()
{
    Stop();
}

void LinkKeeper::Keep(const std::string& path)
{
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        keeping_ = true;
        tryNow_ = true;
        ++generation_;
        if (path != path_)
            logged_ = LinkState::Open;  // another device: its loss is news again
        path_ = path;
        failures_ = 0;
        due_.reset();
        // The thread is made on the first Keep only and lives until Stop; later calls just wake
        // it.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void LinkKeeper::Release()
{
    InterfaceHealth closed;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        keeping_ = false;
        tryNow_ = false;
        ++generation_;
        due_.reset();
        failures_ = 0;
        // Resetting what was logged makes the first loss after keeping resumes appear in the log
        // again.
        logged_ = LinkState::Open;
        closed.name = name_;
        closed.path = path_;
        changed = setLocked(closed);
    }
    wake_.notify_all();
    // tell runs outside the lock so a Changed callback may call Health without deadlocking.
    if (changed)
        tell(closed);
}

void LinkKeeper::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Waits for a try under way to finish; Keep after Stop returns at once, so the thread is never
    // made again.
    if (thread_.joinable())
        thread_.join();
}

void LinkKeeper::Lost(const std::string& error)
{
    InterfaceHealth lost;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (!keeping_)
            return;
        // Lost again soon after the last loss (a device that opens but fails at once):
        // the waits grow as for a failed open, so a flapping device cannot keep the
        // thread busy; otherwise it is tried again at once.
        const auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::milliseconds(0);
        // Example with the defaults: a second loss 5 s after the first sets flaps_ to 1 and waits
        // 1 s, and a third soon after waits 2 s. A loss more than 30 s after the previous one
        // retries at once.
        if (lastLost_ && now - *lastLost_ < backoff_.most)
            wait = backoff_.After(++flaps_);
        else
            flaps_ = 0;
        lastLost_ = now;
        lost = health_;
        lost.state = LinkState::Failed;
        lost.error = error;
        lost.nextRetry = std::chrono::system_clock::now() + wait;
        // No logChange here: logged_ still holds the state from before the loss, so only a later
        // try that fails writes the loss to the log.
        changed = setLocked(lost);
        if (wait.count() == 0)
            tryNow_ = true;
        else
            due_ = now + wait;
    }
    wake_.notify_all();
    if (changed)
        tell(lost);
}

void LinkKeeper::Opened()
{
    InterfaceHealth open;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // NotAnswering counts as open already, so a command that opens the device cannot hide that
        // it stopped answering.
        if (!keeping_ || health_.state == LinkState::Open || health_.state == LinkState::NotAnswering)
            return;
        open.name = name_;
        open.path = path_;
        open.state = LinkState::Open;
        failures_ = 0;
        due_.reset();
        // A try under way when the command opened it (it found the port busy with that
        // very open) counts for nothing.
        ++generation_;
        changed = setLocked(open);
    }
    if (changed) {
        logChange(open);
        tell(open);
    }
}

void LinkKeeper::Answering(bool answering)
{
    InterfaceHealth now;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (!keeping_)
            return;
        const LinkState from = answering ? LinkState::NotAnswering : LinkState::Open;
        // Only the Open/NotAnswering pair moves here; a reply while the keeper shows a failure
        // leaves that state to the thread's next try.
        if (health_.state != from)
            return;
        now = health_;
        now.state = answering ? LinkState::Open : LinkState::NotAnswering;
        now.error.clear();
        changed = setLocked(now);
    }
    if (changed) {
        logChange(now);
        tell(now);
    }
}

InterfaceHealth LinkKeeper::Health() const
{
    std::lock_guard lock(mutex_);
    return health_;
}

bool LinkKeeper::Keeping() const
{
    std::lock_guard lock(mutex_);
    return keeping_;
}

bool LinkKeeper::setLocked(InterfaceHealth health)
{
    health.name = name_;
    // nextRetry takes part in the comparison, so each failed try counts as a change and is told to
    // the observer, while logged_ keeps the log to one line.
    if (health == health_)
        return false;
    health_ = std::move(health);
    return true;
}

void LinkKeeper::logChange(const InterfaceHealth& health)
{
    LinkState before;
    {
        // Takes mutex_ itself, so callers must have released it.
        std::lock_guard lock(mutex_);
        before = logged_;
        logged_ = health.state;
    }
    if (health.state == before)
        return;
    const std::string what = name_ + " at " + health.path;
    if (health.state == LinkState::Open) {
        // Since logged_ starts as Open, the first successful open logs nothing; only a return
        // after a logged loss does.
        LogQuietly(log_, kStartUpLogTitle, what + " is open again");
        return;
    }
    std::string text = what + ": " + LinkStateWord(health.state);
    if (!health.error.empty())
        text += " (" + health.error + ")";
    // Example: "CM11A at /dev/ttyUSB0: not found; trying again by itself". A NotAnswering line has
    // no such tail, since no try is scheduled for it.
    if (health.state != LinkState::NotAnswering)
        text += "; trying again by itself";
    LogQuietly(log_, kErrorLogTitle, text);
}

void LinkKeeper::tell(const InterfaceHealth& health)
{
    if (!changed_)
        return;
    // An exception from the callback is swallowed, so it cannot end the keeper's thread or escape
    // from a caller's Lost or Opened.
    try {
        changed_(health);
    } catch (...) {
    }
}

void LinkKeeper::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        const bool due = due_ && std::chrono::steady_clock::now() >= *due_;
        if (!tryNow_ && !due) {
            if (due_)
                wake_.wait_until(lock, *due_);
            else
                wake_.wait(lock);
            continue;
        }
        tryNow_ = false;
        due_.reset();
        if (!keeping_)
            continue;
        // Generation and path are copied before unlocking; a Keep, Release or Opened during the
        // attempt changes generation_, and the result is dropped below.
        const std::uint64_t generation = generation_;
        const std::string path = path_;
        lock.unlock();
        InterfaceHealth result;
        try {
            result = attempt_(path);
        } catch (const std::exception& e) {
            result.state = LinkState::Failed;
            result.error = e.what();
        }
        result.path = path;
        lock.lock();
        if (stop_)
            return;
        if (generation != generation_ || !keeping_)
            continue;
        if (result.state == LinkState::Open) {
            failures_ = 0;
            // It answered before, or not yet: a not-answering interface stays so until it answers.
            if (health_.state == LinkState::NotAnswering && health_.path == path)
                result.state = LinkState::NotAnswering;
            result.nextRetry.reset();
        } else {
            ++failures_;
            const auto wait = backoff_.After(failures_);
            due_ = std::chrono::steady_clock::now() + wait;
            result.nextRetry = std::chrono::system_clock::now() + wait;
        }
        const bool changed = setLocked(result);
        lock.unlock();
        if (changed) {
            logChange(result);
            tell(result);
        }
        lock.lock();
    }
}

}  // namespace x10
