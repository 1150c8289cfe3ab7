// Where one command of a scene step or an action goes, decided when it runs: a slot's
// address is looked up then, so that a slot edited since the document was written
// switches its present address.
#pragma once

#include "automation/document.h"
#include "control/device_control.h"

#include <string>
#include <vector>

namespace x10::automation {

struct CommandTarget {
    enum class Kind {
        Send,  // `command` is ready for device control
        Skip,  // a sensor: only heard, never switched (`reason`)
        Fail,  // cannot be sent (`reason`)
    };
    Kind kind = Kind::Fail;
    DeviceCommand command;
    std::string reason;
};

// `devices` is device control's slot table (Devices()). A slot step goes on the slot's
// path; an address step on the power line unless a radio slot names the address. A
// sensor's address is skipped either way: device control would send it as asked.
CommandTarget ResolveCommand(const Command& command, const std::vector<DeviceInfo>& devices);

// "A2 on", "slot 3 level 40": the command as the document names it, for the log.
std::string CommandLabel(const Command& command);

}  // namespace x10::automation
