// One client connection of the TCP server: line reading and writing on a socket.
#pragma once

#include "common/errors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

class TcpConnection {
public:
    static constexpr size_t kMaxLineLength = 16384;

    // Takes ownership of the connected socket `fd`.
    TcpConnection(int fd, std::string peerAddress);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const std::string& PeerAddress() const { return peer_; }

    // Blocks until a whole line has come: the bytes before LF, a CR just before
    // it dropped. Raises "Max line length exceeded." past 16 384 bytes, and
    // EConnectionClosed or ESocketError when the connection ends first.
    // Only the connection's own thread reads.
    std::string ReadLn();

    // Writes each text followed by CR LF, all in one send; lines from different
    // threads never interleave. Raises ESocketError on failure or send time-out.
    void WriteLn(const std::string& text);
    void WriteLines(const std::vector<std::string>& texts);

    // Ends the connection from this side: the sending direction is shut down
    // first, then reading, which wakes a blocked ReadLn. The descriptor itself is
    // closed only when the connection is destroyed, so it is never reused early.
    void Disconnect();
    // The server-side close after an error reply: Disconnect, remembering that the
    // connection was released on purpose, so its end is not reported as an error.
    void Release();

    bool Connected() const;
    bool Released() const;
    // Waits until the connection is closed or `timeout` passes; true when closed.
    bool WaitForDisconnect(std::chrono::milliseconds timeout);

    // Whether the client has given the right password on this connection.
    bool Authenticated() const { return authenticated_.load(); }
    void SetAuthenticated(bool authenticated) { authenticated_.store(authenticated); }

private:
    void markClosed();
    void sendAll(const std::string& data);

    const int fd_;
    const std::string peer_;
    std::string input_;
    std::mutex writeMutex_;
    mutable std::mutex stateMutex_;
    std::condition_variable closedCv_;
    bool open_ = true;
    bool released_ = false;
    std::atomic<bool> authenticated_{false};
};

}  // namespace x10
