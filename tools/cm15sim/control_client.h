// The other end of the simulator's control socket (control_server.h): one request, its
// reply's lines. The command-line client and the tests both talk through it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace x10sim {

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects to the socket, trying again until it listens or `timeout` passes (the
    // simulator listens once the program first calls libusb).
    bool Connect(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The reply's lines before its last; none when the reply is "error ..." (its text
    // goes to `error`) or the connection fails.
    std::optional<std::vector<std::string>> Request(const std::string& line, std::string* error = nullptr);

private:
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace x10sim
