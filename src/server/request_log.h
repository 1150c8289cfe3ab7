// The log lines of one connection's requests, at most so many a second: a client that
// floods requests cannot flood the log. What is left out is counted in one line.
#pragma once

#include "common/logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace x10 {

class RequestLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static constexpr int kLinesPerSecond = 100;
    // Before the password a client has a line or two to say (VERSION, PASS); a connection
    // that nobody has signed in on cannot write much, however many of them come and go.
    static constexpr int kLinesPerSecondWithoutPassword = 10;

    explicit RequestLog(int linesPerSecond = kLinesPerSecond, Clock clock = {});

    // Logs the entry unless this second's share is used up. The first entry of a later
    // second is preceded by the count of the entries left out before it.
    void Add(Logger& log, const std::string& title, const std::string& description, TimePoint now) noexcept;
    // The same, at the time the clock gives.
    void Add(Logger& log, const std::string& title, const std::string& description) noexcept;
    // Logs the count of the entries left out since the last one logged, if any (the
    // connection ends).
    void Flush(Logger& log) noexcept;

    // Lines a second from now on (the client gave the password).
    void SetLimit(int linesPerSecond) { limit_ = linesPerSecond; }

    // "<n> request lines not logged (more than <limit> a second)".
    std::string LeftOutText(uint64_t count) const;

private:
    int limit_;
    const Clock clock_;
    TimePoint windowStart_{};
    int inWindow_ = 0;
    uint64_t leftOut_ = 0;
    std::string title_;
};

}  // namespace x10
