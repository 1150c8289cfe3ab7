// The handlers of the interfaces' events: each writes one log entry, and tells device
// control what was heard and what failed after its command's result.
#pragma once

#include "activehome/activehome.h"
#include "common/logger.h"
#include "control/x10_interface.h"
#include "x10ctl/x10.h"

#include <functional>
#include <string>

namespace x10 {

class InterfaceEvents {
public:
    // Shows an error box without waiting for it: the serve thread that reports a
    // comms error holds the transmit queue, which the main thread may be waiting for.
    using ShowErrorLater = std::function<void(const std::string& text)>;

    InterfaceEvents(Logger& log, ShowErrorLater showErrorLater, InterfaceObserver& observer);

    // What the event feed says of a comms error: the box keeps its old short text.
    static constexpr const char* kCommsErrorMessage =
        "CM11A comms error: the interface did not confirm a command after three tries";

    // Binds the five handlers of the controller.
    void Bind(TvyrX10& controller);

    void X10CM11AllSent(Object* sender);
    void X10CM11CommsError(Object* sender, bool& abort);
    void X10CM11PowerFail(Object* sender, char& monitorHouseCode, std::tm& clock, bool& clearBatteryTimer,
                          bool& clearMonitoredStatus);
    void X10CM11RecvX10(Object* sender, char houseCode, int deviceCode, TvyrX10Functions func, int value,
                        int extValue);
    void X10CM11SendX10(Object* sender, char houseCode, int deviceCode, TvyrX10Functions func, int value,
                        int extValue);
    void ActiveHomeRecvAction(Object* sender, const std::string& action, const std::string& parm1,
                              const std::string& parm2, const std::string& parm3, const std::string& parm4,
                              const std::string& parm5, const std::string& reserved);

private:
    // On the serve thread a log that cannot be written must not end the thread.
    void log(const std::string& title, const std::string& text) noexcept;

    Logger& log_;
    ShowErrorLater showErrorLater_;
    InterfaceObserver& observer_;
};

}  // namespace x10
