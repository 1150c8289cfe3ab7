// What the CM15A/CM19A heard: one log entry, and a typed event for device control.
#pragma once

#include "common/logger.h"
#include "interfaces/x10_interface.h"

#include <string>

namespace x10 {

class InterfaceEvents {
public:
    InterfaceEvents(Logger& log, InterfaceObserver& observer);

    void ActiveHomeRecvAction(const std::string& action, const std::string& parm1, const std::string& parm2,
                              const std::string& parm3, const std::string& parm4, const std::string& parm5,
                              const std::string& reserved);

private:
    Logger& log_;
    InterfaceObserver& observer_;
};

}  // namespace x10
