// A blocking loopback client for tests: send text, read CR LF lines with deadlines.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace x10test {

using namespace std::chrono_literals;

class TestClient {
public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Connects to 127.0.0.1:port; false when refused.
    bool Connect(int port);
    // The same from the local address `source` (any 127.x.y.z on Linux's loopback), as a
    // client on another host would.
    bool ConnectFrom(const std::string& source, int port);
    void Send(const std::string& bytes);
    // The next line without its CR LF, or nothing when the deadline passes or the
    // server closes first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s);
    // The next line that is not "KeepAlive".
    std::optional<std::string> ReadReply(std::chrono::milliseconds timeout = 5s);
    // Raw bytes: whatever arrives until `count` bytes, the close or the deadline.
    std::string ReadBytes(size_t count, std::chrono::milliseconds timeout = 5s);
    // True when the server closes the connection within `timeout` (bytes before it are dropped).
    bool WaitClosed(std::chrono::milliseconds timeout = 5s);
    bool Closed() const { return closed_; }
    void Close();
    // Vanishes as a crashed or unplugged client does: the connection is reset, not closed.
    void Reset();
    // Stop reading but keep the connection, with a small receive buffer, so the server's writes back up.
    void ShrinkReceiveBuffer();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// A listening socket on 127.0.0.1 (port 0: any free one); its port goes to `boundPort`.
int ListenOnLoopback(int port, int& boundPort);

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 10s);

}  // namespace x10test

#include <thread>

template <typename Condition>
bool x10test::WaitUntil(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
