// The seam between the CM15A/CM19A adapter and the driver that talks to the device: the
// program makes a libusb driver (Cm15Driver); tests put a fake behind it.
#pragma once

#include "x10/security.h"

#include "x10/command.h"

#include <functional>
#include <string>

namespace x10 {

class UsbDriver {
public:
    using HeardHandler = std::function<void(const HeardEvent&)>;
    using SecurityHandler = std::function<void(const SecurityHeard&)>;

    virtual ~UsbDriver() = default;
    // The USB library's version: four numbers joined by ".".
    virtual std::string Version() const = 0;
    // The status figure the start-up log reports: the devices attached when the driver was made.
    virtual int AttachedAtStart() const = 0;
    // Sends one command by its path and waits until the device has taken it. Raises an
    // Exception when it cannot.
    virtual void Send(const DeviceCommand& command) = 0;
    // What the device hears goes to the handler on the main thread; null: nothing does.
    virtual void SetHeardHandler(HeardHandler handler) = 0;
    // The same for frames of the security family and camera remotes; a driver that hears
    // none ignores it.
    virtual void SetSecurityHandler(SecurityHandler /*handler*/) {}
};

}  // namespace x10
