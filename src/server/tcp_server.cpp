#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace x10 {

TcpServer::TcpServer(Logger& log) : log_(log) {}

TcpServer::~TcpServer()
{
    try {
        Deactivate();
    } catch (...) {
    }
    // Every connection is shut down by now; wait for their threads to finish.
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& [id, thread] : threads)
        thread.join();
}

void TcpServer::log(const std::string& title, const std::string& description) noexcept
{
    LogQuietly(log_, title, description);
}

void TcpServer::logException(const TcpConnection& connection, const std::string& message) noexcept
{
    if (!connection.Released())
        log("SOCKET ", "Socket Server Error: [" + connection.PeerAddress() + "] " + message);
}

int TcpServer::ConnectionCount() const
{
    std::lock_guard lock(liveMutex_);
    return static_cast<int>(live_.size());
}

void TcpServer::Activate()
{
    if (active_.load())
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Exception(std::strerror(errno));
    // On Linux this only lets a restarted server bind while old connections sit
    // in TIME_WAIT; a second listener on the port still gets EADDRINUSE.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        const int code = errno;
        ::close(fd);
        if (code == EADDRINUSE)
            throw EBindError();
        throw Exception(std::strerror(code));
    }
    if (::listen(fd, kListenBacklog) < 0) {
        const int code = errno;
        ::close(fd);
        throw Exception(std::strerror(code));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_.store(ntohs(address.sin_port));

    if (::pipe2(wakeFds_, O_CLOEXEC) < 0) {
        const int code = errno;
        ::close(fd);
        throw Exception(std::strerror(code));
    }
    listenFd_ = fd;
    active_.store(true);
    listener_ = std::thread([this] { listenLoop(); });
}

void TcpServer::Deactivate()
{
    if (!active_.exchange(false)) {
        reapFinished();
        return;
    }
    const char wake = 'x';
    (void)!::write(wakeFds_[1], &wake, 1);
    listener_.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;

    {
        std::lock_guard lock(liveMutex_);
        for (const auto& connection : live_)
            connection->Disconnect();
    }
    // Each connection thread now sees its read fail and ends; check every 250 ms.
    const auto step = std::chrono::milliseconds(250);
    for (auto waited = std::chrono::milliseconds(0); ConnectionCount() > 0 && waited < kTerminateWaitTime;
         waited += step)
        std::this_thread::sleep_for(step);
    reapFinished();
    if (ConnectionCount() > 0)
        throw Exception("Terminate Thread Timeout");
}

void TcpServer::listenLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log("SOCKET ", std::string("Socket Listen Error: [] ") + std::strerror(errno));
            continue;
        }
        if (fds[1].revents != 0 || !active_.load())
            return;

        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR || code == EAGAIN || code == ECONNABORTED)
                continue;
            log("SOCKET ", std::string("Socket Listen Error: [] ") + std::strerror(code));
            // Out of descriptors and the like: give the system a moment instead of spinning.
            pollfd wake{wakeFds_[0], POLLIN, 0};
            ::poll(&wake, 1, 100);
            continue;
        }
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const timeval timeout{static_cast<time_t>(sendTimeout_.count() / 1000),
                              static_cast<suseconds_t>(sendTimeout_.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

        reapFinished();
        std::shared_ptr<TcpConnection> connection;
        {
            std::lock_guard lock(liveMutex_);
            if (maxConnections_ > 0 && static_cast<int>(live_.size()) >= maxConnections_) {
                ::close(fd);  // beyond the limit: no byte, no log
                continue;
            }
            connection = std::make_shared<TcpConnection>(fd, text);
            live_.push_back(connection);
        }
        std::lock_guard lock(threadsMutex_);
        std::thread thread([this, connection] { serve(connection); });
        threads_.emplace(thread.get_id(), std::move(thread));
    }
}

void TcpServer::serve(const std::shared_ptr<TcpConnection>& connection)
{
    TcpConnection& c = *connection;
    bool greeted = false;
    try {
        c.WriteLn(greeting_);
        greeted = true;
    } catch (const std::exception& e) {
        logException(c, e.what());
    }
    if (greeted) {
        log("SOCKET ", "Socket Connect: " + c.PeerAddress());
        for (;;) {
            try {
                if (execute_)
                    execute_(c);
                else
                    c.ReadLn();
            } catch (const ESocketError& e) {
                logException(c, e.what());
                c.Disconnect();
            } catch (const EConnectionClosed& e) {
                logException(c, e.what());
            } catch (const std::exception& e) {
                logException(c, e.what());
                c.Disconnect();
                break;
            } catch (...) {
                c.Disconnect();
                break;
            }
            if (!c.Connected())
                break;
        }
        if (c.Released())
            log("SOCKET ", "Socket Disconnected");
        else
            log("SOCKET ", "Socket Disconnect: " + c.PeerAddress());
    }
    c.Disconnect();
    {
        std::lock_guard lock(liveMutex_);
        live_.erase(std::remove(live_.begin(), live_.end(), connection), live_.end());
    }
    std::lock_guard lock(threadsMutex_);
    finished_.push_back(std::this_thread::get_id());
}

void TcpServer::reapFinished()
{
    std::vector<std::thread> done;
    {
        std::lock_guard lock(threadsMutex_);
        for (const auto& id : finished_) {
            auto it = threads_.find(id);
            if (it != threads_.end()) {
                done.push_back(std::move(it->second));
                threads_.erase(it);
            }
        }
        finished_.clear();
    }
    for (auto& thread : done)
        thread.join();
}

void TcpServer::BroadcastLines(const std::vector<std::string>& texts, const ConnectionFilter& to)
{
    std::vector<std::string> lines;
    for (const std::string& text : texts)
        if (!text.empty())
            lines.push_back(text);
    if (lines.empty())
        return;
    std::lock_guard lock(liveMutex_);
    for (const auto& connection : live_) {
        if (!connection->Connected() || (to && !to(*connection)))
            continue;
        try {
            connection->WriteLines(lines);
        } catch (const std::exception&) {
            log("  ERROR", "Error trying to send socket command so disconnecting...");
            connection->Disconnect();
        }
    }
}

}  // namespace x10
