/*
 * Implements one client connection over a socket. ReadLn gathers recv chunks in input_ until an LF
 * appears, enforcing the line cap and, before authentication, the password deadline. Outgoing text
 * goes through queue: it is written directly when nothing waits, otherwise appended to out_ under
 * outMutex_, and the server's writer is signalled to finish it through SendQueued, guided by
 * DrainDeadline. Closing is layered: markClosed flips open_, Disconnect shuts both directions and
 * drops the queue, Abort adds a reset, and Release first waits for the queue to drain; only the
 * destructor closes the descriptor.
 */
#include "server/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace x10 {
namespace {

ESocketError socketError(int code)
{
    // A non-blocking or timed-out send reports EAGAIN, so it gets its own text; other codes get
    // the system's description after "Socket Error # <code>".
    if (code == EAGAIN || code == EWOULDBLOCK)
        return ESocketError(code, "Socket Error # " + std::to_string(code) + " Send timed out.");
    return ESocketError(code, "Socket Error # " + std::to_string(code) + " " + std::strerror(code));
}

std::string durationText(std::chrono::milliseconds d)
{
    // For example, 5000 ms gives "5 s" and 1500 ms gives "1500 ms".
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Milliseconds for poll, rounded up so that a wait never ends before its deadline.
int pollTimeout(std::chrono::steady_clock::duration left)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Clamping to one hour keeps the cast to int from overflowing, and a negative remainder
    // becomes 0. For example, 1.2 ms left rounds up to 2.
    return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

}  // namespace

// The password deadline is fixed at construction. The request log starts at the unauthenticated
// rate until SignIn raises it.
TcpConnection::TcpConnection(int fd, std::string peerAddress, Options options)
    : fd_(fd), peer_(std::move(peerAddress)), options_(std::move(options)),
      passwordDeadline_(std::chrono::steady_clock::now() + options_.passwordGrace),
      requests_(RequestLog::kLinesPerSecondWithoutPassword, options_.clock)
{
}

TcpConnection::~TcpConnection()
{
    ::close(fd_);
}

std::string TcpConnection::ReadLn()
{
    char chunk[4096];
    size_t scanned = 0;
    for (;;) {
        // The search resumes at `scanned`, so bytes already searched for LF are not searched
        // again.
        const size_t lf = input_.find('\n', scanned);
        if (lf != std::string::npos) {
            // `lf` is the line's length without its LF. A 16384-byte line passes and a 16385-byte
            // line throws.
            if (lf > kMaxLineLength)
                throw Exception("Max line length exceeded.");
            std::string line = input_.substr(0, lf);
            input_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        scanned = input_.size();
        // This is checked before each recv, so at most kMaxLineLength plus one 4096-byte chunk is
        // ever buffered.
        if (input_.size() > kMaxLineLength)
            throw Exception("Max line length exceeded.");
        // This catches a Disconnect from another thread. The partial line is discarded rather than
        // returned.
        if (!Connected()) {
            input_.clear();
            throw EConnectionClosed();
        }
        // Until the password is given the client has a deadline, however it trickles bytes.
        if (options_.passwordGrace.count() > 0 && !Authenticated()) {
            const auto left = passwordDeadline_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                throw ESocketError(ETIMEDOUT, "No password within " + durationText(options_.passwordGrace) + ".");
            pollfd p{fd_, POLLIN, 0};
            // A zero result (time-out) or a negative one (signal) loops back, so the deadline
            // check above decides whether to give up.
            if (::poll(&p, 1, pollTimeout(left)) <= 0)
                continue;  // the deadline (checked above) or a signal
        }
        // Without a grace period, or once authenticated, this recv blocks until data, close or
        // error. A shutdown from Disconnect makes it return 0.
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

void TcpConnection::wakeWriter() const
{
    if (options_.wakeFd >= 0) {
        // An eventfd takes an 8-byte counter. A failed write is ignored, since the writer still
        // meets the queue on its next pass.
        const uint64_t one = 1;
        (void)!::write(options_.wakeFd, &one, sizeof one);
    }
}

void TcpConnection::dropQueueLocked()
{
    // outClosed_ makes every later queue call return Closed. The notify wakes a Release that is
    // waiting for the drain.
    outClosed_ = true;
    out_.clear();
    out_.shrink_to_fit();
    outSent_ = 0;
    drainedCv_.notify_all();
}

TcpConnection::Outcome TcpConnection::queue(const std::string& data, bool writeNow, int& error)
{
    bool wake = false, overflow = false;
    {
        std::lock_guard lock(outMutex_);
        if (outClosed_) {
            error = EPIPE;
            return Outcome::Closed;
        }
        // A direct send happens only when nothing is queued, so new bytes never overtake queued
        // ones.
        const bool wasEmpty = queuedLocked() == 0;
        size_t written = 0;
        // Nothing waits before it: the socket takes it now, as far as it can without waiting.
        if (writeNow && wasEmpty) {
            while (written < data.size()) {
                const ssize_t n =
                    ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    // A send that returns 0 is treated as a broken pipe.
                    error = n < 0 ? errno : EPIPE;
                    dropQueueLocked();
                    return Outcome::Failed;
                }
            }
        }
        if (written == data.size())
            return Outcome::Queued;
        // The whole queue is dropped, not just the new bytes. For example, 1,000,000 bytes queued
        // plus 100,000 new exceed 1,048,576, so the connection overflows.
        if (queuedLocked() + (data.size() - written) > kMaxQueuedBytes) {
            dropQueueLocked();
            overflow = true;
        } else {
            // The sent prefix is erased only once it is at least half the buffer, which keeps
            // repeated appends from copying the string each time.
            if (outSent_ > 0 && outSent_ >= out_.size() / 2) {
                out_.erase(0, outSent_);
                outSent_ = 0;
            }
            out_.append(data, written, std::string::npos);
            // waitingSince_ and the wake are set only when the queue goes from empty to non-empty.
            // DrainDeadline therefore counts from the first waiting byte, and partial sends do not
            // extend it.
            if (wasEmpty) {
                waitingSince_ = std::chrono::steady_clock::now();
                wake = true;
            }
        }
    }
    if (overflow)
        return Outcome::Overflow;
    // The writer is woken outside the lock, so it can take outMutex_ at once.
    if (wake)
        wakeWriter();
    return Outcome::Queued;
}

void TcpConnection::WriteLn(const std::string& text)
{
    WriteLines({text});
}

void TcpConnection::WriteLines(const std::vector<std::string>& texts)
{
    std::string data;
    for (const std::string& text : texts)
        data += text + "\r\n";
    if (data.empty())
        return;
    int error = 0;
    switch (queue(data, true, error)) {
    case Outcome::Queued:
        return;
    case Outcome::Overflow:
        // The connection is reset and closed before ESendStalled reaches the caller, as the header
        // promises.
        Abort();
        throw ESendStalled();
    case Outcome::Closed:
    case Outcome::Failed:
        // A closed queue reports EPIPE, so its message is the broken-pipe text.
        throw socketError(error);
    }
}

TcpConnection::Queued TcpConnection::Enqueue(const std::string& data)
{
    if (data.empty())
        return Queued::Yes;
    int error = 0;
    switch (queue(data, false, error)) {
    case Outcome::Queued:
        return Queued::Yes;
    case Outcome::Overflow:
        return Queued::Overflow;
    case Outcome::Closed:
    case Outcome::Failed:
        break;
    }
    return Queued::Closed;
}

TcpConnection::Sent TcpConnection::SendQueued()
{
    std::lock_guard lock(outMutex_);
    while (queuedLocked() > 0) {
        // Sends never block while outMutex_ is held. On Pending, the rest waits for the writer's
        // next pass.
        const ssize_t n = ::send(fd_, out_.data() + outSent_, queuedLocked(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outSent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Sent::Pending;
        } else {
            dropQueueLocked();
            return Sent::Failed;
        }
    }
    // The queue is fully sent, so the buffer is reset and any waiting Release is woken.
    if (!out_.empty()) {
        out_.clear();
        // A burst's buffer is not kept for the life of the connection.
        if (out_.capacity() > 64 * 1024)
            out_.shrink_to_fit();
        outSent_ = 0;
        drainedCv_.notify_all();
    }
    return Sent::Drained;
}

size_t TcpConnection::QueuedBytes() const
{
    std::lock_guard lock(outMutex_);
    return queuedLocked();
}

std::optional<TcpConnection::TimePoint> TcpConnection::DrainDeadline() const
{
    std::lock_guard lock(outMutex_);
    if (queuedLocked() == 0)
        return std::nullopt;
    // If that moment passes with bytes still queued, the writer drops the queue.
    return waitingSince_ + options_.sendTimeout;
}

void TcpConnection::markClosed()
{
    std::lock_guard lock(stateMutex_);
    open_ = false;
}

void TcpConnection::Disconnect()
{
    // Closed before the peer can see it: a client that reconnects once it sees the close
    // finds this connection no longer counted against its address.
    markClosed();
    ::shutdown(fd_, SHUT_WR);
    ::shutdown(fd_, SHUT_RD);
    // By the time the queue is dropped, both shutdowns have been issued, so a blocked ReadLn is
    // already woken.
    std::lock_guard lock(outMutex_);
    dropQueueLocked();
}

void TcpConnection::Abort()
{
    // A zero linger time makes the final close send a reset and discard unsent data.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Disconnect();
}

void TcpConnection::Release()
{
    {
        std::lock_guard lock(stateMutex_);
        released_ = true;
    }
    {
        // The writer drops a queue that does not drain within the send time-out; the
        // extra second only keeps this wait bounded on its own.
        std::unique_lock lock(outMutex_);
        // The predicate also holds when the writer dropped the queue. Disconnect follows either
        // way, even after a time-out.
        drainedCv_.wait_for(lock, options_.sendTimeout + std::chrono::seconds(1),
                            [this] { return outClosed_ || queuedLocked() == 0; });
    }
    Disconnect();
}

void TcpConnection::Evict()
{
    {
        std::lock_guard lock(stateMutex_);
        // Unlike Release, nothing waits for the queue. Disconnect drops it at once.
        released_ = true;
    }
    Disconnect();
}

void TcpConnection::Lines::AddLogEntry(const std::string& title, const std::string& description)
{
    const Options& options = connection_.options_;
    // A host that signs in afresh for every request gets a fresh request log each time:
    // the address's own budget keeps it from filling the log all the same.
    const bool inFull = connection_.Heard() &&
                        (options.addressLines == nullptr || options.addressLines->Allow(connection_.peer_));
    if (!inFull && options.floodLog != nullptr)
        options.floodLog->Add(connection_.peer_, title, description);
    else if (options.log != nullptr)
        options.log->AddLogEntry(title, description);
}

bool TcpConnection::SignIn()
{
    // An empty signIn hook always admits the connection.
    if (options_.signIn && !options_.signIn(*this))
        return false;
    heard_.store(true);
    requests_.SetLimit(RequestLog::kLinesPerSecond);
    return true;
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!Connected())
            return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        // Only the peer's close (or a reset, or Disconnect here) wakes this; data does not.
        pollfd p{fd_, POLLRDHUP, 0};
        // A zero poll result loops back to check Connected and the deadline again, and incoming
        // data alone never ends the wait.
        if (::poll(&p, 1, pollTimeout(left)) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
            return true;
    }
}

}  // namespace x10
