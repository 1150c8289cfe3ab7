// Signing in on its own, without sockets: whom each request is taken for (session
// cookie, CSRF token, Origin, password header), and which sessions and live-feed
// streams end when a caller signs out or changes the password.

#include "model/settings.h"
#include "support/fake_device_control.h"
#include "support/recording_logger.h"
#include "web/sign_in.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <functional>
#include <memory>
#include <optional>

namespace x10::web {
namespace {

// Stream stub that stays open until Close. Close runs the OnClosed callback once; a second Close
// does nothing. Write reports success only while the stream is open.
class FakeStream : public HttpStream {
public:
    bool Write(const QByteArray&) override { return open_; }
    bool Open() const override { return open_; }
    void Close() override
    {
        if (!open_)
            return;
        open_ = false;
        if (closed_)
            closed_();
    }
    void OnClosed(std::function<void()> closed) override { closed_ = std::move(closed); }

private:
    bool open_ = true;
    std::function<void()> closed_;
};

// Exchange stub that keeps only the first response given to it. OpenStream records its status and
// headers as that response, so Answered turns true for an opened stream too.
class FakeExchange : public HttpExchange {
public:
    explicit FakeExchange(HttpRequest request) : request_(std::move(request)) {}

    const HttpRequest& Request() const override { return request_; }
    void Respond(const HttpResponse& response) override
    {
        if (!response_)
            response_ = response;
    }
    std::shared_ptr<HttpStream> OpenStream(int status, const HttpHeaders& headers) override
    {
        Respond(HttpResponse{status, headers, {}});
        return std::make_shared<FakeStream>();
    }
    bool Answered() const override { return response_.has_value(); }

    int Status() const { return response_ ? response_->status : 0; }
    // Returns the first header with exactly this name, or empty when there is none or nothing was
    // answered.
    std::string Header(const std::string& name) const
    {
        if (response_)
            for (const auto& [key, value] : response_->headers)
                if (key == name)
                    return value;
        return {};
    }
    // Gives an empty object when nothing was answered or the body is not a JSON object.
    QJsonObject Body() const { return response_ ? QJsonDocument::fromJson(response_->body).object() : QJsonObject(); }

private:
    HttpRequest request_;
    std::optional<HttpResponse> response_;
};

// Every request names host halvorine:6080, which the Origin cases are compared against. The client
// address is 192.0.2.7.
HttpRequest request(const std::string& method, HttpHeaders headers, const QByteArray& body = {})
{
    headers.emplace_back("host", "halvorine:6080");
    return HttpRequest{method, "/api/anything", std::move(headers), body, "192.0.2.7", false, {}};
}

// Bearer header carrying the password that Login below also uses.
const HttpHeaders kPasswordHeader = {{"authorization", "Bearer lanterns5086"}};

// A signed-in browser: what its cookie and CSRF token carry.
struct Browser {
    std::string token;
    std::string csrf;

    std::string Cookie() const { return "x10session=" + token; }
    HttpHeaders Headers() const { return {{"cookie", Cookie()}, {"x-csrf-token", csrf}}; }
};

// One web remote's sign-in with its live feed.
struct SignInUnderTest {
    test::FakeDeviceControl control;
    LiveSettings settings;
    x10test::RecordingLogger log;
    LiveFeed feed{control};
    SignIn signIn{settings, feed, WebLog(log)};

    Browser Login()
    {
        // Login answers with a Set-Cookie of the form x10session=<token>; ... and a JSON body
        // holding csrf.
        FakeExchange exchange(request("POST", {}, R"({"password":"lanterns5086"})"));
        signIn.Login(exchange);
        EXPECT_EQ(exchange.Status(), 200);
        const std::string cookie = exchange.Header("Set-Cookie");
        // The token is the text between the first '=' and the first ';'. For "x10session=abc;
        // Max-Age=..." the start is 11 and the length is 14 - 11 = 3.
        const size_t start = cookie.find('=') + 1;
        return Browser{cookie.substr(start, cookie.find(';') - start),
                       exchange.Body().value("csrf").toString().toStdString()};
    }

    // The caller, or empty when the request was answered (refused) instead.
    std::optional<Caller> Authenticate(const std::string& method, const HttpHeaders& headers)
    {
        FakeExchange exchange(request(method, headers));
        std::optional<Caller> caller = signIn.Authenticate(exchange);
        // Authenticate must do exactly one of two things: return a caller and leave the exchange
        // unanswered, or answer with a refusal and return empty.
        EXPECT_EQ(caller.has_value(), !exchange.Answered());
        return caller;
    }

    // A GET needs no CSRF token, so the cookie alone shows whether the session still lives.
    bool SignedIn(const Browser& browser) { return Authenticate("GET", {{"cookie", browser.Cookie()}}).has_value(); }

    // The stream is registered under the caller's FeedOwner. That is the session id for a browser
    // and empty for a password-header script, and it is what lets ending a session close its
    // streams.
    std::shared_ptr<HttpStream> OpenStream(const Caller& caller)
    {
        FakeExchange exchange(request("GET", {}));
        std::shared_ptr<HttpStream> stream = exchange.OpenStream(200, {});
        feed.Add(stream, caller.FeedOwner());
        return stream;
    }
};

TEST(SignIn, TakesTheCookieWithItsTokenAndOriginOrThePasswordHeader)
{
    SignInUnderTest web;
    const Browser browser = web.Login();
    const std::string cookie = browser.Cookie();
    const std::string csrf = browser.csrf;
    const char* const required = "Password Required!";
    const char* const wrongToken = "Missing or wrong X-CSRF-Token: sign in again";
    const char* const foreign = "Request from another site refused";
    // Refused, admitted through the session cookie, or admitted through the password header.
    enum Admitted { Refused, AsSession, AsScript };
    // The cookie name must match exactly, even among other cookies. Only changing methods need the
    // token. The Origin is compared without regard to case, but its scheme must match the
    // connection. A foreign Origin is refused even for a read or with the password header. An
    // Authorization header with another scheme is refused, even beside a valid cookie.
    const struct {
        const char* what;
        const char* method;
        HttpHeaders headers;
        Admitted admitted;
        const char* error;
    } cases[] = {
        {"reading needs the cookie alone", "GET", {{"cookie", cookie}}, AsSession, ""},
        {"HEAD only reads", "HEAD", {{"cookie", cookie}}, AsSession, ""},
        {"among other cookies", "GET", {{"cookie", "theme=dark;  " + cookie + "; lang=en"}}, AsSession, ""},
        {"a name that only starts alike", "GET", {{"cookie", "x10sessionx=" + browser.token}}, Refused, required},
        {"an empty cookie", "GET", {{"cookie", "x10session="}}, Refused, required},
        {"no credentials", "GET", {}, Refused, required},
        {"POST without the token", "POST", {{"cookie", cookie}}, Refused, wrongToken},
        {"PUT without the token", "PUT", {{"cookie", cookie}}, Refused, wrongToken},
        {"DELETE without the token", "DELETE", {{"cookie", cookie}}, Refused, wrongToken},
        {"a token cut short", "POST", {{"cookie", cookie}, {"x-csrf-token", csrf.substr(1)}}, Refused, wrongToken},
        {"POST with the token", "POST", {{"cookie", cookie}, {"x-csrf-token", csrf}}, AsSession, ""},
        {"its own origin, in capitals", "POST",
         {{"cookie", cookie}, {"x-csrf-token", csrf}, {"origin", "HTTP://Halvorine:6080"}}, AsSession, ""},
        {"the HTTPS origin of a plain request", "POST",
         {{"cookie", cookie}, {"x-csrf-token", csrf}, {"origin", "https://halvorine:6080"}}, Refused, foreign},
        {"a foreign origin, even to read", "GET", {{"cookie", cookie}, {"origin", "http://evil.example"}}, Refused,
         foreign},
        {"the password header", "POST", kPasswordHeader, AsScript, ""},
        {"its scheme in any case", "POST", {{"authorization", "bEaReR lanterns5086"}}, AsScript, ""},
        {"the password header from a foreign page", "POST",
         {{"authorization", "Bearer lanterns5086"}, {"origin", "http://evil.example"}}, Refused, foreign},
        {"the password header from its own page", "POST",
         {{"authorization", "Bearer lanterns5086"}, {"origin", "http://halvorine:6080"}}, AsScript, ""},
        {"a wrong password in it", "POST", {{"authorization", "Bearer lanterns"}}, Refused,
         "Passwords Do Not Match!"},
        {"another scheme, beside a good cookie", "GET",
         {{"authorization", "Basic bGFudGVybnM1MDg2"}, {"cookie", cookie}}, Refused, required},
    };
    for (const auto& c : cases) {
        FakeExchange exchange(request(c.method, c.headers));
        const std::optional<Caller> caller = web.signIn.Authenticate(exchange);
        ASSERT_EQ(caller.has_value(), c.admitted != Refused) << c.what;
        if (!caller) {
            // A refusal may be any 4xx status; only its error text is checked here.
            EXPECT_EQ(exchange.Status() / 100, 4) << c.what;
            EXPECT_EQ(exchange.Body().value("error").toString().toStdString(), c.error) << c.what;
            continue;
        }
        EXPECT_FALSE(exchange.Answered()) << c.what;
        // Only password-header callers are marked bearer.
        EXPECT_EQ(caller->bearer, c.admitted == AsScript) << c.what;
        // SessionStore::IdOf turns the token into the session id the feed uses as owner.
        EXPECT_EQ(caller->FeedOwner(), c.admitted == AsScript ? "" : SessionStore::IdOf(browser.token)) << c.what;
        // Session callers get a refreshed cookie, and script callers none.
        EXPECT_EQ(web.signIn.RefreshedCookie(*caller, exchange.Request()).empty(), c.admitted == AsScript) << c.what;
    }
}

// Each case starts with two browser sessions and a script, each with a stream. A browser signing
// out ends only its own session and stream, and a script signing out ends nothing.
// EndAllSessionsBut keeps only a browser caller's own session. For a script caller it ends both
// sessions, and the script's stream goes in every password case.
TEST(SignIn, EndingSessionsEndsTheirStreamsAndNoOthers)
{
    enum class Who { FirstBrowser, Script };
    enum class Action { SignOut, NewPassword };
    const struct {
        const char* what;
        Who who;
        Action action;
        bool firstStays, secondStays, scriptStreamStays;
    } cases[] = {
        {"a browser signs out", Who::FirstBrowser, Action::SignOut, false, true, true},
        {"a script \"signs out\"", Who::Script, Action::SignOut, true, true, true},
        {"a browser sets a new password", Who::FirstBrowser, Action::NewPassword, true, false, false},
        {"a script sets a new password", Who::Script, Action::NewPassword, false, false, false},
    };
    for (const auto& c : cases) {
        // A fresh sign-in per case, so each case starts from the same three streams.
        SignInUnderTest web;
        const Browser first = web.Login();
        const Browser second = web.Login();
        const std::optional<Caller> firstCaller = web.Authenticate("POST", first.Headers());
        const std::optional<Caller> secondCaller = web.Authenticate("POST", second.Headers());
        const std::optional<Caller> script = web.Authenticate("POST", kPasswordHeader);
        ASSERT_TRUE(firstCaller && secondCaller && script) << c.what;
        const auto firstStream = web.OpenStream(*firstCaller);
        const auto secondStream = web.OpenStream(*secondCaller);
        const auto scriptStream = web.OpenStream(*script);
        // Clients counts the streams registered with the feed.
        ASSERT_EQ(web.feed.Clients(), 3u);

        const Caller& caller = c.who == Who::Script ? *script : *firstCaller;
        if (c.action == Action::SignOut) {
            FakeExchange exchange(request("POST", {}));
            web.signIn.Logout(exchange, caller);
            EXPECT_EQ(exchange.Status(), 200) << c.what;
            // The clearing cookie with Max-Age=0 is sent even to a script, which never had one.
            EXPECT_EQ(exchange.Header("Set-Cookie"), "x10session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict")
                << c.what;
        } else {
            web.signIn.EndAllSessionsBut(caller);
        }

        EXPECT_EQ(web.SignedIn(first), c.firstStays) << c.what;
        EXPECT_EQ(firstStream->Open(), c.firstStays) << c.what;
        EXPECT_EQ(web.SignedIn(second), c.secondStays) << c.what;
        EXPECT_EQ(secondStream->Open(), c.secondStays) << c.what;
        EXPECT_EQ(scriptStream->Open(), c.scriptStreamStays) << c.what;
        // The client count falls by exactly the streams closed, so a closed stream leaves the
        // feed.
        EXPECT_EQ(web.feed.Clients(), size_t(c.firstStays) + c.secondStays + c.scriptStreamStays) << c.what;
    }
}

}  // namespace
}  // namespace x10::web
