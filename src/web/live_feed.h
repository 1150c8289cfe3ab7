// The live feed: every open /api/events stream gets one Server-Sent Events message per
// change that device control reports. Main thread only.
#pragma once

#include "control/device_control.h"
#include "web/http_server.h"

#include <QJsonObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace x10::web {

class LiveFeed {
public:
    // A comment line this often keeps idle streams open through proxies and finds dead clients.
    static constexpr std::chrono::seconds kPingInterval{25};

    explicit LiveFeed(DeviceControl& control);
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    void Start();
    // Unsubscribes and ends every stream.
    void Stop();

    // `owner` names who opened it (a session id, or "" for the password header), so
    // that signing out ends that session's streams.
    void Add(const std::shared_ptr<HttpStream>& stream, const std::string& owner);
    void CloseWhere(const std::function<bool(const std::string& owner)>& owned);
    size_t Clients() const { return clients_.size(); }

    void Broadcast(const QJsonObject& message);

private:
    struct Client {
        std::shared_ptr<HttpStream> stream;
        std::string owner;
    };
    void onEvent(const ControlEvent& event);
    void remove(const HttpStream* stream);

    DeviceControl& control_;
    std::optional<DeviceControl::SubscriptionId> subscription_;
    std::vector<Client> clients_;
    QTimer ping_;
};

}  // namespace x10::web
