// The web remote's API against the real endpoint on loopback, with device control faked.

#include "web_fixture.h"

#include "common/errors.h"
#include "model/settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace x10test {
namespace {

using x10::CommandOrigin;
using x10::CommandPath;
using x10::DeviceCommand;
using x10::X10Address;
using x10::X10Function;

class WebApiTest : public WebFixture {};

// The policy is checked by substrings, so further directives may appear. A missing response fails
// the check at once.
void expectSecurityHeaders(const httplib::Result& response, const std::string& what)
{
    ASSERT_TRUE(response) << what;
    const std::string csp = response->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << what;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << what;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << what;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << what;
    EXPECT_EQ(response->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(response->get_header_value("Referrer-Policy"), "no-referrer") << what;
}

// Besides the health answer and the page, each error status carries the security headers. These
// are 404, 401 without credentials, 405 for POST to a read-only path, 413 for a 70 kB login body,
// and 421 for an unknown Host.
TEST_F(WebApiTest, HealthPageAndEveryAnswerCarryTheSecurityHeaders)
{
    Start();
    Serve([&] {
        auto client = Client();
        auto health = client->Get("/api/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(health->body, R"({"status":"ok","version":"1.3.0.91"})");
        EXPECT_EQ(health->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
        expectSecurityHeaders(health, "health");

        auto page = client->Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page->body.find("<script type=\"module\" src=\"app.js\"></script>"), std::string::npos);
        // The page may load only script files, matching the policy's lack of unsafe-inline.
        EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";
        expectSecurityHeaders(page, "page");
        auto script = client->Get("/app.js");
        ASSERT_TRUE(script);
        EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

        expectSecurityHeaders(client->Get("/nothing-here"), "404");
        expectSecurityHeaders(client->Get("/api/devices"), "401");
        expectSecurityHeaders(client->Post("/api/health", "", "text/plain"), "405");
        expectSecurityHeaders(client->Post("/api/login", std::string(70 * 1024, 'x'), "text/plain"), "413");
        httplib::Headers foreign = {{"Host", "evil.example"}};
        expectSecurityHeaders(client->Get("/api/health", foreign), "421");
    });
}

// The machine name with or without port, its .local form, the configured x10.home.arpa, localhost
// and IPv6 loopback pass. A name that only begins with the machine name is refused with 421. The
// page and the API follow the same rule.
TEST_F(WebApiTest, TheHostHeaderMustNameThisMachine)
{
    Start();
    Serve([&] {
        auto client = Client();
        const struct {
            const char* host;
            int status;
        } cases[] = {
            {"evil.example", 421},
            {"halvorine-test.evil.example", 421},
            {"halvorine-test:6080", 200},
            {"halvorine-test.local", 200},
            {"x10.home.arpa", 200},
            {"localhost:6080", 200},
            {"[::1]:6080", 200},
        };
        for (const auto& c : cases) {
            auto response = client->Get("/api/health", {{"Host", c.host}});
            ASSERT_TRUE(response) << c.host;
            EXPECT_EQ(response->status, c.status) << c.host;
            auto page = client->Get("/", {{"Host", c.host}});
            EXPECT_EQ(page->status, c.status) << c.host;
        }
    });
}

// The answer's form follows Accept. Browsers asking for HTML get a short HTML page for 421 and
// 404, and other clients get JSON or plain text. An unknown /api path still gives the JSON 401,
// since sign-in is checked before the route is looked up.
TEST_F(WebApiTest, BrowsersGetAShortHtmlPageForAnUnknownHostOrPage)
{
    Start();
    Serve([&] {
        const std::string own = "127.0.0.1:" + std::to_string(Port());
        const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
        const struct {
            std::string host, path, accept;
            int status;
            std::string type, body;  // the Content-Type's start, a part of the body
        } cases[] = {
            {"evil.example", "/", html, 421, "text/html", "<h1>Unknown host name</h1>"},
            {"evil.example", "/", "*/*", 421, "application/json", "Unknown host name: add it to HttpAllowedHosts"},
            {own, "/nowhere", html, 404, "text/html", "<a href=\"/\">Open the remote</a>"},
            {own, "/nowhere", "*/*", 404, "text/plain", "Not Found\n"},
            {own, "/api/nowhere", html, 401, "application/json", "Password Required!"},
        };
        for (const auto& c : cases) {
            auto response = Client()->Get(c.path, {{"Host", c.host}, {"Accept", c.accept}});
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status) << c.host << c.path << c.accept;
            // rfind(type, 0) == 0 tests that the header begins with the type, so a charset suffix
            // passes.
            EXPECT_EQ(response->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.host << c.path << c.accept;
            EXPECT_NE(response->body.find(c.body), std::string::npos) << response->body;
            EXPECT_FALSE(response->get_header_value("Content-Security-Policy").empty());
        }
    });
}

TEST_F(WebApiTest, LoginSetsAStrictCookieAndLogsWithoutSecrets)
{
    Start();
    Session session;
    Serve([&] {
        auto client = Client();
        auto wrong = client->Post("/api/login", R"({"password":"guess"})", "application/json");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401);
        EXPECT_EQ(wrong->body, R"({"error":"Passwords Do Not Match!"})");
        EXPECT_FALSE(wrong->has_header("Set-Cookie"));

        // A form-encoded body is refused with 400: login takes only JSON.
        auto malformed = client->Post("/api/login", "password=lanterns5086", "application/x-www-form-urlencoded");
        EXPECT_EQ(malformed->status, 400);

        auto right = client->Post("/api/login", R"({"password":"lanterns5086"})", "application/json");
        ASSERT_TRUE(right);
        EXPECT_EQ(right->status, 200);
        const std::string cookie = right->get_header_value("Set-Cookie");
        // Max-Age 2592000 is 30 days (30 × 86400 s). The token is 43 characters from the URL-safe
        // base64 alphabet.
        EXPECT_TRUE(std::regex_match(cookie, std::regex("x10session=[A-Za-z0-9_-]{43}; Max-Age=2592000; Path=/; "
                                                        "HttpOnly; SameSite=Strict")))
            << cookie;
        const QJsonObject body = Json(right);
        EXPECT_EQ(body.value("csrf").toString().size(), 43);
        // The default password is still set in this fixture, so the reply flags it.
        EXPECT_TRUE(body.value("defaultPassword").toBool()) << "the page warns about the built-in password";
        // Only the name=value part is kept to send back as the Cookie header.
        session.cookie = cookie.substr(0, cookie.find(';'));
        session.csrf = body.value("csrf").toString().toStdString();

        // The cookie opens the API and slides its 30 days; the session call gives the token again.
        auto again = client->Get("/api/session", {{"Cookie", session.cookie}});
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(Json(again).value("csrf").toString().toStdString(), session.csrf);
        // The refreshed Set-Cookie begins with the same token and the full Max-Age, so each use
        // restarts the 30 days.
        EXPECT_EQ(again->get_header_value("Set-Cookie").rfind(session.cookie + "; Max-Age=2592000", 0), 0u);

        auto out = client->Post("/api/logout", SessionHeaders(session), "", "application/json");
        EXPECT_EQ(out->status, 200);
        EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
        // After logout the same cookie no longer opens the API.
        EXPECT_EQ(client->Get("/api/devices", {{"Cookie", session.cookie}})->status, 401);
    });
    EXPECT_TRUE(log_.Has("  HTTP", "Login from 127.0.0.1: Passwords Do Not Match!"));
    EXPECT_TRUE(log_.Has("  HTTP", "Login from 127.0.0.1: accepted"));
    // Neither password, nor the CSRF token, nor the session token may reach the log.
    for (const auto& secret : {std::string("lanterns5086"), std::string("guess"), session.csrf,
                               session.cookie.substr(session.cookie.find('=') + 1)})
        EXPECT_FALSE(log_.Mentions(secret)) << secret;
}

TEST_F(WebApiTest, FiveWrongPasswordsInAMinuteBringABackoff)
{
    // On the test clock, the one-minute window and the wait are moved by clock_ alone.
    Start(OnTestClock());
    Serve([&] {
        auto client = Client();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(client->Post("/api/login", R"({"password":"guess"})", "application/json")->status, 401);
        // A second later, so that the log has room for this address's next line.
        clock_.Advance(1s);
        auto refused = client->Post("/api/login", R"({"password":"lanterns5086"})", "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 429) << "even the right password waits";
        // With one second gone after the fifth wrong password, 29 seconds of the wait remain.
        EXPECT_EQ(refused->get_header_value("Retry-After"), "29");
        EXPECT_FALSE(refused->has_header("Set-Cookie"));
        // The password header is a login too: no way around the wait.
        EXPECT_EQ(client->Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}})->status, 429);
    });
    EXPECT_TRUE(log_.Mentions("Login from 127.0.0.1: refused, too many wrong passwords"));
}

TEST_F(WebApiTest, WithoutCredentialsCsrfTokenOrOwnOriginTheApiRefuses)
{
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        const std::string on = R"({"command":"on"})";
        // Unknown or missing credentials, a wrong password and another scheme give 401. A known
        // session without its token, or from a foreign Origin, gives 403.
        const struct {
            const char* what;
            httplib::Headers headers;
            int status;
            const char* error;
        } cases[] = {
            {"nothing", {}, 401, "Password Required!"},
            {"unknown cookie", {{"Cookie", "x10session=forged"}, {"X-CSRF-Token", session.csrf}}, 401,
             "Password Required!"},
            {"no token", {{"Cookie", session.cookie}}, 403, "Missing or wrong X-CSRF-Token: sign in again"},
            {"wrong token", {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf + "x"}}, 403,
             "Missing or wrong X-CSRF-Token: sign in again"},
            {"foreign origin",
             {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}, {"Origin", "http://evil.example"}},
             403,
             "Request from another site refused"},
            {"wrong password header", {{"Authorization", "Bearer lanterns"}}, 401, "Passwords Do Not Match!"},
            {"other scheme", {{"Authorization", "Basic bGFudGVybnM1MDg2"}}, 401, "Password Required!"},
        };
        for (const auto& c : cases) {
            auto response = client->Post("/api/devices/1", c.headers, on, "application/json");
            ASSERT_TRUE(response) << c.what;
            EXPECT_EQ(response->status, c.status) << c.what;
            EXPECT_EQ(Error(response), c.error) << c.what;
        }
        // No refused request reached device control.
        EXPECT_TRUE(control_.ExecutedCommands().empty());

        httplib::Headers own = SessionHeaders(session);
        own.emplace("Origin", Origin());
        EXPECT_EQ(client->Post("/api/devices/1", own, on, "application/json")->status, 200);
        EXPECT_EQ(client->Post("/api/devices/1", SessionHeaders(session), on, "application/json")->status, 200)
            << "no Origin (a script, an old browser): the token suffices";
        EXPECT_EQ(client->Post("/api/devices/1", {{"Authorization", "Bearer lanterns5086"}}, on, "application/json")
                      ->status,
                  200)
            << "the password header needs no token";
        EXPECT_EQ(client->Get("/api/devices", {{"Cookie", session.cookie}})->status, 200) << "reading needs no token";
        // Login from a foreign Origin is refused with 403 even with the right password, though
        // login needs no session.
        EXPECT_EQ(client->Post("/api/login", {{"Origin", "http://evil.example"}}, R"({"password":"lanterns5086"})",
                               "application/json")
                      ->status,
                  403);
    });
    // The three accepted commands: with the own Origin, with no Origin, and with the password
    // header.
    EXPECT_EQ(control_.ExecutedCommands().size(), 3u);
}

// Slot 3 is disabled, so six devices are listed and slot 4 follows slot 2. A1 has a state with
// milliseconds, and slot 2 has no state at all.
TEST_F(WebApiTest, DeviceListShowsEnabledSlotsWithTheirState)
{
    x10::DeviceState lamp;
    lamp.power = x10::PowerState::On;
    lamp.level = 60;
    lamp.changed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    lamp.source = x10::StateSource::Sent;
    control_.SetState("A1", lamp);
    x10::DeviceState motion;
    motion.power = x10::PowerState::Off;
    motion.level = 0;
    motion.changed = std::chrono::system_clock::time_point(std::chrono::seconds(1714564900));
    motion.source = x10::StateSource::Heard;
    motion.interfaceName = "CM11A";
    control_.SetState("G7", motion);
    setSlot(3, x10::DeviceSlot{"Off the list", "C1", x10::DeviceType::PowerLine, false});
    Start();
    Serve([&] {
        auto response = Client()->Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        const QJsonArray devices = Json(response).value("devices").toArray();
        ASSERT_EQ(devices.size(), 6);
        // Compact JSON from QJsonObject has its keys sorted, so comparing whole strings is stable.
        // 1714564800123 ms is written as 2024-05-01T12:00:00.123Z.
        EXPECT_EQ(QJsonDocument(devices[0].toObject()).toJson(QJsonDocument::Compact).toStdString(),
                  R"({"address":"A1","changed":"2024-05-01T12:00:00.123Z","favourite":0,"level":60,"module":"lamp",)"
                  R"("name":"X10 Device 01","pending":false,"room":"","slot":1,"source":"sent","state":"on","type":"powerline"})");
        EXPECT_EQ(QJsonDocument(devices[1].toObject()).toJson(QJsonDocument::Compact).toStdString(),
                  R"({"address":"B1","changed":null,"favourite":0,"level":null,"module":"lamp",)"
                  R"("name":"X10 Device 02","pending":false,"room":"","slot":2,"source":null,"state":"unknown","type":"powerline"})");
        EXPECT_EQ(devices[2].toObject().value("slot").toInt(), 4) << "slot 3 is not enabled";
        EXPECT_EQ(devices[4].toObject().value("type").toString(), "radio");
        EXPECT_EQ(devices[4].toObject().value("module").toString(), "appliance");
        const QJsonObject sensor = devices[5].toObject();
        EXPECT_EQ(sensor.value("module").toString(), "sensor");
        EXPECT_EQ(sensor.value("state").toString(), "off");
        EXPECT_TRUE(sensor.value("level").isNull()) << "only lamps have a level";
        EXPECT_EQ(sensor.value("source").toString(), "heard");
        // Whole seconds still get a .000 fraction.
        EXPECT_EQ(sensor.value("changed").toString(), "2024-05-01T12:01:40.000Z");
    });
}

TEST_F(WebApiTest, CommandsBecomeTypedDeviceCommands)
{
    // Slot 8 holds Z99, which the cases expect to become the all-units address.
    setSlot(8, x10::DeviceSlot{"Everything", "Z99", x10::DeviceType::PowerLine, true});
    Start();
    // Expected results: off drops the given amount to 0, bright without an amount uses 10, and
    // level allows 0 and 100. Slot 6 goes by radio. Both /api/all and slot 8 send to the all-units
    // address.
    const auto unit = [](char house, int n) { return X10Address::Unit(house, n); };
    const struct {
        const char* path;
        const char* body;
        DeviceCommand expected;
    } cases[] = {
        {"/api/devices/1", R"({"command":"on"})", {unit('A', 1), X10Function::On, 0, CommandPath::PowerLine}},
        {"/api/devices/2", R"({"command":"off","amount":5})", {unit('B', 1), X10Function::Off, 0, CommandPath::PowerLine}},
        {"/api/devices/3", R"({"command":"dim","amount":30})", {unit('C', 1), X10Function::Dim, 30, CommandPath::PowerLine}},
        {"/api/devices/3", R"({"command":"bright"})", {unit('C', 1), X10Function::Bright, 10, CommandPath::PowerLine}},
        {"/api/devices/4", R"({"command":"level","amount":0})", {unit('D', 1), X10Function::Level, 0, CommandPath::PowerLine}},
        {"/api/devices/4", R"({"command":"level","amount":100})", {unit('D', 1), X10Function::Level, 100, CommandPath::PowerLine}},
        {"/api/devices/6", R"({"command":"on"})", {unit('F', 6), X10Function::On, 0, CommandPath::Radio}},
        {"/api/devices/8", R"({"command":"off"})", {X10Address::All(), X10Function::Off, 0, CommandPath::PowerLine}},
        {"/api/all", R"({"command":"on"})", {X10Address::All(), X10Function::On, 0, CommandPath::PowerLine}},
        {"/api/all", R"({"command":"off"})", {X10Address::All(), X10Function::Off, 0, CommandPath::PowerLine}},
    };
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        for (const auto& c : cases) {
            auto response = client->Post(c.path, SessionHeaders(session), c.body, "application/json");
            ASSERT_TRUE(response) << c.body;
            EXPECT_EQ(response->status, 200) << c.path << " " << c.body << " " << response->body;
            const QJsonObject reply = Json(response);
            // Commands to all units answer with the whole device list (8 here); the others with
            // the one device, whose address is checked.
            if (c.expected.address.kind == X10Address::Kind::All)
                EXPECT_EQ(reply.value("devices").toArray().size(), 8) << c.path;
            else
                EXPECT_EQ(reply.value("device").toObject().value("address").toString().toStdString(),
                          c.expected.address.Text());
        }
    });
    const auto executed = control_.ExecutedCommands();
    // One executed command per case, in order, each marked as coming from the web.
    ASSERT_EQ(executed.size(), std::size(cases));
    for (size_t i = 0; i < executed.size(); ++i) {
        EXPECT_EQ(executed[i].command, cases[i].expected) << i << ": " << executed[i].command.Text();
        EXPECT_EQ(executed[i].origin, CommandOrigin::Web);
    }
    // The log names the slot's address and the command, such as C1 DIM 30, and Z99 for slot 8.
    EXPECT_TRUE(log_.Has("  HTTP", "Command from 127.0.0.1: C1 DIM 30"));
    EXPECT_TRUE(log_.Has("  HTTP", "Command from 127.0.0.1: Z99 ON"));
}

TEST_F(WebApiTest, BadCommandsMissingSlotsAndInterfaceFailuresAnswerWhy)
{
    setSlot(9, x10::DeviceSlot{"Broken", "Q3", x10::DeviceType::PowerLine, true});
    Start();
    const struct {
        const char* path;
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {"/api/devices/1", R"({"command":"toggle"})", 400,
         R"(command: must be "on", "off", "dim", "bright" or "level")"},
        {"/api/devices/1", R"({"command":"ON"})", 400, R"(command: must be "on", "off", "dim", "bright" or "level")"},
        {"/api/devices/1", R"(not json)", 400, R"(command: expected {"command":"on"})"},
        {"/api/devices/1", R"({"command":"dim","amount":0})", 400, "amount: must be a whole number from 1 to 100"},
        {"/api/devices/1", R"({"command":"bright","amount":101})", 400, "amount: must be a whole number from 1 to 100"},
        {"/api/devices/1", R"({"command":"dim","amount":"5"})", 400, "amount: must be a whole number from 1 to 100"},
        {"/api/devices/1", R"({"command":"level"})", 400, "amount: must be a whole number from 0 to 100"},
        {"/api/devices/1", R"({"command":"level","amount":2.5})", 400, "amount: must be a whole number from 0 to 100"},
        {"/api/devices/1", R"({"command":"level","amount":1e300})", 400, "amount: must be a whole number from 0 to 100"},
        {"/api/devices/1", R"({"command":"dim","amount":-1e300})", 400, "amount: must be a whole number from 1 to 100"},
        {"/api/devices/6", R"({"command":"dim"})", 400, "command: slot 6 is an appliance, which only switches on and off"},
        {"/api/devices/7", R"({"command":"on"})", 400, "command: slot 7 is a sensor, which is only heard"},
        {"/api/devices/9", R"({"command":"on"})", 400, "Slot 9 has no valid address (A1 to P16 or Z99)"},
        {"/api/devices/10", R"({"command":"on"})", 404, "No enabled device in slot 10"},
        {"/api/devices/0", R"({"command":"on"})", 404, "No enabled device in slot 0"},
        {"/api/devices/61", R"({"command":"on"})", 404, "No enabled device in slot 61"},
        {"/api/devices/1x", R"({"command":"on"})", 404, "No enabled device in slot 1x"},
        {"/api/all", R"({"command":"dim"})", 400, R"(command: must be "on" or "off")"},
        {"/api/nothing", R"({})", 404, "Not Found"},
    };
    Serve([&] {
        auto client = Client();
        const httplib::Headers bearer = {{"Authorization", "Bearer lanterns5086"}};
        for (const auto& c : cases) {
            auto response = client->Post(c.path, bearer, c.body, "application/json");
            ASSERT_TRUE(response) << c.path << c.body;
            EXPECT_EQ(response->status, c.status) << c.path << " " << c.body;
            EXPECT_EQ(Error(response), c.error) << c.path << " " << c.body;
        }
        EXPECT_TRUE(control_.ExecutedCommands().empty());
        EXPECT_TRUE(log_.Has("  HTTP", "Command from 127.0.0.1 refused: command: slot 7 is a sensor, which is only heard"));

        // A failure from device control gives 502 with its message unchanged.
        control_.SetResult(x10::CommandResult::Failed("Unable to open com port: 2"));
        auto failed = client->Post("/api/devices/1", bearer, R"({"command":"on"})", "application/json");
        EXPECT_EQ(failed->status, 502);
        EXPECT_EQ(Error(failed), "Unable to open com port: 2");
        auto wrongMethod = client->Get("/api/devices/1", bearer);
        EXPECT_EQ(wrongMethod->status, 405);
        // The 405 answer names POST in Allow.
        EXPECT_EQ(wrongMethod->get_header_value("Allow"), "POST");
    });
}

TEST_F(WebApiTest, TheFeedCarriesStateHeardAndErrorsAndEndsAtSignOut)
{
    Start();
    Serve([&] {
        // The feed needs sign-in, like the rest of the API.
        EXPECT_EQ(FeedReader(Port(), {}).Status(), 401) << "the feed needs a login too";

        const Session session = Login();
        FeedReader feed(Port(), {{"Cookie", session.cookie}});
        ASSERT_EQ(feed.Status(), 200);
        // retry: 3000 asks the browser's EventSource to reconnect after 3000 ms.
        ASSERT_TRUE(feed.WaitFor("retry: 3000\n\n"));
        // The client count is read on the main thread, and WaitUntil polls it until the server has
        // registered the feed.
        ASSERT_TRUE(WaitUntil([&] { return OnMain([&] { return remote_->FeedClients(); }) == 1; }));

        OnMain([&] {
            x10::ControlEvent state;
            state.kind = x10::ControlEvent::Kind::State;
            state.address = "B1";
            state.state.power = x10::PowerState::Off;
            state.state.level = 40;
            state.state.source = x10::StateSource::Heard;
            control_.Emit(state);
            x10::ControlEvent heard;
            heard.kind = x10::ControlEvent::Kind::Heard;
            // A house address is written as its letter alone, with a null amount.
            heard.heard = x10::HeardEvent{x10::X10Address::House('A'), x10::FunctionCode::AllUnitsOff, std::nullopt, "CM11A"};
            control_.Emit(heard);
            x10::ControlEvent dim;
            dim.kind = x10::ControlEvent::Kind::Heard;
            dim.heard = x10::HeardEvent{x10::X10Address::Unit('C', 3), x10::FunctionCode::Dim, 20, "CM15A"};
            control_.Emit(dim);
            x10::ControlEvent failure;
            failure.kind = x10::ControlEvent::Kind::Failure;
            failure.message = "CM11A did not answer";
            control_.Emit(failure);
            failure.address = "D1";
            failure.command = "OFF";
            failure.message = "CM11A comms error";
            control_.Emit(failure);
        });
        // A state event is sent as the full device object, as in /api/devices, carrying the
        // event's level and source.
        const std::string device = R"(data: {"device":{"address":"B1","changed":null,"favourite":0,"level":40,"module":"lamp",)"
                                   R"("name":"X10 Device 02","pending":false,"room":"","slot":2,"source":"heard","state":"off",)"
                                   R"("type":"powerline"},"type":"device"}
)";
        const std::string heard =
            R"(data: {"address":"A","amount":null,"function":"ALL UNITS OFF","interface":"CM11A","type":"heard"})";
        const std::string dim =
            R"(data: {"address":"C3","amount":20,"function":"DIM","interface":"CM15A","type":"heard"})";
        const std::string failure = R"(data: {"message":"CM11A did not answer","type":"error"})";
        ASSERT_TRUE(feed.WaitFor(failure)) << feed.Text();
        // A failure with an address and a command carries both, besides its message.
        ASSERT_TRUE(feed.WaitFor(R"(data: {"address":"D1","command":"OFF","message":"CM11A comms error","type":"error"})"))
            << "a command that was not confirmed names its device";
        const std::string text = feed.Text();
        // Messages arrive in the order the events were emitted.
        EXPECT_LT(text.find(device), text.find(heard)) << text;
        EXPECT_LT(text.find(heard), text.find(dim)) << "in order";
        EXPECT_LT(text.find(dim), text.find(failure));

        auto out = Client()->Post("/api/logout", SessionHeaders(session), "", "application/json");
        EXPECT_EQ(out->status, 200);
        // Signing out ends the feed stream the session opened.
        EXPECT_TRUE(feed.WaitEnded()) << "signing out ends the session's feed";
        EXPECT_TRUE(WaitUntil([&] { return OnMain([&] { return remote_->FeedClients(); }) == 0; }));
    });
    // Two listeners on device control: the feed and the status.
    EXPECT_EQ(control_.ListenerCount(), 2u) << "the feed and the status";
    remote_->Stop();
    // Stop removes both listeners.
    EXPECT_EQ(control_.ListenerCount(), 0u) << "a stopped endpoint listens no more";
}

TEST_F(WebApiTest, StatusTellsHowTheInterfacesStandTheBridgeAndTheAddresses)
{
    x10::web::WebRemoteOptions options;
    // The interfaceName hook picks which interface /api/status reports as "interface", and the
    // mqtt hook gives the bridge's state.
    options.status.interfaceName = [] { return std::string("CM11A"); };
    options.status.mqtt = [] { return x10::LinkStatus{"retrying", "Connection refused"}; };
    x10::InterfaceHealth open;
    open.name = "CM11A";
    open.path = "/dev/ttyUSB0";
    open.state = x10::LinkState::Open;
    x10::InterfaceHealth radio;
    radio.name = "CM17A";
    radio.path = "/dev/ttyS1";
    radio.state = x10::LinkState::NoPermission;
    radio.error = "Unable to open com port: 13";
    radio.group = "dialout";
    radio.nextRetry = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    control_.SetInterfaces({{"main", open}, {"radio", radio}});
    Start(options);
    const httplib::Headers bearer = {{"Authorization", "Bearer lanterns5086"}};
    Serve([&] {
        auto client = Client();
        // Status needs sign-in.
        EXPECT_EQ(client->Get("/api/status")->status, 401);
        const QJsonObject first = Json(client->Get("/api/status", bearer));
        const QJsonObject interface = first.value("interface").toObject();
        EXPECT_EQ(interface.value("name").toString(), "CM11A");
        EXPECT_EQ(interface.value("state").toString(), "open");
        EXPECT_EQ(interface.value("path").toString(), "/dev/ttyUSB0");
        // An open interface has null error, hint and retry.
        EXPECT_TRUE(interface.value("error").isNull());
        EXPECT_TRUE(interface.value("hint").isNull());
        EXPECT_TRUE(interface.value("retry").isNull());
        EXPECT_TRUE(QDateTime::fromString(interface.value("since").toString(), Qt::ISODateWithMs).isValid());
        const QJsonArray all = first.value("interfaces").toArray();
        ASSERT_EQ(all.size(), 2);
        EXPECT_EQ(all[0].toObject().value("role").toString(), "main");
        // A permission failure gets a hint naming the group. The retry time 1800000000 s is
        // written as 2027-01-15T08:00:00.000Z. Entries in this list have no "since".
        EXPECT_EQ(all[1].toObject(), (QJsonObject{{"name", "CM17A"},
                                                  {"role", "radio"},
                                                  {"state", "no permission"},
                                                  {"path", "/dev/ttyS1"},
                                                  {"error", "Unable to open com port: 13"},
                                                  {"hint", "Permission denied: add the user to the dialout group"},
                                                  {"retry", "2027-01-15T08:00:00.000Z"}}));
        EXPECT_EQ(first.value("mqtt").toObject(), (QJsonObject{{"state", "retrying"}, {"error", "Connection refused"}}));
        EXPECT_EQ(first.value("version").toString(), "1.3.0.91");
        EXPECT_GE(first.value("uptime").toInteger(-1), 0);
        // urls lists the address the remote serves on, with its port.
        EXPECT_EQ(first.value("urls").toArray(),
                  (QJsonArray{QString::fromStdString("http://127.0.0.1:" + std::to_string(Port()) + "/")}));

        // A refused command is a failure of that command, not of the interface: the state
        // stays what device control says of the device.
        const auto interfaceOf = [&] { return Json(client->Get("/api/status", bearer)).value("interface").toObject(); };
        // The refused command is set on the main thread, where device control runs.
        OnMain([&] { control_.SetResult(x10::CommandResult::Failed("CM11A comms error: no answer")); });
        EXPECT_EQ(client->Post("/api/devices/2", bearer, R"({"command":"on"})", "application/json")->status, 502);
        // A failed command leaves the interface open and is shown as lastFailure.
        EXPECT_EQ(interfaceOf().value("state").toString(), "open");
        EXPECT_EQ(interfaceOf().value("lastFailure").toString(), "CM11A comms error: no answer");

        // The device lost: the state, the hint and the retry come from its health, and the
        // feed's interface event is enough for "since" to move.
        const QString before = interfaceOf().value("since").toString();
        x10::InterfaceHealth lost = open;
        lost.state = x10::LinkState::NotFound;
        lost.error = "Unable to open com port: 2";
        // Four seconds ahead, so the retry time is a valid moment still to come.
        lost.nextRetry = std::chrono::system_clock::now() + std::chrono::seconds(4);
        OnMain([&] {
            control_.SetInterfaces({{"main", lost}});
            x10::ControlEvent changed;
            changed.kind = x10::ControlEvent::Kind::Interface;
            changed.health = lost;
            control_.Emit(changed);
        });
        const QJsonObject away = interfaceOf();
        EXPECT_EQ(away.value("state").toString(), "not found");
        EXPECT_EQ(away.value("hint").toString(), "The CM11A at /dev/ttyUSB0 is not there. Is it plugged in?");
        EXPECT_TRUE(QDateTime::fromString(away.value("retry").toString(), Qt::ISODateWithMs).isValid());
        // ISO times in the same form compare as text in time order, so this checks that "since"
        // did not go back.
        EXPECT_GE(away.value("since").toString(), before);
    });
    // Start logs the URL the remote serves on.
    EXPECT_TRUE(log_.Has("  HTTP", "Web remote at http://127.0.0.1:" + std::to_string(Port()) + "/"));
}

TEST_F(WebApiTest, SettingsRoundTripAppliesAtOnceAndSavesAtomically)
{
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        auto got = client->Get("/api/settings", {{"Cookie", session.cookie}});
        ASSERT_EQ(got->status, 200);
        QJsonObject settings = Json(got);
        EXPECT_EQ(settings.value("slots").toArray().size(), 60);
        // The reply reports the interface choice under its own names, here "usb".
        EXPECT_EQ(settings.value("interface").toString(), "usb");
        EXPECT_EQ(settings.value("tcpMaxConnections").toInt(), 3);
        EXPECT_EQ(settings.value("httpPort").toInt(), Port());
        // The password is never sent out with the settings.
        EXPECT_FALSE(settings.contains("password"));

        QJsonArray slots = settings.value("slots").toArray();
        QJsonObject slot2 = slots[1].toObject();
        slot2["name"] = "Reading lamp";
        slot2["address"] = "k12";
        slot2["module"] = "appliance";
        slot2["room"] = "Study";
        slots[1] = slot2;
        settings["slots"] = slots;
        settings["interface"] = "cm11";
        settings["comPort"] = 3;
        settings["tcpPort"] = 7003;
        settings["tcpMaxConnections"] = 5;
        auto put = client->Put("/api/settings", SessionHeaders(session),
                               QJsonDocument(settings).toJson().toStdString(), "application/json");
        ASSERT_EQ(put->status, 200) << put->body;
        const QJsonObject reply = Json(put);
        // Only the TCP port and connection limit wait for the next start; the rest applies at
        // once.
        EXPECT_EQ(reply.value("nextStart").toArray(), (QJsonArray{"tcpPort", "tcpMaxConnections"}));
        EXPECT_EQ(reply.value("message").toString(), "Saved. The new port or limit takes effect at the next start.");
        // The lower-case k12 is saved as K12.
        EXPECT_EQ(reply.value("slots").toArray()[1].toObject().value("address").toString(), "K12");
    });
    // The module and room change, while the type the page did not touch stays PowerLine.
    EXPECT_EQ(settings_.Slot(2), (x10::DeviceSlot{"Reading lamp", "K12", x10::DeviceType::PowerLine, true,
                                                  x10::DeviceModule::Appliance, "Study"}));
    EXPECT_EQ(settings_.Interface(), x10::InterfaceChoice::Cm11);
    EXPECT_EQ(settings_.ComPort(), 3);
    EXPECT_EQ(settings_.TcpPortField(), 7003);
    // One notice per kind of change, even though several fields changed.
    EXPECT_EQ(interfaceChanges_, 1);
    EXPECT_EQ(comPortChanges_, 1);
    EXPECT_EQ(settingsChanges_, 1);
    EXPECT_TRUE(log_.Has("  HTTP", "Settings changed from 127.0.0.1"));

    // On disk already, read back by a fresh load as at the next start.
    x10::LiveSettings loaded;
    x10::ServerConfig server;
    x10::SettingsStore store(SettingsFile());
    RecordingLogger log;
    // A fresh load of the same file gives the new values, with the TCP ones landing in
    // ServerConfig.
    x10::LoadSettings(store, loaded, server, log);
    EXPECT_EQ(loaded.Slot(2), settings_.Slot(2));
    EXPECT_EQ(server.port, 7003);
    EXPECT_EQ(server.maxConnections, 5);
    EXPECT_EQ(loaded.Interface(), x10::InterfaceChoice::Cm11);
    EXPECT_EQ(loaded.Web().httpPort, Port());
}

TEST_F(WebApiTest, SettingsCarryTheComDeviceTheHostsAndTheBridgeWithAWriteOnlyPassword)
{
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        const QJsonObject read = Json(client->Get("/api/settings", {{"Cookie", session.cookie}}));
        // COM1, the default port, maps to /dev/ttyS0 when no device is set.
        EXPECT_EQ(read.value("comDevice").toString(), "/dev/ttyS0") << "COM1's default";
        EXPECT_TRUE(read.value("serialDevices").isArray());
        EXPECT_EQ(read.value("allowedHosts").toString(), "x10.home.arpa, lamps");
        const QJsonObject mqtt = read.value("mqtt").toObject();
        EXPECT_EQ(mqtt.value("port").toInt(), 1883);
        EXPECT_EQ(mqtt.value("baseTopic").toString(), "x10halvorine");
        EXPECT_FALSE(mqtt.value("passwordSet").toBool());
        // The bridge password is reported only as passwordSet, never as text.
        EXPECT_FALSE(mqtt.contains("password"));

        const struct {
            std::string body;
            int status;
            std::string check;  // the error, or a field of the reply that must hold
        } cases[] = {
            {R"({"comDevice":"ttyUSB0"})", 400, "comDevice: must be a device path beginning with /"},
            {R"({"mqtt":{"baseTopic":"x10/#"}})", 400, "mqtt.baseTopic: must not hold + or #"},
            {R"({"mqtt":{"port":0}})", 400, "mqtt.port: must be a whole number from 1 to 65535"},
            {R"({"allowedHosts":"a\nb"})", 400, "allowedHosts: text of at most 1024 characters, without control characters"},
            {R"({"comDevice":"/dev/serial/by-id/usb-x10"})", 200, "/dev/serial/by-id/usb-x10"},
            // Another port keeps its own device: the one just set stays with COM1.
            {R"({"comPort":3,"comDevice":"/dev/serial/by-id/usb-x10"})", 200, "/dev/ttyS2"},
        };
        for (const auto& c : cases) {
            auto response = client->Put("/api/settings", SessionHeaders(session), c.body, "application/json");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status) << c.body << response->body;
            // With the port changed in the same request, the reply shows COM3's default
            // /dev/ttyS2. The end of the test checks that nothing is stored under ComDevice3.
            EXPECT_EQ(c.status == 200 ? Json(response).value("comDevice").toString().toStdString() : Error(response),
                      c.check)
                << c.body;
        }

        // A password sent with passwordSet false is still stored, and the reply then reports
        // passwordSet true.
        auto put = client->Put("/api/settings", SessionHeaders(session),
                               R"({"allowedHosts":"x10.home.arpa, hall-tablet","mqtt":{"host":"broker.lan",)"
                               R"("password":"broker secret","passwordSet":false}})",
                               "application/json");
        ASSERT_EQ(put->status, 200) << put->body;
        const QJsonObject reply = Json(put);
        // The bridge takes them at once (the core's settings hook starts it again).
        EXPECT_EQ(reply.value("nextStart").toArray(), QJsonArray{});
        EXPECT_EQ(reply.value("message").toString(), "Saved.");
        EXPECT_TRUE(reply.value("mqtt").toObject().value("passwordSet").toBool());
        // The bridge password is stored but never echoed back.
        EXPECT_EQ(put->body.find("broker secret"), std::string::npos) << "the password is never read out";
        // The new allowed host opens the API in the same run.
        auto host = client->Get("/api/health", {{"Host", "hall-tablet:" + std::to_string(Port())}});
        EXPECT_EQ(host->status, 200) << "a new allowed host counts at once";
    });
    EXPECT_EQ(store_->ReadString("ComDevice1"), "/dev/serial/by-id/usb-x10");
    EXPECT_FALSE(store_->ValueExists("ComDevice3"));
    // Two port notices: one for COM1's new device and one for the switch to COM3.
    EXPECT_EQ(comPortChanges_, 2);
    EXPECT_EQ(settings_.Mqtt().host, "broker.lan");
    EXPECT_EQ(settings_.Mqtt().password, "broker secret");
    EXPECT_EQ(settings_.Web().allowedHosts, "x10.home.arpa, hall-tablet");
}

TEST_F(WebApiTest, TheLocationIsTwoNumbersOrNoneAndAutomationMayRefuseIt)
{
    // The stored texts, blanks and all, are what the page reads as numbers.
    settings_.SetLatitude("52.37");
    settings_.SetLongitude(" 4.9 ");
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        const QJsonObject read = Json(client->Get("/api/settings", {{"Cookie", session.cookie}}));
        EXPECT_EQ(read.value("latitude"), QJsonValue(52.37));
        EXPECT_EQ(read.value("longitude"), QJsonValue(4.9));

        const struct {
            std::string body;
            std::string error;  // empty: saved
            const char* latitude;
            const char* longitude;
        } cases[] = {
            {R"({"latitude":90.5})", "latitude: must be a number from -90 to 90, or null", "52.37", " 4.9 "},
            {R"({"longitude":"4.9"})", "longitude: must be a number from -180 to 180, or null", "52.37", " 4.9 "},
            {R"({"latitude":null})", "latitude: must be given with longitude", "52.37", " 4.9 "},
            {R"({"latitude":52.37,"longitude":""})", "longitude: must be given with latitude", "52.37", " 4.9 "},
            // Sent back as read (the page sends every field): the texts stay as they are.
            {R"({"latitude":52.37,"longitude":4.9,"comPort":2})", "", "52.37", " 4.9 "},
            {R"({"latitude":-33.8688,"longitude":151.20930000001})", "", "-33.8688", "151.2093"},
            {R"({"latitude":-90,"longitude":180})", "", "-90", "180"},
            {R"({"latitude":-0.0000001,"longitude":-0})", "", "0", "0"},
            {R"({"latitude":null,"longitude":""})", "", "", ""},
        };
        for (const auto& c : cases) {
            auto response = client->Put("/api/settings", SessionHeaders(session), c.body, "application/json");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.error.empty() ? 200 : 400) << c.body << response->body;
            if (!c.error.empty()) {
                EXPECT_EQ(Error(response), c.error) << c.body;
            }
            // A refused case leaves both texts as they were.
            EXPECT_EQ(settings_.Latitude(), c.latitude) << c.body;
            EXPECT_EQ(settings_.Longitude(), c.longitude) << c.body;
        }
        const QJsonObject none = Json(client->Get("/api/settings", {{"Cookie", session.cookie}}));
        EXPECT_TRUE(none.value("latitude").isNull() && none.value("longitude").isNull());
    });

    // What automation refuses changes nothing; the same location sent back is not asked about.
    locationRefusal_ = "the schedule \"Dusk\" runs by the sun, which needs the location";
    // The refusal hook is asked only when the location changes. That is also why latitude null
    // without longitude passes here: the location is already none.
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        auto refused = client->Put("/api/settings", SessionHeaders(session),
                                   R"({"latitude":1,"longitude":2,"comPort":3})", "application/json");
        EXPECT_EQ(refused->status, 400);
        // Automation's reason comes back prefixed with the field name.
        EXPECT_EQ(Error(refused), "latitude: " + locationRefusal_);
        EXPECT_EQ(client->Put("/api/settings", SessionHeaders(session), R"({"latitude":null,"comPort":3})",
                              "application/json")
                      ->status,
                  200);
    });
    EXPECT_EQ(settings_.ComPort(), 3);
    EXPECT_EQ(settings_.Latitude(), "");
    // The cleared latitude is in the file as well.
    x10::SettingsStore saved(SettingsFile());
    EXPECT_EQ(saved.ReadString("Latitude"), "");
}

TEST_F(WebApiTest, RefusedSettingsChangeNothing)
{
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        // A first save, so that there is a file to keep unchanged.
        ASSERT_EQ(client->Put("/api/settings", SessionHeaders(session), R"({"comPort":2})", "application/json")->status,
                  200);
        // The file's bytes before the refused requests, to compare after them.
        QFile file(SettingsFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        const struct {
            const char* body;
            const char* error;
        } cases[] = {
            {R"({"slots":[{"slot":1,"name":"Fine"},{"slot":2,"address":"R2"}],"comPort":4})",
             "slot 2 address: must be A1 to P16 or Z99"},
            {R"({"comPort":4,"httpPort":-1})", "httpPort: must be a whole number from 0 to 65535 (0: web remote off)"},
            {R"({"comPort":4,"password":"new"})", "password: unknown field"},
            {R"([1,2])", "The settings must be a JSON object"},
        };
        for (const auto& c : cases) {
            auto response = client->Put("/api/settings", SessionHeaders(session), c.body, "application/json");
            EXPECT_EQ(response->status, 400) << c.body;
            EXPECT_EQ(Error(response), c.error);
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before);
        // A cookie without the CSRF token cannot change settings.
        EXPECT_EQ(client->Put("/api/settings", {{"Cookie", session.cookie}}, R"({"comPort":4})", "application/json")
                      ->status,
                  403)
            << "a change needs the token";
    });
    // Only the first save took effect, with one port notice.
    EXPECT_EQ(settings_.ComPort(), 2);
    EXPECT_EQ(settings_.Slot(1).Name, "X10 Device 01");
    EXPECT_EQ(comPortChanges_, 1);
}

TEST_F(WebApiTest, APortThatWouldLockThePageUserOutIsRefused)
{
    int taken = 0;
    // Holds a free loopback port on another socket, so that the port counts as taken by another
    // program.
    const int blocker = ListenOnLoopback(0, taken);
    ASSERT_GE(blocker, 0);
    tcpPortTaken_ = taken;
    Start();
    const int own = Port();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        const struct {
            std::string body;
            std::string error;
        } cases[] = {
            {R"({"httpPort":0})", "httpPort: 0 would turn the web remote off; only the settings file can do that"},
            {R"({"httpPort":6003})", "httpPort: must differ from tcpPort"},
            {R"({"tcpPort":)" + std::to_string(own) + "}", "httpPort: must differ from tcpPort"},
            {R"({"comPort":4,"httpPort":)" + std::to_string(taken) + "}",
             "httpPort: port " + std::to_string(taken) + " is in use by another program"},
            // Saved "for the next start", it would end that start.
            {R"({"comPort":4,"tcpPort":)" + std::to_string(taken) + "}",
             "tcpPort: port " + std::to_string(taken) + " is in use by another program"},
        };
        for (const auto& c : cases) {
            auto response = client->Put("/api/settings", SessionHeaders(session), c.body, "application/json");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 400) << c.body;
            EXPECT_EQ(Error(response), c.error) << c.body;
        }
        // The page's own port is no other program's.
        auto mine = client->Put("/api/settings", SessionHeaders(session),
                               R"({"httpPort":)" + std::to_string(Port()) + "}", "application/json");
        EXPECT_EQ(mine->status, 200) << mine->body;
    });
    ::close(blocker);
    // None of the refused requests changed a setting.
    EXPECT_EQ(settings_.Web().httpPort, own);
    EXPECT_EQ(settings_.ComPort(), 1);
    EXPECT_EQ(settings_.TcpPortField(), 6003);
}

TEST_F(WebApiTest, AStartFallsBackToTheLastPortThatWorked)
{
    const int good = Port();
    Start();
    // Resetting stops the remote and frees its port. The start has stored the port it bound as
    // HttpPortLastGood.
    remote_.reset();
    EXPECT_EQ(store_->ReadInteger("HttpPortLastGood"), good);

    // The settings name a port another program holds now: the last good one serves.
    int taken = 0;
    const int blocker = ListenOnLoopback(0, taken);
    ASSERT_GE(blocker, 0);
    x10::WebSettings web = settings_.Web();
    web.httpPort = taken;
    settings_.SetWeb(web);
    Start();
    // When the configured port cannot be bound, the remote binds the last good port but leaves the
    // setting as chosen.
    EXPECT_TRUE(remote_->Listening());
    EXPECT_EQ(remote_->Port(), good);
    EXPECT_TRUE(log_.Has("  HTTP", "Web remote could not bind to port " + std::to_string(taken) + "; using port " +
                                       std::to_string(good) + ", the last one that worked"));
    EXPECT_EQ(settings_.Web().httpPort, taken) << "the settings keep what the user chose";
    remote_.reset();

    // No port at all, as a mistyped settings file gives: the same.
    web.httpPort = 70000;
    settings_.SetWeb(web);
    Start();
    EXPECT_EQ(remote_->Port(), good);
    EXPECT_TRUE(log_.Has("  HTTP", "Web remote could not bind to port 70000; using port " + std::to_string(good) +
                                       ", the last one that worked"));
    remote_.reset();
    web.httpPort = taken;
    settings_.SetWeb(web);

    // Both taken: the start fails as it always did.
    int bound = 0;
    // With the last good port blocked too, the start throws and names the configured port.
    const int secondBlocker = ListenOnLoopback(good, bound);
    ASSERT_GE(secondBlocker, 0);
    try {
        Start();
        ADD_FAILURE() << "started on a port in use";
    } catch (const x10::Exception& e) {
        EXPECT_EQ(e.message(), "X10Halvorine could not bind to port " + std::to_string(taken));
    }
    ::close(secondBlocker);
    ::close(blocker);
}

TEST_F(WebApiTest, ASaveThatFailsChangesNothing)
{
    // A plain file where the settings file's folder should be: every save fails.
    QFile inTheWay(dir_.filePath("in-the-way"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    // The store's folder is a plain file, so no folder can be made for it and every write fails.
    store_ = std::make_unique<x10::SettingsStore>(dir_.filePath("in-the-way/X10Halvorine.conf"));
    const x10::DeviceSlot slot2 = settings_.Slot(2);
    const int httpPort = Port();
    Start();
    Serve([&] {
        auto client = Client();
        const Session session = Login();
        auto put = client->Put("/api/settings", SessionHeaders(session),
                               R"({"slots":[{"slot":2,"name":"Reading lamp","module":"appliance"}],)"
                               R"("interface":"cm11","comPort":4,"tcpPort":7003,"tcpMaxConnections":7,"httpPort":6090})",
                               "application/json");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->status, 500) << put->body;
        // The save error is passed on with status 500.
        EXPECT_EQ(Error(put).rfind("Failed to set data for ", 0), 0u) << put->body;

        auto password = client->Post("/api/password", SessionHeaders(session),
                                     R"({"current":"lanterns5086","new":"a-good-password"})", "application/json");
        // A password change that cannot be saved fails too, and the old password stays in force.
        EXPECT_EQ(password->status, 500) << password->body;
        EXPECT_EQ(client->Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}})->status, 200)
            << "the old password still holds";
    });
    // A failed save leaves every setting as before, sends no change notices and logs no change.
    EXPECT_EQ(settings_.Slot(2), slot2);
    EXPECT_EQ(settings_.Interface(), x10::InterfaceChoice::Cm15);
    EXPECT_EQ(settings_.ComPort(), 1);
    EXPECT_EQ(settings_.TcpPortField(), 6003);
    EXPECT_EQ(settings_.Web().httpPort, httpPort);
    EXPECT_EQ(interfaceChanges_ + comPortChanges_ + settingsChanges_, 0) << "nothing changed to tell of";
    EXPECT_FALSE(log_.Mentions("Settings changed from"));
    EXPECT_FALSE(log_.Mentions("Password changed from"));
}

TEST_F(WebApiTest, PasswordChangeSavesAndSignsOutEveryOtherSession)
{
    Start();
    Serve([&] {
        auto client = Client();
        const Session mine = Login();
        const Session other = Login();
        const struct {
            const char* body;
            int status;
            const char* error;
        } refused[] = {
            {R"({"current":"wrong","new":"a-good-password"})", 403, "current: Passwords Do Not Match!"},
            {R"({"current":"lanterns5086","new":"short"})", 400, "new: the password must have 8 to 64 characters"},
            // Passwords the TCP protocol could never be given.
            {R"({"current":"lanterns5086","new":" a-good-password"})", 400,
             "new: the password must not begin or end with a blank"},
            {R"({"current":"lanterns5086","new":"a-good-password "})", 400,
             "new: the password must not begin or end with a blank"},
            {R"({"current":"lanterns5086","new":"a-good~password"})", 400, "new: the password must not hold ~ or \""},
            {R"({"current":"lanterns5086","new":"a-good\"password"})", 400, "new: the password must not hold ~ or \""},
            {R"({"current":"lanterns5086"})", 400, R"(Expected {"current":"...","new":"..."})"},
            {R"({"current":"lanterns5086","new":"lanterns5086"})", 400, "new: the new password is the current one"},
        };
        for (const auto& c : refused) {
            auto response = client->Post("/api/password", SessionHeaders(mine), c.body, "application/json");
            EXPECT_EQ(response->status, c.status) << c.body;
            EXPECT_EQ(Error(response), c.error);
        }
        auto changed = client->Post("/api/password", SessionHeaders(mine),
                                    R"({"current":"lanterns5086","new":"a-good-password"})", "application/json");
        ASSERT_EQ(changed->status, 200);
        EXPECT_FALSE(Json(changed).value("defaultPassword").toBool());
        // The session that changed the password stays signed in. The other gets its own 401
        // message, unlike an unknown token.
        EXPECT_EQ(client->Get("/api/devices", {{"Cookie", mine.cookie}})->status, 200) << "this browser stays";
        auto ended = client->Get("/api/devices", {{"Cookie", other.cookie}});
        EXPECT_EQ(ended->status, 401);
        EXPECT_EQ(Error(ended), "Signed out: the password was changed") << "the other browser is told why";
        EXPECT_EQ(Error(client->Get("/api/devices", {{"Cookie", "x10session=unknown-token"}})), "Password Required!");
        // The old password no longer signs in.
        EXPECT_EQ(client->Post("/api/login", R"({"password":"lanterns5086"})", "application/json")->status, 401);
        Login("a-good-password");
    });
    // The new password is in the INI file under Password.
    EXPECT_EQ(QSettings(SettingsFile(), QSettings::IniFormat).value("Password").toString(), "a-good-password");
    EXPECT_TRUE(log_.Has("  HTTP", "Password changed from 127.0.0.1"));
    EXPECT_FALSE(log_.Mentions("a-good-password"));
}

TEST_F(WebApiTest, SessionsOutlastARestartInAPrivateFileOfHashes)
{
    Start();
    Session kept, ended;
    Serve([&] {
        kept = Login();
        ended = Login();
        EXPECT_EQ(Client()->Post("/api/logout", SessionHeaders(ended), "", "application/json")->status, 200);
    });
    // Resetting the remote ends it, as a restart would, before its sessions file is read.
    remote_.reset();

    const QString file = dir_.filePath("X10Halvorine-sessions.json");
    QFile sessions(file);
    ASSERT_TRUE(sessions.open(QIODevice::ReadOnly));
    const QByteArray bytes = sessions.readAll();
    sessions.close();
    // No group or other read or write bits on the sessions file.
    EXPECT_EQ(sessions.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                        QFileDevice::WriteOther),
              QFileDevice::Permissions()) << "the owner's only";
    for (const Session& session : {kept, ended}) {
        const std::string token = session.cookie.substr(session.cookie.find('=') + 1);
        // Neither token appears in the file as text.
        EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(token))) << "a token in the file";
        EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(session.csrf))) << "a CSRF token in the file";
    }

    Start();
    Serve([&] {
        auto client = Client();
        auto again = client->Get("/api/session", {{"Cookie", kept.cookie}});
        ASSERT_EQ(again->status, 200) << "signed in across the restart";
        // After the restart the kept session is valid with the same CSRF token, for reading and
        // for commands.
        EXPECT_EQ(Json(again).value("csrf").toString().toStdString(), kept.csrf);
        EXPECT_EQ(client->Post("/api/all", SessionHeaders(kept), R"({"command":"off"})", "application/json")->status,
                  200);
        EXPECT_EQ(client->Get("/api/session", {{"Cookie", ended.cookie}})->status, 401) << "signed out stays out";
    });
    // No leftover file with ".json." in its name after saving.
    EXPECT_FALSE(QDir(dir_.path()).entryList(QDir::Files).join(' ').contains(".json.")) << "no temporary left";

    // A damaged file signs everyone out, and the start goes on.
    remote_.reset();
    ASSERT_TRUE(sessions.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Cut-off JSON makes the sessions file unreadable. The next start still succeeds but knows no
    // session.
    sessions.write("{\"format\":1,\"sessions\":[{\"id\":");
    sessions.close();
    Start();
    Serve([&] { EXPECT_EQ(Client()->Get("/api/session", {{"Cookie", kept.cookie}})->status, 401); });
}

// --- limits ---

TEST_F(WebApiTest, OversizeBodiesGet413)
{
    Start();
    Serve([&] {
        // Whole, just over the limit: answered, and the connection serves on.
        auto client = Client();
        // 65537 bytes are refused with 413, while exactly 65536 pass the size check and fail as
        // bad JSON with 400. The connection serves on after the 413.
        auto response = client->Post("/api/login", std::string(64 * 1024 + 1, ' '), "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 413);
        EXPECT_EQ(response->body, R"({"error":"Request Too Large"})");
        EXPECT_EQ(client->Post("/api/login", std::string(64 * 1024, ' '), "application/json")->status, 400)
            << "64 kB is allowed";

        // Announcing a megabyte and sending on: answered before it is all read, then closed.
        TestClient raw;
        // A raw socket announces 1048576 bytes and keeps sending.
        ASSERT_TRUE(raw.Connect(Port()));
        raw.Send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 1048576\r\n\r\n");
        const std::string chunk(16 * 1024, ' ');
        std::string answer;
        // 64 chunks of 16 kB make 1048576 bytes. After each chunk it waits 20 ms for the 12-byte
        // status line, stopping as soon as it comes.
        for (int i = 0; i < 64 && answer.empty(); ++i) {
            raw.Send(chunk);
            answer = raw.ReadBytes(12, 20ms);
        }
        // If no answer came while sending, it waits for it with ReadBytes' default timeout.
        if (answer.empty())
            answer = raw.ReadBytes(12);
        EXPECT_EQ(answer, "HTTP/1.1 413");
        EXPECT_TRUE(raw.WaitClosed(10s));
    });
    // Events are processed so that closed connections are counted. At most the first client's
    // connection may remain.
    EXPECT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return remote_->Connections() <= 1;
    }));
}

TEST_F(WebApiTest, SlowRequestsAreCutAfterTheDeadline)
{
    x10::web::WebRemoteOptions options;
    // Deadline shortened to 500 ms so the test runs quickly.
    options.limits.requestDeadline = 500ms;
    Start(options);
    Serve([&] {
        TestClient slow, quiet, prompt;
        ASSERT_TRUE(slow.Connect(Port()));
        ASSERT_TRUE(quiet.Connect(Port()));
        const auto start = std::chrono::steady_clock::now();
        slow.Send("GET /api/health HTTP/1.1\r\n");
        // A header line now and then keeps no connection open past the deadline.
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            slow.Send("X-Drip: " + std::to_string(i) + "\r\n");
            closed = slow.WaitClosed(100ms);
        }
        EXPECT_TRUE(closed);
        // Closed at 500 ms, allowing 50 ms of timing slack.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
        EXPECT_TRUE(quiet.WaitClosed(10s)) << "nothing sent at all";

        ASSERT_TRUE(prompt.Connect(Port()));
        // A whole request is answered. The connection it keeps alive is then closed once idle past
        // the deadline.
        prompt.Send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(prompt.ReadBytes(15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(prompt.WaitClosed(10s)) << "an idle kept-alive connection goes too";
    });
}

TEST_F(WebApiTest, TheDefaultDeadlineIsTenSeconds)
{
    Start();
    Serve([&] {
        TestClient slow;
        ASSERT_TRUE(slow.Connect(Port()));
        const auto start = std::chrono::steady_clock::now();
        // The headers never end with a blank line, so the request stays incomplete until the
        // deadline.
        slow.Send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_TRUE(slow.WaitClosed(30s));
        const auto took = std::chrono::steady_clock::now() - start;
        // Ten seconds, allowing half a second of slack.
        EXPECT_GE(took, 9500ms);
    });
}

// At most 32 connections in all and eight per address. A 33rd evicts the idle connection that has
// waited longest. When every place holds a live feed, the 33rd is closed at once.
TEST_F(WebApiTest, TheThirtyThirdConnectionTakesTheLongestWaitingPlaceOrIsClosedAtOnce)
{
    Start();
    auto connections = [&] { return OnMain([&] { return remote_->Connections(); }); };
    // 32 from four addresses, eight each (the most one address may hold).
    auto fill = [&](std::vector<std::unique_ptr<RawClient>>& clients, const std::string& path,
                    const std::string& headers) {
        for (int i = 0; i < 32; ++i) {
            clients.push_back(std::make_unique<RawClient>("127.0.0." + std::to_string(10 + i / 8)));
            ASSERT_TRUE(clients.back()->Connect(Port()));
            if (!path.empty()) {
                ASSERT_EQ(clients.back()->Get(path, headers), "HTTP/1.1 200 OK");
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return connections() == 32; }));
    };
    Serve([&] {
        std::vector<std::unique_ptr<RawClient>> waiting;
        fill(waiting, "", "");
        // Answered and kept alive, the first now waits the shortest.
        ASSERT_EQ(waiting[0]->Get("/api/health"), "HTTP/1.1 200 OK");
        RawClient extra("127.0.0.14");
        ASSERT_TRUE(extra.Connect(Port()));
        EXPECT_TRUE(waiting[1]->WaitClosed()) << "the one that waited longest makes room";
        EXPECT_EQ(extra.Get("/api/health"), "HTTP/1.1 200 OK");
        EXPECT_EQ(waiting[0]->Get("/api/health"), "HTTP/1.1 200 OK");
        EXPECT_EQ(waiting[2]->Get("/api/health"), "HTTP/1.1 200 OK");
        waiting.clear();
        extra.Close();
        ASSERT_TRUE(WaitUntil([&] { return connections() == 0; }));

        // 32 live feeds are all busy: the 33rd is closed at once, and a freed place is taken again.
        std::vector<std::unique_ptr<RawClient>> feeds;
        // Each place now holds a live feed, which is never evicted.
        fill(feeds, "/api/events", "Authorization: Bearer lanterns5086\r\n");
        RawClient refused("127.0.0.14");
        ASSERT_TRUE(refused.Connect(Port()));
        EXPECT_TRUE(refused.WaitClosed(5s));
        EXPECT_EQ(OnMain([&] { return remote_->FeedClients(); }), 32u) << "the first 32 are served";
        feeds.pop_back();
        // Dropping one feed frees a place for the next connection.
        ASSERT_TRUE(WaitUntil([&] { return connections() == 31; }));
        RawClient next("127.0.0.14");
        ASSERT_TRUE(next.Connect(Port()));
        EXPECT_EQ(next.Get("/api/health"), "HTTP/1.1 200 OK");
    });
    // The log tells of both the eviction and the refusal.
    EXPECT_TRUE(log_.Has("  HTTP", "Connection from 127.0.0.10 closed to make room: 32 open in all"));
    EXPECT_TRUE(log_.Has("  HTTP", "Connection from 127.0.0.14 refused: 32 open in all"));
}

TEST_F(WebApiTest, AFeedClientThatStopsReadingIsDropped)
{
    Start();
    Serve([&] {
        TestClient stalled;
        ASSERT_TRUE(stalled.Connect(Port()));
        // With a small receive buffer that is never read, the server's writes to this client back
        // up.
        stalled.ShrinkReceiveBuffer();
        stalled.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer lanterns5086\r\n\r\n");
        ASSERT_EQ(stalled.ReadBytes(15), "HTTP/1.1 200 OK");
        // Live-feed messages from the client are ignored.
        stalled.Send("GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nanything at all");
        ASSERT_TRUE(WaitUntil([&] { return OnMain([&] { return remote_->FeedClients(); }) == 1; }));

        // A second client that reads keeps up the whole time.
        FeedReader reader(Port(), {{"Authorization", "Bearer lanterns5086"}});
        ASSERT_TRUE(reader.WaitFor("retry"));
        int sent = 0;
        // Events go out 100 at a time until the stalled client is dropped, with at most 20000
        // events.
        while (OnMain([&] { return remote_->FeedClients(); }) == 2 && sent < 20000) {
            OnMain([&] {
                for (int i = 0; i < 100; ++i, ++sent) {
                    x10::ControlEvent heard;
                    heard.kind = x10::ControlEvent::Kind::Heard;
                    // amount carries the running count, so the reader can wait for the last event
                    // of each batch. After the first batch it waits for "amount":99,.
                    heard.heard = x10::HeardEvent{x10::X10Address::Unit('A', 1), x10::FunctionCode::On, sent, "CM11A"};
                    control_.Emit(heard);
                }
            });
            // The reader keeps pace: it never lags by more than one batch.
            ASSERT_TRUE(reader.WaitFor(R"("amount":)" + std::to_string(sent - 1) + ","));
        }
        EXPECT_LT(sent, 20000) << "never dropped";
        EXPECT_EQ(OnMain([&] { return remote_->FeedClients(); }), 1u) << "the reader stays";
        EXPECT_TRUE(stalled.WaitClosed(10s));
        // Stop ends the remaining feed.
        OnMain([&] { remote_->Stop(); });
        EXPECT_TRUE(reader.WaitEnded());
    });
}

// --- start-up ---

bool openSslMapped()
{
    // Scans the process's memory map for a mapped libssl.so.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libssl.so") != std::string::npos)
            return true;
    return false;
}

TEST_F(WebApiTest, PlainHttpLeavesOpenSslUnloaded)
{
    // Qt's HTTP server makes a TLS configuration even for plain HTTP; loading OpenSSL for
    // it would cost a third of the program's memory.
    const bool before = openSslMapped();
    Start();
    Serve([&] { EXPECT_EQ(Client()->Get("/api/health")->status, 200); });
    // The check holds only if OpenSSL was not already loaded before Start.
    if (!before) {
        EXPECT_FALSE(openSslMapped());
    }
}

TEST_F(WebApiTest, HttpsOnTheSamePortWithASecureCookie)
{
    x10::WebSettings web = settings_.Web();
    // A certificate and key make the same port serve HTTPS only.
    web.httpsCertificate = X10_TEST_DATA "/test-cert.pem";
    web.httpsKey = X10_TEST_DATA "/test-key.pem";
    settings_.SetWeb(web);
    Start();
    Serve([&] {
        httplib::SSLClient client("127.0.0.1", Port());
        // Certificate checks are off for the test certificate.
        client.enable_server_certificate_verification(false);
        // httplib takes this timeout in seconds.
        client.set_read_timeout(20);
        auto login = client.Post("/api/login", R"({"password":"lanterns5086"})", "application/json");
        ASSERT_TRUE(login) << httplib::to_string(login.error());
        EXPECT_EQ(login->status, 200);
        const std::string cookie = login->get_header_value("Set-Cookie");
        // Over HTTPS the session cookie is marked Secure.
        EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;

        auto plain = Client()->Get("/api/health");
        // A plain HTTP request to that port gets no successful answer.
        EXPECT_TRUE(!plain || plain->status != 200) << "HTTPS only";
    });
}

TEST_F(WebApiTest, StartFailsOnAPortInUseOrUnreadableFilesAndPortZeroIsOff)
{
    int bound = 0;
    const int blocker = ListenOnLoopback(0, bound);
    ASSERT_GE(blocker, 0);
    x10::WebSettings web = settings_.Web();
    web.httpPort = bound;
    settings_.SetWeb(web);
    try {
        Start();
        ADD_FAILURE() << "started on a port in use";
    } catch (const x10::Exception& e) {
        EXPECT_EQ(e.message(), "X10Halvorine could not bind to port " + std::to_string(bound));
    }
    ::close(blocker);

    // A missing certificate file and a key given as certificate both make the start throw.
    web.httpPort = FreePort();
    web.httpsCertificate = "/nonexistent/cert.pem";
    web.httpsKey = X10_TEST_DATA "/test-key.pem";
    settings_.SetWeb(web);
    EXPECT_THROW(Start(), x10::Exception);
    web.httpsCertificate = X10_TEST_DATA "/test-key.pem";
    settings_.SetWeb(web);
    EXPECT_THROW(Start(), x10::Exception) << "a key is no certificate";

    web.httpsCertificate.clear();
    settings_.SetWeb(web);
    // Options built in place with "::1" as listen address, which the start refuses as not IPv4.
    x10::web::WebRemote ipv6(control_, settings_, *store_, log_, {},
                             {[] { return std::string("::1"); }, {}, "halvorine-test", {}});
    try {
        ipv6.Start();
        ADD_FAILURE() << "started on an IPv6 listen address";
    } catch (const x10::Exception& e) {
        EXPECT_EQ(e.message(), "The listen address \"::1\" is not an IPv4 address");
    }

    // Port 0 starts nothing: the remote does not listen, and the log says so.
    web.httpPort = 0;
    settings_.SetWeb(web);
    Start();
    EXPECT_FALSE(remote_->Listening());
    EXPECT_TRUE(log_.Has("  HTTP", "Web remote off (HttpPort = 0)"));
}

}  // namespace
}  // namespace x10test
