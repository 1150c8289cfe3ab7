/*
 * Changes the shared password through a row of checks and then one commit. The body must carry two
 * strings, the current password must pass the sign-in throttle, and the new one must pass
 * PasswordProblem and differ from the current one. Only then is it set on the live settings and
 * saved; a failed save restores the old one before answering 500. After a successful save every
 * other session ends, the change is logged with the peer, and the caller gets its session JSON
 * with the refreshed cookie.
 */
#include "web/password_change.h"

#include "model/settings.h"
#include "web/api_json.h"
#include "web/settings_json.h"

namespace x10::web {
namespace {

// What clients and the log read.
constexpr const char* kBodyExpected = "Expected {\"current\":\"...\",\"new\":\"...\"}";
constexpr const char* kAttempt = "Password change";  // names a wrong or refused one in the log
constexpr const char* kChangedFrom = "Password changed from ";
constexpr const char* kSamePassword = "new: the new password is the current one";

std::string currentDoesNotMatch()
{
    return std::string("current: ") + kPasswordsDoNotMatch;
}

}  // namespace

PasswordChange::PasswordChange(LiveSettings& settings, SettingsStore& store, SignIn& signIn, WebLog log)
    : settings_(settings), store_(store), signIn_(signIn), log_(log)
{
}

void PasswordChange::Change(HttpExchange& exchange, const Caller& caller, const HttpHeaders& cookie)
{
    const HttpRequest& request = exchange.Request();
    const std::optional<QJsonObject> body = RequestObject(request);
    if (!body || !body->value("current").isString() || !body->value("new").isString()) {
        exchange.Respond(ErrorReply(400, kBodyExpected));
        return;
    }
    // On Refused this returns without responding, leaving the answer to CheckPassword; only Wrong
    // gets the 403 here.
    switch (signIn_.CheckPassword(exchange, body->value("current").toString().toStdString(), kAttempt)) {
    case PasswordThrottle::Verdict::Refused:
        return;
    case PasswordThrottle::Verdict::Wrong:
        exchange.Respond(ErrorReply(403, currentDoesNotMatch()));
        return;
    case PasswordThrottle::Verdict::Right:
        break;
    }
    const QString fresh = body->value("new").toString();
    if (const std::string problem = PasswordProblem(fresh); !problem.empty()) {
        exchange.Respond(ErrorReply(400, problem));
        return;
    }
    // A "change" to the same password would sign every other browser out for nothing.
    if (fresh.toStdString() == settings_.Password()) {
        exchange.Respond(ErrorReply(400, kSamePassword));
        return;
    }
    // Kept to undo the in-memory change if the save throws, so the live settings keep matching
    // what the file holds.
    const std::string old = settings_.Password();
    settings_.SetPassword(fresh.toStdString());
    try {
        SaveSettings(store_, settings_);
    } catch (const std::exception& e) {
        settings_.SetPassword(old);
        exchange.Respond(ErrorReply(500, e.what()));
        return;
    }
    // Sessions end only after the save succeeded, so a failed change leaves everyone signed in.
    signIn_.EndAllSessionsBut(caller);
    log_.Line(kChangedFrom + request.peer);
    // The caller's session survives with the same CSRF token, so its page keeps working without
    // signing in again.
    exchange.Respond(JsonReply(200, signIn_.SessionJson(caller.session.csrf), cookie));
}

}  // namespace x10::web
