/*
 * Runs the remote-control server on one listening thread and one pthread per connection. The
 * listening thread polls the listen socket, an eventfd used for wake-ups, and every connection
 * with bytes waiting. It accepts new clients, drains send queues, and drops a connection whose
 * send fails or whose drain deadline passes. Accepted connections live in live_ under liveMutex_,
 * with separate budgets for signed-in, trusted and stranger connections. Each connection thread
 * greets its client, runs the execute handler per line, removes itself from live_ and records its
 * id, and a later accept, Deactivate or the destructor joins it.
 */
#include "server/tcp_server.h"

#include "common/address_group.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace x10 {
namespace {

const char* const kDropped = "Error trying to send socket command so disconnecting...";
// How often the counts of the lines the flood-limited log left out are written.
constexpr std::chrono::seconds kFlushInterval{1};

// Takes ownership of the body that startThread released, so it is deleted once the call returns.
void* runThreadBody(void* body)
{
    std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(body));
    (*call)();
    return nullptr;
}

}  // namespace

TcpServer::TcpServer(Logger& log, std::chrono::milliseconds passwordGrace, FloodLimitedLog::Clock clock)
    : log_(log), passwordGrace_(passwordGrace), clock_(std::move(clock)), floodLog_(log, clock_),
      addressLines_(kLinesPerSignedInAddress, clock_),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

TcpServer::~TcpServer()
{
    // A Deactivate timeout is swallowed; the joins below still wait for every thread, including
    // ones still running.
    try {
        Deactivate();
    } catch (...) {
    }
    // Every connection is shut down by now; wait for their threads to finish.
    std::map<uint64_t, pthread_t> threads;
    {
        std::lock_guard lock(threadsMutex_);
        // Swapped out under the lock and joined outside it: a finishing thread takes threadsMutex_
        // in threadEnded and would block forever if the join held it.
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& [id, thread] : threads)
        ::pthread_join(thread, nullptr);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void TcpServer::log(const std::string& title, const std::string& description) noexcept
{
    LogQuietly(log_, title, description);
}

void TcpServer::logException(TcpConnection& connection, const std::string& message) noexcept
{
    if (!connection.Released())
        LogQuietly(connection.Log(), "SOCKET ", "Socket Server Error: [" + connection.PeerAddress() + "] " + message);
}

int TcpServer::ConnectionCount() const
{
    std::lock_guard lock(liveMutex_);
    return static_cast<int>(live_.size());
}

int TcpServer::SignedInCount() const
{
    std::lock_guard lock(liveMutex_);
    return static_cast<int>(std::count_if(live_.begin(), live_.end(), [](const Live& l) {
        // A place counts only while the connection is still connected, so one disconnected but not
        // yet removed by its thread no longer holds a place.
        return l.signedIn && l.connection->Connected();
    }));
}

size_t TcpServer::QueuedBytes() const
{
    std::lock_guard lock(liveMutex_);
    size_t total = 0;
    for (const auto& l : live_)
        total += l.connection->QueuedBytes();
    return total;
}

std::string TcpServer::BindProblem(const std::string& listenAddress, int port)
{
    // Checked first, since the cast to uint16_t would wrap a larger value: 70000 would become
    // 4464.
    if (port < 1 || port > 65535)
        return "is not a port number";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (!listenAddress.empty() && ::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) != 1)
        return "cannot be used: the listen address is not an IPv4 address";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("cannot be tried: ") + std::strerror(errno);
    // As the server binds: a port whose old connections sit in TIME_WAIT is free.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (bound == 0)
        return {};
    if (code == EADDRINUSE)
        return "is in use by another program";
    if (code == EACCES || code == EPERM)
        return "needs privileges this program does not have";
    return std::string("cannot be used: ") + std::strerror(code);
}

void TcpServer::Activate()
{
    // A second Activate while the server is active does nothing.
    if (active_.load())
        return;
    // The eventfd could not be created at construction, and without it the listening thread cannot
    // be woken; this is reported with EMFILE's text.
    if (wakeFd_ < 0)
        throw Exception(std::strerror(EMFILE));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (!listenAddress_.empty() && ::inet_pton(AF_INET, listenAddress_.c_str(), &address.sin_addr) != 1)
        throw Exception("The listen address \"" + listenAddress_ + "\" is not an IPv4 address");

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Exception(std::strerror(errno));
    // On Linux this only lets a restarted server bind while old connections sit
    // in TIME_WAIT; a second listener on the port still gets EADDRINUSE.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
    // With port 0 the system picks a free port; getsockname reads it back so that BoundPort
    // reports the real one.
    boundPort_.store(ntohs(address.sin_port));

    listenFd_ = fd;
    active_.store(true);
    listener_ = std::thread([this] { listenLoop(); });
}

void TcpServer::Deactivate()
{
    // The exchange lets only one call run the shutdown; a repeated call only joins threads that
    // have finished.
    if (!active_.exchange(false)) {
        reapFinished();
        return;
    }
    // Wakes listenLoop's poll, which then sees active_ false and returns, so the join does not
    // wait out a poll timeout.
    const uint64_t wake = 1;
    (void)!::write(wakeFd_, &wake, sizeof wake);
    listener_.join();
    ::close(listenFd_);
    listenFd_ = -1;

    {
        std::lock_guard lock(liveMutex_);
        for (const auto& l : live_)
            l.connection->Disconnect();
    }
    // Each connection thread now sees its read fail and ends; check every 250 ms.
    const auto step = std::chrono::milliseconds(250);
    // With 1000 ms and 250 ms steps this sleeps at most four times, about one second in all,
    // before giving up.
    for (auto waited = std::chrono::milliseconds(0); ConnectionCount() > 0 && waited < kTerminateWaitTime;
         waited += step)
        std::this_thread::sleep_for(step);
    reapFinished();
    // Writes the left-out counts now, since the listening thread that flushed them each second has
    // ended.
    floodLog_.FlushAll();
    if (ConnectionCount() > 0)
        throw Exception("Terminate Thread Timeout");
}

void TcpServer::dropStalled(TcpConnection& connection) noexcept
{
    LogQuietly(connection.Log(), "  ERROR", kDropped);
    connection.Abort();
}

// Accepts connections and writes what waits in the connections' queues, so that
// nobody else ever waits for a client to read.
void TcpServer::listenLoop()
{
    std::vector<std::shared_ptr<TcpConnection>> waiting;
    std::vector<pollfd> fds;
    auto nextFlush = std::chrono::steady_clock::now() + kFlushInterval;
    for (;;) {
        waiting.clear();
        // The counts of left-out lines are written about once a second.
        auto next = nextFlush;
        {
            std::lock_guard lock(liveMutex_);
            for (const auto& l : live_) {
                // Only connections with a drain deadline have bytes waiting; the poll timeout is
                // cut to the earliest deadline so that an overdue client is dropped on time.
                if (const auto deadline = l.connection->DrainDeadline()) {
                    waiting.push_back(l.connection);
                    next = std::min(next, *deadline);
                }
            }
        }
        // Slots 0 and 1 are the listen socket and the eventfd; waiting connection i sits at index
        // i + 2, which the drain loop below relies on.
        fds.assign({{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
        for (const auto& connection : waiting)
            fds.push_back({connection->Descriptor(), POLLOUT, 0});
        // Rounded up so that poll does not wake just before a deadline and spin: 0.4 ms left gives
        // 1 ms, and a deadline already past gives 0.
        const int timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            log("SOCKET ", std::string("Socket Listen Error: [] ") + std::strerror(errno));
            // The pause keeps a persistent poll error from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Reading resets the eventfd's counter; otherwise it stays readable and every poll returns
        // at once.
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (!active_.load())
            return;

        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFlush) {
            floodLog_.Flush();
            nextFlush = now + kFlushInterval;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            TcpConnection& connection = *waiting[i];
            // A connection is written to only when poll flagged it. A failed send drops it and
            // skips the deadline check.
            if (fds[i + 2].revents != 0 && connection.SendQueued() == TcpConnection::Sent::Failed) {
                dropStalled(connection);
                continue;
            }
            // A client that stops reading is dropped once its deadline passes with bytes still
            // queued.
            if (const auto deadline = connection.DrainDeadline(); deadline && now >= *deadline)
                dropStalled(connection);
        }
        waiting.clear();
        if ((fds[0].revents & POLLIN) != 0)
            acceptOne();
    }
}

void TcpServer::acceptOne()
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        // Transient errors, such as a client that left before being accepted, just end this round.
        if (code == EINTR || code == EAGAIN || code == ECONNABORTED)
            return;
        log("SOCKET ", std::string("Socket Listen Error: [] ") + std::strerror(code));
        // Out of descriptors and the like: give the system a moment instead of spinning.
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, 100);
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // Replies are short lines, each sent as soon as it is ready: none may sit waiting
    // for the acknowledgement of the one before (the client may delay that).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Reaped on each accept, so the threads of ended connections are joined without waiting for
    // Deactivate.
    reapFinished();
    TcpConnection::Options options;
    options.sendTimeout = sendTimeout_.load();
    options.passwordGrace = passwordGrace_;
    options.wakeFd = wakeFd_;
    options.log = &log_;
    options.floodLog = &floodLog_;
    options.addressLines = &addressLines_;
    options.clock = clock_;
    options.signIn = [this](TcpConnection& c) { return signIn(c); };
    const std::string address = text;
    const std::string group = AddressGroup(address);
    // The owner's phone among strangers churning places: its own pool, never closed for them.
    const bool trusted = trusted_ && trusted_->Trusted(group);
    std::shared_ptr<TcpConnection> connection;
    {
        std::lock_guard lock(liveMutex_);
        int waitingHere = 0, waitingAll = 0;
        Live* oldest = nullptr;
        // Only connected, not signed-in connections of the same pool (trusted or not) count. live_
        // is oldest first, so the first match is the oldest.
        for (Live& l : live_) {
            if (l.signedIn || !l.connection->Connected() || l.trusted != trusted)
                continue;
            ++waitingAll;
            waitingHere += l.group == group ? 1 : 0;
            if (oldest == nullptr)
                oldest = &l;
        }
        // Suppose 16 strangers are waiting from other addresses and none from this one: the new
        // connection is taken and the oldest of them is evicted. With 2 already waiting from this
        // address group, the new one is refused whatever the totals.
        if (static_cast<int>(live_.size()) < kConnectionCap && waitingHere < kMaxWithoutPasswordPerAddress) {
            if (waitingAll >= kMaxWithoutPassword && oldest != nullptr) {
                // Closed while the lock is held, so that it cannot sign in meanwhile.
                TcpConnection& evicted = *oldest->connection;
                LogQuietly(evicted.Log(), "SOCKET ",
                           "Socket Server Error: [" + evicted.PeerAddress() +
                               "] Too many connections without the password: the oldest is closed.");
                evicted.Evict();
            }
            connection = std::make_shared<TcpConnection>(fd, address, std::move(options));
            live_.push_back(Live{connection, group, false, trusted});
        }
    }
    // A refused connection is closed before any greeting, and the refusal is logged through the
    // flood-limited log under its address.
    if (!connection) {
        ::close(fd);  // beyond a limit: not a byte is written
        floodLog_.Add(address, "SOCKET ", "Socket Server Error: [" + address + "] Too many connections.");
        return;
    }
    if (!startThread(connection)) {
        {
            std::lock_guard lock(liveMutex_);
            // The entry is removed so that the failed connection holds no place.
            live_.erase(std::remove_if(live_.begin(), live_.end(),
                                       [&](const Live& l) { return l.connection == connection; }),
                        live_.end());
        }
        floodLog_.Add(address, "SOCKET ", "Socket Server Error: [" + address + "] Cannot start a thread for the connection.");
    }
}

int TcpServer::signedInLimit() const
{
    const int setting = maxConnections_.load();
    // A setting of 3 gives 3, 0 or less gives kMaxSignedIn (240), and 1000 gives 240.
    return setting > 0 ? std::min(setting, kMaxSignedIn) : kMaxSignedIn;
}

bool TcpServer::signIn(TcpConnection& connection)
{
    // Counting and marking happen under one lock, so two connections signing in at once cannot
    // both take the last place.
    std::lock_guard lock(liveMutex_);
    Live* self = nullptr;
    int signedIn = 0;
    for (Live& l : live_) {
        if (l.connection.get() == &connection)
            self = &l;
        else if (l.signedIn && l.connection->Connected())
            ++signedIn;
    }
    // A connection already removed or disconnected gets no place.
    if (self == nullptr || !connection.Connected())
        return false;
    // Signing in again keeps the place the connection has and is not counted against the limit.
    if (self->signedIn)
        return true;
    if (signedIn >= signedInLimit())
        return false;
    self->signedIn = true;
    return true;
}

bool TcpServer::startThread(const std::shared_ptr<TcpConnection>& connection)
{
    std::lock_guard lock(threadsMutex_);
    const uint64_t id = ++nextThreadId_;
    // The lambda holds its own shared_ptr, keeping the connection alive while the thread serves
    // it, even after live_ drops it.
    auto body = std::make_unique<std::function<void()>>([this, connection, id] {
        serve(connection);
        threadEnded(id);
    });
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, kConnectionStackSize);
    pthread_t thread;
    const int code = ::pthread_create(&thread, &attributes, runThreadBody, body.get());
    ::pthread_attr_destroy(&attributes);
    if (code != 0)
        return false;
    // Released only after pthread_create succeeded; on failure the unique_ptr deletes the body.
    body.release();  // the thread owns it now
    // Recorded under the lock that threadEnded takes, so the id is in threads_ before the thread
    // can report itself finished.
    threads_.emplace(id, thread);
    return true;
}

void TcpServer::threadEnded(uint64_t id)
{
    std::lock_guard lock(threadsMutex_);
    finished_.push_back(id);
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
    // A client that could not be greeted is never logged as connected and gets no request loop.
    if (greeted) {
        // The first connection of an address in a second is heard in full; the others
        // only once they sign in.
        c.SetHeard(floodLog_.Add(c.PeerAddress(), "SOCKET ", "Socket Connect: " + c.PeerAddress()));
        for (;;) {
            try {
                // ESendStalled and EConnectionClosed are logged and left to Connected() to decide;
                // socket errors disconnect and then Connected() ends the loop. Any other exception
                // ends the loop at once.
                if (execute_)
                    execute_(c);
                else
                    c.ReadLn();
            } catch (const ESendStalled& e) {
                LogQuietly(c.Log(), "  ERROR", e.what());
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
        // The left-out count is written before the disconnect line, so it stays with this
        // connection's lines.
        c.Requests().Flush(c.Log());
        if (c.Released())
            LogQuietly(c.Log(), "SOCKET ", "Socket Disconnected");
        else
            LogQuietly(c.Log(), "SOCKET ", "Socket Disconnect: " + c.PeerAddress());
    }
    // This also covers the path where the greeting failed. Removing the entry frees the
    // connection's place.
    c.Disconnect();
    std::lock_guard lock(liveMutex_);
    live_.erase(std::remove_if(live_.begin(), live_.end(), [&](const Live& l) { return l.connection == connection; }),
                live_.end());
}

void TcpServer::reapFinished()
{
    std::vector<pthread_t> done;
    {
        std::lock_guard lock(threadsMutex_);
        // Ids that the destructor has already taken out of threads_ are skipped.
        for (const auto id : finished_) {
            auto it = threads_.find(id);
            if (it != threads_.end()) {
                done.push_back(it->second);
                threads_.erase(it);
            }
        }
        finished_.clear();
    }
    // Joined outside the lock for the same reason as in the destructor.
    for (const pthread_t thread : done)
        ::pthread_join(thread, nullptr);
}

void TcpServer::BroadcastLines(const std::vector<std::string>& texts, const ConnectionFilter& to)
{
    // Built once for all targets: {"A", "", "B"} gives "A\r\nB\r\n".
    std::string data;
    for (const std::string& text : texts)
        if (!text.empty())
            data += text + "\r\n";
    if (data.empty())
        return;
    // Copied under the lock and served after it, so the filter and Enqueue run without liveMutex_.
    // The shared_ptrs keep each target alive even if its thread removes it meanwhile.
    std::vector<std::shared_ptr<TcpConnection>> targets;
    {
        std::lock_guard lock(liveMutex_);
        targets.reserve(live_.size());
        for (const auto& l : live_)
            targets.push_back(l.connection);
    }
    for (const auto& connection : targets) {
        if (!connection->Connected() || (to && !to(*connection)))
            continue;
        if (connection->Enqueue(data) == TcpConnection::Queued::Overflow)
            dropStalled(*connection);
    }
}

int TcpServer::EndConnections(const ConnectionFilter& which)
{
    std::vector<std::shared_ptr<TcpConnection>> targets;
    {
        // Copied under the lock as in BroadcastLines, so `which` runs without liveMutex_ held.
        std::lock_guard lock(liveMutex_);
        for (const auto& l : live_)
            targets.push_back(l.connection);
    }
    int ended = 0;
    for (const auto& connection : targets)
        if (connection->Connected() && which(*connection)) {
            // Counted when Evict is called; the place frees once the connection's thread sees it
            // and removes the entry.
            connection->Evict();
            ++ended;
        }
    return ended;
}

}  // namespace x10
