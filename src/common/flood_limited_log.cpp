/*
 * Limits how often each address group can put a line in the log, and counts what it leaves out.
 * Add and both flushes share recent_ under one mutex. Each entry holds when its group last wrote
 * and how many lines were counted since. That count is written as one line just before the group's
 * next written line, or when a flush drops the entry. Flush is meant for a timer and FlushAll for
 * the end.
 */
#include "common/flood_limited_log.h"

#include "common/address_group.h"

namespace x10 {

std::string LeftOutText(long count, const std::string& address)
{
    return std::to_string(count) + (count == 1 ? " more like it" : " more like these") + " from " + address +
           " left out";
}

// With no clock given it uses the steady clock, so changes to the wall time do not open or close
// the interval.
FloodLimitedLog::FloodLimitedLog(Logger& log, Clock clock)
    : log_(log), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void FloodLimitedLog::writeLeftOut(const std::string& key, Recent& recent) noexcept
{
    if (recent.leftOut == 0)
        return;
    LogQuietly(log_, recent.title, LeftOutText(recent.leftOut, key));
    recent.leftOut = 0;
}

bool FloodLimitedLog::Add(const std::string& address, const std::string& title,
                          const std::string& description) noexcept
{
    try {
        std::lock_guard lock(mutex_);
        const TimePoint now = clock_();
        std::string key = AddressGroup(address);
        if (recent_.size() >= kMaxAddresses && recent_.count(key) == 0) {
            // Make room from the quiet ones first; a map still full means a flood from
            // very many addresses, which then shares one key.
            for (auto it = recent_.begin(); it != recent_.end();) {
                if (it->second.leftOut == 0 && now - it->second.written >= kInterval)
                    it = recent_.erase(it);
                else
                    ++it;
            }
            if (recent_.size() >= kMaxAddresses)
                key = kOtherAddresses;
        }
        const auto found = recent_.find(key);
        // Example: lines at 0 s, 0.3 s and 0.6 s write the first and count two. A line at 1.2 s
        // first writes "2 more like these from <group> left out", then itself.
        if (found != recent_.end() && now - found->second.written < kInterval) {
            ++found->second.leftOut;
            found->second.title = title;
            return false;
        }
        Recent& recent = recent_[key];
        writeLeftOut(key, recent);
        recent.written = now;
        recent.title = title;
        LogQuietly(log_, title, description);
        return true;
    } catch (...) {
        // Out of memory for the map: the line is lost, the caller is not.
        return false;
    }
}

void FloodLimitedLog::Flush() noexcept
{
    flush(false);
}

void FloodLimitedLog::FlushAll() noexcept
{
    flush(true);
}

void FloodLimitedLog::flush(bool all) noexcept
{
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    for (auto it = recent_.begin(); it != recent_.end();) {
        // Entries whose second is over are erased even with nothing counted, so the group's next
        // line is written at once.
        if (!all && now - it->second.written < kInterval) {
            ++it;
            continue;
        }
        writeLeftOut(it->first, it->second);
        it = recent_.erase(it);
    }
}

}  // namespace x10
