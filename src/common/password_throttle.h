// Slows password guessing per client address: after a few wrong passwords in a short
// time the address must wait before it may try again, longer while the failures go
// on, but never for good. A right password after the wait forgets the address. The
// TCP protocol and the web remote each keep one (their longest waits differ).
//
// Guessing from many addresses is slowed too: while more than kCeilingFailures checks
// failed within kFailureWindow over all addresses, only addresses that gave the right
// password within kTrustedFor may try at all, each still held by its own limit, so that
// a stranger's flood never locks the owner out. Addresses count as AddressGroup does.
// The trusted addresses may be shared with other throttles and kept over a restart
// (trusted_addresses.h).
#pragma once

#include "common/trusted_addresses.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace x10 {

class PasswordThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr int kFailuresAllowed = 5;  // within kFailureWindow
    static constexpr std::chrono::seconds kFailureWindow{60};
    static constexpr std::chrono::seconds kFirstDelay{30};
    static constexpr std::chrono::seconds kLongestDelay{15 * 60};
    static constexpr int kCeilingFailures = 30;  // over all addresses, within kFailureWindow
    static constexpr std::chrono::hours kTrustedFor = TrustedAddresses::kTrustedFor;

    enum class Verdict { Right, Wrong, Refused };

    // `trusted`: the trusted addresses to use and add to; none: its own, in memory, on `clock`.
    explicit PasswordThrottle(Clock clock = {}, std::chrono::seconds longestDelay = kLongestDelay,
                              std::shared_ptr<TrustedAddresses> trusted = {});

    // Refused, without calling `matches`, while `address` must wait; otherwise whether
    // `matches` says the password is right. One check at a time, so that parallel
    // connections from one address cannot slip guesses past the count.
    Verdict Check(const std::string& address, const std::function<bool()>& matches);

    // How long `address` must still wait, in whole seconds rounded up; 0: it may try now.
    std::chrono::seconds Wait(const std::string& address);

private:
    struct Failures {
        std::vector<TimePoint> recent;  // within kFailureWindow
        TimePoint last{};
        TimePoint lockedUntil{};
        std::chrono::seconds nextDelay = kFirstDelay;
        bool locked = false;  // a wait has been imposed since the last right password
    };

    void forgetStale(TimePoint now);
    // When the ceiling over all addresses lifts; before `now`: it is not reached.
    TimePoint ceilingLiftsAt(TimePoint now) const;

    const Clock clock_;
    const std::chrono::seconds longestDelay_;
    std::mutex mutex_;
    std::map<std::string, Failures> addresses_;
    // The latest failed checks over all addresses, at most kCeilingFailures + 1.
    std::deque<TimePoint> allFailures_;
    const std::shared_ptr<TrustedAddresses> trusted_;
};

}  // namespace x10
