// Keeps an interface's device open from the moment the settings choose it, so that what
// the house sends is heard before any command goes out: a thread of its own opens it,
// and while it is missing, refused or lost tries again by itself (1 s, doubling to 30 s).
// The loss is logged once and the return once, never each try.
//
// Threads: Keep and Release come from the main thread; Lost, Opened, Answering and
// Health from any thread. The attempt runs on the keeper's thread with no lock of the
// keeper held, so it may take the interface's own locks.
#pragma once

#include "common/logger.h"
#include "interfaces/interface_health.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace x10 {

// The waits between tries: `first`, doubling after each failure, at most `most`.
struct RetryBackoff {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds most{30000};

    // The wait after `failures` failed tries in a row (1 or more).
    std::chrono::milliseconds After(int failures) const;
};

class LinkKeeper {
public:
    // Tries once to open the device (doing nothing when it is open already) and says how
    // it stands then: Open, or why not. `path` is the one Keep named.
    using Attempt = std::function<InterfaceHealth(const std::string& path)>;
    // How it stands changed (any thread but a caller of the keeper's own methods).
    using Changed = std::function<void(const InterfaceHealth&)>;

    LinkKeeper(Logger& log, std::string name, Attempt attempt, Changed changed = {}, RetryBackoff backoff = {});
    ~LinkKeeper();
    LinkKeeper(const LinkKeeper&) = delete;
    LinkKeeper& operator=(const LinkKeeper&) = delete;

    // Main thread: keep the device at `path` open ("USB" for the USB interface); tries at
    // once. Called again with another path, it starts over there.
    void Keep(const std::string& path);
    // Main thread: no longer in use; nothing is tried, and the health reads Closed. The
    // caller closes the device itself.
    void Release();
    // Ends the thread (before the interface that the attempt uses goes).
    void Stop();

    // Any thread: the device was lost (unplugged, the line failed): tries again at once,
    // then backs off.
    void Lost(const std::string& error);
    // Any thread: a command opened it meanwhile.
    void Opened();
    // Any thread: open, and it answered (true) or did not answer a command (false).
    void Answering(bool answering);

    InterfaceHealth Health() const;
    bool Keeping() const;

private:
    void run();
    // Under mutex_: records `health` and says whether it changed.
    bool setLocked(InterfaceHealth health);
    void logChange(const InterfaceHealth& health);
    void tell(const InterfaceHealth& health);

    Logger& log_;
    const std::string name_;
    Attempt attempt_;
    Changed changed_;
    const RetryBackoff backoff_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool keeping_ = false;
    bool tryNow_ = false;
    std::uint64_t generation_ = 0;  // a new Keep or Release: an attempt under way counts for nothing
    std::string path_;
    int failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::optional<std::chrono::steady_clock::time_point> lastLost_;
    int flaps_ = 0;  // losses in a row, each soon after the one before
    InterfaceHealth health_;
    // What the log last said of it: the loss and the return are logged once each.
    LinkState logged_ = LinkState::Open;
    std::thread thread_;
};

}  // namespace x10
