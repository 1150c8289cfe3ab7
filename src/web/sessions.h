// Signed-in browsers: a random cookie token each, with its own CSRF token. At most 64;
// a session unused for 30 days ends, and a new one past the limit ends the one unused
// longest. The tokens are kept only as hashes, so a lookup reveals nothing by its timing,
// and the file that keeps the sessions over a restart holds nothing that signs anyone in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace x10::web {

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxSessions = 64;
    static constexpr std::chrono::hours kLifetime{24 * 30};
    // How stale the file's time of last use may get: it is written at most this often
    // for a session in use, not at every call.
    static constexpr std::chrono::hours kUseSavedEvery{1};

    // `file`: where the sessions are kept over a restart (owner only, replaced in one
    // step); empty: in memory only.
    explicit SessionStore(std::function<Clock::time_point()> now = {}, std::string file = {});
    // Why the file was not read at start ("is not a regular file"); empty when it was or
    // there was none.
    const std::string& LoadProblem() const { return loadProblem_; }
    const std::string& FileName() const { return file_; }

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
    // Ends every session but the one with this id (empty: all), after a password change.
    void RemoveAllBut(const std::string& keepId);
    // Whether the token's session was ended by the last password change (its browser is
    // told why it must sign in again).
    bool EndedByPasswordChange(const std::string& token) const;
    size_t Count() const { return sessions_.size(); }
    // Why the file could not be written last time; empty when it could.
    const std::string& SaveProblem() const { return saveProblem_; }

    // 32 random bytes from the system's generator, base64url without padding.
    static std::string RandomToken();
    static std::string IdOf(const std::string& token);
    // The CSRF token follows from the cookie token, so the file need not keep it: only
    // who holds the cookie can know it.
    static std::string CsrfOf(const std::string& token);

private:
    struct Entry {
        Clock::time_point lastUsed;
        std::chrono::system_clock::time_point savedUse;  // the last use as the file has it
    };
    void dropExpired();
    void load();
    void save();

    std::function<Clock::time_point()> now_;
    const std::string file_;
    std::map<std::string, Entry> sessions_;  // by IdOf(token)
    std::set<std::string> endedByChange_;
    std::string saveProblem_;
    std::string loadProblem_;
};

}  // namespace x10::web
