// One client connection of the TCP server: line reading on the connection's own
// thread, and a bounded queue of outgoing bytes that no writer ever waits on.
#pragma once

#include "common/errors.h"
#include "common/address_rate.h"
#include "common/flood_limited_log.h"
#include "common/logger.h"
#include "server/request_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace x10 {

// A failed socket call; `code` is the errno value.
class ESocketError : public Exception {
public:
    ESocketError(int code, const std::string& message) : Exception(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The peer closed the connection, or it was closed here, before a whole line came.
class EConnectionClosed : public Exception {
public:
    EConnectionClosed() : Exception("Connection Closed Gracefully.") {}
};

// The client does not take what is sent to it: its queue passed the limit. The
// connection is closed already.
class ESendStalled : public Exception {
public:
    ESendStalled() : Exception("Error trying to send socket command so disconnecting...") {}
};

class TcpConnection;

struct ConnectionOptions {
    // How long queued bytes may wait for the client to take them all.
    std::chrono::milliseconds sendTimeout{5000};
    // How long after connecting the client may read without having given the
    // password; 0: no limit.
    std::chrono::milliseconds passwordGrace{0};
    // An eventfd told when bytes start to wait, so the server's writer looks; -1: none.
    int wakeFd = -1;
    // Where the connection's lines go; none: nowhere.
    Logger* log = nullptr;
    // Takes the lines of a connection that is not heard in full, limited per address;
    // none: they go to `log` as well.
    FloodLimitedLog* floodLog = nullptr;
    // The lines a second that all connections of one address may log in full once signed
    // in; past it their lines go to `floodLog`. None: no such limit.
    AddressRate* addressLines = nullptr;
    // Times the request log's limit; empty: the steady clock.
    RequestLog::Clock clock;
    // Asks for a place among the signed-in clients; empty: there is always one.
    std::function<bool(TcpConnection&)> signIn;
};

class TcpConnection {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr size_t kMaxLineLength = 16384;
    // Bytes that may wait for one client; past this it is dropped.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

    using Options = ConnectionOptions;

    // Takes ownership of the connected socket `fd`.
    TcpConnection(int fd, std::string peerAddress, Options options = {});
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const std::string& PeerAddress() const { return peer_; }

    // Blocks until a whole line has come: the bytes before LF, a CR just before it
    // dropped. Raises "Max line length exceeded." past 16 384 bytes, EConnectionClosed
    // or ESocketError when the connection ends first, and ESocketError when the
    // password grace passes first. Only the connection's own thread reads.
    std::string ReadLn();

    // Sends each text followed by CR LF as one piece, after everything queued before
    // it: written at once when nothing waits, else queued for the server's writer.
    // Never blocks. Raises ESocketError when the connection is closed or the write
    // fails, ESendStalled when the queue would pass kMaxQueuedBytes (the connection
    // is then closed).
    void WriteLn(const std::string& text);
    void WriteLines(const std::vector<std::string>& texts);

    enum class Queued { Yes, Closed, Overflow };
    // For broadcasts: appends whole lines to the queue and leaves the writing to the
    // server's writer. On Overflow the queue is dropped and nothing more is taken; the
    // caller logs it and closes the connection (Abort).
    Queued Enqueue(const std::string& data);

    // The writer's side: the socket to watch. SendQueued writes what the socket takes without waiting.
    enum class Sent { Drained, Pending, Failed };
    int Descriptor() const { return fd_; }
    Sent SendQueued();
    size_t QueuedBytes() const;
    // When the bytes waiting now must all be gone; none when nothing waits.
    std::optional<TimePoint> DrainDeadline() const;

    // Ends the connection from this side: the sending direction is shut down
    // first, then reading, which wakes a blocked ReadLn. Queued bytes are dropped.
    // The descriptor itself is closed only when the connection is destroyed, so it
    // is never reused early.
    void Disconnect();
    // Disconnect a client that does not take what is sent: the final close resets the
    // connection, so that what the system still holds for it is dropped at once
    // rather than waiting for the client to read it.
    void Abort();
    // The server-side close after an error reply: lets the queued bytes go out
    // (bounded by the send time-out), then Disconnect, remembering that the
    // connection was released on purpose, so its end is not reported as an error.
    void Release();

    bool Connected() const;
    bool Released() const;
    // Waits until the connection is closed from either side (nothing the peer
    // sends is read) or `timeout` passes; true when closed.
    bool WaitForDisconnect(std::chrono::milliseconds timeout);

    // Ends the connection at once, on purpose (another needs its place): queued bytes are
    // dropped, and its end is not reported as an error.
    void Evict();

    // Where this connection's lines go. While it is heard, to the log; otherwise to the
    // flood-limited log under its address, so that a host that opens connection after
    // connection writes about one of them a second. The server hears the first of an
    // address each second; signing in makes a connection heard.
    Logger& Log() { return lines_; }
    bool Heard() const { return heard_.load(); }
    void SetHeard(bool heard) { heard_.store(heard); }

    // The right password was given: asks the server for a place among the signed-in
    // clients. Given, the connection is heard and may log the requests of a signed-in
    // client; false when the signed-in clients are as many as allowed. Call it on the
    // connection's own thread.
    bool SignIn();

    // Whether the client has given the right password on this connection.
    bool Authenticated() const { return authenticated_.load(); }
    void SetAuthenticated(bool authenticated) { authenticated_.store(authenticated); }
    // A fingerprint of the password it gave, so that a change of the password can end
    // the sessions that used the old one.
    size_t PasswordFingerprint() const { return passwordFingerprint_.load(); }
    void SetPasswordFingerprint(size_t fingerprint) { passwordFingerprint_.store(fingerprint); }

    // The log lines of this connection's requests (used by its own thread only).
    RequestLog& Requests() { return requests_; }

private:
    class Lines final : public Logger {
    public:
        explicit Lines(TcpConnection& connection) : connection_(connection) {}
        void AddLogEntry(const std::string& title, const std::string& description) override;

    private:
        TcpConnection& connection_;
    };

    enum class Outcome { Queued, Closed, Overflow, Failed };
    Outcome queue(const std::string& data, bool writeNow, int& error);
    // With outMutex_ held.
    size_t queuedLocked() const { return out_.size() - outSent_; }
    void dropQueueLocked();
    void markClosed();
    void wakeWriter() const;

    const int fd_;
    const std::string peer_;
    const Options options_;
    const TimePoint passwordDeadline_;
    std::string input_;

    mutable std::mutex outMutex_;
    std::condition_variable drainedCv_;
    std::string out_;        // bytes out_[outSent_..] wait to be sent
    size_t outSent_ = 0;
    TimePoint waitingSince_{};
    bool outClosed_ = false;

    mutable std::mutex stateMutex_;
    bool open_ = true;
    bool released_ = false;
    std::atomic<bool> authenticated_{false};
    std::atomic<size_t> passwordFingerprint_{0};
    std::atomic<bool> heard_{false};
    RequestLog requests_;
    Lines lines_{*this};
};

}  // namespace x10
