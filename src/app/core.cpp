#include "app/core.h"

#include <QDir>
#include <QFileInfo>

#include "app/system_info.h"
#include "app/version.h"
#include "automation/automation_file.h"
#include "automation/location_text.h"
#include "common/errors.h"
#include "control/device_state_file.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm17/cm17_interface.h"
#include "serial/serial_port.h"

#include <algorithm>
#include <cstdio>

namespace x10 {
namespace {

const std::string kInit = kStartUpLogTitle;
const std::string kFinish = kShutdownLogTitle;
const std::string kError = kErrorLogTitle;
const char* const kUnknownStartFailure = "X10Halvorine could not start: an unknown error occurred.";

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
    : frontEnd_(frontEnd), store_(store), log_(options.logFileName),
      interfaces_(makeInterfaces(options)),
      control_(
          live_, log_, [this](std::function<void()> call) { mainThread_.Post(std::move(call)); },
          [this](const std::string& text) { showErrorLater(text); }),
      automationClock_(options.automationClock ? options.automationClock
                                               : std::make_shared<automation::SystemEngineClock>()),
      automation_(control_, log_, *automationClock_)
{
    for (const InterfaceKind& kind : InterfaceKinds())
        control_.SetInterface(kind.choice, interfaces_.at(static_cast<std::size_t>(ToInt(kind.choice))).get());
    // The program serves on when its log cannot be written; standard error (the service's
    // journal) says so, once, and again when the log is back.
    log_.SetWriteStateReporter([](const std::string& message) {
        std::fprintf(stderr, "x10halvorine: %s\n", message.c_str());
    });

    addEndpoints(options);

    // The pause is counted from the end of the previous tick.
    keepAlive_.setSingleShot(true);
    keepAlive_.setInterval(kKeepAliveMs);
    QObject::connect(&keepAlive_, &QTimer::timeout, [this] {
        KeepAliveTick();
        keepAlive_.start();
    });
    keepAlive_.start();

    control_.SetWallClock([clock = automationClock_] { return clock->Now(); });
    sensorWatch_ = automationClock_->MakeTimer();
    control_.Subscribe([this](const ControlEvent& event) {
        if (event.kind != ControlEvent::Kind::Slots && event.kind != ControlEvent::Kind::Sensor)
            return;
        // A new sensor table may have a nearer deadline.
        if (event.kind == ControlEvent::Kind::Slots)
            superviseSensors();
        frontEnd_.ShowSensors(control_.Sensors());
    });

    stateSave_.setSingleShot(true);
    stateSave_.setInterval(1000);
    QObject::connect(&stateSave_, &QTimer::timeout, [this] { saveDeviceStates(); });
    // What the interfaces confirmed or heard; the first change starts the second's wait.
    control_.Subscribe([this](const ControlEvent& event) {
        const bool kept = (event.kind == ControlEvent::Kind::State && !event.state.pending) ||
                          event.kind == ControlEvent::Kind::Sensor;
        if (!kept || stateFile_.empty())
            return;
        statesChanged_ = true;
        if (!stateSave_.isActive())
            stateSave_.start();
    });
}

void HalvorineCore::restoreDeviceStates()
{
    if (const std::string problem = trusted_->LoadProblem(); !problem.empty())
        logQuietly(kError, "The trusted addresses file " + trusted_->FileName() + " " + problem +
                               ": only addresses that sign in from now on are trusted");
    stateFile_ = DeviceStateFileBeside(store_.FileName().toStdString());
    const DeviceStateFileReading reading = ReadDeviceStateFile(stateFile_);
    if (!reading.problem.empty()) {
        logQuietly(kError, "The device state file " + stateFile_ + " " + reading.problem +
                               ": every device starts unknown");
        return;
    }
    if (!reading.sensors.empty()) {
        control_.RestoreSensors(reading.sensors);
        log_.AddLogEntry(kInit, "Sensor states restored: " + std::to_string(reading.sensors.size()));
    }
    if (reading.states.empty())
        return;
    control_.RestoreStates(reading.states);
    log_.AddLogEntry(kInit, "Device states restored: " + std::to_string(reading.states.size()));
}

void HalvorineCore::saveDeviceStates() noexcept
{
    if (!statesChanged_ || stateFile_.empty())
        return;
    statesChanged_ = false;
    try {
        WriteDeviceStateFile(stateFile_, control_.KnownStates(), control_.KnownSensors());
        stateSaveFailed_ = false;
    } catch (const std::exception& e) {
        // Said once until a write works again: a full disk must not fill the log too.
        if (!stateSaveFailed_)
            logQuietly(kError, e.what());
        stateSaveFailed_ = true;
    }
}

void HalvorineCore::superviseSensors()
{
    const auto next = control_.SuperviseSensors();
    if (!next) {
        sensorWatch_->Stop();
        return;
    }
    // At most a few minutes at a time: a wall clock set forward meanwhile is noticed soon.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - automationClock_->Now());
    sensorWatch_->Start(std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), std::chrono::minutes(5)),
                        [this] { superviseSensors(); });
}

void HalvorineCore::startAutomation()
{
    automation::EngineSettings settings;
    const automation::LocationReading where = automation::ReadLocationText(live_.Latitude(), live_.Longitude());
    if (!where.problem.empty())
        logQuietly(kError, where.problem + ": schedules by the sun have no location");
    settings.location = where.location;
    latitudeInUse_ = live_.Latitude();
    longitudeInUse_ = live_.Longitude();
    settings.seed = EnsureAutomationSeed(store_, live_, log_);
    automation_.Load(automation::AutomationFileBeside(store_.FileName().toStdString()), settings);
    automation_.Start();
}

std::string HalvorineCore::locationRefused(const std::string& latitude, const std::string& longitude) const
{
    if (automation::ReadLocationText(latitude, longitude).location)
        return {};
    for (const automation::Schedule& schedule : automation_.Document().schedules)
        if (schedule.sun)
            return "the schedule \"" + schedule.name + "\" runs by the sun, which needs the location";
    return {};
}

namespace {

// The instance id is the bridge's own, set at its first start: no reason to reconnect.
bool sameBridge(MqttSettings a, MqttSettings b)
{
    a.instanceId.clear();
    b.instanceId.clear();
    return a == b;
}

}  // namespace

void HalvorineCore::SettingsSaved()
{
    if (live_.Latitude() != latitudeInUse_ || live_.Longitude() != longitudeInUse_) {
        // The engine takes its location with its file: read again, planned again.
        automation_.Stop();
        startAutomation();
    }
    restartMqttBridge();
}

void HalvorineCore::restartMqttBridge()
{
    if (mqtt_ == nullptr || sameBridge(live_.Mqtt(), mqttInUse_))
        return;
    mqttInUse_ = live_.Mqtt();
    logQuietly(kMqttLogTitle, mqttInUse_.host.empty() ? "New settings: the bridge is off"
                                                      : "New settings: the bridge connects to " + mqttInUse_.host +
                                                            ":" + std::to_string(mqttInUse_.port));
    try {
        mqtt_->Stop();
        mqtt_->Start();
    } catch (const std::exception& e) {
        // The program runs on without the bridge, as with a broker that cannot be reached.
        logQuietly(kError, e.what());
    }
}

std::vector<std::unique_ptr<X10Interface>> HalvorineCore::makeInterfaces(const CoreOptions& options)
{
    // Device control is made after the interfaces: they keep only its address until
    // their first command.
    const InterfaceServices services{log_, control_, [this](const std::string& text) { showErrorLater(text); },
                                     options.serialReadTimeout, &usbDriverFactory_};
    std::vector<std::unique_ptr<X10Interface>> made;
    for (const InterfaceKind& kind : InterfaceKinds()) {
        if (ToInt(kind.choice) != static_cast<int>(made.size()))
            throw Exception("The interface list is not in the order of its choices");
        made.push_back(kind.make(services));
    }
    return made;
}

void HalvorineCore::addEndpoints(const CoreOptions& options)
{
    // ---- The ways in ------------------------------------------------------------
    // Each way in is an Endpoint added here, in the order they start (at the end of
    // start-up, once everything they use exists); they stop in reverse order. An
    // endpoint reaches the devices through Control() only and reads its settings in Start.
    // Who signed in lately, by TCP or on the page: kept over a restart, so that a guessing
    // flood right after a start does not shut the owner out.
    const QFileInfo settingsFile(store_.FileName());
    trusted_ = std::make_shared<TrustedAddresses>(
        settingsFile.dir().filePath(settingsFile.completeBaseName() + "-trusted.txt").toStdString());
    auto protocol = std::make_unique<ProtocolEndpoint>(
        log_, control_, [this] { return live_.Password(); }, [this] { return x10DllVersion_; }, trusted_);
    protocol_ = protocol.get();
    endpoints_.push_back(std::move(protocol));
    live_.SetPasswordChangeHandler([this] { protocol_->SignOutOtherPasswords(); });

    // The MQTT bridge and the web remote exist only while their settings switch them on.
    EndpointContext context{log_, control_, live_, store_};
    context.post = [this](std::function<void()> call) { mainThread_.Post(std::move(call)); };
    context.listenAddress = [this] { return serverConfig_.listenAddress; };
    context.interfaceName = [this] {
        const InterfaceKind* kind = FindInterfaceKind(live_.Interface());
        std::string name = kind ? kind->modelName : "none";
        if (const InterfaceChoice radio = radioBeside(); radio != InterfaceChoice::None)
            name += " + " + interfaceOf(radio).Name();
        return name;
    };
    context.version = X10_VERSION_TEXT;
    context.mqttLink = std::make_shared<SharedLinkStatus>();
    context.trusted = trusted_;
    // What the web remote's settings page changes takes effect as the window's edits
    // do, and the window shows it.
    context.interfaceChanged = [this] { InterfaceChanged(live_.Interface()); };
    context.tcpPortRefused = [this](int port) { return TcpPortRefused(port); };
    context.comPortChanged = [this] { ComPortChanged(); };
    context.radioChanged = [this] { RadioChanged(); };
    context.settingsChanged = [this] {
        frontEnd_.ShowSettings(live_);
        SettingsSaved();
    };
    context.locationRefused = [this](const std::string& latitude, const std::string& longitude) {
        return locationRefused(latitude, longitude);
    };
    context.automation = &automation_;

    endpoints_.push_back(std::make_unique<OptionalEndpoint>(
        "MQTT", [this] { return !live_.Mqtt().host.empty(); }, nullptr, options.makeMqttBridge, context));
    mqtt_ = endpoints_.back().get();
    // The web remote: the page and its JSON API on HttpPort.
    endpoints_.push_back(std::make_unique<OptionalEndpoint>(
        "web remote", [this] { return live_.Web().httpPort != 0; },
        [this] { logQuietly(kWebRemoteLogTitle, kWebRemoteOff); }, options.makeWebRemote, context));
}

void HalvorineCore::stopEndpoints() noexcept
{
    for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) {
        try {
            (*it)->Stop();
        } catch (const std::exception& e) {
            logQuietly(kError, e.what());
        } catch (...) {
            logQuietly(kError, "Unknown error");
        }
    }
}

HalvorineCore::~HalvorineCore()
{
    live_.SetPasswordChangeHandler(nullptr);
    sensorWatch_->Stop();
    automation_.Stop();
    // Nothing may wait on the main thread while the ways in wind down.
    mainThread_.Cancel();
    control_.Cancel("The program is ending");
    stopEndpoints();
    control_.Stop();
    // The USB driver posts to the main thread's queue: it goes before that queue does.
    for (const auto& x10Interface : interfaces_)
        x10Interface->Close();
    keepAlive_.stop();
}

void HalvorineCore::logQuietly(const std::string& title, const std::string& description) noexcept
{
    LogQuietly(log_, title, description);
}

void HalvorineCore::showErrorLater(const std::string& text)
{
    mainThread_.Post([this, text] {
        QTimer::singleShot(0, &boxContext_,
                           [this, text] { frontEnd_.ShowMessage(text, "", FrontEnd::Icon::Error); });
    });
}

int HalvorineCore::Start()
{
    try {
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
        protocol_->Server().SetDefaultPort(serverConfig_.port);
        protocol_->Server().SetMaxConnections(serverConfig_.maxConnections);
        protocol_->Server().SetListenAddress(serverConfig_.listenAddress);
        warnAboutPassword(live_.Password(), log_);
        restoreDeviceStates();
        frontEnd_.ShowSettings(live_);

        configureInterface(true);
        const InterfaceKind* chosen = FindInterfaceKind(live_.Interface());
        const InterfaceKind* radio = FindInterfaceKind(radioBeside());
        const bool loadDrivers = !chosen || chosen->loadsDriversAtStart || (radio && radio->loadsDriversAtStart);
        for (const auto& x10Interface : interfaces_) {
            const std::string version = x10Interface->StartUp(loadDrivers);
            if (!version.empty()) {
                x10DllVersion_ = version;
                frontEnd_.SetDriverLabel("X10 DLL v" + version);
            }
        }
        // Open from now on, drivers and all: the house is heard before any command.
        useInterfaces();

        std::vector<TrayDevice> devices;
        for (int n = 1; n <= kSlotCount; ++n) {
            const DeviceSlot slot = live_.Slot(n);
            if (slot.Enabled)
                devices.push_back(TrayDevice{n, slot.Name});
        }
        frontEnd_.BuildTrayMenus(devices);

        // Before the ways in, which reach it.
        startAutomation();
        superviseSensors();
        frontEnd_.ShowSensors(control_.Sensors());

        // The ways in, last, so that clients come only once everything they use exists.
        mqttInUse_ = live_.Mqtt();
        for (const auto& endpoint : endpoints_) {
            try {
                if (endpoint.get() == protocol_)
                    startProtocol();
                else
                    endpoint->Start();
            } catch (const EndpointStartError& e) {
                frontEnd_.ShowMessage(std::string(e.what()) + ".", "", FrontEnd::Icon::Error);
                logQuietly(kError, e.what());
                return 1;
            }
        }

        keepTcpPort();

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
        // Not an error object, so nothing says what went wrong; but running on would leave
        // a program with no way in, so the start ends as any other failed start does.
        frontEnd_.ShowMessage(kUnknownStartFailure, "", FrontEnd::Icon::Error);
        logQuietly(kError, kUnknownStartFailure);
        return 1;
    }
    return 0;
}

void HalvorineCore::startProtocol()
{
    TcpServer& server = protocol_->Server();
    const int wanted = server.DefaultPort();
    int lastGood = 0;
    try {
        lastGood = store_.ValueExists(kTcpLastGoodPortKey) ? store_.ReadInteger(kTcpLastGoodPortKey) : 0;
    } catch (const std::exception&) {
    }
    try {
        protocol_->Start();
    } catch (const std::exception&) {
        // A port taken since, or one that needs privileges: the last one that worked, so
        // that the owner is never locked out of the program by a setting.
        const std::string problem = TcpServer::BindProblem(serverConfig_.listenAddress, wanted);
        if (problem.empty() || lastGood <= 0 || lastGood == wanted ||
            !TcpServer::BindProblem(serverConfig_.listenAddress, lastGood).empty())
            throw;
        const std::string text = "X10Halvorine could not bind to port " + std::to_string(wanted) + " (it " + problem +
                                 "); using port " + std::to_string(lastGood) + ", the last one that worked";
        logQuietly(kError, text);
        std::fprintf(stderr, "x10halvorine: %s\n", text.c_str());
        server.SetDefaultPort(lastGood);
        protocol_->Start();
    }
    // Kept once the whole start has worked.
    if (server.BoundPort() != lastGood && wanted != 0)
        tcpPortToKeep_ = server.BoundPort();
}

void HalvorineCore::keepTcpPort() noexcept
{
    if (tcpPortToKeep_ == 0)
        return;
    // Only a help for later starts: a store that cannot be written does not fail this one.
    const QFileInfo file(store_.FileName());
    if (!QFileInfo(file.absolutePath()).isWritable() || (file.exists() && !file.isWritable()))
        return;
    try {
        store_.WriteInteger(kTcpLastGoodPortKey, tcpPortToKeep_);
        store_.Commit();
    } catch (const std::exception&) {
    }
}

std::string HalvorineCore::TcpPortRefused(int port) const
{
    // The port it serves on now is its own.
    if (protocol_->Server().Active() && port == protocol_->Server().BoundPort())
        return {};
    return TcpServer::BindProblem(serverConfig_.listenAddress, port);
}

void HalvorineCore::DeviceMenuItemClick(int slot, X10Function function)
{
    control_.SubmitTrayItem(slot, function);
}

void HalvorineCore::InterfaceChanged(InterfaceChoice choice)
{
    live_.SetInterface(choice);
    configureInterface(false);
}

SerialPortChoice HalvorineCore::portChoice(int number) const
{
    // COMn is the device named by the optional setting ComDevice<n>, else /dev/ttyS<n-1>.
    const std::string name = "COM" + std::to_string(number);
    return SerialPortChoice{name, SerialDevicePath(name, [this](int n) {
                                const std::string key = "ComDevice" + std::to_string(n);
                                return store_.ValueExists(key) ? store_.ReadString(key) : std::string();
                            })};
}

InterfaceChoice HalvorineCore::radioBeside() const
{
    const InterfaceChoice radio = live_.RadioInterface();
    return radio == live_.Interface() ? InterfaceChoice::None : radio;
}

X10Interface& HalvorineCore::interfaceOf(InterfaceChoice choice)
{
    return *interfaces_.at(static_cast<std::size_t>(ToInt(choice)));
}

void HalvorineCore::configureInterface(bool startUp)
{
    // The interface in use before is not closed: it keeps its port until the port
    // changes, it is chosen again or the program ends.
    if (const InterfaceKind* kind = FindInterfaceKind(live_.Interface()))
        interfaceOf(kind->choice).Chosen(comPort(), startUp);
    configureRadio(startUp);
}

void HalvorineCore::configureRadio(bool startUp)
{
    if (const InterfaceKind* radio = FindInterfaceKind(radioBeside())) {
        logQuietly(kInit, "Radio Device = " + interfaceOf(radio->choice).Name());
        interfaceOf(radio->choice).Chosen(radioComPort(), startUp);
    }
    shareLines();
    // At start-up once the drivers are loaded.
    if (!startUp)
        useInterfaces();
}

void HalvorineCore::useInterfaces()
{
    const InterfaceChoice main = live_.Interface();
    const InterfaceChoice radio = radioBeside();
    for (const InterfaceKind& kind : InterfaceKinds())
        interfaceOf(kind.choice).SetInUse(kind.choice == main || kind.choice == radio);
}

void HalvorineCore::shareLines()
{
    // A CM17A plugged in between the PC and the CM11A passes the port's lines through:
    // then the CM11A's link owns the port and pulses the CM17A's frames between its own
    // exchanges.
    auto& cm17 = dynamic_cast<Cm17Interface&>(interfaceOf(InterfaceChoice::Cm17));
    const bool shared = live_.Interface() == InterfaceChoice::Cm11 && radioBeside() == InterfaceChoice::Cm17 &&
                        comPort().devicePath == radioComPort().devicePath;
    auto& cm11 = dynamic_cast<Cm11Interface&>(interfaceOf(InterfaceChoice::Cm11));
    cm11.HoldLinesForRadio(shared);
    cm17.ShareLinesOf(shared ? &cm11 : nullptr);
}

void HalvorineCore::ComPortChanged()
{
    const SerialPortChoice port = comPort();
    const InterfaceChoice radio = radioBeside();
    for (const InterfaceKind& kind : InterfaceKinds())
        interfaceOf(kind.choice).PortChanged(kind.choice == radio ? radioComPort() : port);
    shareLines();
    useInterfaces();
}

void HalvorineCore::RadioChanged()
{
    ComPortChanged();
    configureRadio(false);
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
    // No scene step or schedule after this: device control is about to stop.
    automation_.Stop();
    try {
        SaveSettings(store_, live_);
        for (const auto& x10Interface : interfaces_)
            x10Interface->Shutdown();
        // Nobody waits for a command or the main thread while the ways in wind down.
        control_.Cancel("The server is shutting down");
        mainThread_.Cancel();
        stopEndpoints();
        control_.Stop();
    } catch (const std::exception& e) {
        logQuietly(kError, e.what());
    }
    // Read from device control itself: what the last confirmations said may no longer
    // reach the main thread.
    stateSave_.stop();
    statesChanged_ = true;
    saveDeviceStates();
    logQuietly(kFinish, "X10Halvorine [EXIT]");
}

void HalvorineCore::KeepAliveTick()
{
    protocol_->KeepAliveTick();
}

}  // namespace x10
