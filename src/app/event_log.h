// The event log: one line per entry in "x10halvorine.log", holding this run's entries;
// the previous runs', and the older parts of a long run's, are in "x10halvorine.log.1"
// (the newest) to ".5", so that a flood of entries cannot push the history out at once.
#pragma once

#include "common/logger.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace x10 {

class EventLog : public Logger {
public:
    using Clock = std::function<std::tm()>;  // local time of an entry
    // Past this size the file becomes ".1" and a new one is begun, so the log costs at
    // most kKeptFiles + 1 times this much disk.
    static constexpr uint64_t kDefaultSizeLimit = 10 * 1024 * 1024;
    // The files kept besides the current one: ".1" to ".5".
    static constexpr int kKeptFiles = 5;
    // The most the log writes in a second, whatever floods it: ten minutes of it fill
    // fewer than the kept files, so the entries from before are still in them. The ways
    // in limit what each client can cause well below this; this holds for all at once.
    static constexpr uint64_t kMaxBytesPerSecond = 64 * 1024;
    static constexpr const char* kLeftOutTitle = "   LOG";
    // The most held back while the file cannot be written (a full disk): later entries
    // are counted instead, and the count is logged once the file takes entries again.
    static constexpr size_t kMaxHeldBack = 256 * 1024;
    using RateClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit EventLog(std::string fileName = "x10halvorine.log", Clock clock = {});

    // Inactive until the start of the run: entries before that are dropped.
    void SetActive(bool active);
    bool Active() const;

    // Starts this run's file: the previous one becomes "<name>.1" (the older ones move up
    // to ".5", the oldest goes), and a
    // new empty file is made, readable by its owner only. Its full path is fixed here,
    // against the current directory. Raises Exception "Cannot create file ..." when it
    // cannot be made, saying so when the name is a symbolic link, which is never followed.
    void Clear();

    void SetSizeLimit(uint64_t bytes);
    // Tests: the clock of the per-second limit.
    void SetRateClock(RateClock clock);

    // Appends "[time]title>description" CR LF, control bytes of the description written
    // as "\xNN" (see FormatLine). Raises Exception "Cannot create file
    // "<path>". <reason>" when the file cannot be written; the entry is kept and
    // goes out with the next entry that can be written (up to kMaxHeldBack of them).
    void AddLogEntry(const std::string& title, const std::string& description) override;

    std::string FullPath() const;
    // Told once when entries stop reaching the file (the error's message), and once when
    // they reach it again, so that a log nobody can write is not a silent one. Runs on
    // the thread whose entry found out, with the log locked: it must not log.
    void SetWriteStateReporter(std::function<void(const std::string&)> reporter);

    // The line of one entry, without CR LF: ">" in the title is doubled, since the
    // first single ">" after "]" ends it. Bytes below 0x20 and 0x7F in the description
    // are written as "\xNN": descriptions carry what clients and devices sent, which
    // must not be able to end a line or forge one.
    static std::string FormatLine(const std::tm& time, const std::string& title, const std::string& description);
    // The locale's short date and its time; the time is left out at exactly 00:00:00.
    static std::string FormatTime(const std::tm& time);

private:
    void flushLocked();
    // Keeps `line` for the file, or counts it when kMaxHeldBack wait already.
    void holdLocked(const std::string& line);
    // Moves the files up one place and the file itself to ".1"; false when it could not move.
    bool shiftLocked();
    void writeFailed(const std::string& message);
    // Opens the file for writing, never through a symbolic link; -1 with errno on failure.
    int openLocked(int flags) const;
    std::string openErrorLocked(int error) const;

    const std::string fileName_;
    const Clock clock_;
    mutable std::mutex mutex_;
    bool active_ = false;
    std::string fullPath_;
    // Bytes not yet in the file; the cost of an entry never grows with the log.
    std::string pending_;
    std::function<void(const std::string&)> reporter_;
    bool failing_ = false;
    uint64_t sizeLimit_ = kDefaultSizeLimit;
    RateClock rateClock_;
    std::chrono::steady_clock::time_point windowStart_{};
    uint64_t windowBytes_ = 0;
    uint64_t leftOut_ = 0;
    uint64_t heldBackLeftOut_ = 0;  // entries dropped while kMaxHeldBack were held back
};

}  // namespace x10
