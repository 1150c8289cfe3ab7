// Holds a command's answer until its interface has confirmed it or given up on it, for a
// caller that asked to wait ("wait": true): the command-line remote, a script. Main thread.
#pragma once

#include "control/device_control.h"

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace x10::web {

class ConfirmationWait : public std::enable_shared_from_this<ConfirmationWait> {
public:
    struct Outcome {
        enum class Kind { Confirmed, Failed, NothingSent, TimedOut, Stopped } kind = Kind::Confirmed;
        std::string message;  // Failed: the interface's message (with the command for several)
        std::string hint;
    };
    using Done = std::function<void(const Outcome&)>;

    // Starts listening before the command is submitted, so that a confirmation or failure
    // told before its result arrives is not missed. `units`: the addresses whose state
    // tells the confirmation; `limit`: how long after the hand-over to wait at most.
    static std::shared_ptr<ConfirmationWait> Listen(DeviceControl& control, const std::vector<X10Address>& units,
                                                    std::chrono::milliseconds limit, Done done);
    ~ConfirmationWait();

    // The command's result arrived. A failure ends the wait at once; a command that went to
    // no interface (none is in use) has nothing to wait for.
    void Handed(const CommandResult& result, bool expectSent);
    // The web remote stops: answers Stopped if it has not answered yet.
    void Stop() { finish(Outcome{Outcome::Kind::Stopped, {}, {}}); }
    bool Finished() const { return finished_; }

private:
    ConfirmationWait(DeviceControl& control, const std::vector<X10Address>& units, std::chrono::milliseconds limit,
                     Done done);
    void heard(const ControlEvent& event);
    // Judged after the feed's current batch, so that a failure told right after its state
    // (the state goes unknown first) is seen before the state is taken for confirmed.
    void judgeSoon();
    void judge();
    void finish(const Outcome& outcome);

    DeviceControl& control_;
    const std::vector<X10Address> units_;
    std::set<std::string> unitTexts_;
    const std::chrono::milliseconds limit_;
    Done done_;
    DeviceControl::SubscriptionId subscription_ = 0;
    bool handed_ = false;
    bool finished_ = false;
    std::optional<Outcome> failure_;
    QTimer timer_;
};

}  // namespace x10::web
