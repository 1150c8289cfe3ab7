#include "server/connection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace x10 {
namespace {

ESocketError socketError(int code)
{
    if (code == EAGAIN || code == EWOULDBLOCK)
        return ESocketError(code, "Socket Error # " + std::to_string(code) + " Send timed out.");
    return ESocketError(code, "Socket Error # " + std::to_string(code) + " " + std::strerror(code));
}

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peerAddress) : fd_(fd), peer_(std::move(peerAddress)) {}

TcpConnection::~TcpConnection()
{
    ::close(fd_);
}

std::string TcpConnection::ReadLn()
{
    char chunk[4096];
    size_t scanned = 0;
    for (;;) {
        const size_t lf = input_.find('\n', scanned);
        if (lf != std::string::npos) {
            if (lf > kMaxLineLength)
                throw Exception("Max line length exceeded.");
            std::string line = input_.substr(0, lf);
            input_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        scanned = input_.size();
        if (input_.size() > kMaxLineLength)
            throw Exception("Max line length exceeded.");
        if (!Connected()) {
            input_.clear();
            throw EConnectionClosed();
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            input_.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            markClosed();
            input_.clear();
            throw EConnectionClosed();
        } else if (errno != EINTR) {
            const int code = errno;
            markClosed();
            throw socketError(code);
        }
    }
}

void TcpConnection::sendAll(const std::string& data)
{
    std::lock_guard lock(writeMutex_);
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            throw socketError(n < 0 ? errno : EPIPE);
    }
}

void TcpConnection::WriteLn(const std::string& text)
{
    sendAll(text + "\r\n");
}

void TcpConnection::WriteLines(const std::vector<std::string>& texts)
{
    std::string data;
    for (const std::string& text : texts)
        data += text + "\r\n";
    if (!data.empty())
        sendAll(data);
}

void TcpConnection::markClosed()
{
    {
        std::lock_guard lock(stateMutex_);
        open_ = false;
    }
    closedCv_.notify_all();
}

void TcpConnection::Disconnect()
{
    ::shutdown(fd_, SHUT_WR);
    ::shutdown(fd_, SHUT_RD);
    markClosed();
}

void TcpConnection::Release()
{
    {
        std::lock_guard lock(stateMutex_);
        released_ = true;
    }
    Disconnect();
}

bool TcpConnection::Connected() const
{
    std::lock_guard lock(stateMutex_);
    return open_;
}

bool TcpConnection::Released() const
{
    std::lock_guard lock(stateMutex_);
    return released_;
}

bool TcpConnection::WaitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(stateMutex_);
    return closedCv_.wait_for(lock, timeout, [this] { return !open_; });
}

}  // namespace x10
