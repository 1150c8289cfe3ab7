// The CM17A Firecracker behind device control's seam. Its frames are pulsed on device
// control's command thread; the main thread only names the port, which the keeper (while
// in use) or the next command takes up, so it never waits for a frame.
#pragma once

#include "common/logger.h"
#include "interfaces/cm17/cm17_transmitter.h"
#include "interfaces/link_keeper.h"
#include "interfaces/x10_interface.h"

#include <mutex>
#include <optional>

namespace x10 {

class Cm17Interface : public X10Interface {
public:
    explicit Cm17Interface(Logger& log, InterfaceObserver* observer = nullptr, RetryBackoff backoff = {});
    ~Cm17Interface() override;

    std::string Name() const override { return "CM17A"; }
    void Prepare(const InterfaceRequest& request) override;
    // On, Off, Dim and Bright: one frame each (Dim and Bright one step of the whole house).
    void Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed) override;
    std::optional<FailureReport> Report(const InterfaceRequest& request, const std::string& message) const override;
    // In use, its port is opened at once (its lines power it) and kept open.
    void SetInUse(bool inUse) override;
    InterfaceHealth Health() const override { return keeper_.Health(); }
    // Lets go of the port for good: nothing is tried again.
    void Close() override;

    // Main thread: logs "Using Firecracker CM17" and takes up `port`; at start-up the log
    // also names the port.
    void Chosen(const SerialPortChoice& port, bool startUp) override;
    void PortChanged(const SerialPortChoice& port) override { UsePort(port); }
    // Any thread: the port the next command uses; the transmitter lets the old one go then.
    void UsePort(const SerialPortChoice& port);
    // The port's name ("COM2"), the one the next command takes up.
    std::string PortName();

    // Main thread: the owner of the port when the CM17A sits on another interface's port
    // (a CM11A's) and its frames go through that owner's link; null: it opens its own.
    void ShareLinesOf(SharedLines* owner);

    // Tests and benchmarks: the lines the frames go to instead of the port's.
    Cm17Transmitter& Transmitter() { return transmitter_; }

private:
    // Takes up the port the main thread named last, opening it unless another interface
    // owns it. Under transmitterMutex_; raises Cm17Error.
    void connectLocked();
    InterfaceHealth tryOpen();

    Logger& log_;
    InterfaceObserver* observer_;
    std::mutex portMutex_;  // guards the two ports, never held across a frame
    std::optional<SerialPortChoice> wantedPort_;
    SerialPortChoice port_;
    SharedLines* lineOwner_ = nullptr;  // under portMutex_
    // Held by the command thread over a frame and by the keeper over an open.
    std::mutex transmitterMutex_;
    Cm17Transmitter transmitter_;
    // Last: its thread opens the port through the transmitter above.
    LinkKeeper keeper_;
};

}  // namespace x10
