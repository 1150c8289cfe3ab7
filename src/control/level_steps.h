// X10 modules only step: a Level command (reach an absolute level) goes out as the On,
// Dim and Bright steps that get there from what is known of the module.
#pragma once

#include "control/device_control.h"

#include <vector>

namespace x10 {

// The commands to send for `command`, given the known state of its address: the command
// itself unless it is a Level. From a known level (the module is on) a Level steps by the
// difference, or sends nothing when it is there; otherwise it goes on (full) and dims down.
std::vector<DeviceCommand> LevelSteps(const DeviceCommand& command, const DeviceState& known);

}  // namespace x10
