/*
 * Decides, per address group and over all groups, whether a password check may run, and records
 * its outcome. Check and Wait share three things under one mutex: the per-group failure records,
 * the deque of recent failure times and the trusted set. Both first drop stale records. A wrong
 * password is counted globally and in its group; the group's fifth failure within the window, or
 * any failure after that, sets a doubling wait. A right password erases the group's record and
 * marks it trusted.
 */
#include "common/password_throttle.h"

#include "common/address_group.h"

#include <algorithm>

namespace x10 {

// The default for trusted_ captures clock_, which is ready only because clock_ is declared before
// trusted_. Reordering the members would break this.
PasswordThrottle::PasswordThrottle(Clock clock, std::chrono::seconds longestDelay,
                                   std::shared_ptr<TrustedAddresses> trusted)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      longestDelay_(longestDelay),
      trusted_(trusted ? std::move(trusted)
                       : std::make_shared<TrustedAddresses>(std::string(), [clock = clock_] {
                             // Only differences count: the steady time serves as a wall time.
                             return std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     clock().time_since_epoch()));
                         }))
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

PasswordThrottle::TimePoint PasswordThrottle::ceilingLiftsAt(TimePoint now) const
{
    // The deque keeps the latest 31 failures, so the ceiling holds only while all 31 fall within
    // the last 60 s; it lifts 60 s after the oldest. Returning a time before now means the ceiling
    // is not reached.
    if (static_cast<int>(allFailures_.size()) <= kCeilingFailures || now - allFailures_.front() >= kFailureWindow)
        return now - std::chrono::seconds(1);
    return allFailures_.front() + kFailureWindow;
}

PasswordThrottle::Verdict PasswordThrottle::Check(const std::string& address, const std::function<bool()>& matches)
{
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    forgetStale(now);
    const std::string key = AddressGroup(address);
    const auto known = addresses_.find(key);
    // The group's own wait is checked before the ceiling, and neither check calls matches, so a
    // refused check adds no failure.
    if (known != addresses_.end() && now < known->second.lockedUntil)
        return Verdict::Refused;
    if (now < ceilingLiftsAt(now) && !trusted_->Trusted(key))
        return Verdict::Refused;
    if (matches()) {
        if (known != addresses_.end())
            addresses_.erase(known);
        trusted_->Trust(key);
        return Verdict::Right;
    }
    allFailures_.push_back(now);
    if (static_cast<int>(allFailures_.size()) > kCeilingFailures + 1)
        allFailures_.pop_front();
    Failures& f = addresses_[key];
    f.last = now;
    f.recent.erase(std::remove_if(f.recent.begin(), f.recent.end(),
                                  [now](TimePoint t) { return now - t >= kFailureWindow; }),
                   f.recent.end());
    f.recent.push_back(now);
    // Once waiting has begun, every further wrong password means a longer wait.
    if (f.locked || static_cast<int>(f.recent.size()) >= kFailuresAllowed) {
        // Example with the default longest wait: the fifth failure waits 30 s, and the following
        // failures wait 60, 120, 240 and 480 s, then 900 s each.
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
    const std::string key = AddressGroup(address);
    TimePoint until = now;
    if (const auto known = addresses_.find(key); known != addresses_.end())
        until = std::max(until, known->second.lockedUntil);
    if (!trusted_->Trusted(key))
        until = std::max(until, ceilingLiftsAt(now));
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace x10
