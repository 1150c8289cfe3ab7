// The client addresses that gave the right password lately, shared by the ways in and kept
// over a restart: right after a start, a guessing flood from strangers must not close the
// door to the owner's phone, which signed in yesterday (see password_throttle.h).
// Addresses count as AddressGroup makes them. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace x10 {

class TrustedAddresses {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::hours kTrustedFor{30 * 24};
    // Remembered at once; the longest unseen is forgotten first.
    static constexpr std::size_t kMax = 256;
    // How stale the file's time of a trusted address may get: a right password from an
    // address already trusted is written at most this often, not at every sign-in.
    static constexpr std::chrono::hours kRefreshedEvery{1};

    // `file`: where they are kept (owner only, replaced in one step); empty: in memory only.
    // The file is read here; what cannot be used of it is left out (LoadProblem says why).
    explicit TrustedAddresses(std::string file = {}, Clock clock = {});

    // Whether `key` gave the right password within kTrustedFor.
    bool Trusted(const std::string& key) const;
    // `key` gave the right password now.
    void Trust(const std::string& key);

    // Why the file was not read at start, or why it could not be written last; empty: neither.
    std::string LoadProblem() const;
    const std::string& FileName() const { return file_; }
    std::string SaveProblem() const;

private:
    void load();
    void saveLocked();

    const std::string file_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> trusted_;  // key -> last right password
    std::map<std::string, std::chrono::system_clock::time_point> written_;  // as the file has them
    std::string loadProblem_;
    std::string saveProblem_;
};

}  // namespace x10
