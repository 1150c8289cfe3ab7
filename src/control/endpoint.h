// A way in to device control (TCP protocol, web remote, MQTT bridge). The core owns
// a list of them and starts and stops them in one loop.
#pragma once

#include <string>

namespace x10 {

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual std::string Name() const = 0;
    // Called on the main thread at the end of start-up. Raises on a failure that must
    // end the start (a port that cannot be bound); the message is shown and logged.
    virtual void Start() = 0;
    // Called on the main thread at shutdown; after it returns the endpoint calls
    // device control no more. Harmless when not started.
    virtual void Stop() = 0;
};

}  // namespace x10
