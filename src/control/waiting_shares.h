// Places for commands handed to an interface and not yet confirmed (the CM11A's queue
// waits for the power line, about a second a command), shared among the ways in: each
// has kOwn places that no other way in can take, so that a flood of hub or scene requests
// never leaves the owner's own command without room. Any thread.
#pragma once

#include "control/device_control.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace x10 {

class WaitingShares {
public:
    static constexpr int kOwn = 16;   // places each way in always has
    static constexpr int kAll = 128;  // commands waiting at most, over all ways in

    // A place for a command from `origin`; false when it has none (its own are taken and
    // the others' free places are theirs).
    bool Take(CommandOrigin origin);
    void Give(CommandOrigin origin);

    // Who holds the place of a change handed over as `steps` commands: each step's
    // confirmation is Confirmed; the place is given back after the last, or at once on a
    // failure (Ended).
    void Hold(std::uint64_t change, CommandOrigin origin, int steps);
    // True when that was the change's last step.
    bool Confirmed(std::uint64_t change);
    void Ended(std::uint64_t change);

    int Waiting(CommandOrigin origin) const;

    // "the web remote": who is refused, in the refusal's words.
    static const char* WayIn(CommandOrigin origin);

private:
    static constexpr std::size_t kOrigins = 5;
    void giveLocked(CommandOrigin origin);

    mutable std::mutex mutex_;
    std::array<int, kOrigins> waiting_{};
    struct Held {
        CommandOrigin origin;
        int steps;
    };
    std::map<std::uint64_t, Held> held_;
};

}  // namespace x10
