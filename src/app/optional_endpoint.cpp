/*
 * Wraps an Endpoint that the settings can switch off. Each Start asks on_ first and calls whenOff_
 * when the endpoint is off. Otherwise it makes the inner endpoint through the factory, only the
 * first time, and starts it. PluginEndpointFactory supplies a factory that loads the endpoint's
 * plugin only on that first call.
 */
#include "app/optional_endpoint.h"

#include "app/plugins.h"

namespace x10 {

EndpointFactory PluginEndpointFactory(EndpointPlugin plugin, std::string what)
{
    return [plugin, what = std::move(what)](const EndpointContext& context) {
        // The entry comes back as void* and is cast to a function pointer, which requires both to
        // be the same size.
        static_assert(sizeof(void*) == sizeof(EndpointEntry));
        std::string error;
        void* entry = LoadPluginEntry(plugin.file, plugin.entry, error);
        if (entry == nullptr)
            throw EndpointStartError("X10Halvorine could not load the " + what + " (" + error + ")");
        // The plugin entry receives the context's address, and the raw pointer it returns is taken
        // into ownership here.
        return std::unique_ptr<Endpoint>(reinterpret_cast<EndpointEntry>(entry)(&context));
    };
}

OptionalEndpoint::OptionalEndpoint(std::string name, std::function<bool()> on, std::function<void()> whenOff,
                                   EndpointFactory make, EndpointContext context)
    : name_(std::move(name)), on_(std::move(on)), whenOff_(std::move(whenOff)), make_(std::move(make)),
      context_(std::move(context))
{
}

OptionalEndpoint::~OptionalEndpoint() = default;

void OptionalEndpoint::Start()
{
    if (!on_()) {
        if (whenOff_)
            whenOff_();
        return;
    }
    // Once made, the endpoint is kept, so a Start after Stop reuses it and loads nothing again.
    if (!endpoint_) {
        // An empty factory means this build has no such endpoint, so switching it on makes the
        // start fail.
        if (!make_)
            throw EndpointStartError("X10Halvorine has no " + name_ + " in this build");
        endpoint_ = make_(context_);
    }
    endpoint_->Start();
}

void OptionalEndpoint::Stop()
{
    // Stop does nothing if no endpoint was ever made.
    if (endpoint_)
        endpoint_->Stop();
}

}  // namespace x10
