// The program's core: owns everything long-lived (log, settings, server,
// keep-alive) and runs the start-up and shutdown sequences in their fixed order.
// What start-up does to the window goes through the front end.
#pragma once

#include "app/event_log.h"
#include "app/frontend.h"
#include "app/live_settings.h"
#include "app/main_thread.h"
#include "app/settings.h"
#include "app/settings_store.h"
#include "firecracker/firecracker.h"
#include "server/fields.h"
#include "server/protocol.h"
#include "server/tcp_server.h"
#include "x10ctl/x10.h"

#include <QTimer>

#include <memory>
#include <string>

namespace x10 {

class HalvorineCore {
public:
    static constexpr const char* kApplicationTitle = "Vesperlin X10 Halvorine";
    static constexpr int kKeepAliveMs = 5000;

    HalvorineCore(FrontEnd& frontEnd, SettingsStore& store, std::string logFileName = "x10halvorine.log");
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

    EventLog& Log() { return log_; }
    LiveSettings& Settings() { return live_; }
    TcpServer& Server() { return server_; }
    FieldList& CommandFields() { return commandFields_; }
    TvyrX10& X10CM11() { return x10cm11_; }
    TFireCracker* FireCracker() { return fireCracker_.get(); }
    const std::string& IpAddress() const { return ipAddress_; }
    const std::string& VersionText() const { return versionText_; }
    const std::string& X10DllVersion() const { return x10DllVersion_; }

private:
    void logSystemInfo();
    void configureInterface();
    void logQuietly(const std::string& title, const std::string& description) noexcept;

    FrontEnd& frontEnd_;
    SettingsStore& store_;
    EventLog log_;
    LiveSettings live_;
    ServerConfig serverConfig_;
    TvyrX10 x10cm11_;
    std::unique_ptr<TFireCracker> fireCracker_;  // from start-up step 9 on
    // Declared before the server, so they outlive the connection threads that use them.
    MainThreadInvoker mainThread_;
    std::unique_ptr<CommandProtocol> protocol_;
    TcpServer server_;
    QTimer keepAlive_;
    FieldList commandFields_;
    std::string ipAddress_;
    std::string versionText_;
    std::string x10DllVersion_;
};

}  // namespace x10
