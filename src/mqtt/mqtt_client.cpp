#include "mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace x10 {
namespace {

std::string errorText(int rc)
{
    // The library's own text for a system error says only "Error: ...": name the cause.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void initialiseLibraryOnce()
{
    // Process-wide and never undone: the library may be used again by the next client.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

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
    initialiseLibraryOnce();
    mosquitto* mosq = mosquitto_new(options_.clientId.c_str(), true, this);
    if (mosq == nullptr)
        return std::string("cannot create the client: ") + std::strerror(errno);
    auto fail = [mosq](const std::string& what, int rc) {
        mosquitto_destroy(mosq);
        return what + ": " + errorText(rc);
    };
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small messages that must go at once: a command or an event waits for no coalescing.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(mosq, &MqttClient::onMessage);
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
    // A pause that grows by one step per failed attempt: back soon after a short outage
    // (a broker being restarted or updated), and no more than one attempt a minute later on.
    mosquitto_reconnect_delay_set(mosq, options_.reconnectDelayStep, options_.reconnectDelayMax, false);

    {
        std::lock_guard lock(mutex_);
        mosq_ = mosq;
    }
    // The network thread first: started after a failed first attempt, this version of
    // the library never tries again.
    if (int rc = mosquitto_loop_start(mosq); rc != MOSQ_ERR_SUCCESS) {
        {
            std::lock_guard lock(mutex_);
            mosq_ = nullptr;
        }
        return fail("cannot start the network thread", rc);
    }
    loopRunning_ = true;
    const int rc = mosquitto_connect_async(mosq, options_.host.c_str(), options_.port, options_.keepAliveSeconds);
    if (rc == MOSQ_ERR_INVAL) {
        Stop();
        return "invalid broker address " + options_.host + ":" + std::to_string(options_.port);
    }
    if (rc != MOSQ_ERR_SUCCESS && callbacks_.disconnected)
        callbacks_.disconnected(false, errorText(rc));
    return {};
}

void MqttClient::Stop()
{
    mosquitto* mosq = nullptr;
    {
        std::lock_guard lock(mutex_);
        mosq = mosq_;
    }
    if (mosq == nullptr)
        return;
    // Callbacks may still publish while the thread winds down: the handle stays valid until it has ended.
    if (loopRunning_) {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        loopRunning_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        mosq_ = nullptr;
    }
    mosquitto_destroy(mosq);
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    std::lock_guard lock(mutex_);
    return mosq_ != nullptr && mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                                 payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& pattern, int qos)
{
    std::lock_guard lock(mutex_);
    return mosq_ != nullptr && mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->callbacks_.connected)
        client->callbacks_.connected(rc == 0, rc == 0 ? std::string() : mosquitto_connack_string(rc));
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->callbacks_.disconnected)
        client->callbacks_.disconnected(rc == MOSQ_ERR_SUCCESS, errorText(rc));
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client->callbacks_.message || message == nullptr || message->topic == nullptr)
        return;
    MqttMessage copy;
    copy.topic = message->topic;
    if (message->payload != nullptr && message->payloadlen > 0)
        copy.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    copy.retained = message->retain;
    client->callbacks_.message(copy);
}

}  // namespace x10
