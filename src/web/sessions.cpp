#include "web/sessions.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace x10::web {

SessionStore::SessionStore(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); })
{
}

std::string SessionStore::RandomToken()
{
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof words));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string SessionStore::IdOf(const std::string& token)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex().toStdString();
}

void SessionStore::dropExpired()
{
    const auto now = now_();
    std::erase_if(sessions_, [&](const auto& item) { return now - item.second.lastUsed >= kLifetime; });
}

SessionStore::Created SessionStore::Create()
{
    dropExpired();
    while (sessions_.size() >= kMaxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsed < b.second.lastUsed;
        });
        sessions_.erase(oldest);
    }
    Created created;
    created.token = RandomToken();
    created.session = Session{IdOf(created.token), RandomToken()};
    sessions_[created.session.id] = Entry{created.session.csrf, now_()};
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
    return Session{id, it->second.csrf};
}

void SessionStore::Remove(const std::string& token)
{
    sessions_.erase(IdOf(token));
}

void SessionStore::RemoveAllBut(const std::string& keepId)
{
    std::erase_if(sessions_, [&](const auto& item) { return item.first != keepId; });
}

}  // namespace x10::web
