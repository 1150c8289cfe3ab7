/*
 * Turns device control's events into Server-Sent Events messages for every open event stream.
 * Start subscribes and starts the ping timer, and onEvent builds the JSON that Broadcast frames
 * and writes to each client. Clients join through Add and leave through remove(), which each
 * stream's close callback calls, so every loop that writes to or closes streams runs over a copy
 * of the list.
 */
#include "web/live_feed.h"

#include "web/device_json.h"
#include "web/sensor_json.h"

#include <QJsonDocument>

namespace x10::web {

LiveFeed::LiveFeed(DeviceControl& control) : control_(control)
{
    ping_.setInterval(kPingInterval);
    // This is an SSE comment line, which clients ignore. The copy matters because a write to a
    // client that stopped reading can end its stream and so remove it from clients_ mid-loop.
    QObject::connect(&ping_, &QTimer::timeout, [this] {
        for (const Client& client : std::vector<Client>(clients_))
            client.stream->Write(": ping\n\n");
    });
}

LiveFeed::~LiveFeed()
{
    // Drops the subscription, whose callback captures this, before the feed goes away.
    Stop();
}

void LiveFeed::Start()
{
    // A second Start keeps the existing subscription instead of adding one that would deliver
    // every event twice.
    if (!subscription_)
        subscription_ = control_.Subscribe([this](const ControlEvent& event) { onEvent(event); });
    ping_.start();
}

void LiveFeed::Stop()
{
    ping_.stop();
    if (subscription_) {
        control_.Unsubscribe(*subscription_);
        subscription_.reset();
    }
    CloseWhere([](const std::string&) { return true; });
}

void LiveFeed::Add(const std::shared_ptr<HttpStream>& stream, const std::string& owner)
{
    if (!stream->Open())
        return;
    // The close callback holds only the raw pointer, as a key for remove(), so the stream keeps no
    // shared reference to itself.
    const HttpStream* key = stream.get();
    stream->OnClosed([this, key] { remove(key); });
    clients_.push_back(Client{stream, owner});
    // The browser reconnects after 3 s when the stream breaks.
    stream->Write("retry: 3000\n\n");
}

void LiveFeed::remove(const HttpStream* stream)
{
    std::erase_if(clients_, [&](const Client& client) { return client.stream.get() == stream; });
}

void LiveFeed::CloseWhere(const std::function<bool(const std::string&)>& owned)
{
    // Closing calls back into remove(): work on a copy.
    for (const Client& client : std::vector<Client>(clients_))
        if (owned(client.owner))
            client.stream->Close();
}

void LiveFeed::Broadcast(const QJsonObject& message)
{
    // Compact JSON stays on one line, as a single data field needs: {"type":"slots"} goes out as
    // data: {"type":"slots"} followed by the blank line that ends the event.
    const QByteArray event = "data: " + QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n\n";
    // A client that stopped reading is dropped by its stream and leaves the list meanwhile.
    for (const Client& client : std::vector<Client>(clients_))
        client.stream->Write(event);
}

void LiveFeed::onEvent(const ControlEvent& event)
{
    // With nobody listening, building messages and looking up devices is skipped.
    if (clients_.empty())
        return;
    switch (event.kind) {
    case ControlEvent::Kind::State:
        // The event's own state: by now the address may have changed again (that comes next).
        for (DeviceInfo device : control_.Devices())
            if (device.settings.Enabled && device.settings.Id == event.address) {
                // device is a copy, so this changes only the message, not control's list.
                device.state = event.state;
                Broadcast(DeviceMessage(device));
            }
        break;
    case ControlEvent::Kind::Heard:
        Broadcast(HeardMessage(event.heard));
        break;
    case ControlEvent::Kind::Failure: {
        QJsonObject message = ErrorMessage(event.message, event.address, event.command);
        if (!event.hint.empty())
            message["hint"] = QString::fromStdString(event.hint);
        // The interface's own failure names it, with what to do about it as it stands now.
        if (event.address.empty() && !event.health.name.empty()) {
            message["interface"] = QString::fromStdString(event.health.name);
            // A non-empty current hint for the same interface replaces the event's own hint.
            for (const InterfaceStatus& used : control_.Interfaces())
                if (used.health.name == event.health.name && !HealthHint(used.health).empty())
                    message["hint"] = QString::fromStdString(HealthHint(used.health));
        }
        Broadcast(message);
        break;
    }
    case ControlEvent::Kind::Slots:
        Broadcast(QJsonObject{{"type", "slots"}});
        break;
    case ControlEvent::Kind::Security:
        Broadcast(SecurityMessage(event.security));
        break;
    case ControlEvent::Kind::Sensor:
        Broadcast(SensorMessage(event.sensor));
        break;
    case ControlEvent::Kind::Interface:
        Broadcast(InterfaceMessage(event.health));
        break;
    }
}

}  // namespace x10::web
