// An MQTT client for tests and benchmarks: subscribes, records what arrives, publishes,
// and waits for a message while the calling thread's Qt events keep running (the
// bridge under test works on the main thread).
#pragma once

#include "mqtt/mqtt_client.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace x10test {

// A payload as a JSON object; empty when it is not one.
inline QJsonObject JsonObject(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

using x10::MqttMessage;

class MqttProbe {
public:
    explicit MqttProbe(int port, std::string user = "", std::string password = "");
    ~MqttProbe();

    // Connects and subscribes to every pattern; true once the broker has taken the
    // subscriptions (so what is retained for them has arrived).
    bool Connect(const std::vector<std::string>& patterns, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Publish(const std::string& topic, const std::string& payload, bool retain = false, int qos = 1);

    // The first message recorded (now or before `timeout`) that `match` accepts.
    std::optional<MqttMessage> WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<MqttMessage> WaitFor(const std::string& topic,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The payload last recorded on `topic`.
    std::optional<std::string> Last(const std::string& topic) const;
    std::vector<MqttMessage> Messages() const;
    std::vector<MqttMessage> On(const std::string& topic) const;
    void Clear();

private:
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    std::string syncTopic_;
    std::unique_ptr<x10::MqttClient> client_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MqttMessage> messages_;
    bool connected_ = false;
    bool synced_ = false;
};

}  // namespace x10test
