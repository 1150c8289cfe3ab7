// The remote-control server: a listening thread that also writes the connections'
// queued bytes, one small-stack thread per connection, a greeting for every client,
// and broadcasts that only queue.
//
// Connections that have not given the password yet are kept apart from the signed-in
// ones, so that strangers never take the places of the clients that know it: the
// connection limit counts signed-in clients only, and the others have a budget of their
// own, a few per address, the oldest closed when it is used up.
#pragma once

#include "common/flood_limited_log.h"
#include "common/logger.h"
#include "common/trusted_addresses.h"
#include "server/connection.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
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
    // Open connections at most, whatever the setting says ("no limit" included): each
    // costs a thread.
    static constexpr int kConnectionCap = 256;
    // Connections without the password yet: at most so many in all (then the oldest of
    // them is closed to make room) and so many per address (AddressGroup; then the new
    // one is closed at once). Addresses that signed in lately (SetTrustedAddresses) have
    // as many again of their own, which strangers can neither take nor close.
    static constexpr int kMaxWithoutPassword = 16;
    static constexpr int kMaxWithoutPasswordPerAddress = 2;
    // Lines a second that the signed-in connections of one address log in full, however
    // many connections they open: twice what one connection may, so a client that
    // lists every second on two connections is never cut short.
    static constexpr int kLinesPerSignedInAddress = 2 * RequestLog::kLinesPerSecond;
    // Signed-in clients at most, whatever the setting says: the rest of the cap.
    static constexpr int kMaxSignedIn = kConnectionCap - kMaxWithoutPassword;
    // A connection's thread reads a line and runs one request at a time: it needs little.
    static constexpr size_t kConnectionStackSize = 256 * 1024;
    // How long a client may stay connected without giving the password.
    static constexpr std::chrono::milliseconds kPasswordGrace{30000};

    // `clock` times the log's limits (lines a second); empty: the steady clock.
    explicit TcpServer(Logger& log, std::chrono::milliseconds passwordGrace = kPasswordGrace,
                       FloodLimitedLog::Clock clock = {});
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Why `port` cannot be listened on at `listenAddress` (empty: every address) now, in
    // words after "port <n> ": "is in use by another program", "needs privileges this
    // program does not have"; empty when it can. Binds and lets go at once.
    static std::string BindProblem(const std::string& listenAddress, int port);

    void SetDefaultPort(int port) { port_ = port; }
    int DefaultPort() const { return port_; }
    // The IPv4 address to listen on; empty: every local address.
    void SetListenAddress(std::string address) { listenAddress_ = std::move(address); }
    const std::string& ListenAddress() const { return listenAddress_; }
    // Signed-in clients at once; 0 or less: no limit (but never more than kMaxSignedIn).
    void SetMaxConnections(int limit) { maxConnections_.store(limit); }
    // Who signed in lately (by any way in); none: nobody has places of their own.
    void SetTrustedAddresses(std::shared_ptr<TrustedAddresses> trusted) { trusted_ = std::move(trusted); }
    int MaxConnections() const { return maxConnections_.load(); }
    void SetGreeting(std::string greeting) { greeting_ = std::move(greeting); }
    void SetExecuteHandler(ExecuteHandler handler) { execute_ = std::move(handler); }
    // A client that has not taken all its queued bytes within this time is dropped.
    void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_.store(timeout); }

    // Binds the listen address (all local IPv4 addresses when empty) on the port and
    // starts listening. Raises EBindError when the port is in use, Exception with the
    // system's text otherwise.
    void Activate();
    // Stops listening and closes every connection; raises "Terminate Thread
    // Timeout" when connections are still live after kTerminateWaitTime.
    void Deactivate();
    bool Active() const { return active_.load(); }
    // The port actually bound (useful when the configured port is 0).
    int BoundPort() const { return boundPort_.load(); }
    int ConnectionCount() const;
    // Open connections that have a place among the signed-in clients.
    int SignedInCount() const;
    // Bytes waiting in all connections' queues.
    size_t QueuedBytes() const;

    // Queues every non-empty text as a line for every live connection that `to`
    // accepts (all when empty), all lines of one connection as one piece. Never
    // waits for a client: one whose queue overflows is logged and closed.
    void BroadcastLines(const std::vector<std::string>& texts, const ConnectionFilter& to = {});
    // Ends at once every live connection that `which` names (their places are free as
    // soon as their threads see it); returns how many.
    int EndConnections(const ConnectionFilter& which);

private:
    // A live connection, with the address its budget counts it under.
    struct Live {
        std::shared_ptr<TcpConnection> connection;
        std::string group;
        bool signedIn = false;
        bool trusted = false;  // its address signed in lately: a place of the trusted ones
    };

    void listenLoop();
    void acceptOne();
    bool signIn(TcpConnection& connection);
    int signedInLimit() const;
    bool startThread(const std::shared_ptr<TcpConnection>& connection);
    void serve(const std::shared_ptr<TcpConnection>& connection);
    void threadEnded(uint64_t id);
    void reapFinished();
    void dropStalled(TcpConnection& connection) noexcept;
    void log(const std::string& title, const std::string& description) noexcept;
    void logException(TcpConnection& connection, const std::string& message) noexcept;

    Logger& log_;
    const std::chrono::milliseconds passwordGrace_;
    const FloodLimitedLog::Clock clock_;
    // The lines strangers can cause at will: refused connections, and everything of a
    // connection that is not heard in full.
    FloodLimitedLog floodLog_;
    AddressRate addressLines_;
    int port_ = 6003;
    std::string listenAddress_;
    std::atomic<int> maxConnections_{3};
    std::shared_ptr<TrustedAddresses> trusted_;
    std::string greeting_ = "1000 X10Halvorine Server";
    ExecuteHandler execute_;
    std::atomic<std::chrono::milliseconds> sendTimeout_{std::chrono::milliseconds(5000)};

    std::atomic<bool> active_{false};
    std::atomic<int> boundPort_{0};
    int listenFd_ = -1;
    // Wakes the listening thread: to stop, or because bytes started to wait.
    int wakeFd_ = -1;
    std::thread listener_;

    // In the order they came: the oldest first.
    mutable std::mutex liveMutex_;
    std::vector<Live> live_;

    std::mutex threadsMutex_;
    uint64_t nextThreadId_ = 0;
    std::map<uint64_t, pthread_t> threads_;
    std::vector<uint64_t> finished_;
};

}  // namespace x10
