// Slows down password guessing, per client address: after 5 failures within a minute
// the address must wait, 30 s the first time, twice as long each time again, at most
// 5 minutes. Never a ban: the wait always ends, and a success or 15 quiet minutes
// forget the address's history.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace x10::web {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFailuresAllowed = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kFirstWait{30};
    static constexpr std::chrono::seconds kLongestWait{300};
    static constexpr std::chrono::minutes kForget{15};
    // Addresses remembered at most; beyond it the ones quiet longest are forgotten.
    static constexpr size_t kMaxAddresses = 4096;

    explicit LoginThrottle(std::function<Clock::time_point()> now = {});

    // Whole seconds the address must still wait before its next attempt; 0: it may try.
    int RetryAfter(const std::string& address);
    void Failed(const std::string& address);
    void Succeeded(const std::string& address);

private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // within the window
        Clock::time_point blockedUntil{};
        std::chrono::seconds nextWait = kFirstWait;
        Clock::time_point lastFailure{};
    };
    void prune(Clock::time_point now);

    std::function<Clock::time_point()> now_;
    std::map<std::string, Entry> entries_;
};

}  // namespace x10::web
