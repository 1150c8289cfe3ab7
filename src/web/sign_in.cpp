/*
 * Decides who makes each web API call and hands out sessions. Login and the password header both
 * go through CheckPassword, which runs the comparison inside the per-address throttle and answers
 * 429 itself. Otherwise Authenticate reads the session cookie, then checks the Origin and, for
 * calls other than GET and HEAD, the X-CSRF-Token. Sessions live in sessions_; Logout and
 * EndAllSessionsBut remove them and close the live-feed streams tagged with their FeedOwner. Every
 * refusal is answered on the exchange before returning, so callers act only on a Caller or a Right
 * verdict.
 */
#include "web/sign_in.h"

#include "common/constant_time.h"
#include "common/strconv.h"
#include "model/settings.h"
#include "web/api_json.h"
#include "web/web_remote.h"

#include <algorithm>

namespace x10::web {
namespace {

// What clients and the log read.
constexpr const char* kPasswordRequired = "Password Required!";
constexpr const char* kForeignOrigin = "Request from another site refused";
constexpr const char* kMissingCsrfToken = "Missing or wrong X-CSRF-Token: sign in again";
constexpr const char* kLoginBodyExpected = "password: expected {\"password\":\"...\"}";
constexpr const char* kBearerScheme = "bearer ";  // compared in lower case
// How the log names each kind of attempt.
constexpr const char* kLoginAttempt = "Login";
constexpr const char* kHeaderAttempt = "Password header";

std::string tooManyWrongPasswords(const std::string& wait)
{
    return "Too many wrong passwords: try again in " + wait + " s";
}

bool changesState(const std::string& method)
{
    // Every method but GET and HEAD needs the CSRF token, so PUT, DELETE and OPTIONS do too.
    return method != "GET" && method != "HEAD";
}

std::string ownOrigin(const HttpRequest& request)
{
    return std::string(request.secure ? "https://" : "http://") + LowerCase(request.Header("host"));
}

// An Origin header, where a browser sent one, must be the page's own.
bool originAllowed(const HttpRequest& request)
{
    // A request without any Origin header passes; one that has it passes only when its text
    // matches the scheme and Host rebuilt by ownOrigin.
    return !request.HasHeader("origin") || LowerCase(request.Header("origin")) == ownOrigin(request);
}

}  // namespace

std::string CookieValue(const std::string& header, const std::string& name)
{
    // Walks the pairs between semicolons: for "a=1; x10session=abc" and name x10session, "a=1"
    // fails, then " x10session=abc" loses its leading space and yields "abc".
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(start, end - start);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        // The character after the name must be '=', so "x10sessionX=1" does not match;
        // "x10session=" matches and gives an empty value, the same as absent. The first matching
        // pair wins over later duplicates, and spaces after the value are kept.
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        start = end + 1;
    }
    // An empty header never enters the loop and also ends here.
    return {};
}

SignIn::SignIn(const LiveSettings& settings, LiveFeed& feed, WebLog log, PasswordThrottle::Clock clock,
               std::string sessionsFile, std::shared_ptr<TrustedAddresses> trusted)
    : settings_(settings), feed_(feed), log_(log), sessions_({}, std::move(sessionsFile)),
      throttle_(std::move(clock), kLongestWait, std::move(trusted))
{
    // A problem loading the sessions file is only logged; construction goes on.
    if (!sessions_.LoadProblem().empty())
        log_.Line("The web sessions file " + sessions_.FileName() + " " + sessions_.LoadProblem() + ": everyone signs in again");
}

std::string SignIn::cookieHeader(const std::string& token, int maxAge, bool secure) const
{
    // With token "abc", maxAge 2592000 and secure set this gives "x10session=abc; Max-Age=2592000;
    // Path=/; HttpOnly; SameSite=Strict; Secure". Logout passes an empty token and 0 so the
    // browser drops the cookie.
    return std::string(WebRemote::kCookieName) + "=" + token + "; Max-Age=" + std::to_string(maxAge) +
           "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

QJsonObject SignIn::SessionJson(const std::string& csrf) const
{
    // defaultPassword is read at each call and stays true while the stored password still equals
    // kDefaultPassword.
    return QJsonObject{{"csrf", QString::fromStdString(csrf)},
                       {"defaultPassword", settings_.Password() == kDefaultPassword}};
}

PasswordThrottle::Verdict SignIn::CheckPassword(HttpExchange& exchange, const std::string& given,
                                                const std::string& what)
{
    const std::string& peer = exchange.Request().peer;
    // The comparison is handed to the throttle as a callback, and the throttle turns it and the
    // address's record into Right, Wrong or Refused.
    const auto verdict = throttle_.Check(peer, [&] { return ConstantTimeEquals(given, settings_.Password()); });
    if (verdict == PasswordThrottle::Verdict::Refused) {
        // Clamped to at least 1, so a wait that has almost run out tells the client one second
        // rather than 0.
        const std::string wait = std::to_string(std::max<long long>(1, throttle_.Wait(peer).count()));
        log_.Limited(peer, what + " from " + peer + ": refused, too many wrong passwords (wait " + wait + " s)");
        exchange.Respond(ErrorReply(429, tooManyWrongPasswords(wait), {{"Retry-After", wait}}));
    } else if (verdict == PasswordThrottle::Verdict::Wrong) {
        // Wrong is only logged here; each caller sends its own 401.
        log_.Limited(peer, what + " from " + peer + ": " + kPasswordsDoNotMatch);
    }
    return verdict;
}

void SignIn::Login(HttpExchange& exchange)
{
    const HttpRequest& request = exchange.Request();
    // The Origin is checked before the body or password, so another site's page never reaches the
    // throttle through Login.
    if (!originAllowed(request)) {
        exchange.Respond(ErrorReply(403, kForeignOrigin));
        return;
    }
    const std::optional<QJsonObject> body = RequestObject(request);
    // A missing body, or a password that is not a JSON string (a number, null), answers 400
    // without counting as a wrong attempt.
    if (!body || !body->value("password").isString()) {
        exchange.Respond(ErrorReply(400, kLoginBodyExpected));
        return;
    }
    // Refused was already answered with 429 inside CheckPassword, so only Wrong needs an answer
    // here.
    switch (CheckPassword(exchange, body->value("password").toString().toStdString(), kLoginAttempt)) {
    case PasswordThrottle::Verdict::Refused:
        return;
    case PasswordThrottle::Verdict::Wrong:
        exchange.Respond(ErrorReply(401, kPasswordsDoNotMatch));
        return;
    case PasswordThrottle::Verdict::Right:
        break;
    }
    // The new session's CSRF token goes back in the JSON; its cookie token goes only in
    // Set-Cookie.
    const SessionStore::Created created = sessions_.Create();
    log_.Line(std::string(kLoginAttempt) + " from " + request.peer + ": accepted");
    exchange.Respond(JsonReply(200, SessionJson(created.session.csrf),
                               {{"Set-Cookie", cookieHeader(created.token, kCookieSeconds, request.secure)}}));
}

std::optional<Caller> SignIn::Authenticate(HttpExchange& exchange)
{
    const HttpRequest& request = exchange.Request();
    const std::string authorization = request.Header("authorization");
    // Any Authorization header takes the password path, even when a session cookie is sent too.
    if (!authorization.empty()) {
        // A page of another site may not use the password header either (nor guess with it).
        if (!originAllowed(request)) {
            exchange.Respond(ErrorReply(403, kForeignOrigin));
            return std::nullopt;
        }
        const std::string scheme = kBearerScheme;
        // Only the first seven characters are compared, case-blind: "Bearer s3cret" and "BEARER
        // s3cret" both give "s3cret", while "Basic ..." or a shorter header gets 401 without a
        // password check.
        if (LowerCase(authorization.substr(0, scheme.size())) != scheme) {
            exchange.Respond(ErrorReply(401, kPasswordRequired));
            return std::nullopt;
        }
        switch (CheckPassword(exchange, authorization.substr(scheme.size()), kHeaderAttempt)) {
        case PasswordThrottle::Verdict::Refused:
            return std::nullopt;
        case PasswordThrottle::Verdict::Wrong:
            exchange.Respond(ErrorReply(401, kPasswordsDoNotMatch));
            return std::nullopt;
        case PasswordThrottle::Verdict::Right:
            break;
        }
        // The empty token and session make FeedOwner return "" for this caller.
        return Caller{true, {}, {}};
    }
    const std::string token = CookieValue(request.Header("cookie"), WebRemote::kCookieName);
    const std::optional<SessionStore::Session> session = sessions_.Use(token);
    if (!session) {
        exchange.Respond(
            ErrorReply(401, sessions_.EndedByPasswordChange(token) ? kSignedOutByPasswordChange : kPasswordRequired));
        return std::nullopt;
    }
    // Unlike the header path, the session is looked up first, so a foreign page without a valid
    // cookie gets 401 rather than 403.
    if (!originAllowed(request)) {
        exchange.Respond(ErrorReply(403, kForeignOrigin));
        return std::nullopt;
    }
    // GET and HEAD pass without the token; any other method must send the session's CSRF token in
    // X-CSRF-Token.
    if (changesState(request.method) && !ConstantTimeEquals(request.Header("x-csrf-token"), session->csrf)) {
        exchange.Respond(ErrorReply(403, kMissingCsrfToken));
        return std::nullopt;
    }
    return Caller{false, token, *session};
}

HttpHeaders SignIn::RefreshedCookie(const Caller& caller, const HttpRequest& request) const
{
    if (caller.bearer)
        return {};
    return {{"Set-Cookie", cookieHeader(caller.token, kCookieSeconds, request.secure)}};
}

void SignIn::CurrentSession(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie)
{
    exchange.Respond(JsonReply(200, SessionJson(caller.session.csrf), cookie));
}

void SignIn::Logout(HttpExchange& exchange, const Caller& caller)
{
    // A header caller has no session to remove, and its streams stay open; it still gets the
    // clearing cookie below.
    if (!caller.bearer) {
        sessions_.Remove(caller.token);
        const std::string owner = caller.FeedOwner();
        feed_.CloseWhere([&](const std::string& streamOwner) { return streamOwner == owner; });
    }
    exchange.Respond(JsonReply(200, QJsonObject{}, {{"Set-Cookie", cookieHeader("", 0, exchange.Request().secure)}}));
}

void SignIn::EndAllSessionsBut(const Caller& caller)
{
    const std::string keep = caller.FeedOwner();
    sessions_.RemoveAllBut(keep);
    // Keeps only the caller's streams. When the caller used the header, keep is "" and every
    // stream closes, including header callers' streams tagged ""; without the second test those
    // would survive.
    feed_.CloseWhere([&](const std::string& owner) { return owner != keep || keep.empty(); });
}

}  // namespace x10::web
