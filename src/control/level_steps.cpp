/*
 * Turns an absolute Level command into relative X10 steps from the known state of its address; any
 * other command passes through unchanged.
 */
#include "control/level_steps.h"

#include <cstdlib>

namespace x10 {

std::vector<DeviceCommand> LevelSteps(const DeviceCommand& command, const DeviceState& known)
{
    if (command.function != X10Function::Level)
        return {command};
    std::vector<DeviceCommand> steps;
    DeviceCommand step = command;
    if (known.power == PowerState::On && known.level) {
        // Known level 40, asked 70: one Bright 30; asked 40: no step at all.
        const int difference = command.amount - *known.level;
        if (difference != 0) {
            step.function = difference < 0 ? X10Function::Dim : X10Function::Bright;
            step.amount = std::abs(difference);
            steps.push_back(step);
        }
        return steps;
    }
    // Off, or unknown: the kept level says nothing about the lamp.
    step.function = X10Function::On;
    step.amount = 0;
    steps.push_back(step);
    // Unknown or off, Level 30: On, then Dim 70; Level 100: On alone.
    if (command.amount < 100) {
        step.function = X10Function::Dim;
        step.amount = 100 - command.amount;
        steps.push_back(step);
    }
    return steps;
}

}  // namespace x10
