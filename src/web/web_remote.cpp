#include "web/web_remote.h"

#include "common/constant_time.h"
#include "common/password_throttle.h"
#include "common/errors.h"
#include "common/strconv.h"
#include "model/settings.h"
#include "web/device_json.h"
#include "web/host_check.h"
#include "web/live_feed.h"
#include "web/sessions.h"
#include "web/settings_json.h"

#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cctype>
#include <initializer_list>
#include <map>
#include <string_view>

// The page's resources live in this static library: registered by hand, since nothing
// else refers to them. Outside any namespace, as Qt's macro requires.
static void registerPageResources()
{
    Q_INIT_RESOURCE(web);
}

namespace x10::web {
namespace {

constexpr const char* kVersion = X10_WEB_VERSION;
constexpr int kCookieSeconds = 30 * 24 * 3600;

// Every response: the page's own origin only, no inline script, no framing, no referrer.
const HttpHeaders kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// The page's files, compiled in: path -> resource and type.
const std::map<std::string, std::pair<const char*, const char*>> kPageFiles = {
    {"/", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/index.html", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/app.js", {":/web/app.js", "text/javascript; charset=utf-8"}},
    {"/style.css", {":/web/style.css", "text/css; charset=utf-8"}},
    {"/manifest.webmanifest", {":/web/manifest.webmanifest", "application/manifest+json"}},
    {"/icon.svg", {":/web/icon.svg", "image/svg+xml"}},
    {"/icon-192.png", {":/web/icon-192.png", "image/png"}},
    {"/icon-512.png", {":/web/icon-512.png", "image/png"}},
};

HttpResponse json(int status, const QJsonObject& body, HttpHeaders extra = {})
{
    HttpResponse response{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                          QJsonDocument(body).toJson(QJsonDocument::Compact)};
    response.headers.insert(response.headers.end(), extra.begin(), extra.end());
    return response;
}

HttpResponse error(int status, const std::string& message, HttpHeaders extra = {})
{
    return json(status, QJsonObject{{"error", QString::fromStdString(message)}}, std::move(extra));
}

// The value of one cookie in a Cookie header ("a=1; x10session=..."), empty when absent.
std::string cookieValue(const std::string& header, const std::string& name)
{
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

std::optional<QJsonObject> bodyObject(const HttpRequest& request)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

bool changesState(const std::string& method)
{
    return method != "GET" && method != "HEAD";
}

}  // namespace

struct WebRemote::Impl {
    struct Caller {
        bool bearer = false;
        std::string token;  // the cookie's, for a session
        SessionStore::Session session;
    };

    Impl(DeviceControl& control, LiveSettings& settings, SettingsStore& store, Logger& log, WebRemoteHooks hooks,
         WebRemoteOptions options)
        : control(control), settings(settings), store(store), log(log), hooks(std::move(hooks)),
          options(std::move(options)), feed(control),
          http(this->options.limits, kSecurityHeaders, [this](const std::shared_ptr<HttpExchange>& exchange) {
              handle(*exchange, exchange);
          })
    {
        if (this->options.machineName.empty())
            this->options.machineName = QHostInfo::localHostName().toStdString();
    }

    void logLine(const std::string& text) { LogQuietly(log, kLogTitle, text); }

    // --- routing ---

    void handle(HttpExchange& exchange, const std::shared_ptr<HttpExchange>& shared)
    {
        const HttpRequest& request = exchange.Request();
        if (!HostAllowed(request.Header("host"), options.machineName, settings.Web().allowedHosts)) {
            exchange.Respond(error(421, "Unknown host name: add it to HttpAllowedHosts"));
            return;
        }
        if (request.path.rfind("/api/", 0) == 0)
            api(exchange, shared);
        else
            page(exchange);
    }

    void page(HttpExchange& exchange)
    {
        const HttpRequest& request = exchange.Request();
        const auto file = kPageFiles.find(request.path);
        if (file == kPageFiles.end()) {
            exchange.Respond(HttpResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found\n"});
            return;
        }
        if (request.method != "GET") {
            exchange.Respond(HttpResponse{405, {{"Allow", "GET"}, {"Content-Type", "text/plain; charset=utf-8"}},
                                          "Method Not Allowed\n"});
            return;
        }
        QFile resource(file->second.first);
        resource.open(QIODevice::ReadOnly);
        exchange.Respond(HttpResponse{200, {{"Content-Type", file->second.second}, {"Cache-Control", "no-cache"}},
                                      resource.readAll()});
    }

    // Answers 405 for a method the path does not take.
    bool allowed(HttpExchange& exchange, std::initializer_list<std::string_view> methods)
    {
        std::string allow;
        for (std::string_view method : methods) {
            if (exchange.Request().method == method)
                return true;
            allow += (allow.empty() ? "" : ", ") + std::string(method);
        }
        exchange.Respond(error(405, "Method Not Allowed", {{"Allow", allow}}));
        return false;
    }

    void api(HttpExchange& exchange, const std::shared_ptr<HttpExchange>& shared)
    {
        const HttpRequest& request = exchange.Request();
        const std::string& path = request.path;
        if (path == "/api/health") {
            if (allowed(exchange, {"GET"}))
                exchange.Respond(json(200, QJsonObject{{"status", "ok"}, {"version", kVersion}}));
            return;
        }
        if (path == "/api/login") {
            if (allowed(exchange, {"POST"}))
                login(exchange);
            return;
        }
        const std::optional<Caller> caller = authenticate(exchange);
        if (!caller)
            return;
        HttpHeaders cookie;
        if (!caller->bearer)
            cookie.emplace_back("Set-Cookie", cookieHeader(caller->token, kCookieSeconds, request.secure));

        const std::string devicesPrefix = "/api/devices/";
        if (path == "/api/session") {
            if (allowed(exchange, {"GET"}))
                exchange.Respond(json(200, sessionJson(caller->session.csrf), cookie));
        } else if (path == "/api/logout") {
            if (allowed(exchange, {"POST"}))
                logout(exchange, *caller);
        } else if (path == "/api/devices") {
            if (allowed(exchange, {"GET"}))
                exchange.Respond(json(200, QJsonObject{{"devices", enabledDevices()}}, cookie));
        } else if (path.rfind(devicesPrefix, 0) == 0) {
            if (allowed(exchange, {"POST"}))
                deviceCommand(exchange, shared, path.substr(devicesPrefix.size()), cookie);
        } else if (path == "/api/all") {
            if (allowed(exchange, {"POST"}))
                allDevices(exchange, shared, cookie);
        } else if (path == "/api/events") {
            if (allowed(exchange, {"GET"}))
                events(exchange, *caller, cookie);
        } else if (path == "/api/settings") {
            if (allowed(exchange, {"GET", "PUT"})) {
                if (request.method == "GET")
                    getSettings(exchange, cookie);
                else
                    putSettings(exchange, cookie);
            }
        } else if (path == "/api/password") {
            if (allowed(exchange, {"POST"}))
                changePassword(exchange, *caller, cookie);
        } else {
            exchange.Respond(error(404, "Not Found"));
        }
    }

    // --- signing in ---

    std::string ownOrigin(const HttpRequest& request) const
    {
        return std::string(request.secure ? "https://" : "http://") + LowerCase(request.Header("host"));
    }

    // An Origin header, where a browser sent one, must be the page's own.
    bool originAllowed(const HttpRequest& request) const
    {
        return !request.HasHeader("origin") || LowerCase(request.Header("origin")) == ownOrigin(request);
    }

    std::string cookieHeader(const std::string& token, int maxAge, bool secure) const
    {
        return std::string(kCookieName) + "=" + token + "; Max-Age=" + std::to_string(maxAge) +
               "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
    }

    bool defaultPassword() const { return settings.Password() == kDefaultPassword; }

    QJsonObject sessionJson(const std::string& csrf) const
    {
        return QJsonObject{{"csrf", QString::fromStdString(csrf)}, {"defaultPassword", defaultPassword()}};
    }

    // Checks a password the caller gave, through the throttle of its address. Answers 429
    // itself while the address must wait; logs a wrong password.
    PasswordThrottle::Verdict checkPassword(HttpExchange& exchange, const std::string& given, const std::string& what)
    {
        const std::string& peer = exchange.Request().peer;
        const auto verdict =
            throttle.Check(peer, [&] { return ConstantTimeEquals(given, settings.Password()); });
        if (verdict == PasswordThrottle::Verdict::Refused) {
            const std::string wait = std::to_string(std::max<long long>(1, throttle.Wait(peer).count()));
            logLine(what + " from " + peer + ": refused, too many wrong passwords (wait " + wait + " s)");
            exchange.Respond(error(429, "Too many wrong passwords: try again in " + wait + " s", {{"Retry-After", wait}}));
        } else if (verdict == PasswordThrottle::Verdict::Wrong) {
            logLine(what + " from " + peer + ": Passwords Do Not Match!");
        }
        return verdict;
    }

    void login(HttpExchange& exchange)
    {
        const HttpRequest& request = exchange.Request();
        if (!originAllowed(request)) {
            exchange.Respond(error(403, "Request from another site refused"));
            return;
        }
        const std::optional<QJsonObject> body = bodyObject(request);
        if (!body || !body->value("password").isString()) {
            exchange.Respond(error(400, "password: expected {\"password\":\"...\"}"));
            return;
        }
        switch (checkPassword(exchange, body->value("password").toString().toStdString(), "Login")) {
        case PasswordThrottle::Verdict::Refused:
            return;
        case PasswordThrottle::Verdict::Wrong:
            exchange.Respond(error(401, "Passwords Do Not Match!"));
            return;
        case PasswordThrottle::Verdict::Right:
            break;
        }
        const SessionStore::Created created = sessions.Create();
        logLine("Login from " + request.peer + ": accepted");
        exchange.Respond(json(200, sessionJson(created.session.csrf),
                              {{"Set-Cookie", cookieHeader(created.token, kCookieSeconds, request.secure)}}));
    }

    // The caller of an API call, or empty after answering 401, 403 or 429.
    std::optional<Caller> authenticate(HttpExchange& exchange)
    {
        const HttpRequest& request = exchange.Request();
        const std::string authorization = request.Header("authorization");
        if (!authorization.empty()) {
            const std::string scheme = "bearer ";
            if (LowerCase(authorization.substr(0, scheme.size())) != scheme) {
                exchange.Respond(error(401, "Password Required!"));
                return std::nullopt;
            }
            switch (checkPassword(exchange, authorization.substr(scheme.size()), "Password header")) {
            case PasswordThrottle::Verdict::Refused:
                return std::nullopt;
            case PasswordThrottle::Verdict::Wrong:
                exchange.Respond(error(401, "Passwords Do Not Match!"));
                return std::nullopt;
            case PasswordThrottle::Verdict::Right:
                break;
            }
            return Caller{true, {}, {}};
        }
        const std::string token = cookieValue(request.Header("cookie"), kCookieName);
        const std::optional<SessionStore::Session> session = sessions.Use(token);
        if (!session) {
            exchange.Respond(error(401, "Password Required!"));
            return std::nullopt;
        }
        if (!originAllowed(request)) {
            exchange.Respond(error(403, "Request from another site refused"));
            return std::nullopt;
        }
        if (changesState(request.method) && !ConstantTimeEquals(request.Header("x-csrf-token"), session->csrf)) {
            exchange.Respond(error(403, "Missing or wrong X-CSRF-Token: sign in again"));
            return std::nullopt;
        }
        return Caller{false, token, *session};
    }

    void logout(HttpExchange& exchange, const Caller& caller)
    {
        if (!caller.bearer) {
            sessions.Remove(caller.token);
            const std::string id = caller.session.id;
            feed.CloseWhere([&](const std::string& owner) { return owner == id; });
        }
        exchange.Respond(json(200, QJsonObject{},
                              {{"Set-Cookie", cookieHeader("", 0, exchange.Request().secure)}}));
    }

    // --- devices ---

    QJsonArray enabledDevices() const
    {
        QJsonArray list;
        for (const DeviceInfo& device : control.Devices())
            if (device.settings.Enabled)
                list.append(DeviceJson(device));
        return list;
    }

    // Sends the command and answers once the interface has it.
    void submit(const std::shared_ptr<HttpExchange>& exchange, const DeviceCommand& command, int slot,
                HttpHeaders cookie)
    {
        logLine("Command from " + exchange->Request().peer + ": " + command.Text());
        std::weak_ptr<bool> alive = lifetime;
        control.Submit(command, CommandOrigin::Web,
                       [this, alive, exchange, command, slot, cookie](const CommandResult& result) {
                           if (alive.expired() || !started) {
                               exchange->Respond(error(503, "The web remote is stopping"));
                               return;
                           }
                           if (!result.ok) {
                               exchange->Respond(error(502, result.message));
                               return;
                           }
                           if (slot == 0) {
                               exchange->Respond(json(200, QJsonObject{{"devices", enabledDevices()}}, cookie));
                               return;
                           }
                           // The one slot, not all 60: its settings and its address's state.
                           const DeviceInfo device{slot, settings.Slot(slot), control.StateOf(command.address)};
                           exchange->Respond(json(200, QJsonObject{{"device", DeviceJson(device)}}, cookie));
                       });
    }

    void deviceCommand(HttpExchange& exchange, const std::shared_ptr<HttpExchange>& shared, const std::string& slotText,
                       const HttpHeaders& cookie)
    {
        int slot = 0;
        bool digits = !slotText.empty() && slotText.size() <= 2;
        for (char c : slotText)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits)
            slot = std::stoi(slotText);
        if (slot < 1 || slot > kSlotCount || !settings.Slot(slot).Enabled) {
            exchange.Respond(error(404, "No enabled device in slot " + slotText));
            return;
        }
        const DeviceSlot device = settings.Slot(slot);

        const std::optional<QJsonObject> body = bodyObject(exchange.Request());
        if (!body) {
            exchange.Respond(error(400, "command: expected {\"command\":\"on\"}"));
            return;
        }
        static const std::map<QString, X10Function> kCommands = {{"on", X10Function::On},
                                                                 {"off", X10Function::Off},
                                                                 {"dim", X10Function::Dim},
                                                                 {"bright", X10Function::Bright},
                                                                 {"level", X10Function::Level}};
        const auto named = kCommands.find(body->value("command").toString());
        if (!body->value("command").isString() || named == kCommands.end()) {
            exchange.Respond(error(400, "command: must be \"on\", \"off\", \"dim\", \"bright\" or \"level\""));
            return;
        }
        DeviceCommand command;
        command.function = named->second;
        const bool stepping = command.function == X10Function::Dim || command.function == X10Function::Bright;
        if (stepping || command.function == X10Function::Level) {
            const QJsonValue amount = body->value("amount");
            const int low = stepping ? 1 : 0;
            if (amount.isUndefined() && stepping) {
                command.amount = kDefaultDimAmount;
            } else if (!amount.isDouble() || amount.toDouble() != static_cast<int>(amount.toDouble()) ||
                       amount.toDouble() < low || amount.toDouble() > 100) {
                exchange.Respond(error(400, "amount: must be a whole number from " + std::to_string(low) +
                                                " to 100"));
                return;
            } else {
                command.amount = static_cast<int>(amount.toDouble());
            }
        }
        if (device.Module == dmSensor) {
            exchange.Respond(error(400, "command: slot " + slotText + " is a sensor, which is only heard"));
            return;
        }
        if (device.Module == dmAppliance && command.function != X10Function::On &&
            command.function != X10Function::Off) {
            exchange.Respond(error(400, "command: slot " + slotText + " is an appliance, which only switches on and off"));
            return;
        }
        const std::optional<X10Address> address = SlotAddress(device.Id);
        if (!address) {
            exchange.Respond(error(400, "Slot " + slotText + " has no valid address (A1 to P16 or Z99)"));
            return;
        }
        command.address = *address;
        command.path = device.Type == dtRadioFrequency ? CommandPath::Radio : CommandPath::PowerLine;
        submit(shared, command, address->kind == X10Address::Kind::All ? 0 : slot, cookie);
    }

    void allDevices(HttpExchange& exchange, const std::shared_ptr<HttpExchange>& shared, const HttpHeaders& cookie)
    {
        const std::optional<QJsonObject> body = bodyObject(exchange.Request());
        const QString word = body ? body->value("command").toString() : QString();
        if (word != "on" && word != "off") {
            exchange.Respond(error(400, "command: must be \"on\" or \"off\""));
            return;
        }
        DeviceCommand command;
        command.address = X10Address::All();
        command.function = word == "on" ? X10Function::On : X10Function::Off;
        submit(shared, command, 0, cookie);
    }

    void events(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie)
    {
        HttpHeaders headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
        headers.insert(headers.end(), cookie.begin(), cookie.end());
        feed.Add(exchange.OpenStream(200, headers), caller.bearer ? std::string() : caller.session.id);
    }

    // --- settings ---

    int tcpMaxConnections() const
    {
        return store.ValueExists("TcpMaxConnections") ? store.ReadInteger("TcpMaxConnections") : 3;
    }

    void getSettings(HttpExchange& exchange, const HttpHeaders& cookie)
    {
        try {
            exchange.Respond(json(200, SettingsJson(CurrentSettings(settings, tcpMaxConnections())), cookie));
        } catch (const std::exception& e) {
            exchange.Respond(error(500, e.what()));
        }
    }

    void putSettings(HttpExchange& exchange, const HttpHeaders& cookie)
    {
        const std::optional<QJsonObject> body = bodyObject(exchange.Request());
        if (!body) {
            exchange.Respond(error(400, "The settings must be a JSON object"));
            return;
        }
        try {
            const EditableSettings before = CurrentSettings(settings, tcpMaxConnections());
            EditableSettings after = before;
            if (const std::string problem = MergeSettings(*body, after); !problem.empty()) {
                exchange.Respond(error(400, problem));
                return;
            }
            // Applied as the window's edits are, then saved at once (the store replaces its
            // file in one step).
            // A changed slot reaches every feed through device control (a "slots" message).
            for (int n = 1; n <= kSlotCount; ++n)
                if (!(after.slots[static_cast<size_t>(n - 1)] == before.slots[static_cast<size_t>(n - 1)]))
                    settings.SetSlot(n, after.slots[static_cast<size_t>(n - 1)]);
            settings.SetInterfaceIndex(after.interfaceIndex);
            settings.SetComPort(after.comPort);
            settings.SetTcpPortField(after.tcpPort);
            WebSettings web = settings.Web();
            web.httpPort = after.httpPort;
            settings.SetWeb(web);
            store.WriteInteger("TcpMaxConnections", after.tcpMaxConnections);
            SaveSettings(store, settings);
            logLine("Settings changed from " + exchange.Request().peer);

            if (after.interfaceIndex != before.interfaceIndex && hooks.interfaceChanged)
                hooks.interfaceChanged();
            if (after.comPort != before.comPort && hooks.comPortChanged)
                hooks.comPortChanged();
            if (hooks.settingsChanged)
                hooks.settingsChanged();

            QJsonArray nextStart;
            if (after.tcpPort != before.tcpPort)
                nextStart.append("tcpPort");
            if (after.tcpMaxConnections != before.tcpMaxConnections)
                nextStart.append("tcpMaxConnections");
            if (after.httpPort != before.httpPort)
                nextStart.append("httpPort");
            QJsonObject reply = SettingsJson(CurrentSettings(settings, after.tcpMaxConnections));
            reply["nextStart"] = nextStart;
            reply["message"] = nextStart.isEmpty() ? "Saved."
                                                   : "Saved. The new port or limit takes effect at the next start.";
            exchange.Respond(json(200, reply, cookie));
        } catch (const std::exception& e) {
            exchange.Respond(error(500, e.what()));
        }
    }

    void changePassword(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie)
    {
        const HttpRequest& request = exchange.Request();
        const std::optional<QJsonObject> body = bodyObject(request);
        if (!body || !body->value("current").isString() || !body->value("new").isString()) {
            exchange.Respond(error(400, "Expected {\"current\":\"...\",\"new\":\"...\"}"));
            return;
        }
        switch (checkPassword(exchange, body->value("current").toString().toStdString(), "Password change")) {
        case PasswordThrottle::Verdict::Refused:
            return;
        case PasswordThrottle::Verdict::Wrong:
            exchange.Respond(error(403, "current: Passwords Do Not Match!"));
            return;
        case PasswordThrottle::Verdict::Right:
            break;
        }
        const QString fresh = body->value("new").toString();
        if (const std::string problem = PasswordProblem(fresh); !problem.empty()) {
            exchange.Respond(error(400, problem));
            return;
        }
        const std::string old = settings.Password();
        settings.SetPassword(fresh.toStdString());
        try {
            SaveSettings(store, settings);
        } catch (const std::exception& e) {
            settings.SetPassword(old);
            exchange.Respond(error(500, e.what()));
            return;
        }
        // Whoever signed in with the old password signs in again; this browser stays.
        const std::string keep = caller.bearer ? std::string() : caller.session.id;
        sessions.RemoveAllBut(keep);
        feed.CloseWhere([&](const std::string& owner) { return owner != keep || keep.empty(); });
        logLine("Password changed from " + request.peer);
        exchange.Respond(json(200, sessionJson(caller.session.csrf), cookie));
    }

    DeviceControl& control;
    LiveSettings& settings;
    SettingsStore& store;
    Logger& log;
    const WebRemoteHooks hooks;
    WebRemoteOptions options;
    SessionStore sessions;
    // 5 wrong passwords within a minute: 30 s, doubling up to 5 minutes.
    PasswordThrottle throttle{{}, std::chrono::minutes(5)};
    LiveFeed feed;
    HttpServer http;
    std::shared_ptr<bool> lifetime = std::make_shared<bool>(true);
    bool started = false;
};

WebRemote::WebRemote(DeviceControl& control, LiveSettings& settings, SettingsStore& store, Logger& log,
                     WebRemoteHooks hooks, WebRemoteOptions options)
    : impl_(std::make_unique<Impl>(control, settings, store, log, std::move(hooks), std::move(options)))
{
    static const bool registered = (registerPageResources(), true);
    (void)registered;
}

WebRemote::~WebRemote()
{
    Stop();
}

void WebRemote::Start()
{
    const WebSettings web = impl_->settings.Web();
    if (web.httpPort == 0) {
        impl_->logLine(kWebRemoteOff);
        return;
    }
    // Every failure here ends the start, as a TCP port that cannot be bound does.
    try {
        if (web.httpPort < 0 || web.httpPort > 65535)
            throw Exception("X10Halvorine could not bind to port " + std::to_string(web.httpPort));
        const std::string listenAddress =
            impl_->options.listenAddress ? impl_->options.listenAddress() : std::string();
        QHostAddress address = QHostAddress::Any;
        if (!listenAddress.empty() && (!address.setAddress(QString::fromStdString(listenAddress)) ||
                                       address.protocol() != QAbstractSocket::IPv4Protocol))
            throw Exception("The listen address \"" + listenAddress + "\" is not an IPv4 address");
        const TlsFiles tls{web.httpsCertificate, web.httpsKey};
        impl_->http.Listen(address, static_cast<quint16>(web.httpPort), web.Https() ? &tls : nullptr);
    } catch (const EndpointStartError&) {
        throw;
    } catch (const std::exception& e) {
        throw EndpointStartError(e.what());
    }
    impl_->feed.Start();
    impl_->started = true;
    impl_->logLine(std::string("Web remote on port ") + std::to_string(impl_->http.Port()) +
                   (web.Https() ? " (HTTPS)" : " (HTTP)"));
}

void WebRemote::Stop()
{
    impl_->started = false;
    impl_->feed.Stop();
    impl_->http.Close();
}

bool WebRemote::Listening() const
{
    return impl_->http.Listening();
}

quint16 WebRemote::Port() const
{
    return impl_->http.Port();
}

size_t WebRemote::FeedClients() const
{
    return impl_->feed.Clients();
}

int WebRemote::Connections() const
{
    return impl_->http.Connections();
}

}  // namespace x10::web
