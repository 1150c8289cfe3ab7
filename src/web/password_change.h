// POST /api/password {"current":"...","new":"..."}: a new password for the web remote
// and the TCP protocol alike. It is saved at once (the old one stays when the save
// fails), and whoever signed in with the old one signs in again, but for the browser
// that changed it.
#pragma once

#include "model/live_settings.h"
#include "model/settings_store.h"
#include "web/http_server.h"
#include "web/sign_in.h"
#include "web/web_log.h"

namespace x10::web {

class PasswordChange {
public:
    PasswordChange(LiveSettings& settings, SettingsStore& store, SignIn& signIn, WebLog log);

    void Change(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie);

private:
    LiveSettings& settings_;
    SettingsStore& store_;
    SignIn& signIn_;
    const WebLog log_;
};

}  // namespace x10::web
