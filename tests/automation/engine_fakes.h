// A device control that records what it is given and answers when the test says so, with
// the test's clock.
#pragma once

#include "support/fake_engine_clock.h"
#include "support/fake_device_control.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace x10::automation::test {

// Records commands as "A2 ON"; fails the commands named in `failing`; with `holding`
// keeps the results until Release, as a busy command thread would.
class RecordingControl : public x10::test::FakeDeviceControl {
public:
    void Submit(const DeviceCommand& command, CommandOrigin origin,
                std::function<void(const CommandResult&)> done) override
    {
        sent.push_back(command.Text());
        origins.push_back(origin);
        const CommandResult result =
            failing.count(command.Text()) ? CommandResult::Failed("refused " + command.Text()) : CommandResult::Done();
        if (holding) {
            held.push_back([done, result] { done(result); });
            return;
        }
        done(result);
    }
    void Release()
    {
        while (!held.empty()) {
            auto next = std::move(held.front());
            held.pop_front();
            next();
        }
    }
    void HearUnit(char house, int unit, FunctionCode function)
    {
        ControlEvent event;
        event.kind = ControlEvent::Kind::Heard;
        event.heard = HeardEvent{X10Address::Unit(house, unit), function, std::nullopt, "CM11A"};
        event.address = event.heard.address.Text();
        Emit(event);
    }

    std::vector<std::string> sent;
    std::vector<CommandOrigin> origins;
    std::set<std::string> failing;
    bool holding = false;
    std::deque<std::function<void()>> held;
};

}  // namespace x10::automation::test
