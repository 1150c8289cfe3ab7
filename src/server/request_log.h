// The log lines of one connection's requests, at most so many a second: a client that
// floods requests cannot flood the log. What is left out is counted in one line.
#pragma once

#include "common/logger.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace x10 {

class RequestLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr int kLinesPerSecond = 100;

    explicit RequestLog(int linesPerSecond = kLinesPerSecond) : limit_(linesPerSecond) {}

    // Logs the entry unless this second's share is used up. The first entry of a later
    // second is preceded by the count of the entries left out before it.
    void Add(Logger& log, const std::string& title, const std::string& description,
             TimePoint now = std::chrono::steady_clock::now()) noexcept;
    // Logs the count of the entries left out since the last one logged, if any (the
    // connection ends).
    void Flush(Logger& log) noexcept;

    // "<n> request lines not logged (more than <limit> a second)".
    std::string LeftOutText(uint64_t count) const;

private:
    const int limit_;
    TimePoint windowStart_{};
    int inWindow_ = 0;
    uint64_t leftOut_ = 0;
    std::string title_;
};

}  // namespace x10
