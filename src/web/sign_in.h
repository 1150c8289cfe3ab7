// Signing in to the web remote and telling who makes each API call. A browser signs in
// with the password and gets a session: an HttpOnly, SameSite=Strict cookie that each
// call slides on by 30 days, and a CSRF token that every call that changes something
// must carry in X-CSRF-Token; an Origin header, where a browser sends one, must be the
// page's own. A script sends the password itself ("Authorization: Bearer <password>")
// and needs neither. Every password check goes through one throttle per address, so
// the header is no way around it.
#pragma once

#include "common/password_throttle.h"
#include "model/live_settings.h"
#include "web/http_server.h"
#include "web/live_feed.h"
#include "web/sessions.h"
#include "web/web_log.h"

#include <QJsonObject>

#include <optional>
#include <string>

namespace x10::web {

// What the client reads when a password is wrong; the log line says the same.
inline constexpr const char* kPasswordsDoNotMatch = "Passwords Do Not Match!";
// What a browser reads whose session a password change ended.
inline constexpr const char* kSignedOutByPasswordChange = "Signed out: the password was changed";

// Who made an API call.
struct Caller {
    bool bearer = false;             // the password header; no session
    std::string token;               // the session's cookie token
    SessionStore::Session session;   // empty for the password header

    // What the live-feed streams this caller opens are tagged with: its session, or ""
    // for the password header, so that ending a session ends its streams.
    std::string FeedOwner() const { return bearer ? std::string() : session.id; }
};

class SignIn {
public:
    static constexpr int kCookieSeconds = 30 * 24 * 3600;

    // 5 wrong passwords within a minute: 30 s, doubling up to this.
    static constexpr std::chrono::minutes kLongestWait{5};

    // `feed`: the streams of a session end with it. `clock`: the throttle's, for tests.
    // `sessionsFile`: where the sessions outlast a restart; empty: in memory only.
    // `trusted`: the addresses that signed in lately, shared with the other ways in.
    SignIn(const LiveSettings& settings, LiveFeed& feed, WebLog log, PasswordThrottle::Clock clock = {},
           std::string sessionsFile = {}, std::shared_ptr<TrustedAddresses> trusted = {});

    // POST /api/login {"password":"..."}: a new session, its cookie and CSRF token.
    void Login(HttpExchange& exchange);
    // Who makes this call, or empty after answering 401, 403 or 429 for it.
    std::optional<Caller> Authenticate(HttpExchange& exchange);
    // The session cookie again with its 30 days from now; nothing for the password header.
    HttpHeaders RefreshedCookie(const Caller& caller, const HttpRequest& request) const;
    // GET /api/session: the CSRF token again, for a page that reloads.
    void CurrentSession(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie);
    // POST /api/logout: ends the caller's session and its streams, clears the cookie.
    void Logout(HttpExchange& exchange, const Caller& caller);

    // {"csrf":"...","defaultPassword":bool}, the answer to a sign-in.
    QJsonObject SessionJson(const std::string& csrf) const;
    // Checks a password the caller gave, through the throttle of its address. Answers 429
    // itself while the address must wait; logs a wrong password. Both lines are limited
    // per address, since anyone can cause them. `what` names the attempt in the log
    // ("Login", "Password change").
    PasswordThrottle::Verdict CheckPassword(HttpExchange& exchange, const std::string& given,
                                            const std::string& what);
    // After a new password: every other session and stream ends (every one when the
    // caller used the password header); the caller's browser stays signed in.
    void EndAllSessionsBut(const Caller& caller);

private:
    std::string cookieHeader(const std::string& token, int maxAge, bool secure) const;

    const LiveSettings& settings_;
    LiveFeed& feed_;
    const WebLog log_;
    SessionStore sessions_;
    PasswordThrottle throttle_;
};

// The value of one cookie in a Cookie header ("a=1; x10session=..."), empty when absent.
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace x10::web
