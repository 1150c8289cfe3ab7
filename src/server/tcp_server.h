// The remote-control server: a listening thread, one thread per connection, a
// greeting for every client, and broadcasts to all live connections.
#pragma once

#include "common/logger.h"
#include "server/connection.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace x10 {

// The port is taken by another listener.
class EBindError : public Exception {
public:
    EBindError() : Exception("Could not bind socket. Address and port are already in use.") {}
};

class TcpServer {
public:
    // Serves one request line of a connection; called again while it stays open.
    using ExecuteHandler = std::function<void(TcpConnection&)>;
    using ConnectionFilter = std::function<bool(const TcpConnection&)>;

    static constexpr int kListenBacklog = 15;
    static constexpr std::chrono::milliseconds kTerminateWaitTime{1000};

    explicit TcpServer(Logger& log);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    void SetDefaultPort(int port) { port_ = port; }
    int DefaultPort() const { return port_; }
    // 0 or less: no limit.
    void SetMaxConnections(int limit) { maxConnections_ = limit; }
    int MaxConnections() const { return maxConnections_; }
    void SetGreeting(std::string greeting) { greeting_ = std::move(greeting); }
    void SetExecuteHandler(ExecuteHandler handler) { execute_ = std::move(handler); }
    // A client that stops reading holds a writer (a broadcast, a reply) at most this long.
    void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_ = timeout; }

    // Binds all local IPv4 addresses on the port and starts listening. Raises
    // EBindError when the port is in use, Exception with the system's text otherwise.
    void Activate();
    // Stops listening and closes every connection; raises "Terminate Thread
    // Timeout" when connections are still live after kTerminateWaitTime.
    void Deactivate();
    bool Active() const { return active_.load(); }
    // The port actually bound (useful when the configured port is 0).
    int BoundPort() const { return boundPort_.load(); }
    int ConnectionCount() const;

    // Writes every non-empty text as a line to every live connection that `to`
    // accepts (all when empty), all lines of one connection before the next. A
    // connection whose write fails is logged and closed; the others go on.
    void BroadcastLines(const std::vector<std::string>& texts, const ConnectionFilter& to = {});

private:
    void listenLoop();
    void serve(const std::shared_ptr<TcpConnection>& connection);
    void reapFinished();
    void log(const std::string& title, const std::string& description) noexcept;
    void logException(const TcpConnection& connection, const std::string& message) noexcept;

    Logger& log_;
    int port_ = 6003;
    int maxConnections_ = 3;
    std::string greeting_ = "1000 X10Halvorine Server";
    ExecuteHandler execute_;
    std::chrono::milliseconds sendTimeout_{5000};

    std::atomic<bool> active_{false};
    std::atomic<int> boundPort_{0};
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread listener_;

    mutable std::mutex liveMutex_;
    std::vector<std::shared_ptr<TcpConnection>> live_;

    std::mutex threadsMutex_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> finished_;
};

}  // namespace x10
