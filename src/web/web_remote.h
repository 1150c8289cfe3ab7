// The web remote: a phone-first page and its JSON API, served by the program itself on
// HttpPort (HTTPS when HttpsCertificate and HttpsKey are set). A way in to device
// control like the TCP protocol; runs on the main thread.
#pragma once

#include "common/logger.h"
#include "common/trusted_addresses.h"
#include "control/device_control.h"
#include "control/endpoint.h"
#include "model/live_settings.h"
#include "model/settings_store.h"
#include "web/automation_api.h"
#include "web/http_server.h"
#include "web/status_api.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace x10::web {

// What the rest of the program does when the settings page changes something (main thread).
struct WebRemoteHooks {
    std::function<void()> interfaceChanged;  // the interface choice: takes effect at once
    std::function<void()> comPortChanged;    // the COM port: both serial interfaces let go
    std::function<void()> radioChanged;      // the radio interface or its port: at once
    std::function<void()> settingsChanged;   // anything saved: the window shows the new values
    // Why automation cannot take a new location (latitude, longitude as saved), or an
    // empty text; asked before anything is saved.
    std::function<std::string(const std::string&, const std::string&)> locationRefused;
    // Why the TCP server could not listen on a port now ("is in use by another program"),
    // or an empty text; asked before a new TCP port is saved.
    std::function<std::string(int port)> tcpPortRefused;
};

struct WebRemoteOptions {
    // The local IPv4 address to listen on, read at each start; empty (or no function):
    // every address.
    std::function<std::string()> listenAddress;
    HttpLimits limits;
    // The name the Host header may carry besides IP literals and localhost; empty: this machine's.
    std::string machineName;
    // The time the password throttle and the log's limit per address go by; empty: the
    // steady clock. Tests set their own.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The addresses that signed in lately, shared with the other ways in; none: its own.
    std::shared_ptr<TrustedAddresses> trusted{};
    // What GET /api/status reports besides the web remote's own view.
    StatusSources status{};
    // Scenes, schedules and triggers; without an engine their calls answer 503.
    AutomationSources automation{};
};

class WebRemote : public Endpoint {
public:
    static constexpr const char* kLogTitle = kWebRemoteLogTitle;
    static constexpr const char* kCookieName = "x10session";

    WebRemote(DeviceControl& control, LiveSettings& settings, SettingsStore& store, Logger& log,
              WebRemoteHooks hooks = {}, WebRemoteOptions options = {});
    ~WebRemote() override;

    std::string Name() const override { return "web remote"; }
    // Listens on the settings' HttpPort (nothing when it is 0). Raises EndpointStartError
    // "X10Halvorine could not bind to port <n>", or why HTTPS or the listen address fail.
    void Start() override;
    void Stop() override;

    bool Listening() const;
    quint16 Port() const;
    size_t FeedClients() const;
    int Connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace x10::web
