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
    // Opens the device now when it is not open, with its receive path, so that what it
    // hears arrives before any command is sent. Raises an Exception (EUsbOpen where the
    // reason is known) when it cannot.
    virtual void Open() {}
    // Told, on the driver's own thread, when the open device is lost (unplugged, broken);
    // null: nobody is.
    using LostHandler = std::function<void(const std::string& why)>;
    virtual void SetLostHandler(LostHandler /*handler*/) {}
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
