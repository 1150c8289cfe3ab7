// The settings page's calls: GET /api/settings gives what the page edits, PUT takes the
// fields it changes. A change applies at once as the window's edits do, is saved in one
// step, and the rest of the program hears of it through the hooks (the MQTT bridge and
// automation's location take effect there); ports and the connection limit take effect at
// the next start, and the answer says which changed.
#pragma once

#include "model/live_settings.h"
#include "model/settings_store.h"
#include "web/http_server.h"
#include "web/settings_json.h"
#include "web/web_log.h"
#include "web/web_remote.h"

#include <functional>
#include <string>

namespace x10::web {

class SettingsApi {
public:
    // `portTaken`: whether another program holds a port on the listen address (the web
    // remote's own port is not taken).
    SettingsApi(LiveSettings& settings, SettingsStore& store, WebRemoteHooks hooks, WebLog log,
                std::function<bool(int port)> portTaken = {});

    void Get(HttpExchange& exchange, const HttpHeaders& cookie);
    void Put(HttpExchange& exchange, const HttpHeaders& cookie);

private:
    int tcpMaxConnections() const;
    EditableSettings current(int tcpMaxConnections) const;
    // Sets the live settings (and the store's connection limit) to `wanted` where they
    // differ from `current`.
    void putInEffect(const EditableSettings& wanted, const EditableSettings& current);
    // Why the new ports would leave the page unreachable at the next start, or an empty text.
    std::string lockOut(const EditableSettings& wanted, const EditableSettings& current) const;

    LiveSettings& settings_;
    SettingsStore& store_;
    const WebRemoteHooks hooks_;
    const WebLog log_;
    const std::function<bool(int port)> portTaken_;
};

}  // namespace x10::web
