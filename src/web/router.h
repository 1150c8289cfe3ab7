// Which part of the web remote answers a request. Every request must name this machine
// in its Host header (see host_check.h); paths under /api/ go to the API, the rest to
// the page's files. The API's paths are one table: each with the methods it takes (405
// and Allow for the others) and the part that answers it. All but /api/health and
// /api/login need a caller who signed in (see sign_in.h), and every answer to one
// carries the session cookie again, so that a session in use does not run out.
#pragma once

#include "model/live_settings.h"
#include "web/automation_api.h"
#include "web/device_api.h"
#include "web/http_server.h"
#include "web/password_change.h"
#include "web/settings_api.h"
#include "web/sign_in.h"
#include "web/status_api.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace x10::web {

class Router {
public:
    struct Parts {
        SignIn& signIn;
        DeviceApi& devices;
        SettingsApi& settings;
        PasswordChange& password;
        StatusApi& status;
        AutomationApi& automation;
    };

    // `machineName`: the name the Host header may carry besides IP literals, localhost
    // and the settings' HttpAllowedHosts.
    Router(const LiveSettings& settings, std::string machineName, Parts parts);

    void Handle(const std::shared_ptr<HttpExchange>& exchange);

private:
    // What an API path's part gets.
    struct ApiCall {
        const std::shared_ptr<HttpExchange>& exchange;  // kept by answers that come later
        const Caller& caller;                           // nobody on the paths open to anyone
        const HttpHeaders& cookie;                      // to send with the answer
        std::string rest;                               // the path after the start a route matched
    };
    enum class Match { Whole, Start };  // the route's path is the whole path, or its start
    enum class Access { Anyone, SignedIn };
    struct Route {
        std::string path;
        Match match;
        Access access;
        std::vector<std::string> methods;
        std::function<void(const ApiCall&)> answer;
    };

    void api(const std::shared_ptr<HttpExchange>& exchange);
    const Route* route(const std::string& path) const;
    // Answers 405 for a method the route does not take.
    static bool methodAllowed(HttpExchange& exchange, const Route& route);

    const LiveSettings& settings_;
    const std::string machineName_;
    SignIn& signIn_;
    const std::vector<Route> routes_;
};

}  // namespace x10::web
