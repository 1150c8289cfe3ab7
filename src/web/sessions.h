// Signed-in browsers: a random cookie token each, with its own CSRF token. At most 64;
// a session unused for 30 days ends, and a new one past the limit ends the one unused
// longest. The tokens are kept only as hashes, so a lookup reveals nothing by its timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace x10::web {

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxSessions = 64;
    static constexpr std::chrono::hours kLifetime{24 * 30};

    explicit SessionStore(std::function<Clock::time_point()> now = {});

    struct Session {
        std::string id;    // the hash of the token: names the session without revealing it
        std::string csrf;
    };
    struct Created {
        std::string token;  // goes to the cookie
        Session session;
    };

    Created Create();
    // The session of a cookie token, its 30 days started again; empty when unknown or expired.
    std::optional<Session> Use(const std::string& token);
    void Remove(const std::string& token);
    // Ends every session but the one with this id (empty: all).
    void RemoveAllBut(const std::string& keepId);
    size_t Count() const { return sessions_.size(); }

    // 32 random bytes from the system's generator, base64url without padding.
    static std::string RandomToken();
    static std::string IdOf(const std::string& token);

private:
    struct Entry {
        std::string csrf;
        Clock::time_point lastUsed;
    };
    void dropExpired();

    std::function<Clock::time_point()> now_;
    std::map<std::string, Entry> sessions_;  // by IdOf(token)
};

}  // namespace x10::web
