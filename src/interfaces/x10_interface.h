// The seam below device control: each X10 interface (CM11A, CM17A, CM15A/CM19A) is a
// backend behind this one small interface. Commands go down typed; what an interface
// hears comes up typed, through the observer it was given.
#pragma once

#include "interfaces/interface_health.h"
#include "serial/serial_port.h"
#include "x10/command.h"
#include "x10/security.h"

#include <functional>
#include <optional>
#include <string>

namespace x10 {

// One command on its way to an interface, with what the log needs besides the typed
// command: the tray's log lines and failure texts differ from those of the other ways in.
struct InterfaceRequest {
    bool trayWording = false;  // a tray item: the tray's log lines and failure texts
    std::string text;          // the command as the log shows it ("A1 ON")
    std::string addressText;   // the address as given, for the log ("b1" from a slot typed so)
};

// The log's title for the lines of start-up and of choosing an interface.
inline constexpr const char* kStartUpLogTitle = "  INIT ";
inline constexpr const char* kShutdownLogTitle = "FINISH ";
inline constexpr const char* kErrorLogTitle = " ERROR";

// The end of the box that the serial interfaces show when they cannot be reached, after
// their name ("CM11", "CM17").
inline constexpr const char* kSerialFailureBoxTail =
    " hardware either not present or another application has it in use on COM port.  Please close the "
    "ActiveHome software or any other software that may be using it.";

// Told once, from any thread, whether the interface confirmed a command it took: empty
// when it did (the CM11A acknowledged the block that carries the function, the CM17A sent
// its frame, the CM15A/CM19A answered), else why not.
using Confirmation = std::function<void(const std::optional<std::string>& failure)>;

// How a failure is logged and shown on the PC.
struct FailureReport {
    std::string logTitle;
    std::string logText;
    std::string boxText;
};

// Every call but the main thread's below runs on device control's command thread, one
// command at a time. What the main thread changes (the port) it hands over as a value
// that the next command applies, so that the main thread never waits for a line or a USB
// transfer.
class X10Interface {
public:
    virtual ~X10Interface() = default;

    // ---- Main thread ------------------------------------------------------------
    // The settings chose this interface, at start-up or later: logs the line that says so
    // and points it at the COM port when it uses one.
    virtual void Chosen(const SerialPortChoice& /*port*/, bool /*startUp*/) {}
    // The COM port of the settings changed, whichever interface is chosen.
    virtual void PortChanged(const SerialPortChoice& /*port*/) {}
    // Once at start-up, after the chosen one was told: loads the driver the interface
    // needs when `loadDrivers`. Returns that driver's version, for the window and the
    // VERSION reply; empty: none was loaded.
    virtual std::string StartUp(bool /*loadDrivers*/) { return {}; }
    // Whether the settings use it now, as the main or the radio interface. In use, it opens
    // its device at once and keeps it open, trying again by itself while it is missing or
    // lost, so that what the house sends is heard from the start; not in use, it lets go.
    virtual void SetInUse(bool /*inUse*/) {}
    // A regular exit, before device control stops: what the log has always said of it
    // (only while in use).
    virtual void Shutdown() {}
    // Lets go of the port or driver, quietly, and tries to open it no more; before the
    // main thread's queue goes and before device control does.
    virtual void Close() {}

    // ---- Device control's command thread ----------------------------------------
    // "CM11A", "CM17A", "CM15A/CM19A".
    virtual std::string Name() const = 0;
    // False while commands cannot reach it and do nothing (no USB driver is loaded).
    virtual bool Available() const { return true; }
    // How its device stands now. Any thread.
    virtual InterfaceHealth Health() const
    {
        InterfaceHealth health;
        health.name = Name();
        return health;
    }
    // Opens the interface when it is not open, logging what the way in logs for it.
    // Raises on failure.
    virtual void Prepare(const InterfaceRequest& request) = 0;
    // Hands one command over: queued for the CM11A, transmitted by the others. Raises on
    // failure, and then never calls `confirmed`; otherwise calls it once, when the
    // interface confirmed the command or gave up on it (before returning, for an interface
    // that waits). Never given the all-devices address or Level: device control resolves them.
    virtual void Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed) = 0;
    // The log line and box for a failure of this interface; none: the way in reports it.
    virtual std::optional<FailureReport> Report(const InterfaceRequest& /*request*/,
                                                const std::string& /*message*/) const
    {
        return std::nullopt;
    }
};

// What the interfaces tell device control, from any thread.
class InterfaceObserver {
public:
    virtual ~InterfaceObserver() = default;
    // A command heard on the power line or by radio.
    virtual void Heard(const HeardEvent& heard) = 0;
    // A frame of the security family (door, motion, remotes) or of a camera remote.
    virtual void HeardSecurity(const SecurityHeard& /*heard*/) {}
    // A failure of the interface named ("CM11A") that came after its command's result (its
    // link ended on an error).
    virtual void LateFailure(const std::string& interfaceName, const std::string& message) = 0;
    // How an interface's device stands changed (opened, lost, not answering).
    virtual void HealthChanged(const InterfaceHealth& /*health*/) {}
};

}  // namespace x10
