// Device control without interfaces, for the tests of a way in: it records the
// commands it is given, answers with a result the test chooses, keeps the slots and
// states the test sets, and delivers events to listeners when the test says so.
#pragma once

#include "control/device_control.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace x10::test {

class FakeDeviceControl : public DeviceControl {
public:
    FakeDeviceControl()
    {
        for (int n = 1; n <= kSlotCount; ++n)
            slots_.push_back(DeviceInfo{n, DefaultSlot(n), {}});
    }

    std::vector<DeviceInfo> Devices() const override
    {
        std::lock_guard lock(mutex_);
        std::vector<DeviceInfo> devices = slots_;
        for (DeviceInfo& device : devices)
            if (auto it = states_.find(device.settings.Id); it != states_.end())
                device.state = it->second;
        return devices;
    }

    DeviceState StateOf(const X10Address& address) const override
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(address.Text());
        return it == states_.end() ? DeviceState{} : it->second;
    }

    CommandResult Execute(const DeviceCommand& command, CommandOrigin origin) override
    {
        std::lock_guard lock(mutex_);
        executed_.push_back({command, origin});
        return result_;
    }

    void Submit(const DeviceCommand& command, CommandOrigin origin,
                std::function<void(const CommandResult&)> done) override
    {
        const CommandResult result = Execute(command, origin);
        // As device control tells every failed command on its feed (here without the
        // command's words, which the tests set where they matter).
        if (!result.ok) {
            ControlEvent failure;
            failure.kind = ControlEvent::Kind::Failure;
            failure.address = command.address.Text();
            failure.message = result.message;
            failure.hint = result.hint;
            Emit(failure);
        }
        if (done)
            done(result);
    }

    // Records the request as the way in read it.
    CommandResult Execute(const CommandRequest& request, CommandOrigin origin) override
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({request, origin});
        return result_;
    }

    SubscriptionId Subscribe(Listener listener) override
    {
        std::lock_guard lock(mutex_);
        listeners_[++nextId_] = std::move(listener);
        return nextId_;
    }

    void Unsubscribe(SubscriptionId id) override
    {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

    // --- for the test ---
    struct Executed {
        DeviceCommand command;
        CommandOrigin origin;
    };
    std::vector<Executed> ExecutedCommands() const
    {
        std::lock_guard lock(mutex_);
        return executed_;
    }
    struct ExecutedRequest {
        CommandRequest request;
        CommandOrigin origin;
    };
    std::vector<ExecutedRequest> ExecutedRequests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void SetResult(CommandResult result)
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    void SetSlot(int n, const DeviceSlot& slot)
    {
        std::lock_guard lock(mutex_);
        slots_[static_cast<size_t>(n - 1)].settings = slot;
    }
    void SetSensors(std::vector<SensorStatus> sensors)
    {
        std::lock_guard lock(mutex_);
        sensors_ = std::move(sensors);
    }
    std::vector<SensorStatus> Sensors() const override
    {
        std::lock_guard lock(mutex_);
        return sensors_;
    }
    void SetInterfaces(std::vector<InterfaceStatus> interfaces)
    {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(interfaces);
    }
    std::vector<InterfaceStatus> Interfaces() const override
    {
        std::lock_guard lock(mutex_);
        return interfaces_;
    }
    void SetState(const std::string& address, const DeviceState& state)
    {
        std::lock_guard lock(mutex_);
        states_[address] = state;
    }
    // Calls every listener with the event, on the calling thread (tests call it on the main thread).
    void Emit(const ControlEvent& event)
    {
        std::map<SubscriptionId, Listener> listeners;
        {
            std::lock_guard lock(mutex_);
            if (event.kind == ControlEvent::Kind::State)
                states_[event.address] = event.state;
            listeners = listeners_;
        }
        for (auto& [id, listener] : listeners)
            listener(event);
    }
    size_t ListenerCount() const
    {
        std::lock_guard lock(mutex_);
        return listeners_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<InterfaceStatus> interfaces_;
    std::vector<DeviceInfo> slots_;
    std::map<std::string, DeviceState> states_;
    std::vector<SensorStatus> sensors_;
    std::vector<Executed> executed_;
    std::vector<ExecutedRequest> requests_;
    CommandResult result_;
    std::map<SubscriptionId, Listener> listeners_;
    SubscriptionId nextId_ = 0;
};

}  // namespace x10::test
