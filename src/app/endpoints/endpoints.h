// The ways in that the core makes on demand. The program loads each from its plugin
// (see EndpointPlugin); tests and benchmarks link them and call these directly.
#pragma once

#include "app/endpoint_context.h"

#include <memory>

namespace x10 {

std::unique_ptr<Endpoint> MakeWebRemote(const EndpointContext& context);
std::unique_ptr<Endpoint> MakeMqttBridge(const EndpointContext& context);

}  // namespace x10
