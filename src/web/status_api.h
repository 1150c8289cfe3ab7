// GET /api/status: how the interfaces and the MQTT bridge stand, the version, how long the
// web remote has run and the addresses the page answers on.
//
// An interface's state is what device control says of its device: "open" only while it is
// open and answering, else why not ("not found", "no permission", "in use by another
// program", "not answering", "failed") with its path, a hint in plain words and when it is
// tried again; "closed" when no interface is chosen. "interface" is the main one, as it
// always was; "interfaces" lists every one in use (the radio one beside it too).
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

    // A command's result that failed: the last failure, shown beside the state.
    void CommandFailed(const std::string& message);

    void Get(HttpExchange& exchange, const HttpHeaders& cookie) const;
    QJsonObject Status() const;

private:
    void onEvent(const ControlEvent& event);

    DeviceControl& control_;
    const StatusSources sources_;
    std::optional<DeviceControl::SubscriptionId> subscription_;
    std::vector<std::string> urls_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // The main interface's state as last seen, and since when it has been so.
    mutable LinkState mainState_ = LinkState::Closed;
    mutable std::chrono::system_clock::time_point since_ = std::chrono::system_clock::now();
    std::string lastFailure_;
};

}  // namespace x10::web
