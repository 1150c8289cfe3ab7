/*
 * Keeps per-address failure history in a map that is pruned on each query or failure. Failed
 * counts failures in a sliding window and sets a doubling block, RetryAfter reports the seconds
 * left, and Succeeded forgets the address.
 */
#include "web/login_throttle.h"

#include <algorithm>

namespace x10::web {

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); })
{
}

void LoginThrottle::prune(Clock::time_point now)
{
    std::erase_if(entries_, [&](const auto& item) {
        return item.second.blockedUntil <= now && now - item.second.lastFailure >= kForget;
    });
    // Over the cap, the entries whose last failure is oldest go first, even one that is still
    // blocked.
    while (entries_.size() > kMaxAddresses) {
        auto quietest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        entries_.erase(quietest);
    }
}

int LoginThrottle::RetryAfter(const std::string& address)
{
    const auto now = now_();
    prune(now);
    auto it = entries_.find(address);
    if (it == entries_.end() || it->second.blockedUntil <= now)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.blockedUntil - now);
    // Rounds up: 1500 ms left gives 2, and 1 ms gives 1, so the result is never 0 while the
    // address is blocked.
    return static_cast<int>((left.count() + 999) / 1000);
}

void LoginThrottle::Failed(const std::string& address)
{
    const auto now = now_();
    prune(now);
    Entry& entry = entries_[address];
    entry.lastFailure = now;
    std::erase_if(entry.failures, [&](Clock::time_point t) { return now - t >= kWindow; });
    entry.failures.push_back(now);
    if (static_cast<int>(entry.failures.size()) >= kFailuresAllowed) {
        entry.blockedUntil = now + entry.nextWait;
        // Successive waits go 30, 60, 120, 240, then 300 s from then on.
        entry.nextWait = std::min(entry.nextWait * 2, std::chrono::seconds(kLongestWait));
        // The next block needs five fresh failures.
        entry.failures.clear();
    }
}

void LoginThrottle::Succeeded(const std::string& address)
{
    entries_.erase(address);
}

}  // namespace x10::web
