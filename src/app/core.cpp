#include "app/core.h"

#include "app/system_info.h"
#include "app/version.h"
#include "common/errors.h"
#include "serial/serial_port.h"

#include <cstdio>

namespace x10 {
namespace {

const std::string kInit = "  INIT ";
const std::string kFinish = "FINISH ";
const std::string kError = " ERROR";

// The built-in password is in every copy of the program and an empty one lets anybody
// in. Both still work, since older settings and clients rely on them; the owner is told,
// in the log and on standard error (the service's journal).
void warnAboutPassword(const std::string& password, Logger& log)
{
    const char* warning = nullptr;
    if (password == kDefaultPassword)
        warning = "The password is the built-in default: change it";
    else if (password.empty())
        warning = "The password is empty: anyone on the network can switch devices";
    if (warning == nullptr)
        return;
    log.AddLogEntry("WARNING", warning);
    std::fprintf(stderr, "x10halvorine: warning: %s\n", warning);
}

}  // namespace

HalvorineCore::HalvorineCore(FrontEnd& frontEnd, SettingsStore& store, CoreOptions options)
    : frontEnd_(frontEnd), store_(store), log_(options.logFileName), x10cm11_(options.serialReadTimeout),
      dispatch_(live_, log_, x10cm11_, fireCracker_,
                [this](const std::string& text) { frontEnd_.ShowMessage(text, "", FrontEnd::Icon::Error); }),
      events_(log_,
              [this](const std::string& text) {
                  mainThread_.Post([this, text] { frontEnd_.ShowMessage(text, "", FrontEnd::Icon::Error); });
              }),
      server_(log_)
{
    events_.Bind(x10cm11_);
    // The program serves on when its log cannot be written; standard error (the service's
    // journal) says so, once, and again when the log is back.
    log_.SetWriteStateReporter([](const std::string& message) {
        std::fprintf(stderr, "x10halvorine: %s\n", message.c_str());
    });
    // COMn is the device named by the optional setting ComDevice<n>, else /dev/ttyS<n-1>.
    // Ports are opened on the main thread, where the settings may be read.
    SetComDeviceResolver([this](int n) {
        const std::string name = "ComDevice" + std::to_string(n);
        return store_.ValueExists(name) ? store_.ReadString(name) : std::string();
    });
    x10cm11_.SetPort("COM1");
    x10cm11_.SetInterfaceType(ifX10CM11);
    // A serve thread that ends on an error closes the controller; the next command opens it again.
    x10cm11_.OnServeThreadEnded = [this](Object*, const std::string& message) { logQuietly("X10 CM11", message); };

    ProtocolHooks hooks;
    hooks.password = [this] { return live_.Password(); };
    hooks.versionText = [this] { return x10DllVersion_; };
    hooks.runOnMainThread = [this](const std::function<void()>& call) { mainThread_.Invoke(call); };
    hooks.sendDeviceList = [this] { SendDeviceList(); };
    hooks.executeDeviceCommand = [this](const std::string& action, const std::string& command) {
        dispatch_.ExecuteDeviceCommand(action, command);
    };
    protocol_ = std::make_unique<CommandProtocol>(log_, std::move(hooks));
    server_.SetExecuteHandler([this](TcpConnection& connection) { protocol_->Execute(connection); });

    // The pause is counted from the end of the previous tick.
    keepAlive_.setSingleShot(true);
    keepAlive_.setInterval(kKeepAliveMs);
    QObject::connect(&keepAlive_, &QTimer::timeout, [this] {
        KeepAliveTick();
        keepAlive_.start();
    });
    keepAlive_.start();
}

HalvorineCore::~HalvorineCore()
{
    // The USB driver posts to the main thread's queue: it goes before that queue does.
    dispatch_.SetActiveHome(nullptr);
    activeHome_.reset();
    x10Interface_.reset();
    SetComDeviceResolver(nullptr);
    x10cm11_.Close();
    keepAlive_.stop();
    // Nothing may wait on the main thread while the server's threads wind down.
    mainThread_.Cancel("The program is ending");
}

void HalvorineCore::logQuietly(const std::string& title, const std::string& description) noexcept
{
    LogQuietly(log_, title, description);
}

int HalvorineCore::Start()
{
    try {
        dispatch_.CommandFields().Clear();
        frontEnd_.ShowFirstDevicePage();
        log_.SetActive(true);
        log_.Clear();
        log_.AddLogEntry(kInit, "X10Halvorine [STARTING]");

        ipAddress_ = HostIpAddress();
        frontEnd_.SetTrayHint(std::string(kApplicationTitle) + " [" + ipAddress_ + "]");
        frontEnd_.ShowTrayIcon();

        logSystemInfo();
        frontEnd_.SetVersionLabel(versionText_);
        frontEnd_.SetIpAddressLabel(ipAddress_);
        frontEnd_.SetDriverLabel("CM17 Firecracker");

        LoadSettings(store_, live_, serverConfig_, log_);
        server_.SetDefaultPort(serverConfig_.port);
        server_.SetMaxConnections(serverConfig_.maxConnections);
        server_.SetListenAddress(serverConfig_.listenAddress);
        warnAboutPassword(live_.Password(), log_);
        frontEnd_.ShowSettings(live_);

        configureInterface(true);
        if (IsX10ComInstalled() && live_.InterfaceIndex() != kInterfaceFirecracker)
            loadActiveHome();

        std::vector<TrayDevice> devices;
        for (int n = 1; n <= kSlotCount; ++n) {
            const DeviceSlot slot = live_.Slot(n);
            if (slot.Enabled)
                devices.push_back(TrayDevice{n, slot.Name});
        }
        frontEnd_.BuildTrayMenus(devices);

        try {
            server_.Activate();
        } catch (const EBindError&) {
            const std::string text = "X10Halvorine could not bind to port " + std::to_string(server_.DefaultPort());
            frontEnd_.ShowMessage(text + ".", "", FrontEnd::Icon::Error);
            logQuietly(kError, text);
            return 1;
        }

        if (live_.MinimizeOnStartup()) {
            log_.AddLogEntry(kInit, "Minimizing to tray on startup...");
            frontEnd_.MinimizeToTray();
        }
        log_.AddLogEntry(kInit, "X10Halvorine [STARTED]");
    } catch (const std::exception& e) {
        frontEnd_.ShowMessage(e.what(), "", FrontEnd::Icon::Error);
        logQuietly(kError, e.what());
        return 1;
    } catch (...) {
        // Not an error object: the rest of start-up is skipped and the program runs on.
        logQuietly(kError, "Unknown error");
    }
    return 0;
}

void HalvorineCore::loadActiveHome()
{
    try {
        log_.AddLogEntry(kInit, "X10 COM Object found and being loaded");
        x10Interface_ = std::make_unique<TX10Interface>();
        x10DllVersion_ = GetX10DllVersion();
        log_.AddLogEntry(kInit, "X10 COM v" + std::to_string(x10Interface_->Property31()));
        log_.AddLogEntry(kInit, "X10 DLL v" + x10DllVersion_);
        frontEnd_.SetDriverLabel("X10 DLL v" + x10DllVersion_);
        log_.AddLogEntry(kInit, "X10 ActiveHome COM Object attempting to load...");
        activeHome_ = std::make_unique<TActiveHome>();
        activeHome_->OnRecvAction = [this](Object* sender, const std::string& action, const std::string& p1,
                                           const std::string& p2, const std::string& p3, const std::string& p4,
                                           const std::string& p5, const std::string& reserved) {
            events_.ActiveHomeRecvAction(sender, action, p1, p2, p3, p4, p5, reserved);
        };
        dispatch_.SetActiveHome(activeHome_.get());
    } catch (const std::exception&) {
        logQuietly(kError, "X10 ActiveHome COM Could not be loaded, please install ActiveHome SDK if needed.");
    }
}

void HalvorineCore::DeviceMenuItemClick(int slot, const std::string& command)
{
    dispatch_.DeviceMenuItemClick(slot, command);
}

void HalvorineCore::InterfaceChanged(int index)
{
    live_.SetInterfaceIndex(index);
    configureInterface(false);
}

void HalvorineCore::configureInterface(bool startUp)
{
    // The interface in use before is not closed: it keeps its port until the port
    // changes, it is chosen again or the program ends.
    switch (live_.InterfaceIndex()) {
    case kInterfaceCM11:
        log_.AddLogEntry(kInit, "Using COM CM11/CM12");
        if (x10cm11_.IsOpen())
            x10cm11_.Close();
        x10cm11_.SetInterfaceType(ifX10CM11);
        x10cm11_.SetPort("COM" + live_.ComPortText());
        break;
    case kInterfaceUSB:
        log_.AddLogEntry(kInit, "Using USB CM15/CM19");
        break;
    case kInterfaceFirecracker:
        log_.AddLogEntry(kInit, "Using Firecracker CM17");
        if (fireCracker_.Connected)
            fireCracker_.Disconnect();
        fireCracker_.Port = static_cast<TPortType>(live_.ComPort() - 1);
        if (startUp)
            log_.AddLogEntry(kInit, "Firecracker Port = " + fireCracker_.PortName());
        break;
    default:
        break;
    }
}

void HalvorineCore::ComPortChanged()
{
    if (x10cm11_.IsOpen())
        x10cm11_.Close();
    if (fireCracker_.Connected)
        fireCracker_.Disconnect();
    x10cm11_.SetPort("COM" + live_.ComPortText());
    fireCracker_.Port = static_cast<TPortType>(live_.ComPort() - 1);
}

void HalvorineCore::logSystemInfo()
{
    const std::string rule(98, '-');
    log_.AddLogEntry(kInit, rule);
    versionText_ = X10_VERSION_TEXT;
    log_.AddLogEntry(kInit, "X10Halvorine Version: " + versionText_);
    log_.AddLogEntry(kInit, "System    : " + OsPrettyName() + " " + KernelNameAndRelease());
    log_.AddLogEntry(kInit, "IP Address: " + ipAddress_);
    log_.AddLogEntry(kInit, "Processor : " + ProcessorName());
    const DisplayInfo display = frontEnd_.Display();
    log_.AddLogEntry(kInit, "Display   : " + std::to_string(display.width) + "x" + std::to_string(display.height) +
                                " pixels, " + std::to_string(display.depth) + " bpp");
    log_.AddLogEntry(kInit, rule);
}

void HalvorineCore::Shutdown()
{
    keepAlive_.stop();
    logQuietly(kFinish, "X10Halvorine [EXITING]");
    try {
        SaveSettings(store_, live_);
        log_.AddLogEntry(kFinish, "Closing CM11");
        if (x10cm11_.IsOpen())
            x10cm11_.Close();
        mainThread_.Cancel("The server is shutting down");
        server_.Deactivate();
        dispatch_.CommandFields().Clear();
    } catch (const std::exception& e) {
        logQuietly(kError, e.what());
    }
    logQuietly(kFinish, "X10Halvorine [EXIT]");
}

void HalvorineCore::SendDeviceList()
{
    try {
        std::vector<std::string> lines(kSlotCount + 1);
        for (int n = 1; n <= kSlotCount; ++n) {
            const DeviceSlot slot = live_.Slot(n);
            if (!slot.Enabled)
                continue;
            lines[static_cast<size_t>(n)] = DeviceListLine(slot.Name, slot.Id, slot.Type);
            logQuietly(" DEVICE", lines[static_cast<size_t>(n)]);
        }
        SortDeviceList(lines);
        // The list names the devices and their addresses: only for clients that gave the password.
        server_.BroadcastLines(lines, [](const TcpConnection& c) { return c.Authenticated(); });
    } catch (const std::exception& e) {
        logQuietly(kError, e.what());
    }
}

void HalvorineCore::KeepAliveTick()
{
    if (server_.Active())
        server_.BroadcastLines({"KeepAlive"});
}

}  // namespace x10
