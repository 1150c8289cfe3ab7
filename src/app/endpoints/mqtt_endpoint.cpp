/*
 * Builds the MQTT bridge from the core's context. The settings, instance id and configuration URL
 * are lambdas that capture the context's settings, store and log by reference and read them at
 * each call. The C entry below hands the plugin loader a raw pointer that the loader then owns.
 */
#include "app/endpoints/endpoints.h"
#include "app/system_info.h"
#include "model/mqtt_settings.h"
#include "mqtt/mqtt_bridge.h"

namespace x10 {

std::unique_ptr<Endpoint> MakeMqttBridge(const EndpointContext& context)
{
    MqttBridgeOptions options;
    options.settings = [&settings = context.settings] { return settings.Mqtt(); };
    options.version = context.version;
    options.interfaceName = context.interfaceName;
    options.post = context.post;
    options.automation = context.automation;
    // Only when the core shares a link object are the bridge's connection changes stored where the
    // web remote's status reads them.
    if (context.mqttLink)
        options.linkChanged = [link = context.mqttLink](LinkStatus status) { link->Set(std::move(status)); };
    options.instanceId = [&store = context.store, &settings = context.settings,
                          &log = context.log](const std::string& earlierId) {
        return EnsureMqttInstanceId(store, settings, earlierId, log);
    };
    // Looked up once: discovery goes out on the main thread, which a slow resolver must not hold.
    options.configurationUrl = [&settings = context.settings, listenAddress = context.listenAddress,
                                hostAddress = HostIpAddress()] {
        // The web settings and listen address are read on every call, so a new HTTP port or
        // address shows in the next URL; only the host address stays fixed.
        const WebSettings web = settings.Web();
        return mqtt::WebRemoteUrl(web.httpPort, web.Https(), listenAddress ? listenAddress() : std::string(),
                                  hostAddress);
    };
    return std::make_unique<MqttBridge>(context.log, context.control, std::move(options));
}

}  // namespace x10

extern "C" x10::Endpoint* x10_make_mqtt_bridge(const x10::EndpointContext* context)
{
    return x10::MakeMqttBridge(*context).release();
}
