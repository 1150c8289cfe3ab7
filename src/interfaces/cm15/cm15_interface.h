// The CM15A/CM19A behind device control's seam. Commands go to the USB driver the
// program made at start-up; what the device hears is logged and handed to the observer.
// Failures go to the way in, unlogged here, as the driver's own messages ("CM15A/CM19A
// not found").
#pragma once

#include "common/logger.h"
#include "interfaces/cm15/usb_driver.h"
#include "interfaces/link_keeper.h"
#include "interfaces/x10_interface.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace x10 {

inline constexpr const char* kCm15InterfaceName = "CM15A/CM19A";

// The log lines, as the log has always shown them.
inline constexpr const char* kTrayLogTitle = "  MENU";
inline constexpr const char* kTrayLogText = "Executing CM15_CM19 USB Command";
inline constexpr const char* kUsbLogTitle = " USB ";
inline constexpr const char* kHeardLogTitle = " EVENT";
// "ActiveHome: recvplc A1 DIM 40": the action word of the path, the address, the
// function and the amount when there is one.
inline constexpr const char* kHeardLogHead = "ActiveHome: ";
inline constexpr const char* kHeardByPowerLine = "recvplc";
inline constexpr const char* kHeardByRadio = "recvrf";

// The heard event's log text.
std::string HeardLogText(const HeardEvent& heard);
// A security or camera frame's: "ActiveHome: security C61B door alert min low battery".
std::string SecurityLogText(const SecurityHeard& heard);

class Cm15Interface : public X10Interface {
public:
    using DriverFactory = std::function<std::shared_ptr<UsbDriver>()>;

    // `makeDriver` makes the USB driver at start-up, read then; null or empty: commands
    // do nothing.
    Cm15Interface(Logger& log, InterfaceObserver& observer, const DriverFactory* makeDriver = nullptr,
                  RetryBackoff backoff = {});
    // Takes the heard handler back from the driver: the driver may outlive this.
    ~Cm15Interface() override;
    Cm15Interface(const Cm15Interface&) = delete;
    Cm15Interface& operator=(const Cm15Interface&) = delete;

    std::string Name() const override { return kCm15InterfaceName; }
    // True while a driver is set.
    bool Available() const override;
    void Prepare(const InterfaceRequest& request) override;
    // Hands the command to the driver and waits until it is sent; nothing without a driver.
    void Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed) override;

    // Main thread: logs "Using USB CM15/CM19".
    void Chosen(const SerialPortChoice& port, bool startUp) override;
    // Makes the driver, logging what the log has always said of loading the USB layer;
    // returns its version. A driver that cannot be made is logged, and commands do nothing.
    std::string StartUp(bool loadDrivers) override;
    // Drops the driver for good: nothing is tried again.
    void Close() override
    {
        keeper_.Stop();
        SetDriver(nullptr);
    }
    // In use, the device is opened with its receive path as soon as there is a driver,
    // and again after an unplug.
    void SetInUse(bool inUse) override;
    InterfaceHealth Health() const override { return keeper_.Health(); }

    // The driver once start-up has made it; null: commands do nothing. Set it while no
    // command runs (at start-up and at the end). What the driver hears comes here; a
    // driver replaced hears for nobody.
    void SetDriver(std::shared_ptr<UsbDriver> driver);

private:
    void heard(const HeardEvent& heard);
    void heardSecurity(const SecurityHeard& heard);
    std::string failedToLoad();
    std::shared_ptr<UsbDriver> driver() const;
    // The keeper's try.
    InterfaceHealth tryOpen();

    Logger& log_;
    InterfaceObserver& observer_;
    const DriverFactory* const makeDriver_;
    mutable std::mutex mutex_;
    std::shared_ptr<UsbDriver> driver_;
    // Last: its thread opens the device through the driver above.
    LinkKeeper keeper_;
};

}  // namespace x10
