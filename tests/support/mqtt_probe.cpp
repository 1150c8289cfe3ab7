/*
 * Wraps an MqttClient whose callbacks record connection state and messages under mutex_ and signal
 * changed_. Each wait goes through waitUntil, which checks a condition under the lock and, when a
 * Qt application exists, lets its events run between checks. Connect needs one round trip: after
 * the subscriptions, it publishes to a topic of the probe's own and waits for that message to come
 * back. The sync message sets synced_ and is never stored among the messages.
 */
#include "support/mqtt_probe.h"

#include <QCoreApplication>

#include <atomic>
#include <unistd.h>

namespace x10test {

MqttProbe::MqttProbe(int port, std::string user, std::string password)
{
    // The process id and a per-process counter together keep client ids distinct, both among
    // probes in one process and across processes sharing the broker.
    static std::atomic<int> serial{0};
    const std::string id = "probe-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    syncTopic_ = "probe/" + id + "/sync";
    x10::MqttClient::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.clientId = id;
    options.user = std::move(user);
    options.password = std::move(password);
    x10::MqttClient::Callbacks callbacks;
    // A refused connection sets connected_ to false, so Connect keeps waiting until it times out.
    callbacks.connected = [this](bool ok, const std::string&) {
        std::lock_guard lock(mutex_);
        connected_ = ok;
        changed_.notify_all();
    };
    // No notify here: waits only look for connected_ to become true.
    callbacks.disconnected = [this](bool, const std::string&) {
        std::lock_guard lock(mutex_);
        connected_ = false;
    };
    callbacks.message = [this](const MqttMessage& message) {
        std::lock_guard lock(mutex_);
        if (message.topic == syncTopic_)
            synced_ = true;
        else
            messages_.push_back(message);
        changed_.notify_all();
    };
    client_ = std::make_unique<x10::MqttClient>(std::move(options), std::move(callbacks));
}

MqttProbe::~MqttProbe()
{
    client_->Stop();
}

bool MqttProbe::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The lock is held while `condition` runs, so conditions read the recorded fields directly and
    // must not lock mutex_ themselves.
    std::unique_lock lock(mutex_);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The bridge under test may need the main thread: let its events run between looks.
        if (QCoreApplication::instance() != nullptr) {
            // Unlocked while events run, so the client's callbacks can record meanwhile.
            lock.unlock();
            QCoreApplication::processEvents();
            lock.lock();
            if (condition())
                return true;
        }
        // Wakes on a notify or after 2 ms, whichever comes first, so the deadline and the Qt
        // events are checked often.
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

bool MqttProbe::Connect(const std::vector<std::string>& patterns, std::chrono::milliseconds timeout)
{
    // A non-empty string from Start means the client could not start.
    if (!client_->Start().empty() || !waitUntil([this] { return connected_; }, timeout))
        return false;
    for (const std::string& pattern : patterns)
        client_->Subscribe(pattern, 1);
    // The broker takes a client's packets in order: once the marker comes back, every
    // subscription above is in force and its retained messages are here.
    client_->Subscribe(syncTopic_, 1);
    client_->Publish(syncTopic_, "sync", 1, false);
    // Times out if the marker does not return, for instance when the sync topic may not be
    // subscribed to.
    return waitUntil([this] { return synced_; }, timeout);
}

bool MqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain, int qos)
{
    return client_->Publish(topic, payload, qos, retain);
}

// Every look scans all of messages_ from the start, so a message recorded before the call matches
// at once, and the earliest match wins.
std::optional<MqttMessage> MqttProbe::WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                              std::chrono::milliseconds timeout)
{
    std::optional<MqttMessage> found;
    waitUntil(
        [&] {
            for (const MqttMessage& message : messages_)
                if (match(message)) {
                    found = message;
                    return true;
                }
            return false;
        },
        timeout);
    // Empty when nothing matched before the deadline.
    return found;
}

std::optional<MqttMessage> MqttProbe::WaitFor(const std::string& topic, std::chrono::milliseconds timeout)
{
    return WaitFor([&](const MqttMessage& message) { return message.topic == topic; }, timeout);
}

std::optional<std::string> MqttProbe::Last(const std::string& topic) const
{
    std::lock_guard lock(mutex_);
    // Scanned from the back, so the newest message on the topic is found first.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
        if (it->topic == topic)
            return it->payload;
    return std::nullopt;
}

std::vector<MqttMessage> MqttProbe::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<MqttMessage> MqttProbe::On(const std::string& topic) const
{
    std::vector<MqttMessage> result;
    // Filters a copy taken under the lock, so the lock is not held while comparing.
    for (MqttMessage& message : Messages())
        if (message.topic == topic)
            result.push_back(std::move(message));
    return result;
}

void MqttProbe::Clear()
{
    std::lock_guard lock(mutex_);
    // Only the recorded messages go; connected_ and synced_ stay as they are.
    messages_.clear();
}

}  // namespace x10test
