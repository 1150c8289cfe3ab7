// A thin owner of one libmosquitto client: connects in the background, reconnects by
// itself with a growing delay, and calls back on the library's network thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace x10 {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class MqttClient {
public:
    // All run on the library's network thread, one at a time. They must not call
    // Stop() or destroy the client; Publish and Subscribe are fine.
    struct Callbacks {
        // `ok` with an empty reason when the broker accepted; else the broker's refusal.
        std::function<void(bool ok, const std::string& reason)> connected;
        // The connection ended or an attempt failed; `expected` after Stop(). Also
        // called from Start() when the first attempt fails at once.
        std::function<void(bool expected, const std::string& reason)> disconnected;
        std::function<void(const MqttMessage&)> message;
    };

    struct Options {
        std::string host;
        int port = 1883;
        std::string clientId;
        std::string user;      // none when empty
        std::string password;
        std::string caFile;    // TLS when set
        int keepAliveSeconds = 30;
        // The last will, published by the broker when the connection drops without a goodbye.
        std::string willTopic;
        std::string willPayload;
        // The pause before the n-th attempt in a row is n steps, up to the maximum (seconds).
        unsigned reconnectDelayStep = 1;
        unsigned reconnectDelayMax = 60;
    };

    MqttClient(Options options, Callbacks callbacks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread, then the first attempt; later attempts follow by
    // themselves. Returns an empty text, or why the client cannot run at all (a bad
    // CA file, invalid options); a broker that is not there is no such reason.
    std::string Start();
    // Sends the goodbye when connected and ends the network thread. Not from a callback.
    void Stop();

    // Thread-safe. False when the client is not running or the library refuses.
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    bool Subscribe(const std::string& pattern, int qos);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    const Options options_;
    const Callbacks callbacks_;
    std::mutex mutex_;  // guards the handle's life against Publish from other threads
    mosquitto* mosq_ = nullptr;
    bool loopRunning_ = false;
};


}  // namespace x10
