/*
 * Counts the commands waiting for each way in under one mutex: Take reserves a place, and Give,
 * Ended or the last Confirmed step of a held change returns it.
 */
#include "control/waiting_shares.h"

#include <algorithm>

namespace x10 {
namespace {

std::size_t indexOf(CommandOrigin origin)
{
    return static_cast<std::size_t>(origin);
}

}  // namespace

bool WaitingShares::Take(CommandOrigin origin)
{
    std::lock_guard lock(mutex_);
    int& own = waiting_[indexOf(origin)];
    if (own < kOwn) {
        ++own;
        return true;
    }
    // Past its own, a way in grows only while all waiting plus the others' unused own places stay
    // below kAll: with the others idle that leaves 128 − 64 = 64.
    int all = 0, keptForOthers = 0;
    for (std::size_t i = 0; i < kOrigins; ++i) {
        all += waiting_[i];
        if (i != indexOf(origin))
            keptForOthers += std::max(0, kOwn - waiting_[i]);
    }
    if (all + keptForOthers >= kAll)
        return false;
    ++own;
    return true;
}

void WaitingShares::Give(CommandOrigin origin)
{
    std::lock_guard lock(mutex_);
    giveLocked(origin);
}

void WaitingShares::giveLocked(CommandOrigin origin)
{
    int& own = waiting_[indexOf(origin)];
    // Never below zero, so an extra Give does nothing.
    own = std::max(0, own - 1);
}

void WaitingShares::Hold(std::uint64_t change, CommandOrigin origin, int steps)
{
    std::lock_guard lock(mutex_);
    held_[change] = Held{origin, steps};
}

bool WaitingShares::Confirmed(std::uint64_t change)
{
    std::lock_guard lock(mutex_);
    const auto found = held_.find(change);
    // Each confirmation counts one step down; only the one reaching zero frees the place.
    if (found == held_.end() || --found->second.steps > 0)
        return false;
    giveLocked(found->second.origin);
    held_.erase(found);
    return true;
}

void WaitingShares::Ended(std::uint64_t change)
{
    std::lock_guard lock(mutex_);
    const auto found = held_.find(change);
    if (found == held_.end())
        return;
    giveLocked(found->second.origin);
    held_.erase(found);
}

int WaitingShares::Waiting(CommandOrigin origin) const
{
    std::lock_guard lock(mutex_);
    return waiting_[indexOf(origin)];
}

const char* WaitingShares::WayIn(CommandOrigin origin)
{
    switch (origin) {
    case CommandOrigin::Network: return "the TCP clients";
    case CommandOrigin::Tray: return "the tray";
    case CommandOrigin::Web: return "the web remote";
    case CommandOrigin::Mqtt: return "the hub";
    case CommandOrigin::Automation: return "automation";
    }
    return "this way in";
}

}  // namespace x10
