// The event log: one line per entry in "x10halvorine.log", holding this run's entries only.
#pragma once

#include "common/logger.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace x10 {

class EventLog : public Logger {
public:
    using Clock = std::function<std::tm()>;  // local time of an entry

    explicit EventLog(std::string fileName = "x10halvorine.log", Clock clock = {});

    // Inactive until the start of the run: entries before that are dropped.
    void SetActive(bool active);
    bool Active() const;

    // Empties the file. Its full path is fixed here, against the current directory.
    void Clear();

    // Appends "[time]title>description" CR LF. Raises Exception "Cannot create file
    // "<path>". <reason>" when the file cannot be written; the entry is kept and
    // goes out with the next entry that can be written.
    void AddLogEntry(const std::string& title, const std::string& description) override;

    std::string FullPath() const;
    // Told once when entries stop reaching the file (the error's message), and once when
    // they reach it again, so that a log nobody can write is not a silent one. Runs on
    // the thread whose entry found out, with the log locked: it must not log.
    void SetWriteStateReporter(std::function<void(const std::string&)> reporter);

    // The line of one entry, without CR LF: ">" in the title is doubled, since the
    // first single ">" after "]" ends it.
    static std::string FormatLine(const std::tm& time, const std::string& title, const std::string& description);
    // The locale's short date and its time; the time is left out at exactly 00:00:00.
    static std::string FormatTime(const std::tm& time);

private:
    void flushLocked();
    void writeFailed(const std::string& message);

    const std::string fileName_;
    const Clock clock_;
    mutable std::mutex mutex_;
    bool active_ = false;
    std::string fullPath_;
    // Bytes not yet in the file; the cost of an entry never grows with the log.
    std::string pending_;
    std::function<void(const std::string&)> reporter_;
    bool failing_ = false;
};

}  // namespace x10
