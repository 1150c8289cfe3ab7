// The three X10 interfaces behind device control's seam. Each takes typed commands on
// device control's command thread; the window re-points the serial ones from the main
// thread, so each guards its component with a lock that is held only while a command
// is handed over (a CM11A block queued, one Firecracker command transmitted).
#pragma once

#include "activehome/activehome.h"
#include "common/logger.h"
#include "control/x10_interface.h"
#include "firecracker/firecracker.h"
#include "model/live_settings.h"
#include "x10ctl/x10.h"

#include <atomic>
#include <mutex>

namespace x10 {

// The CM11A/CM12A on a serial port, through the controller component.
class Cm11Interface : public X10Interface {
public:
    Cm11Interface(TvyrX10& controller, const LiveSettings& settings, Logger& log);

    std::string Name() const override { return "CM11A"; }
    void Prepare(const InterfaceRequest& request) override;
    void Send(const InterfaceRequest& request, const DeviceCommand& command) override;
    std::optional<FailureReport> Report(const InterfaceRequest& request, const std::string& message) const override;

    // Main thread: closes the controller if it is open and points it at `port` ("COM2").
    void UsePort(const std::string& port);
    void Close();

private:
    TvyrX10& controller_;
    const LiveSettings& settings_;
    Logger& log_;
    std::mutex mutex_;
};

// The CM17A Firecracker on a serial port's DTR and RTS lines. Its frames are pulsed on
// device control's command thread, never on the main thread.
class FirecrackerInterface : public X10Interface {
public:
    FirecrackerInterface(TFireCracker& fireCracker, const LiveSettings& settings, Logger& log);

    std::string Name() const override { return "CM17A"; }
    void Prepare(const InterfaceRequest& request) override;
    void Send(const InterfaceRequest& request, const DeviceCommand& command) override;
    std::optional<FailureReport> Report(const InterfaceRequest& request, const std::string& message) const override;

    // Main thread: disconnects the Firecracker if it is connected and points it at `port`.
    void UsePort(TPortType port);

private:
    TFireCracker& fireCracker_;
    const LiveSettings& settings_;
    Logger& log_;
    std::mutex mutex_;
};

// The CM15A/CM19A through the USB interface layer. Failures go to the way in, unlogged
// here, as the driver's own messages ("CM15A/CM19A not found").
class UsbInterface : public X10Interface {
public:
    explicit UsbInterface(Logger& log);

    std::string Name() const override { return "CM15A/CM19A"; }
    bool Available() const override { return activeHome_.load() != nullptr; }
    void Prepare(const InterfaceRequest& request) override;
    void Send(const InterfaceRequest& request, const DeviceCommand& command) override;

    // The USB object once start-up has made it; null: commands do nothing. Set it while
    // no command runs (at start-up and at the end).
    void SetActiveHome(TActiveHome* activeHome) { activeHome_.store(activeHome); }

private:
    Logger& log_;
    std::atomic<TActiveHome*> activeHome_{nullptr};
};

}  // namespace x10
