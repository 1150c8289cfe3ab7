/*
 * Keeps signed-in sessions in a map keyed by the SHA-256 hex of each cookie token. Each entry
 * holds a steady-clock last use for expiry and a wall-clock last use for the file. Create and Use
 * first drop expired sessions. Create, Remove and RemoveAllBut save after changing the map, while
 * Use saves only when the saved time is an hour stale. load runs once, from the constructor,
 * turning saved wall times back into steady-clock times. The file holds only ids and times; the
 * CSRF token is derived again from the cookie token on each Use.
 */
#include "web/sessions.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/regular_file.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace x10::web {
namespace {

// A file with any other "format" is ignored by load, which signs everyone out.
constexpr int kFormat = 1;
// 64 sessions take a few kB; a bigger file is not ours.
constexpr size_t kMaxFileBytes = 256 * 1024;

qint64 msSinceEpoch(std::chrono::system_clock::time_point time)
{
    // Milliseconds since the epoch, the unit load reads "used" back in.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

SessionStore::SessionStore(std::function<Clock::time_point()> now, std::string file)
    : now_(now ? std::move(now) : [] { return Clock::now(); }), file_(std::move(file))
{
    load();
}

std::string SessionStore::RandomToken()
{
    std::array<quint32, 8> words{};
    // Eight 32-bit words make the 32 random bytes, and base64url without padding turns them into
    // 43 characters.
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof words));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string SessionStore::IdOf(const std::string& token)
{
    // 32 hash bytes as hex make 64 characters, the length load requires of each id.
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string SessionStore::CsrfOf(const std::string& token)
{
    // The "csrf:" prefix makes this hash differ from the id's, so an id read from the file does
    // not give the CSRF token.
    return QCryptographicHash::hash(QByteArray::fromStdString("csrf:" + token), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

void SessionStore::load()
{
    if (file_.empty())
        return;
    const RegularFileReading file = ReadRegularFile(file_, kMaxFileBytes);
    // Only Refused records a problem; any other kind except Read just loads nothing.
    if (file.kind == RegularFileReading::Kind::Refused)
        loadProblem_ = file.problem;
    if (file.kind != RegularFileReading::Kind::Read)
        return;  // none yet: nobody was signed in
    // A damaged file signs everyone out, nothing worse.
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(file.bytes)).object();
    if (json.value("format").toInt() != kFormat)
        return;
    const auto wallNow = std::chrono::system_clock::now();
    const auto now = now_();
    for (const QJsonValue& value : json.value("sessions").toArray()) {
        const QJsonObject entry = value.toObject();
        const std::string id = entry.value("id").toString().toStdString();
        // A missing "used" reads as 0, the epoch, which is older than the lifetime, so that entry
        // is skipped.
        const std::chrono::system_clock::time_point used{std::chrono::milliseconds(entry.value("used").toInteger())};
        // Skips entries with a bad id, a last use in the future, an age of 30 days or more, or
        // beyond the first 64. A repeated id overwrites its earlier entry rather than adding one.
        if (id.size() != 64 || used > wallNow || wallNow - used >= kLifetime || sessions_.size() >= kMaxSessions)
            continue;
        // Steady-clock times mean nothing across a restart, so the age is carried over instead: a
        // session last used 2 hours ago gets lastUsed = now − 2 h.
        sessions_[id] = Entry{now - std::chrono::duration_cast<Clock::duration>(wallNow - used), used};
    }
}

void SessionStore::save()
{
    if (file_.empty())
        return;
    QJsonArray list;
    for (const auto& [id, entry] : sessions_)
        list.append(QJsonObject{{"id", QString::fromStdString(id)}, {"used", msSinceEpoch(entry.savedUse)}});
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{"format", kFormat}, {"sessions", list}}).toJson(QJsonDocument::Compact);
    try {
        WriteFileAtomically(file_, bytes.toStdString());
        // A successful write clears an earlier problem. A failed one is only recorded, and the
        // sessions in memory go on working.
        saveProblem_.clear();
    } catch (const Exception& e) {
        saveProblem_ = e.message();
    }
}

void SessionStore::dropExpired()
{
    const auto now = now_();
    // An age of exactly kLifetime counts as expired, matching load's >=.
    std::erase_if(sessions_, [&](const auto& item) { return now - item.second.lastUsed >= kLifetime; });
}

SessionStore::Created SessionStore::Create()
{
    dropExpired();
    // Evicts the least recently used session until there is room for one more: with 64 live
    // sessions, the one unused longest goes. Each round is a linear search of the map.
    while (sessions_.size() >= kMaxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsed < b.second.lastUsed;
        });
        sessions_.erase(oldest);
    }
    Created created;
    created.token = RandomToken();
    created.session = Session{IdOf(created.token), CsrfOf(created.token)};
    // Both times start at now: the steady one for expiry, the wall one for the file.
    sessions_[created.session.id] = Entry{now_(), std::chrono::system_clock::now()};
    save();
    return created;
}

std::optional<SessionStore::Session> SessionStore::Use(const std::string& token)
{
    if (token.empty())
        return std::nullopt;
    dropExpired();
    const std::string id = IdOf(token);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return std::nullopt;
    it->second.lastUsed = now_();
    // Keeps the file from being rewritten on every request. A session used every minute is saved
    // about once an hour, so after a restart its last use may be up to an hour old.
    if (const auto wallNow = std::chrono::system_clock::now(); wallNow - it->second.savedUse >= kUseSavedEvery) {
        it->second.savedUse = wallNow;
        save();
    }
    return Session{id, CsrfOf(token)};
}

void SessionStore::Remove(const std::string& token)
{
    if (sessions_.erase(IdOf(token)) > 0)
        save();
}

void SessionStore::RemoveAllBut(const std::string& keepId)
{
    // Only the sessions ended by the latest change are remembered; an earlier change's set is
    // replaced.
    endedByChange_.clear();
    for (const auto& item : sessions_)
        if (item.first != keepId)
            endedByChange_.insert(item.first);
    // An empty keepId matches no id, since every id is 64 characters, so every session ends.
    std::erase_if(sessions_, [&](const auto& item) { return item.first != keepId; });
    save();
}

bool SessionStore::EndedByPasswordChange(const std::string& token) const
{
    return !token.empty() && endedByChange_.count(IdOf(token)) > 0;
}

}  // namespace x10::web
