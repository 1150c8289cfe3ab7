// A budget of events a second per client address (grouped as AddressGroup does), shared
// by all of that address's connections: a client that opens a new connection for every
// request gets no fresh budget with each.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace x10 {

class AddressRate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // Addresses remembered at once; beyond them the further ones share one budget.
    static constexpr std::size_t kMaxAddresses = 1024;

    explicit AddressRate(int perSecond, Clock clock = {});

    // Whether `address` may have one more this second; counts it when it may.
    bool Allow(const std::string& address);

private:
    struct Window {
        TimePoint start{};
        int used = 0;
    };

    const int perSecond_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

}  // namespace x10
