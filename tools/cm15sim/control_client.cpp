/*
 * Talks to the simulator's control server over a Unix stream socket, one line per request. Connect
 * retries until the server listens or the time runs out. Request sends a line and collects reply
 * lines until "ok" or a line starting with "error". readLine keeps any bytes past a newline in
 * buffer_ for the next call.
 */
#include "cm15sim/control_client.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace x10sim {
namespace {

// The limit applies to each reply line, not to the whole reply.
constexpr std::chrono::seconds kReplyTimeout{30};

}  // namespace

ControlClient::~ControlClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ControlClient::Connect(const std::string& path, std::chrono::milliseconds timeout)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL, which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each attempt gets a new socket, and the one from a failed connect is closed. Attempts
        // repeat every 20 ms; with a zero timeout there is only one.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<std::vector<std::string>> ControlClient::Request(const std::string& line, std::string* error)
{
    if (fd_ < 0)
        return std::nullopt;
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE, and a partial send
    // also fails.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::vector<std::string> lines;
    for (;;) {
        const std::optional<std::string> reply = readLine(kReplyTimeout);
        // A timeout or closed socket returns none and leaves *error untouched; only an "error"
        // line fills it.
        if (!reply)
            return std::nullopt;
        if (*reply == "ok")
            return lines;
        if (reply->rfind("error", 0) == 0) {
            if (error != nullptr)
                *error = *reply;
            return std::nullopt;
        }
        lines.push_back(*reply);
    }
}

std::optional<std::string> ControlClient::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line already in the buffer is returned without touching the socket.
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The poll gets only the time left, so the deadline holds across several reads.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[512];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace x10sim
