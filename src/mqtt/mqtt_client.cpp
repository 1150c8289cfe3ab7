#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace x10 {
namespace {

std::string errorText(int rc, int error = errno)
{
    // The library's own text for a system error says only "Error: ...": name the cause.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(error);
    return mosquitto_strerror(rc);
}

// A DISCONNECT from an MQTT 5 broker carries a reason code (128 and up, where the
// library's own error numbers stay small).
std::string disconnectText(int rc)
{
    return rc >= 128 ? mosquitto_reason_string(rc) : errorText(rc);
}

std::string durationText(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void initialiseLibraryOnce()
{
    // Process-wide and never undone: the library may be used again by the next client.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// What the connect thread needs, copied: it may outlive the client.
struct ConnectRequest {
    std::string host;
    int port = 0;
    int keepAliveSeconds = 0;
    bool mqtt5 = true;
    std::uint32_t maxPacketSize = 0;
};

// Blocking: the name lookup, the TCP and the TLS handshakes. The CONNECT itself is only
// queued (the handle is threaded): the network thread's loop sends it.
int connectHandle(mosquitto* mosq, const ConnectRequest& request)
{
    const char* host = request.host.c_str();
    if (!request.mqtt5) {
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Also drops the MQTT 5 properties the handle kept from earlier attempts.
        return mosquitto_connect(mosq, host, request.port, request.keepAliveSeconds);
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_property* properties = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    // The broker then drops every message larger than this for us (a 200 MB publish by
    // anyone on a topic we follow would otherwise be read whole into memory here).
    if (request.maxPacketSize != 0)
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, request.maxPacketSize);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(mosq, host, request.port, request.keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return rc;
}

// Turns of the network loop left to a connection after Stop(), to send the goodbye.
constexpr int kGoodbyeTurns = 50;
constexpr int kGoodbyeTurnMs = 100;
// The longest wait of one turn of the loop: the keep-alive wants a turn each second.
constexpr auto kLongestTurn = std::chrono::milliseconds(1000);
// Enough to reach any maximum pause; the count stops there.
constexpr unsigned kMaxFailuresCounted = 3600;

}  // namespace

// The library connects only blocking when the CONNECT carries MQTT 5 properties, and a
// blocking connect cannot be broken off: to a host that never answers it lasts until the
// kernel gives up, some two minutes. So each connect runs on a thread of its own, which
// the network thread waits for only until the attempt's deadline or Stop(); one given up
// is left to end by itself, and its thread then destroys the handle.
struct MqttClient::PendingConnect {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;       // the connect returned
    bool stop = false;       // Stop() came
    bool abandoned = false;  // nobody waits for it any more: the handle is its thread's
    int rc = MOSQ_ERR_SUCCESS;
    int error = 0;  // errno after it, for MOSQ_ERR_ERRNO
};

bool MqttProtocolChoice::After(MqttAttemptEnd end)
{
    if (!mqtt5_ || end != MqttAttemptEnd::VersionRefused)
        return false;
    mqtt5_ = false;
    return true;
}

MqttClient::MqttClient(Options options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks))
{
}

MqttClient::~MqttClient()
{
    Stop();
}

mosquitto* MqttClient::newHandle(std::string& error)
{
    mosquitto* mosq = mosquitto_new(options_.clientId.c_str(), true, this);
    if (mosq == nullptr) {
        error = std::string("cannot create the client: ") + std::strerror(errno);
        return nullptr;
    }
    auto fail = [&](const std::string& what, int rc) {
        error = what + ": " + errorText(rc);
        mosquitto_destroy(mosq);
        return nullptr;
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
    return mosq;
}

std::string MqttClient::Start()
{
    if (options_.host.empty() || options_.port < 0 || options_.port > 65535)
        return "invalid broker address " + options_.host + ":" + std::to_string(options_.port);
    if (thread_.joinable())
        return {};
    initialiseLibraryOnce();
    // Made here to tell at once a setting that cannot work.
    std::string error;
    mosquitto* mosq = newHandle(error);
    if (mosq == nullptr)
        return error;
    {
        std::lock_guard lock(mutex_);
        spare_ = mosq;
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
            spare_ = nullptr;
        }
        mosquitto_destroy(mosq);
        return std::string("cannot start the network thread: ") + e.what();
    }
    return {};
}

void MqttClient::Stop()
{
    if (!thread_.joinable())
        return;
    std::shared_ptr<PendingConnect> pending;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending = pending_;
        // Queues the goodbye, which also wakes the network thread from its wait on the
        // socket. Only while it serves a connection: a connect under way is given up.
        if (phase_ == Phase::Serving)
            mosquitto_disconnect(mosq_);
    }
    if (pending) {
        {
            std::lock_guard lock(pending->mutex);
            pending->stop = true;
        }
        pending->changed.notify_all();
    }
    wake_.notify_all();
    thread_.join();
    mosquitto* unused = nullptr;
    {
        std::lock_guard lock(mutex_);
        unused = std::exchange(spare_, nullptr);
        phase_ = Phase::Idle;
    }
    if (unused != nullptr)
        mosquitto_destroy(unused);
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

mosquitto* MqttClient::connect(mosquitto* mosq, std::chrono::steady_clock::time_point deadline, std::string& error)
{
    auto pending = std::make_shared<PendingConnect>();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            spare_ = mosq;
            return nullptr;
        }
        pending_ = pending;
        phase_ = Phase::Connecting;
    }
    const ConnectRequest request{options_.host, options_.port, options_.keepAliveSeconds, protocol_.Mqtt5(),
                                 options_.maxPacketSize};
    try {
        std::thread([pending, mosq, request] {
            const int rc = connectHandle(mosq, request);
            const int errorNumber = errno;
            bool abandoned = false;
            {
                std::lock_guard lock(pending->mutex);
                pending->done = true;
                pending->rc = rc;
                pending->error = errorNumber;
                abandoned = pending->abandoned;
            }
            pending->changed.notify_all();
            if (abandoned)
                mosquitto_destroy(mosq);
        }).detach();
    } catch (const std::system_error& e) {
        error = std::string("cannot start a thread to connect: ") + e.what();
        pending->done = true;
        pending->rc = MOSQ_ERR_UNKNOWN;
    }

    bool done = false;
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::unique_lock lock(pending->mutex);
        pending->changed.wait_until(lock, deadline, [&] { return pending->done || pending->stop; });
        done = pending->done;
        pending->abandoned = !done;
        rc = pending->rc;
        if (done && rc != MOSQ_ERR_SUCCESS && error.empty())
            error = errorText(rc, pending->error);
    }
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
        stopping = stopping_;
        if (done && rc == MOSQ_ERR_SUCCESS && !stopping) {
            mosq_ = mosq;
            phase_ = Phase::Serving;
        } else {
            phase_ = Phase::Idle;
            // One connected just as Stop() came has sent nothing yet (the loop sends the
            // CONNECT): there is nobody to say goodbye to, and Stop() closes it.
            if (done)
                spare_ = mosq;
        }
    }
    if (stopping) {
        error.clear();
        return nullptr;
    }
    if (!done) {
        error = "no answer within " + durationText(options_.connectTimeout);
        return nullptr;  // the handle is the connect thread's now
    }
    return rc == MOSQ_ERR_SUCCESS ? mosq : nullptr;
}

MqttAttemptEnd MqttClient::attempt()
{
    answered_ = versionRefused_ = accepted_ = false;
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    std::string error;
    mosquitto* mosq = nullptr;
    {
        std::lock_guard lock(mutex_);
        mosq = std::exchange(spare_, nullptr);
    }
    if (mosq == nullptr)
        mosq = newHandle(error);
    if (mosq != nullptr)
        mosq = connect(mosq, deadline, error);
    if (mosq == nullptr) {
        if (!error.empty() && callbacks_.disconnected)
            callbacks_.disconnected(false, error);
        return MqttAttemptEnd::NotReached;
    }
    const MqttAttemptEnd end = serve(mosq, deadline);
    {
        std::lock_guard lock(mutex_);
        mosq_ = nullptr;
        phase_ = Phase::Idle;
        spare_ = mosq;
    }
    return end;
}

MqttAttemptEnd MqttClient::serve(mosquitto* mosq, std::chrono::steady_clock::time_point deadline)
{
    int loop = MOSQ_ERR_SUCCESS;
    int goodbyeTurns = 0;
    bool timedOut = false;
    while (loop == MOSQ_ERR_SUCCESS) {
        const bool stopping = stopRequested();
        if (stopping && ++goodbyeTurns > kGoodbyeTurns)
            break;  // the goodbye cannot go out: the socket closes with the handle
        // Wakes for traffic, for a packet another thread queues, and at least once a
        // second for the keep-alive; until the broker answers, at its deadline too.
        auto turn = stopping ? std::chrono::milliseconds(kGoodbyeTurnMs) : kLongestTurn;
        if (!answered_ && !stopping) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                break;
            }
            turn = std::min(turn, left);
        }
        loop = mosquitto_loop(mosq, static_cast<int>(turn.count()), 1);
    }
    if (accepted_)
        return MqttAttemptEnd::Accepted;
    if (versionRefused_)
        return MqttAttemptEnd::VersionRefused;
    if (answered_)
        return MqttAttemptEnd::Refused;
    if (timedOut) {
        // Connected, but no answer to the CONNECT: the handle closes the connection.
        if (callbacks_.disconnected)
            callbacks_.disconnected(false, "no answer within " + durationText(options_.connectTimeout));
        return MqttAttemptEnd::NotReached;
    }
    if (loop == MOSQ_ERR_CONN_LOST || loop == MOSQ_ERR_PROTOCOL || loop == MOSQ_ERR_MALFORMED_PACKET)
        return MqttAttemptEnd::ClosedUnanswered;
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
