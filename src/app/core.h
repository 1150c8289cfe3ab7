// The program's core: owns everything long-lived (log, settings, device control, the
// interfaces, the ways in, keep-alive) and runs the start-up and shutdown sequences in
// their fixed order. What start-up does to the window goes through the front end.
#pragma once

#include "app/optional_endpoint.h"
#include "app/event_log.h"
#include "app/frontend.h"
#include "app/main_thread.h"
#include "common/trusted_addresses.h"
#include "automation/engine.h"
#include "control/endpoint.h"
#include "control/x10_device_control.h"
#include "interfaces/interface_list.h"
#include "model/live_settings.h"
#include "model/settings.h"
#include "model/settings_store.h"
#include "server/protocol_endpoint.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace x10 {

struct CoreOptions {
    std::string logFileName = "x10halvorine.log";
    // How long the controller waits for each reply from a CM11A.
    std::chrono::milliseconds serialReadTimeout{5000};
    // How the ways in that the settings may switch off are made: from their plugins
    // unless a test links them.
    EndpointFactory makeMqttBridge = PluginEndpointFactory(kMqttBridgePlugin, "MQTT bridge");
    EndpointFactory makeWebRemote = PluginEndpointFactory(kWebRemotePlugin, "web remote");
    // The automation engine's clocks and timers; none: the system's (tests pass their own).
    std::shared_ptr<automation::EngineClock> automationClock;
};

class HalvorineCore {
public:
    static constexpr const char* kApplicationTitle = "Vesperlin X10 Halvorine";
    static constexpr int kKeepAliveMs = 5000;
    // The TCP port the server last listened on, so that a port taken since (or set to
    // one it may not use) does not lock its owner out at the next start.
    static constexpr const char* kTcpLastGoodPortKey = "TcpPortLastGood";

    HalvorineCore(FrontEnd& frontEnd, SettingsStore& store, CoreOptions options = {});
    ~HalvorineCore();
    HalvorineCore(const HalvorineCore&) = delete;
    HalvorineCore& operator=(const HalvorineCore&) = delete;

    // The start-up sequence. Returns 0 when the program runs on, else the exit
    // code of a start-up failure (the failure is shown and logged already; the
    // caller ends the process without the shutdown sequence).
    int Start();
    // The shutdown sequence of a regular exit: saves the settings, closes the CM11A,
    // stops the ways in and device control.
    void Shutdown();

    void KeepAliveTick();
    // The tray's device items: slot 1 to 60 and On, Off, Dim or Bright (these two by
    // kDefaultDimAmount). Returns at once; the command goes out on device control's thread.
    void DeviceMenuItemClick(int slot, X10Function function);
    // What makes the CM15A/CM19A driver at start-up (the program: libusb); none: the USB
    // interface does nothing. Set it before Start.
    using UsbDriverFactory = std::function<std::shared_ptr<UsbDriver>()>;
    void SetUsbDriverFactory(UsbDriverFactory factory) { usbDriverFactory_ = std::move(factory); }
    // The interface choice changed: takes effect at once for the newly chosen one.
    void InterfaceChanged(InterfaceChoice choice);
    // The COM port changed: both serial interfaces let go and point at the new port (a
    // radio interface beside the main one at its own port).
    void ComPortChanged();
    // Why the TCP server could not listen on `port` now ("is in use by another program",
    // "needs privileges this program does not have"); empty when it could, or when it is
    // the port the server listens on.
    std::string TcpPortRefused(int port) const;
    // The radio interface or its COM port changed: takes effect at once.
    void RadioChanged();
    // Settings were saved (the web remote's settings page): what the running parts took at
    // their start and cannot follow on their own takes effect now. The MQTT bridge
    // reconnects with new settings (none when its host is empty); the automation engine
    // reads its file again for a new location.
    void SettingsSaved();

    // The one way to the devices, for every way in. Listeners run on the main thread.
    DeviceControl& Control() { return control_; }
    // The automation engine (scenes, schedules, triggers and automation.json), for the
    // ways in. Main thread.
    automation::AutomationEngine& Automation() { return automation_; }
    EventLog& Log() { return log_; }
    LiveSettings& Settings() { return live_; }
    // The TCP protocol's server (the first endpoint); configure it before Start.
    TcpServer& Server() { return protocol_->Server(); }
    // The interface of `choice`, as its backend's class (tests: Backend<Cm11Interface>()).
    // Commands use the interfaces on device control's thread; the main thread only points
    // them at a port.
    template <class Backend>
    Backend& Interface(InterfaceChoice choice)
    {
        return dynamic_cast<Backend&>(*interfaces_.at(static_cast<std::size_t>(ToInt(choice))));
    }
    MainThreadInvoker& MainThread() { return mainThread_; }
    const std::string& IpAddress() const { return ipAddress_; }
    const std::string& VersionText() const { return versionText_; }
    const std::string& X10DllVersion() const { return x10DllVersion_; }

private:
    // The ways in, in the order they start. Each endpoint is added here.
    void addEndpoints(const CoreOptions& options);
    // Starts the TCP protocol's server on its port, or on the last port that worked when
    // its own cannot be bound (said in the log and on standard error); keeps the port
    // that worked for later starts. Raises as the endpoint's start does.
    void startProtocol();
    void keepTcpPort() noexcept;

    void stopEndpoints() noexcept;
    void logSystemInfo();
    std::vector<std::unique_ptr<X10Interface>> makeInterfaces(const CoreOptions& options);
    // Tells the chosen interface, which logs so and takes up the COM port, and the radio
    // interface beside it.
    void configureInterface(bool startUp);
    void configureRadio(bool startUp);
    // Whether the CM17A sits on the CM11A's port, and then hands it the lines.
    void shareLines();
    // The main and the radio interface are kept open; the others let go.
    void useInterfaces();
    // COMn of the settings, with the device it names, read here on the main thread.
    SerialPortChoice portChoice(int number) const;
    SerialPortChoice comPort() const { return portChoice(live_.ComPort()); }
    SerialPortChoice radioComPort() const { return portChoice(live_.RadioComPort()); }
    // The radio interface beside the main one; None when there is none or it is the main one.
    InterfaceChoice radioBeside() const;
    X10Interface& interfaceOf(InterfaceChoice choice);
    void logQuietly(const std::string& title, const std::string& description) noexcept;
    // The device states a restart keeps: read back at start, written at most once a
    // second while they change, and at a regular exit.
    void restoreDeviceStates();
    void saveDeviceStates() noexcept;
    // Reads automation.json beside the settings and starts the engine; a file that cannot
    // be used leaves the program running without automation, saying why.
    void startAutomation();
    // Why the automation in use cannot take this location, or an empty text.
    std::string locationRefused(const std::string& latitude, const std::string& longitude) const;
    void restartMqttBridge();
    // An error box that nobody waits for: shown from the event loop, so an open box holds
    // up neither a way in nor the main thread's queue.
    void showErrorLater(const std::string& text);
    // Finds the sensors gone silent and sets the watch for the next one.
    void superviseSensors();

    FrontEnd& frontEnd_;
    SettingsStore& store_;
    EventLog log_;
    LiveSettings live_;
    std::shared_ptr<TrustedAddresses> trusted_;
    ServerConfig serverConfig_;
    // Before everything that hands work to the main thread.
    MainThreadInvoker mainThread_;
    QObject boxContext_;
    UsbDriverFactory usbDriverFactory_;
    // One per kind, in the order of InterfaceKinds(). They report to device control, made
    // before them, and go after it; those in use are opened once start-up has loaded the
    // drivers, and kept open.
    std::vector<std::unique_ptr<X10Interface>> interfaces_;
    X10DeviceControl control_;
    // After device control, which it uses; stopped before device control stops.
    std::shared_ptr<automation::EngineClock> automationClock_;
    automation::AutomationEngine automation_;
    // Wakes when a sensor's supervision time runs out (on the automation clock, which
    // tests move by hand).
    std::unique_ptr<automation::OneShotTimer> sensorWatch_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    ProtocolEndpoint* protocol_ = nullptr;
    Endpoint* mqtt_ = nullptr;
    // What the bridge and the engine last started with.
    MqttSettings mqttInUse_;
    std::string latitudeInUse_;
    std::string longitudeInUse_;
    QTimer keepAlive_;
    std::string stateFile_;
    QTimer stateSave_;
    bool statesChanged_ = false;
    bool stateSaveFailed_ = false;
    int tcpPortToKeep_ = 0;  // the TCP port that worked at this start, to keep once it is done
    std::string ipAddress_;
    std::string versionText_;
    std::string x10DllVersion_;
};

}  // namespace x10
