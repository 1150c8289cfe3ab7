// A CM15A/CM19A driver for tests: records every command sent, can fail on request,
// and raises heard events when told to.
#pragma once


#include "common/errors.h"
#include "interfaces/cm15/usb_driver.h"

#include <mutex>
#include <string>
#include <vector>

namespace x10test {

class TestUsbDriver : public x10::UsbDriver {
public:
    std::string Version() const override { return "1.2.3.4"; }
    int AttachedAtStart() const override { return 1; }

    void Send(const x10::DeviceCommand& command) override
    {
        std::lock_guard lock(mutex_);
        if (!failWith_.empty())
            throw x10::Exception(failWith_);
        commands_.push_back(command);
    }
    void SetHeardHandler(HeardHandler handler) override
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Raises a heard event, as the driver would (call on the main thread).
    void Hear(const x10::HeardEvent& heard)
    {
        HeardHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler)
            handler(heard);
    }
    // A1 ON heard by the CM15A: by radio for "recvrf", else on the power line.
    void Receive(const std::string& action)
    {
        Hear({x10::X10Address::Unit('A', 1), x10::FunctionCode::On, std::nullopt, "CM15A",
              action == "recvrf" ? x10::CommandPath::Radio : x10::CommandPath::PowerLine});
    }

    std::vector<x10::DeviceCommand> Commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // The commands in their old text form, the path's action word first: "sendplc | A1 ON",
    // "sendrf | C3 DIM 75".
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const x10::DeviceCommand& command : Commands())
            sent.push_back(std::string(command.path == x10::CommandPath::Radio ? "sendrf" : "sendplc") + " | " +
                           command.Text());
        return sent;
    }
    bool HasHandler() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }
    void FailWith(const std::string& message)
    {
        std::lock_guard lock(mutex_);
        failWith_ = message;
    }

private:
    mutable std::mutex mutex_;
    std::vector<x10::DeviceCommand> commands_;
    std::string failWith_;
    HeardHandler handler_;
};

}  // namespace x10test

