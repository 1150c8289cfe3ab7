// The program's core: owns everything long-lived (log, settings, server,
// keep-alive) and runs the start-up and shutdown sequences in their fixed order.
// What start-up does to the window goes through the front end.
#pragma once

#include "activehome/activehome.h"
#include "app/event_log.h"
#include "app/frontend.h"
#include "model/live_settings.h"
#include "app/main_thread.h"
#include "model/settings.h"
#include "model/settings_store.h"
#include "dispatch/dispatch.h"
#include "dispatch/interface_events.h"
#include "firecracker/firecracker.h"
#include "server/fields.h"
#include "server/protocol.h"
#include "server/tcp_server.h"
#include "x10ctl/x10.h"

#include <QTimer>

#include <memory>
#include <string>

namespace x10 {

struct CoreOptions {
    std::string logFileName = "x10halvorine.log";
    // How long the controller waits for each reply from a CM11A.
    std::chrono::milliseconds serialReadTimeout{5000};
};

class HalvorineCore {
public:
    static constexpr const char* kApplicationTitle = "Vesperlin X10 Halvorine";
    static constexpr int kKeepAliveMs = 5000;

    HalvorineCore(FrontEnd& frontEnd, SettingsStore& store, CoreOptions options = {});
    ~HalvorineCore();
    HalvorineCore(const HalvorineCore&) = delete;
    HalvorineCore& operator=(const HalvorineCore&) = delete;

    // The start-up sequence. Returns 0 when the program runs on, else the exit
    // code of a start-up failure (the failure is shown and logged already; the
    // caller ends the process without the shutdown sequence).
    int Start();
    // The shutdown sequence of a regular exit: saves the settings, stops the server.
    void Shutdown();

    void SendDeviceList();
    void KeepAliveTick();
    // The tray's device items: slot 1 to 60 and "ON", "OFF", "DIM 10" or "BRIGHT 10".
    void DeviceMenuItemClick(int slot, const std::string& command);
    // The interface choice changed: takes effect at once for the newly chosen one.
    void InterfaceChanged(int index);
    // The COM port changed: both serial interfaces let go and point at the new port.
    void ComPortChanged();

    EventLog& Log() { return log_; }
    LiveSettings& Settings() { return live_; }
    TcpServer& Server() { return server_; }
    FieldList& CommandFields() { return dispatch_.CommandFields(); }
    TvyrX10& X10CM11() { return x10cm11_; }
    TFireCracker& FireCracker() { return fireCracker_; }
    DeviceDispatch& Dispatch() { return dispatch_; }
    TActiveHome* ActiveHome() { return activeHome_.get(); }
    MainThreadInvoker& MainThread() { return mainThread_; }
    const std::string& IpAddress() const { return ipAddress_; }
    const std::string& VersionText() const { return versionText_; }
    const std::string& X10DllVersion() const { return x10DllVersion_; }

private:
    void logSystemInfo();
    // Points the chosen interface at the COM port; at start-up also logs the Firecracker's port.
    void configureInterface(bool startUp);
    void loadActiveHome();
    void logQuietly(const std::string& title, const std::string& description) noexcept;

    FrontEnd& frontEnd_;
    SettingsStore& store_;
    EventLog log_;
    LiveSettings live_;
    ServerConfig serverConfig_;
    TvyrX10 x10cm11_;
    // Made with the core; it opens nothing before its first command.
    TFireCracker fireCracker_;
    std::unique_ptr<TX10Interface> x10Interface_;
    std::unique_ptr<TActiveHome> activeHome_;
    DeviceDispatch dispatch_;
    InterfaceEvents events_;
    // Declared before the server, so they outlive the connection threads that use them.
    MainThreadInvoker mainThread_;
    std::unique_ptr<CommandProtocol> protocol_;
    TcpServer server_;
    QTimer keepAlive_;
    std::string ipAddress_;
    std::string versionText_;
    std::string x10DllVersion_;
};

}  // namespace x10
