/*
 * Routes the USB interface calls through one process-wide driver made by a registered factory.
 * While any object still holds that driver, driver() hands it out again; after the last holder is
 * gone, the next call builds a new one. TActiveHome passes received actions on to OnRecvAction.
 */
#include "activehome/activehome.h"

#include "common/errors.h"

#include <mutex>

namespace x10 {
namespace {

std::mutex driverMutex;
std::function<std::shared_ptr<X10UsbDriver>()> driverFactory;
// Weak, so the driver is freed when its last holder is destroyed.
std::weak_ptr<X10UsbDriver> currentDriver;

// One driver for the whole process, shared by the objects that use it.
std::shared_ptr<X10UsbDriver> driver()
{
    std::lock_guard lock(driverMutex);
    if (auto existing = currentDriver.lock())
        return existing;
    if (!driverFactory)
        return nullptr;
    auto made = driverFactory();
    currentDriver = made;
    return made;
}

std::shared_ptr<X10UsbDriver> requireDriver()
{
    auto d = driver();
    if (!d)
        throw Exception("No CM15A/CM19A USB driver is available");
    return d;
}

}  // namespace

void RegisterX10UsbDriver(std::function<std::shared_ptr<X10UsbDriver>()> factory)
{
    std::lock_guard lock(driverMutex);
    driverFactory = std::move(factory);
    // Objects made earlier keep the old driver; only later calls use the new factory.
    currentDriver.reset();
}

bool IsX10ComInstalled()
{
    try {
        // A factory that throws counts as not installed.
        return driver() != nullptr;
    } catch (...) {
        return false;
    }
}

std::string GetX10DllVersion()
{
    const auto d = driver();
    return d ? d->Version() : std::string();
}

TX10Interface::TX10Interface() : driver_(requireDriver()) {}

int TX10Interface::Property31() const
{
    return driver_->StatusValue();
}

TActiveHome::TActiveHome() : driver_(requireDriver())
{
    driver_->SetReceiveHandler([this](const std::string& action, const std::string& p1, const std::string& p2,
                                      const std::string& p3, const std::string& p4, const std::string& p5,
                                      const std::string& reserved) {
        if (OnRecvAction)
            OnRecvAction(this, action, p1, p2, p3, p4, p5, reserved);
    });
}

TActiveHome::~TActiveHome()
{
    // Cleared so the driver stops calling a handler that captured this.
    driver_->SetReceiveHandler(nullptr);
}

void TActiveHome::SendAction(const std::string& action, const std::string& parameters)
{
    driver_->SendAction(action, parameters);
}

}  // namespace x10
