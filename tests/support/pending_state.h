// What the tests' event descriptions show of a pending state.
#pragma once

#include "control/device_control.h"

namespace x10test {

// A pending state as the tests write it: what was asked, sent and pending (the state itself
// stays the confirmed one meanwhile; the device state tests look at that).
inline x10::DeviceState AsAsked(const x10::DeviceState& state)
{
    if (!state.pending || !state.target)
        return state;
    x10::DeviceState asked = state;
    asked.power = state.target->power;
    asked.level = state.target->level;
    asked.source = x10::StateSource::Sent;
    return asked;
}

}  // namespace x10test
