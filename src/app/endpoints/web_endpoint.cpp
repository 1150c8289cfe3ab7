/*
 * Builds the web remote from the core's context. The change callbacks and refusal checks pass
 * through unchanged as hooks, and the listen address, interface name, automation engine and
 * trusted addresses go in as options.
 */
#include "app/endpoints/endpoints.h"
#include "web/web_remote.h"

namespace x10 {

std::unique_ptr<Endpoint> MakeWebRemote(const EndpointContext& context)
{
    web::WebRemoteHooks hooks;
    hooks.interfaceChanged = context.interfaceChanged;
    hooks.comPortChanged = context.comPortChanged;
    hooks.radioChanged = context.radioChanged;
    hooks.settingsChanged = context.settingsChanged;
    hooks.locationRefused = context.locationRefused;
    hooks.tcpPortRefused = context.tcpPortRefused;
    web::WebRemoteOptions options;
    options.listenAddress = context.listenAddress;
    options.status.interfaceName = context.interfaceName;
    // The status page's MQTT line is wired only when the core gave a shared link, and the getter
    // returns whatever the bridge last set there.
    if (context.mqttLink)
        options.status.mqtt = [link = context.mqttLink] { return link->Get(); };
    options.automation.engine = context.automation;
    options.trusted = context.trusted;
    return std::make_unique<web::WebRemote>(context.control, context.settings, context.store, context.log,
                                            std::move(hooks), std::move(options));
}

}  // namespace x10

extern "C" x10::Endpoint* x10_make_web_remote(const x10::EndpointContext* context)
{
    return x10::MakeWebRemote(*context).release();
}
