// Log lines that outsiders can cause at will (refused sign-ins, refused connections,
// throttled requests) are written at most once a second per address, so that no flood
// can push the log's history out of its files. What is left out is counted and said in
// one line before that address's next line, or at the next Flush.
#pragma once

#include "common/logger.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace x10 {

class FloodLimitedLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::chrono::seconds kInterval{1};
    // Addresses remembered at once; beyond them every further address shares one key,
    // so that a flood from many addresses is limited too and memory stays bounded.
    static constexpr std::size_t kMaxAddresses = 1024;
    static constexpr const char* kOtherAddresses = "other addresses";

    explicit FloodLimitedLog(Logger& log, Clock clock = {});

    // Writes the entry unless `address` (grouped as AddressGroup does) had one within the
    // last second; then only counts it. True when it was written. Never throws.
    bool Add(const std::string& address, const std::string& title, const std::string& description) noexcept;
    // Writes the count line of every address whose lines were left out and whose second
    // is over: from a timer.
    void Flush() noexcept;
    // Writes every count line, whether its second is over or not: at the end, when no
    // later Flush would.
    void FlushAll() noexcept;

private:
    struct Recent {
        TimePoint written{};
        long leftOut = 0;
        std::string title;
    };

    void writeLeftOut(const std::string& key, Recent& recent) noexcept;
    void flush(bool all) noexcept;

    Logger& log_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Recent> recent_;
};

// "12 more like it from 10.0.0.7 left out": the count line's text.
std::string LeftOutText(long count, const std::string& address);

}  // namespace x10
