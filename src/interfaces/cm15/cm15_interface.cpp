/*
 * Adapts a UsbDriver to X10Interface. StartUp makes the driver from the factory, and SetDriver
 * routes the driver's heard, security and lost callbacks into this object. The LinkKeeper calls
 * tryOpen to open the device and passes health changes to the observer. Send hands the command to
 * the current driver and blocks until it returns, then tells the keeper the link is open. driver_
 * is read and swapped under mutex_, and each caller works on its own shared_ptr copy, so a driver
 * replaced during a call stays alive until that call ends.
 */
#include "interfaces/cm15/cm15_interface.h"

#include "interfaces/cm15/usb_transport.h"

namespace x10 {
namespace {

constexpr const char* kUsbPath = "USB";
constexpr const char* kNoDriver = "No CM15A/CM19A USB driver is loaded";

}  // namespace

std::string SecurityLogText(const SecurityHeard& heard)
{
    std::string text = kHeardLogHead;
    // A camera frame returns early as "camera <house> <key>", with no delay or battery words.
    if (const auto* camera = std::get_if<CameraReading>(&heard.frame))
        return text + "camera " + std::string(1, camera->house) + " " + CameraKeyWord(camera->key);
    const auto& reading = std::get<SecurityReading>(heard.frame);
    const char* kind = reading.device == SecurityDevice::DoorWindow ? "door"
                       : reading.device == SecurityDevice::Motion   ? "motion"
                                                                    : "remote";
    text += std::string("security ") + reading.AddressText() + " " + kind + " " + SecurityFunctionWord(reading);
    // The delay word is added only when there is one and the device is not a remote.
    if (const char* delay = SecurityDelayWord(reading.delay); delay && reading.device != SecurityDevice::Remote)
        text += std::string(" ") + delay;
    if (reading.lowBattery)
        text += " low battery";
    return text;
}

std::string HeardLogText(const HeardEvent& heard)
{
    std::string text = kHeardLogHead;
    text += heard.path == CommandPath::Radio ? kHeardByRadio : kHeardByPowerLine;
    text += " " + heard.address.Text() + " " + FunctionName(heard.function);
    if (heard.amount)
        text += " " + std::to_string(*heard.amount);
    return text;
}

Cm15Interface::Cm15Interface(Logger& log, InterfaceObserver& observer, const DriverFactory* makeDriver,
                             RetryBackoff backoff)
    : log_(log),
      observer_(observer),
      makeDriver_(makeDriver),
      keeper_(
          log, kCm15InterfaceName, [this](const std::string&) { return tryOpen(); },
          [this](const InterfaceHealth& health) { observer_.HealthChanged(health); }, backoff)
{
}

void Cm15Interface::SetInUse(bool inUse)
{
    // Keep has the keeper try the USB path; Release lets it go.
    if (inUse)
        keeper_.Keep(kUsbPath);
    else
        keeper_.Release();
}

InterfaceHealth Cm15Interface::tryOpen()
{
    InterfaceHealth health;
    health.path = kUsbPath;
    const std::shared_ptr<UsbDriver> current = driver();
    // With no driver the keeper gets a Failed health rather than an exception.
    if (!current) {
        health.state = LinkState::Failed;
        health.error = kNoDriver;
        return health;
    }
    try {
        current->Open();
        health.state = LinkState::Open;
    } catch (const EUsbOpen& e) {
        health.state = e.state();
        health.error = e.what();
        if (health.state == LinkState::NoPermission)
            health.group = "plugdev";
    } catch (const std::exception& e) {
        health.state = LinkState::Failed;
        health.error = e.what();
    }
    return health;
}

void Cm15Interface::Chosen(const SerialPortChoice&, bool)
{
    LogQuietly(log_, kStartUpLogTitle, "Using USB CM15/CM19");
}

std::string Cm15Interface::StartUp(bool loadDrivers)
{
    // Returns an empty version, logging nothing, when loading is off, there is no factory pointer
    // or the function is empty.
    if (!loadDrivers || makeDriver_ == nullptr || !*makeDriver_)
        return {};
    // The log keeps the lines it has always written for loading the USB layer.
    try {
        LogQuietly(log_, kStartUpLogTitle, "X10 COM Object found and being loaded");
        std::shared_ptr<UsbDriver> driver = (*makeDriver_)();
        if (!driver)
            return failedToLoad();
        std::string version = driver->Version();
        LogQuietly(log_, kStartUpLogTitle, "X10 COM v" + std::to_string(driver->AttachedAtStart()));
        LogQuietly(log_, kStartUpLogTitle, "X10 DLL v" + version);
        LogQuietly(log_, kStartUpLogTitle, "X10 ActiveHome COM Object attempting to load...");
        SetDriver(std::move(driver));
        return version;
    } catch (const std::exception&) {
        return failedToLoad();
    }
}

std::string Cm15Interface::failedToLoad()
{
    LogQuietly(log_, kErrorLogTitle, "X10 ActiveHome COM Could not be loaded, please install ActiveHome SDK if needed.");
    return {};
}

Cm15Interface::~Cm15Interface()
{
    Close();
}

bool Cm15Interface::Available() const
{
    return driver() != nullptr;
}

void Cm15Interface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        LogQuietly(log_, kTrayLogTitle, kTrayLogText);
    else
        LogQuietly(log_, kUsbLogTitle, request.text);
}

void Cm15Interface::Send(const InterfaceRequest&, const DeviceCommand& command, Confirmation confirmed)
{
    const std::shared_ptr<UsbDriver> current = driver();
    // Without a driver nothing is sent, and nothing is confirmed either.
    if (!current) {
        if (confirmed)
            confirmed(std::string(kNoDriver));
        return;
    }
    // The driver returns once the device has answered every packet of the command.
    current->Send(command);
    keeper_.Opened();
    if (confirmed)
        confirmed(std::nullopt);
}

void Cm15Interface::SetDriver(std::shared_ptr<UsbDriver> driver)
{
    std::shared_ptr<UsbDriver> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(driver_, driver);
    }
    // Setting the same driver again rewires nothing.
    if (previous == driver)
        return;
    if (previous) {
        // Clearing the previous driver's handlers stops it from calling into this object once it
        // is replaced.
        previous->SetHeardHandler(nullptr);
        previous->SetSecurityHandler(nullptr);
        previous->SetLostHandler(nullptr);
    }
    if (driver) {
        driver->SetHeardHandler([this](const HeardEvent& event) { heard(event); });
        driver->SetSecurityHandler([this](const SecurityHeard& event) { heardSecurity(event); });
        // A loss reported by the reader goes to the keeper, which opens the device again through
        // tryOpen.
        driver->SetLostHandler([this](const std::string& why) { keeper_.Lost(why); });
        // In use already: open it now that there is a driver.
        if (keeper_.Keeping())
            keeper_.Keep(kUsbPath);
    }
}

void Cm15Interface::heardSecurity(const SecurityHeard& event)
{
    LogQuietly(log_, kHeardLogTitle, SecurityLogText(event));
    observer_.HeardSecurity(event);
}

void Cm15Interface::heard(const HeardEvent& event)
{
    LogQuietly(log_, kHeardLogTitle, HeardLogText(event));
    observer_.Heard(event);
}

std::shared_ptr<UsbDriver> Cm15Interface::driver() const
{
    std::lock_guard lock(mutex_);
    return driver_;
}

}  // namespace x10
