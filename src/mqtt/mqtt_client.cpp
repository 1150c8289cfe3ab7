#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace x10 {
namespace {

std::string errorText(int rc)
{
    // The library's own text for a system error says only "Error: ...": name the cause.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// A DISCONNECT from an MQTT 5 broker carries a reason code (128 and up, where the
// library's own error numbers stay small).
std::string disconnectText(int rc)
{
    return rc >= 128 ? mosquitto_reason_string(rc) : errorText(rc);
}

void initialiseLibraryOnce()
{
    // Process-wide and never undone: the library may be used again by the next client.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Turns of the network loop left to a connection after Stop(), to send the goodbye.
constexpr int kGoodbyeTurns = 50;
constexpr int kGoodbyeTurnMs = 100;
// Enough to reach any maximum pause; the count stops there.
constexpr unsigned kMaxFailuresCounted = 3600;

}  // namespace

bool MqttProtocolChoice::After(MqttAttemptEnd end)
{
    if (!mqtt5_)
        return false;
    switch (end) {
    case MqttAttemptEnd::Accepted:
    case MqttAttemptEnd::Refused:
        spokeMqtt5_ = true;
        unanswered_ = 0;
        return false;
    case MqttAttemptEnd::VersionRefused:
        mqtt5_ = false;
        return true;
    case MqttAttemptEnd::ClosedUnanswered:
        if (spokeMqtt5_ || ++unanswered_ < kUnansweredBeforeFallback)
            return false;
        mqtt5_ = false;
        return true;
    case MqttAttemptEnd::NotReached:
        break;
    }
    return false;
}

MqttClient::MqttClient(Options options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks))
{
}

MqttClient::~MqttClient()
{
    Stop();
}

std::string MqttClient::Start()
{
    if (options_.host.empty() || options_.port < 0 || options_.port > 65535)
        return "invalid broker address " + options_.host + ":" + std::to_string(options_.port);
    initialiseLibraryOnce();
    mosquitto* mosq = mosquitto_new(options_.clientId.c_str(), true, this);
    if (mosq == nullptr)
        return std::string("cannot create the client: ") + std::strerror(errno);
    auto fail = [mosq](const std::string& what, int rc) {
        mosquitto_destroy(mosq);
        return what + ": " + errorText(rc);
    };
    // Calls from other threads (Publish) then only queue their packet and wake the
    // network thread, which does all the writing.
    mosquitto_threaded_set(mosq, true);
    // Small messages that must go at once: a command or an event waits for no coalescing.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(mosq, &MqttClient::onPublish);
    if (!options_.user.empty()) {
        if (int rc = mosquitto_username_pw_set(mosq, options_.user.c_str(),
                                               options_.password.empty() ? nullptr : options_.password.c_str());
            rc != MOSQ_ERR_SUCCESS)
            return fail("user name not accepted", rc);
    }
    if (!options_.caFile.empty()) {
        if (int rc = mosquitto_tls_set(mosq, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
            rc != MOSQ_ERR_SUCCESS)
            return fail("TLS with CA file " + options_.caFile + " not possible", rc);
    }
    if (!options_.willTopic.empty()) {
        if (int rc = mosquitto_will_set(mosq, options_.willTopic.c_str(), static_cast<int>(options_.willPayload.size()),
                                        options_.willPayload.data(), 1, true);
            rc != MOSQ_ERR_SUCCESS)
            return fail("last will not accepted", rc);
    }

    {
        std::lock_guard lock(mutex_);
        mosq_ = mosq;
        stopping_ = false;
        phase_ = Phase::Idle;
    }
    try {
        // Our own thread rather than the library's: its loop gives up for good after some
        // refusals (any MQTT 5 refusal but a few), and it could not change the protocol.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(mutex_);
            mosq_ = nullptr;
        }
        mosquitto_destroy(mosq);
        return std::string("cannot start the network thread: ") + e.what();
    }
    return {};
}

void MqttClient::Stop()
{
    mosquitto* mosq = nullptr;
    {
        std::lock_guard lock(mutex_);
        mosq = mosq_;
        if (mosq == nullptr)
            return;
        stopping_ = true;
        // Queues the goodbye, which also wakes the network thread from its wait on the
        // socket. Only while it serves a connection: during a connect the thread says
        // goodbye itself once the connect returns.
        if (phase_ == Phase::Serving)
            mosquitto_disconnect(mosq);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        mosq_ = nullptr;
        phase_ = Phase::Idle;
    }
    mosquitto_destroy(mosq);
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    std::lock_guard lock(mutex_);
    if (mosq_ == nullptr)
        return false;
    // Counted first: the network thread may tell it gone before the call returns.
    ++unpublished_;
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          retain) == MOSQ_ERR_SUCCESS)
        return true;
    --unpublished_;
    return false;
}

bool MqttClient::WaitPublished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return published_.wait_for(
        lock, timeout, [this] { return unpublished_ <= 0 || mosq_ == nullptr || phase_ != Phase::Serving; });
}

void MqttClient::onPublish(mosquitto*, void* self, int)
{
    auto* client = static_cast<MqttClient*>(self);
    {
        std::lock_guard lock(client->mutex_);
        --client->unpublished_;
    }
    client->published_.notify_all();
}

bool MqttClient::Subscribe(const std::string& pattern, int qos)
{
    std::lock_guard lock(mutex_);
    return mosq_ != nullptr && mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

// --- network thread ---

bool MqttClient::stopRequested()
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool MqttClient::pause(unsigned seconds)
{
    std::unique_lock lock(mutex_);
    phase_ = Phase::Pausing;
    const bool stopped = wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
    phase_ = Phase::Idle;
    return !stopped;
}

void MqttClient::run()
{
    unsigned failures = 0;  // attempts in a row that did not lead to a connection
    for (;;) {
        const MqttAttemptEnd end = attempt();
        if (stopRequested())
            return;
        if (protocol_.After(end)) {
            if (callbacks_.fellBack)
                callbacks_.fellBack(refusal_);
            continue;  // at once, in 3.1.1
        }
        // A pause that grows by one step per failed attempt: back soon after a short outage
        // (a broker being restarted or updated), and no more than one attempt a minute later on.
        failures = end == MqttAttemptEnd::Accepted ? 1 : std::min(failures + 1, kMaxFailuresCounted);
        if (!pause(std::min(options_.reconnectDelayStep * failures, options_.reconnectDelayMax)))
            return;
    }
}

int MqttClient::connect()
{
    // The handle is the network thread's to use from Start() until Stop() has joined it.
    mosquitto* mosq = mosq_;
    const char* host = options_.host.c_str();
    if (!protocol_.Mqtt5()) {
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Also drops the MQTT 5 properties the handle kept from earlier attempts.
        return mosquitto_connect(mosq, host, options_.port, options_.keepAliveSeconds);
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_property* properties = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    // The broker then drops every message larger than this for us (a 200 MB publish by
    // anyone on a topic we follow would otherwise be read whole into memory here).
    if (options_.maxPacketSize != 0)
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, options_.maxPacketSize);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(mosq, host, options_.port, options_.keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return rc;
}

MqttAttemptEnd MqttClient::attempt()
{
    mosquitto* mosq = mosq_;
    answered_ = versionRefused_ = accepted_ = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return MqttAttemptEnd::NotReached;
        phase_ = Phase::Connecting;
    }
    // Blocking, on this thread: the program never waits for it.
    const int rc = connect();
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        phase_ = rc == MOSQ_ERR_SUCCESS ? Phase::Serving : Phase::Idle;
        stop = stopping_;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        if (!stop && callbacks_.disconnected)
            callbacks_.disconnected(false, errorText(rc));
        return MqttAttemptEnd::NotReached;
    }
    if (stop)
        mosquitto_disconnect(mosq);

    int loop = MOSQ_ERR_SUCCESS;
    int goodbyeTurns = 0;
    while (loop == MOSQ_ERR_SUCCESS) {
        const bool stopping = stopRequested();
        if (stopping && ++goodbyeTurns > kGoodbyeTurns)
            break;  // the goodbye cannot go out: the socket closes with the handle
        // Wakes for traffic, for a packet another thread queues, and at least once a
        // second for the keep-alive.
        loop = mosquitto_loop(mosq, stopping ? kGoodbyeTurnMs : -1, 1);
    }
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Idle;
    }
    if (accepted_)
        return MqttAttemptEnd::Accepted;
    if (versionRefused_)
        return MqttAttemptEnd::VersionRefused;
    if (answered_)
        return MqttAttemptEnd::Refused;
    if (loop == MOSQ_ERR_CONN_LOST || loop == MOSQ_ERR_PROTOCOL || loop == MOSQ_ERR_MALFORMED_PACKET) {
        refusal_ = "it closed the connection without an answer";
        return MqttAttemptEnd::ClosedUnanswered;
    }
    return MqttAttemptEnd::NotReached;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    auto* client = static_cast<MqttClient*>(self);
    client->answered_ = true;
    client->accepted_ = rc == 0;
    const bool mqtt5 = client->protocol_.Mqtt5();
    // The library reads a 3.1.1 broker's "unacceptable protocol version" as this too.
    // Not a refusal to report: the next attempt speaks 3.1.1.
    if (mqtt5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
        client->versionRefused_ = true;
        client->refusal_ = mosquitto_reason_string(rc);
        return;
    }
    if (client->callbacks_.connected)
        client->callbacks_.connected(rc == 0, rc == 0             ? std::string()
                                              : mqtt5 ? mosquitto_reason_string(rc)
                                                      : mosquitto_connack_string(rc));
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    {
        // What was still on its way went with the connection: nobody waits for it.
        std::lock_guard lock(client->mutex_);
        client->unpublished_ = 0;
    }
    client->published_.notify_all();
    if (client->versionRefused_)
        return;  // the fallback is told instead
    if (client->callbacks_.disconnected)
        client->callbacks_.disconnected(rc == MOSQ_ERR_SUCCESS, disconnectText(rc));
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client->callbacks_.message || message == nullptr || message->topic == nullptr)
        return;
    // Under MQTT 5 the broker keeps larger messages back. Under 3.1.1 there is no way to
    // ask for that, nor a limit of the library's own on what it reads: it has read the
    // message whole before it calls here. So this is the earliest point to drop one,
    // before any copy of ours, let alone a parse.
    const size_t payloadSize = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    const size_t size = std::strlen(message->topic) + payloadSize;
    if (client->options_.maxPacketSize != 0 && size > client->options_.maxPacketSize) {
        if (client->callbacks_.oversize)
            client->callbacks_.oversize(message->topic, size);
        return;
    }
    MqttMessage copy;
    copy.topic = message->topic;
    if (message->payload != nullptr && payloadSize > 0)
        copy.payload.assign(static_cast<const char*>(message->payload), payloadSize);
    copy.retained = message->retain;
    client->callbacks_.message(copy);
}

}  // namespace x10
