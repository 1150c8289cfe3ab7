// A way in to device control (TCP protocol, web remote, MQTT bridge). The core owns
// a list of them and starts and stops them in one loop.
#pragma once

#include "common/errors.h"

#include <string>

namespace x10 {

// A failure that ends the start (a port that cannot be bound): the core shows the
// message, followed by a full stop, and logs it as it stands.
class EndpointStartError : public Exception {
public:
    using Exception::Exception;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual std::string Name() const = 0;
    // Called on the main thread at the end of start-up, in the order the endpoints were
    // added. A failure ends the start: the message is shown and logged (EndpointStartError
    // for the expected ones, such as a port that cannot be bound).
    virtual void Start() = 0;
    // Called on the main thread at shutdown, in reverse order; after it returns the
    // endpoint calls device control no more. Harmless when not started. A failure is logged.
    virtual void Stop() = 0;
};

}  // namespace x10
