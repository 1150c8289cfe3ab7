#include "app/endpoints/endpoints.h"
#include "mqtt/mqtt_bridge.h"

namespace x10 {

std::unique_ptr<Endpoint> MakeMqttBridge(const EndpointContext& context)
{
    MqttBridgeOptions options;
    options.settings = [&settings = context.settings] { return settings.Mqtt(); };
    options.version = context.version;
    options.interfaceName = context.interfaceName;
    options.post = context.post;
    return std::make_unique<MqttBridge>(context.log, context.control, std::move(options));
}

}  // namespace x10

extern "C" x10::Endpoint* x10_make_mqtt_bridge(const x10::EndpointContext* context)
{
    return x10::MakeMqttBridge(*context).release();
}
