/*
 * Appends timestamped lines to a log file, all under one mutex. AddLogEntry budgets bytes per
 * second and counts what it drops. Lines wait in a bounded pending buffer that flushLocked writes
 * by reopening the file for append each time, so lines outlast a failed write until a later flush
 * succeeds. Past the size limit the file shifts into numbered older copies.
 */
#include "app/event_log.h"

#include "common/errors.h"
#include "common/strconv.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace x10 {
namespace {

std::tm localNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::string strftimeText(const char* format, const std::tm& time)
{
    char text[128];
    const size_t n = std::strftime(text, sizeof text, format, &time);
    return std::string(text, n);
}

}  // namespace

// An empty clock falls back to local time. The rate clock defaults to a steady clock, so a
// wall-clock change does not stretch or reset the per-second budget.
EventLog::EventLog(std::string fileName, Clock clock)
    : fileName_(std::move(fileName)), clock_(clock ? std::move(clock) : Clock(localNow)),
      rateClock_([] { return std::chrono::steady_clock::now(); })
{
    std::error_code ec;
    fullPath_ = std::filesystem::absolute(fileName_, ec).string();
    if (ec)
        fullPath_ = fileName_;
}

void EventLog::SetActive(bool active)
{
    std::lock_guard lock(mutex_);
    active_ = active;
}

bool EventLog::Active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

std::string EventLog::FullPath() const
{
    std::lock_guard lock(mutex_);
    return fullPath_;
}

// A time of exactly midnight prints the date alone; 13:05:00 prints the date, a space, and the
// locale's time.
std::string EventLog::FormatTime(const std::tm& time)
{
    std::string text = strftimeText("%x", time);
    if (time.tm_hour != 0 || time.tm_min != 0 || time.tm_sec != 0)
        text += " " + strftimeText("%X", time);
    return text;
}

// Each '>' in the title is doubled so that the first single '>' marks where the description
// starts: title "a>b" with description "x" gives "[time]a>>b>x".
std::string EventLog::FormatLine(const std::tm& time, const std::string& title, const std::string& description)
{
    std::string line = "[" + FormatTime(time) + "]";
    for (char c : title) {
        line += c;
        if (c == '>')
            line += '>';
    }
    return line + ">" + EscapeControlBytes(description);
}

void EventLog::SetSizeLimit(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    sizeLimit_ = bytes;
}

// O_NOFOLLOW makes the open fail with ELOOP on a symbolic link; the 0600 mode applies only when
// the file is created.
int EventLog::openLocked(int flags) const
{
    return ::open(fullPath_.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// ELOOP has other causes, so lstat confirms a link before the message says so.
std::string EventLog::openErrorLocked(int error) const
{
    std::string reason = std::strerror(error);
    struct stat info{};
    if (error == ELOOP && ::lstat(fullPath_.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        reason = "It is a symbolic link, which the log does not follow.";
    return "Cannot create file \"" + fullPath_ + "\". " + reason;
}

// A symbolic link is refused before anything is renamed. fchmod sets 0600 even when the open found
// an existing file.
void EventLog::Clear()
{
    std::lock_guard lock(mutex_);
    std::error_code ec;
    const std::string path = std::filesystem::absolute(fileName_, ec).string();
    if (!ec)
        fullPath_ = path;
    pending_.clear();
    struct stat info{};
    if (::lstat(fullPath_.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            throw Exception(openErrorLocked(ELOOP));
        // The previous run's entries stay readable, so a restart does not hide why it came.
        if (S_ISREG(info.st_mode))
            shiftLocked();
    }
    const int fd = openLocked(O_TRUNC);
    if (fd < 0)
        throw Exception(openErrorLocked(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
}

// Renames that find no file simply fail. Only the rename of the file itself decides the result,
// which tells flushLocked whether to start a new file.
bool EventLog::shiftLocked()
{
    // ".4" becomes ".5" (the oldest goes), and so on down to the file itself as ".1".
    for (int n = kKeptFiles - 1; n >= 1; --n)
        std::rename((fullPath_ + "." + std::to_string(n)).c_str(), (fullPath_ + "." + std::to_string(n + 1)).c_str());
    return std::rename(fullPath_.c_str(), (fullPath_ + ".1").c_str()) == 0;
}

void EventLog::AddLogEntry(const std::string& title, const std::string& description)
{
    std::lock_guard lock(mutex_);
    if (!active_)
        return;
    // The window restarts only when an entry arrives a second or more after it began. So the
    // summary of dropped entries goes out just ahead of that entry, and it does not count toward
    // the new budget.
    const auto now = rateClock_();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        windowBytes_ = 0;
        if (leftOut_ > 0) {
            holdLocked(FormatLine(clock_(), kLeftOutTitle,
                                  std::to_string(leftOut_) + " log entries left out (more than " +
                                      std::to_string(kMaxBytesPerSecond / 1024) + " kB a second)") +
                       "\r\n");
            leftOut_ = 0;
        }
    }
    std::string line = FormatLine(clock_(), title, description);
    line += "\r\n";
    // A line that exceeds the budget is dropped whole and only counted.
    if (windowBytes_ + line.size() > kMaxBytesPerSecond) {
        ++leftOut_;
        return;
    }
    windowBytes_ += line.size();
    // When the buffer cannot take this line, writing it out first makes room. If that fails, this
    // line is counted as left out and the error passes on.
    if (pending_.size() + line.size() > kMaxHeldBack) {
        try {
            flushLocked();
        } catch (const Exception&) {
            ++heldBackLeftOut_;  // the file still takes nothing
            throw;
        }
    }
    holdLocked(line);
    flushLocked();
}

void EventLog::holdLocked(const std::string& line)
{
    // The file has taken nothing for a while: what waits for it stays bounded.
    if (pending_.size() + line.size() > kMaxHeldBack)
        ++heldBackLeftOut_;
    else
        pending_ += line;
}

void EventLog::SetRateClock(RateClock clock)
{
    std::lock_guard lock(mutex_);
    rateClock_ = std::move(clock);
}

void EventLog::SetWriteStateReporter(std::function<void(const std::string&)> reporter)
{
    std::lock_guard lock(mutex_);
    reporter_ = std::move(reporter);
}

// Always throws. The reporter hears only the first failure of a stretch, and any exception from it
// is swallowed so that the caller sees the log's own error.
void EventLog::writeFailed(const std::string& message)
{
    if (!failing_ && reporter_) {
        try {
            reporter_(message);
        } catch (...) {
        }
    }
    failing_ = true;
    throw Exception(message);
}

void EventLog::flushLocked()
{
    const int fd = openLocked(O_APPEND);
    if (fd < 0)
        writeFailed(openErrorLocked(errno));
    // Partial writes are finished by looping. EINTR retries, and a zero-byte write counts as EIO
    // so the loop cannot spin.
    while (!pending_.empty()) {
        const ssize_t n = ::write(fd, pending_.data(), pending_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            writeFailed("Cannot create file \"" + fullPath_ + "\". " + std::strerror(error));
        }
        pending_.erase(0, static_cast<size_t>(n));
    }
    // Past the limit the file becomes ".1" (the older ones move up) and a new one begins.
    struct stat info{};
    // A new file is created only if the shift moved the old one. If that create fails, the next
    // flush's O_CREAT makes the file.
    if (::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= sizeLimit_ && shiftLocked()) {
        if (const int fresh = openLocked(O_TRUNC); fresh >= 0)
            ::close(fresh);
    }
    ::close(fd);
    // The counter is cleared before the recursive call, so the summary is written once and the
    // recursion goes one level deep.
    if (heldBackLeftOut_ > 0) {
        // Said where the gap is, right after what was held back; its own write, as above.
        pending_ = FormatLine(clock_(), kLeftOutTitle,
                              std::to_string(heldBackLeftOut_) + " log entries left out while the log could not be written") +
                   "\r\n";
        heldBackLeftOut_ = 0;
        flushLocked();
        return;
    }
    if (failing_) {
        failing_ = false;
        if (reporter_) {
            try {
                reporter_("The log \"" + fullPath_ + "\" is written again");
            } catch (...) {
            }
        }
    }
}

}  // namespace x10
