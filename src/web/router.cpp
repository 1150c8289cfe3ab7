/*
 * Dispatches every request of the web remote. Handle checks the Host header against the machine
 * name and the allowed hosts, then sends /api/ paths to api and everything else to ServePageFile.
 * The API table is built once in the constructor, each route a lambda holding a reference to one
 * of the objects in Parts, so those objects must outlive the Router. api looks the path up and
 * lets open routes through with an empty Caller. For the others it authenticates before revealing
 * whether the path exists, then checks the method and hands the refreshed cookie and the rest of
 * the path to the route.
 */
#include "web/router.h"

#include "web/api_json.h"
#include "web/host_check.h"
#include "web/page_files.h"

namespace x10::web {
namespace {

// X10_WEB_VERSION must be a string macro known at compile time; /api/health reports it.
constexpr const char* kVersion = X10_WEB_VERSION;
constexpr const char* kApiPrefix = "/api/";

// What clients read.
constexpr const char* kUnknownHost = "Unknown host name: add it to HttpAllowedHosts";
constexpr const char* kNotFound = "Not Found";
constexpr const char* kMethodNotAllowed = "Method Not Allowed";

}  // namespace

Router::Router(const LiveSettings& settings, std::string machineName, Parts parts)
    : settings_(settings), machineName_(std::move(machineName)), signIn_(parts.signIn),
      routes_{
          {"/api/health", Match::Whole, Access::Anyone, {"GET"},
           [](const ApiCall& call) {
               // Open to anyone, so it reports nothing but a fixed status and the version.
               call.exchange->Respond(JsonReply(200, QJsonObject{{"status", "ok"}, {"version", kVersion}}));
           }},
          {"/api/login", Match::Whole, Access::Anyone, {"POST"},
           [&signIn = parts.signIn](const ApiCall& call) { signIn.Login(*call.exchange); }},
          {"/api/session", Match::Whole, Access::SignedIn, {"GET"},
           [&signIn = parts.signIn](const ApiCall& call) {
               signIn.CurrentSession(*call.exchange, call.caller, call.cookie);
           }},
          {"/api/logout", Match::Whole, Access::SignedIn, {"POST"},
           [&signIn = parts.signIn](const ApiCall& call) { signIn.Logout(*call.exchange, call.caller); }},
          {"/api/devices", Match::Whole, Access::SignedIn, {"GET"},
           [&devices = parts.devices](const ApiCall& call) { devices.List(*call.exchange, call.cookie); }},
          {"/api/devices/", Match::Start, Access::SignedIn, {"POST"},
           [&devices = parts.devices](const ApiCall& call) {
               // call.rest is the path after "/api/devices/": "/api/devices/3" gives "3".
               devices.CommandSlot(call.exchange, call.rest, call.cookie);
           }},
          {"/api/sensors", Match::Whole, Access::SignedIn, {"GET"},
           [&devices = parts.devices](const ApiCall& call) { devices.Sensors(*call.exchange, call.cookie); }},
          {"/api/all", Match::Whole, Access::SignedIn, {"POST"},
           [&devices = parts.devices](const ApiCall& call) { devices.CommandAll(call.exchange, call.cookie); }},
          {"/api/events", Match::Whole, Access::SignedIn, {"GET"},
           [&devices = parts.devices](const ApiCall& call) {
               devices.OpenFeed(*call.exchange, call.caller, call.cookie);
           }},
          {"/api/settings", Match::Whole, Access::SignedIn, {"GET", "PUT"},
           [&settings = parts.settings](const ApiCall& call) {
               // The route's method list has already limited the method to GET or PUT, so anything
               // other than GET here is PUT.
               if (call.exchange->Request().method == "GET")
                   settings.Get(*call.exchange, call.cookie);
               else
                   settings.Put(*call.exchange, call.cookie);
           }},
          {"/api/status", Match::Whole, Access::SignedIn, {"GET"},
           [&status = parts.status](const ApiCall& call) { status.Get(*call.exchange, call.cookie); }},
          {"/api/password", Match::Whole, Access::SignedIn, {"POST"},
           [&password = parts.password](const ApiCall& call) {
               password.Change(*call.exchange, call.caller, call.cookie);
           }},
          {"/api/automation", Match::Whole, Access::SignedIn, {"GET", "PUT"},
           [&automation = parts.automation](const ApiCall& call) {
               if (call.exchange->Request().method == "GET")
                   automation.Get(*call.exchange, call.cookie);
               else
                   automation.Put(*call.exchange, call.cookie);
           }},
          {"/api/automation/reload", Match::Whole, Access::SignedIn, {"POST"},
           [&automation = parts.automation](const ApiCall& call) { automation.Reload(*call.exchange, call.cookie); }},
          {"/api/scenes/", Match::Start, Access::SignedIn, {"POST"},
           [&automation = parts.automation](const ApiCall& call) {
               automation.SceneCommand(*call.exchange, call.rest, call.cookie);
           }},
          {"/api/schedules/", Match::Start, Access::SignedIn, {"GET"},
           [&automation = parts.automation](const ApiCall& call) {
               automation.Runs(*call.exchange, call.rest, call.cookie);
           }},
      }
{
}

void Router::Handle(const std::shared_ptr<HttpExchange>& exchange)
{
    const HttpRequest& request = exchange->Request();
    // Checked before anything else, page files included, so a request under an unknown name gets
    // 421 and nothing of the remote.
    if (!HostAllowed(request.Header("host"), machineName_, settings_.Web().allowedHosts)) {
        if (WantsHtml(request))
            exchange->Respond(HtmlErrorPage(
                421, "Unknown host name",
                "This machine does not answer to this name. Open the remote by its address, or add the name to "
                "HttpAllowedHosts in the settings.",
                false));
        else
            exchange->Respond(ErrorReply(421, kUnknownHost));
        return;
    }
    // rfind from position 0 only finds a match that starts at 0, so this is a prefix test:
    // "/api/x" goes to api, while "/api" without the slash goes to the page files and their 404.
    if (request.path.rfind(kApiPrefix, 0) == 0)
        api(exchange);
    else
        ServePageFile(*exchange);
}

const Router::Route* Router::route(const std::string& path) const
{
    // The first matching route in table order wins. Whole routes need equality and Start routes a
    // prefix, so "/api/devices" (Whole) and "/api/devices/3" (Start, "/api/devices/") never take
    // each other's requests.
    for (const Route& route : routes_)
        if (route.match == Match::Start ? path.rfind(route.path, 0) == 0 : path == route.path)
            return &route;
    return nullptr;
}

bool Router::methodAllowed(HttpExchange& exchange, const Route& route)
{
    // Builds the Allow list while scanning: for {"GET", "PUT"} and a DELETE the header reads "GET,
    // PUT". A match returns before the list is complete, but then the list is not used.
    std::string allow;
    for (const std::string& method : route.methods) {
        if (exchange.Request().method == method)
            return true;
        allow += (allow.empty() ? "" : ", ") + method;
    }
    exchange.Respond(ErrorReply(405, kMethodNotAllowed, {{"Allow", allow}}));
    return false;
}

void Router::api(const std::shared_ptr<HttpExchange>& exchange)
{
    const std::string& path = exchange->Request().path;
    const Route* found = route(path);
    // Open routes skip authentication. An unknown path falls through, so it gets its 404 only
    // after the caller has signed in.
    if (found && found->access == Access::Anyone) {
        if (methodAllowed(*exchange, *found))
            found->answer(ApiCall{exchange, Caller{}, {}, {}});
        return;
    }
    // Who calls comes first: without signing in, even an unknown path tells nothing.
    const std::optional<Caller> caller = signIn_.Authenticate(*exchange);
    // With no caller this returns without answering, leaving the response to Authenticate.
    if (!caller)
        return;
    if (!found) {
        exchange->Respond(ErrorReply(404, kNotFound));
        return;
    }
    if (!methodAllowed(*exchange, *found))
        return;
    // The cookie is refreshed only after the path and method checks passed, so a 404 or 405
    // carries no renewed cookie.
    const HttpHeaders cookie = signIn_.RefreshedCookie(*caller, exchange->Request());
    // For a Start route the rest is what follows its prefix: "/api/scenes/evening" gives
    // "evening", and a bare "/api/scenes/" gives an empty rest. A Whole route always gets an empty
    // rest.
    const std::string rest = found->match == Match::Start ? path.substr(found->path.size()) : std::string();
    found->answer(ApiCall{exchange, *caller, cookie, rest});
}

}  // namespace x10::web
