// GET /api/status: how the interface and the MQTT bridge stand, the version, how long the
// web remote has run and the addresses the page answers on.
//
// The interface's state is what device control's results and feed have shown since the
// web remote started: "failed" from a command the interface refused or did not confirm, or
// a failure of the interface itself, with its message; "open" again once the interface
// confirms a command or hears something; "closed" when no interface is chosen. The program
// cannot know more without asking the interface, which would put a poll on the power line.
#pragma once

#include "control/device_control.h"
#include "control/link_status.h"
#include "web/http_server.h"

#include <QJsonObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace x10::web {

struct StatusSources {
    std::function<std::string()> interfaceName;  // "CM11A", "none"; empty: "none"
    std::function<LinkStatus()> mqtt;            // empty: "off"
};

class StatusApi {
public:
    StatusApi(DeviceControl& control, StatusSources sources);
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    void Start(std::vector<std::string> urls);
    void Stop();

    // A command's result that named a failure of the interface.
    void CommandFailed(const std::string& message);

    void Get(HttpExchange& exchange, const HttpHeaders& cookie) const;
    QJsonObject Status() const;

private:
    void onEvent(const ControlEvent& event);
    void set(bool failed, const std::string& error);

    DeviceControl& control_;
    const StatusSources sources_;
    std::optional<DeviceControl::SubscriptionId> subscription_;
    std::vector<std::string> urls_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool failed_ = false;
    std::string error_;
    std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
};

}  // namespace x10::web
