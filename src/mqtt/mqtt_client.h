// A thin owner of a libmosquitto client: connects in the background on a network
// thread of its own, reconnects by itself with a growing delay, and calls back on that
// thread. It speaks MQTT 5, so that it can tell the broker the largest packet it takes
// (the broker then never sends a larger one), and falls back to 3.1.1 for a broker that
// refuses MQTT 5.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace x10 {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// How one connection attempt ended, as far as the choice of protocol goes.
enum class MqttAttemptEnd {
    NotReached,        // no connection (refused, unreachable, a TLS failure, no answer in time)
    Accepted,          // the broker accepted
    Refused,           // the broker answered and refused for another reason (a password...)
    VersionRefused,    // the broker answered "unsupported protocol version"
    ClosedUnanswered,  // connected, but closed before any answer to the CONNECT
};

// MQTT 5 until the broker refuses it in its answer; then 3.1.1 for good. Only an answer
// tells: a connection closed or timed out without one is a broker going down, a proxy or
// a firewall as often as an old broker, and taking it for a refusal would give up the
// packet limit for the rest of the run.
class MqttProtocolChoice {
public:
    bool Mqtt5() const { return mqtt5_; }
    // Takes how an attempt ended; true when it makes the next attempts use 3.1.1.
    bool After(MqttAttemptEnd end);

private:
    bool mqtt5_ = true;
};

class MqttClient {
public:
    // All run on the client's network thread, one at a time. They must not call Stop()
    // or destroy the client; Publish and Subscribe are fine.
    struct Callbacks {
        // `ok` with an empty reason when the broker accepted; else the broker's refusal.
        std::function<void(bool ok, const std::string& reason)> connected;
        // The connection ended or an attempt failed; `expected` after Stop().
        std::function<void(bool expected, const std::string& reason)> disconnected;
        std::function<void(const MqttMessage&)> message;
        // The broker does not speak MQTT 5 (`reason` says how it showed it): the client
        // goes on with 3.1.1. Called once.
        std::function<void(const std::string& reason)> fellBack;
        // A message larger than maxPacketSize arrived anyway (3.1.1 cannot ask the broker
        // to keep those back) and was dropped unread; `size` is its topic and payload.
        std::function<void(const std::string& topic, size_t size)> oversize;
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
        // The largest packet taken from the broker (MQTT 5's Maximum Packet Size); a
        // message past it that arrives all the same is dropped. 0: no limit.
        std::uint32_t maxPacketSize = 64 * 1024;
        // How long an attempt may take from its start to the broker's answer: the name
        // lookup, the TCP and TLS handshakes and the CONNACK. Then it is given up, and the
        // next one follows after the usual pause.
        std::chrono::milliseconds connectTimeout{10000};
    };

    MqttClient(Options options, Callbacks callbacks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread, which makes the first attempt at once and the later ones
    // by itself. Returns an empty text, or why the client cannot run at all (a bad CA
    // file, invalid options); a broker that is not there is no such reason.
    std::string Start();
    // Sends the goodbye when connected and ends the network thread. Never waits for an
    // attempt still connecting. Not from a callback.
    void Stop();

    // Thread-safe. False when the client is not running or the library refuses.
    bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    bool Subscribe(const std::string& pattern, int qos);
    // Waits until everything published so far has gone out (QoS 0) or been acknowledged
    // (QoS 1), at most `timeout`: what must reach the broker before a goodbye, which the
    // library would otherwise send ahead of messages still waiting their turn. False when
    // the time ran out first. Not on the network thread.
    bool WaitPublished(std::chrono::milliseconds timeout);

private:
    enum class Phase { Idle, Connecting, Serving, Pausing };
    struct PendingConnect;

    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);

    // A handle set up with the options, or null with `error` saying why.
    mosquitto* newHandle(std::string& error);
    // The network thread: attempts, the connection while it lasts, the pauses between.
    void run();
    MqttAttemptEnd attempt();
    // Connects `mosq` on a thread of its own and waits for it until the deadline or
    // Stop(). Returns the handle, connected and being served; or null, the handle then
    // spare again or left to that thread, and `error` what to report (empty: nothing).
    mosquitto* connect(mosquitto* mosq, std::chrono::steady_clock::time_point deadline, std::string& error);
    // The connection until it ends; the attempt's end.
    MqttAttemptEnd serve(mosquitto* mosq, std::chrono::steady_clock::time_point deadline);
    bool stopRequested();
    // Sleeps unless Stop() comes first; false when it did.
    bool pause(unsigned seconds);

    const Options options_;
    const Callbacks callbacks_;
    // Guards the handle's life against Publish from other threads, and the phase, so that
    // Stop() only ever disconnects a connection the network thread is serving.
    std::mutex mutex_;
    std::condition_variable wake_;
    mosquitto* mosq_ = nullptr;  // the handle of the connection being served
    // The handle for the next attempt: made by Start(), then the one the last attempt
    // ended with (what it still had to send goes out after the next connect). None after
    // a connect given up on, whose thread keeps its handle.
    mosquitto* spare_ = nullptr;
    std::shared_ptr<PendingConnect> pending_;  // the connect under way
    Phase phase_ = Phase::Idle;
    bool stopping_ = false;
    int unpublished_ = 0;  // published, not yet out or acknowledged
    std::condition_variable published_;
    std::thread thread_;

    // Network thread only.
    MqttProtocolChoice protocol_;
    bool answered_ = false;         // the broker answered this attempt's CONNECT
    bool versionRefused_ = false;   // ... with "unsupported protocol version" to MQTT 5
    bool accepted_ = false;
    std::string refusal_;
};

}  // namespace x10
