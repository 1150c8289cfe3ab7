// A way in that the settings can switch off, made only when it starts on.
#pragma once

#include "app/endpoint_context.h"

#include <functional>
#include <memory>
#include <string>

namespace x10 {

// A factory that loads the plugin on its first call. When the plugin cannot be loaded
// it raises EndpointStartError, so the start fails as it does for a port that cannot be bound.
EndpointFactory PluginEndpointFactory(EndpointPlugin plugin, std::string what);

// A way in that exists only while its settings switch it on: it is made (and its
// plugin loaded) when it starts on, so a run without it maps none of its libraries.
class OptionalEndpoint : public Endpoint {
public:
    OptionalEndpoint(std::string name, std::function<bool()> on, std::function<void()> whenOff,
                     EndpointFactory make, EndpointContext context);
    ~OptionalEndpoint() override;

    std::string Name() const override { return name_; }
    void Start() override;
    void Stop() override;

private:
    const std::string name_;
    const std::function<bool()> on_;
    const std::function<void()> whenOff_;
    const EndpointFactory make_;
    const EndpointContext context_;
    std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace x10
