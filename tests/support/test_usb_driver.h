// A CM15A/CM19A driver for tests: records every action sent, can fail on request,
// and raises received actions when told to.
#pragma once

#include "activehome/activehome.h"
#include "common/errors.h"

#include <mutex>
#include <string>
#include <vector>

namespace x10test {

class TestUsbDriver : public x10::X10UsbDriver {
public:
    std::string Version() const override { return "1.2.3.4"; }
    int StatusValue() const override { return 1; }

    void SendAction(const std::string& action, const std::string& parameters) override
    {
        std::lock_guard lock(mutex_);
        if (!failWith_.empty())
            throw x10::Exception(failWith_);
        sent_.push_back(action + " | " + parameters);
    }
    void SetReceiveHandler(ReceiveHandler handler) override
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Raises a received action, as the interface would (call on the main thread).
    void Receive(const std::string& action)
    {
        ReceiveHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler)
            handler(action, "A1", "ON", "", "", "", "");
    }
    std::vector<std::string> Sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void FailWith(const std::string& message)
    {
        std::lock_guard lock(mutex_);
        failWith_ = message;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::string failWith_;
    ReceiveHandler handler_;
};

}  // namespace x10test
