#include "common/password_throttle.h"

#include <algorithm>

namespace x10 {

PasswordThrottle::PasswordThrottle(Clock clock, std::chrono::seconds longestDelay)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      longestDelay_(longestDelay)
{
}

void PasswordThrottle::forgetStale(TimePoint now)
{
    // An address is forgotten once it has been quiet for a while after its last failure
    // or the end of its wait: a minute after a few typing slips, the longest wait after
    // a series of failures that made it wait.
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        const Failures& f = it->second;
        const std::chrono::seconds quiet = f.locked ? longestDelay_ : kFailureWindow;
        if (now - std::max(f.last, f.lockedUntil) >= quiet)
            it = addresses_.erase(it);
        else
            ++it;
    }
}

PasswordThrottle::Verdict PasswordThrottle::Check(const std::string& address, const std::function<bool()>& matches)
{
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    forgetStale(now);
    const auto known = addresses_.find(address);
    if (known != addresses_.end() && now < known->second.lockedUntil)
        return Verdict::Refused;
    if (matches()) {
        if (known != addresses_.end())
            addresses_.erase(known);
        return Verdict::Right;
    }
    Failures& f = addresses_[address];
    f.last = now;
    f.recent.erase(std::remove_if(f.recent.begin(), f.recent.end(),
                                  [now](TimePoint t) { return now - t >= kFailureWindow; }),
                   f.recent.end());
    f.recent.push_back(now);
    // Once waiting has begun, every further wrong password means a longer wait.
    if (f.locked || static_cast<int>(f.recent.size()) >= kFailuresAllowed) {
        f.lockedUntil = now + f.nextDelay;
        f.nextDelay = std::min(f.nextDelay * 2, longestDelay_);
        f.locked = true;
    }
    return Verdict::Wrong;
}

std::chrono::seconds PasswordThrottle::Wait(const std::string& address)
{
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    forgetStale(now);
    const auto known = addresses_.find(address);
    if (known == addresses_.end() || now >= known->second.lockedUntil)
        return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(known->second.lockedUntil - now);
}

}  // namespace x10
