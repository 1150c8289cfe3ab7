// The CM15A/CM19A through the USB interface layer, until it becomes a backend of its own.
// Failures go to the way in, unlogged here, as the driver's own messages ("CM15A/CM19A not found").
#pragma once

#include "activehome/activehome.h"
#include "common/logger.h"
#include "interfaces/x10_interface.h"

#include <atomic>

namespace x10 {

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
