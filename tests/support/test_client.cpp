/*
 * Implements the blocking loopback client on one socket and one byte buffer. fill adds at most one
 * recv to buffer_ per call, bounded by a deadline, and the readers take lines or bytes out of the
 * buffer. closed_ records that the peer ended the stream, and a new connect resets both it and the
 * buffer. The file also opens loopback listeners and picks ports for servers under test.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <stdexcept>

namespace x10test {

TestClient::~TestClient()
{
    Close();
}

void TestClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void TestClient::Reset()
{
    if (fd_ >= 0) {
        // A zero-second linger makes close send a reset instead of a normal close and drop unsent
        // data.
        const linger abrupt{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    }
    Close();
}

bool TestClient::Connect(int port)
{
    return ConnectFrom("", port);
}

bool TestClient::ConnectFrom(const std::string& source, int port)
{
    // Any earlier connection is closed first, so one client can be reused.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        // The port this takes stays in TIME_WAIT after the close; marked reusable, it does
        // not keep a later test's server from binding the same port on every address.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        // The port stays zero, so the kernel chooses the source port. A source that does not parse
        // as IPv4 gives false.
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Cleared before connecting, so bytes or a close from an earlier connection do not reach later
    // reads.
    closed_ = false;
    buffer_.clear();
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void TestClient::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE. The
        // loop covers partial sends.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

bool TestClient::fill(std::chrono::steady_clock::time_point deadline)
{
    // Returns false on an earlier close, an expired deadline or a poll timeout. Only a recv of
    // zero or an error sets closed_.
    if (closed_ || fd_ < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than 1 ms left truncates to 0 and counts as expired.
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> TestClient::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is checked before fill, so lines already received are returned even after a
        // close or past the deadline. For example, "OK\r\nA" gives "OK" and keeps "A".
        const size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> TestClient::ReadReply(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each ReadLine gets only what is left of the overall deadline, so a stream of KeepAlive
        // lines cannot stretch the wait. The clamp to 0 still lets buffered lines through.
        auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
        if (!line || *line != "KeepAlive")
            return line;
    }
}

std::string TestClient::ReadBytes(size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // May return fewer than count. For example, with count 10, four bytes followed by a close give
    // those 4 bytes.
    while (buffer_.size() < count && fill(deadline)) {
    }
    std::string bytes = buffer_.substr(0, std::min(count, buffer_.size()));
    buffer_.erase(0, bytes.size());
    return bytes;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        // Data is thrown away so the loop reaches the end of the stream. It ends on closed_ or on
        // the deadline, whatever fill returns.
        buffer_.clear();
        fill(deadline);
    }
    return closed_;
}

void TestClient::ShrinkReceiveBuffer()
{
    // The kernel takes this as a request and may adjust the size.
    const int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int ListenOnLoopback(int port, int& boundPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(fd, 1);
    boundPort = ntohs(address.sin_port);
    return fd;
}

int FreePort()
{
    // A port the kernel hands out for bind(0) is the next one it would hand the next test
    // running in parallel, and it lies in the range the clients' own connections take
    // their ports from: either may take it before the program under test binds it. A
    // random port below that range, checked free on every address, makes that unlikely.
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> pick(20000, 32000);
    // Up to 200 random tries. A bind to every address without SO_REUSEADDR fails when any socket
    // holds the port.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    // If every try failed, a port chosen by the kernel is used and its listener closed at once.
    int port = 0;
    ::close(ListenOnLoopback(0, port));
    return port;
}

}  // namespace x10test
