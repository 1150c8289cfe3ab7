// How a connection to something outside the program stands (the MQTT bridge's broker),
// written by the thread that sees it change and read by another (the web remote's status).
#pragma once

#include <mutex>
#include <string>

namespace x10 {

struct LinkStatus {
    std::string state = "off";  // "off", "connected" or "retrying"
    std::string error;          // why it is retrying; empty otherwise
};

class SharedLinkStatus {
public:
    void Set(LinkStatus status)
    {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    LinkStatus Get() const
    {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    mutable std::mutex mutex_;
    LinkStatus status_;
};

}  // namespace x10
