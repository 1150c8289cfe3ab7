/*
 * Rate-limits one connection's log lines in one-second windows. Add logs up to the limit per
 * window and counts the rest, and that count becomes one line, under the last title seen, when a
 * later window opens or Flush runs.
 */
#include "server/request_log.h"

namespace x10 {

RequestLog::RequestLog(int linesPerSecond, Clock clock)
    : limit_(linesPerSecond),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void RequestLog::Add(Logger& log, const std::string& title, const std::string& description) noexcept
{
    Add(log, title, description, clock_());
}

std::string RequestLog::LeftOutText(uint64_t count) const
{
    return std::to_string(count) + (count == 1 ? " request line" : " request lines") + " not logged (more than " +
           std::to_string(limit_) + " a second)";
}

void RequestLog::Add(Logger& log, const std::string& title, const std::string& description, TimePoint now) noexcept
{
    try {
        // The title is kept for the left-out line; if copying it throws, the previous title stays.
        title_ = title;
    } catch (...) {
    }
    // inWindow_ is 0 before the first entry, so that entry opens a window. For example, with limit
    // 10, an eleventh entry within the second is counted, and an entry a second later first logs
    // "1 request line not logged".
    if (inWindow_ == 0 || now - windowStart_ >= std::chrono::seconds(1)) {
        Flush(log);
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= limit_) {
        ++leftOut_;
        return;
    }
    ++inWindow_;
    LogQuietly(log, title, description);
}

void RequestLog::Flush(Logger& log) noexcept
{
    if (leftOut_ == 0)
        return;
    const uint64_t count = leftOut_;
    leftOut_ = 0;
    try {
        LogQuietly(log, title_, LeftOutText(count));
    } catch (...) {
    }
}

}  // namespace x10
