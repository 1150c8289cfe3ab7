/*
 * Keeps, in memory and optionally in a file, the last time each address key gave a right password,
 * for 30 days. The constructor loads the file once; Trusted and Trust then work under one mutex.
 * Trust writes the whole set back only when the key is new to the file or its written time is an
 * hour old. written_ holds what the file last received.
 */
#include "common/trusted_addresses.h"

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/regular_file.h"

#include <sstream>

namespace x10 {
namespace {

constexpr const char* kHeader = "x10halvorine-trusted-addresses 1";
// kMax lines of an address and a time: a few kB.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Whole seconds since the clock's epoch, so a stored time loses its fraction of a second.
long long secondsOf(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

TrustedAddresses::TrustedAddresses(std::string file, Clock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
{
    load();
}

void TrustedAddresses::load()
{
    if (file_.empty())
        return;
    const RegularFileReading file = ReadRegularFile(file_, kMaxFileBytes);
    if (file.kind == RegularFileReading::Kind::Refused)
        loadProblem_ = file.problem;
    if (file.kind != RegularFileReading::Kind::Read)
        return;
    std::istringstream lines(file.bytes);
    std::string line;
    // A wrong or missing header loads nothing.
    if (!std::getline(lines, line) || line != kHeader) {
        loadProblem_ = "is damaged";
        return;
    }
    const auto now = clock_();
    // At most kMax entries are taken; a repeated key keeps its later line.
    while (std::getline(lines, line) && trusted_.size() < kMax) {
        std::istringstream fields(line);
        long long seconds = 0;
        std::string key;
        // A line that does not read, or a time to come or too old, is left out alone.
        if (!(fields >> seconds >> key) || key.size() > 64)
            continue;
        const std::chrono::system_clock::time_point when{std::chrono::seconds(seconds)};
        if (when > now || now - when >= kTrustedFor)
            continue;
        trusted_[key] = when;
    }
    written_ = trusted_;
}

bool TrustedAddresses::Trusted(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    const auto found = trusted_.find(key);
    return found != trusted_.end() && clock_() - found->second < kTrustedFor;
}

void TrustedAddresses::Trust(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    trusted_[key] = now;
    if (trusted_.size() > kMax) {
        auto oldest = trusted_.begin();
        for (auto it = trusted_.begin(); it != trusted_.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        trusted_.erase(oldest);
    }
    const auto written = written_.find(key);
    // Example: after a write at 10:00, a sign-in at 10:30 only updates memory, while one at 11:05
    // rewrites the file.
    if (written == written_.end() || now - written->second >= kRefreshedEvery)
        saveLocked();
}

// Caller holds mutex_. Expired keys are erased from memory as they are left out of the text.
void TrustedAddresses::saveLocked()
{
    if (file_.empty())
        return;
    const auto now = clock_();
    std::ostringstream text;
    text << kHeader << "\n";
    for (auto it = trusted_.begin(); it != trusted_.end();) {
        if (now - it->second >= kTrustedFor) {
            it = trusted_.erase(it);
            continue;
        }
        text << secondsOf(it->second) << " " << it->first << "\n";
        ++it;
    }
    try {
        WriteFileAtomically(file_, text.str());
        // written_ changes only after a successful write, so after a failure the next Trust of a
        // key missing from the file writes again.
        written_ = trusted_;
        saveProblem_.clear();
    } catch (const Exception& e) {
        // Kept in memory all the same; the next sign-in tries again.
        saveProblem_ = e.message();
    }
}

std::string TrustedAddresses::LoadProblem() const
{
    std::lock_guard lock(mutex_);
    return loadProblem_;
}

std::string TrustedAddresses::SaveProblem() const
{
    std::lock_guard lock(mutex_);
    return saveProblem_;
}

}  // namespace x10
