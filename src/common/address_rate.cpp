/*
 * Counts events per address group in fixed one-second windows, kept in a map under a mutex; a
 * window restarts once a second has passed since its start.
 */
#include "common/address_rate.h"

#include "common/address_group.h"

namespace x10 {

AddressRate::AddressRate(int perSecond, Clock clock)
    : perSecond_(perSecond), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

bool AddressRate::Allow(const std::string& address)
{
    const TimePoint now = clock_();
    std::string key = AddressGroup(address);
    std::lock_guard lock(mutex_);
    // When the map is full, windows a second or more old are dropped to make room; if none can be
    // dropped, a new address falls into the empty-key window.
    if (windows_.size() >= kMaxAddresses && windows_.count(key) == 0) {
        for (auto it = windows_.begin(); it != windows_.end();)
            it = now - it->second.start >= std::chrono::seconds(1) ? windows_.erase(it) : std::next(it);
        if (windows_.size() >= kMaxAddresses)
            key.clear();  // the shared budget of the addresses past the limit
    }
    Window& window = windows_[key];
    if (now - window.start >= std::chrono::seconds(1)) {
        window.start = now;
        window.used = 0;
    }
    if (window.used >= perSecond_)
        return false;
    ++window.used;
    return true;
}

}  // namespace x10
