// The built program run headless with the CM15A/CM19A simulator preloaded in place of
// libusb (libcm15sim.so), from a folder of its own, and the simulator's control socket:
// a test writes settings, starts, sends TCP requests, injects what the device hears and
// reads what the program wrote.
#pragma once

#include "cm15sim/control_client.h"
#include "support/test_client.h"

#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace x10test {

class Cm15SimProgram {
public:
    // `model`: "cm15a" or "cm19a".
    explicit Cm15SimProgram(std::string model = "cm15a");
    // Ends a program still running, as Stop does.
    ~Cm15SimProgram();
    Cm15SimProgram(const Cm15SimProgram&) = delete;
    Cm15SimProgram& operator=(const Cm15SimProgram&) = delete;

    // More of the simulator's environment for the next Start (CM15SIM_ENDPOINTS).
    void SetEnvironment(const std::string& name, const std::string& value);
    // Writes the settings (the test's ports, Device=1, then `more`), starts the program
    // and waits until it has started and the simulator listens. False, with the reason
    // in Failure(), when it does not.
    bool Start(const std::string& more = "");
    // SIGTERM, then its exit code once it has ended (-1 for a crash or no end).
    int Stop();
    const std::string& Failure() const { return failure_; }
    int TcpPort() const { return tcpPort_; }
    int HttpPort() const { return httpPort_; }

    std::string Log() const;
    // Waits until the log holds `text`.
    bool Logged(const std::string& text, std::chrono::milliseconds timeout = 30s) const;
    std::string StandardError();

    // One request on the TCP connection (signed in at the first): its reply.
    std::optional<std::string> Tcp(const std::string& request);

    // The simulator: a control request's reply lines, none for an error.
    std::optional<std::vector<std::string>> Control(const std::string& request);
    // The packets the program wrote since the last "clear", in order.
    std::vector<std::vector<uint8_t>> Packets();
    // Waits until the program has written at least `count` packets.
    bool WaitForPackets(size_t count, std::chrono::milliseconds timeout = 30s);
    // What the simulator saw the program do that the device would not take.
    std::vector<std::string> Notes();

private:
    std::string model_;
    QProcessEnvironment more_;
    QTemporaryDir dir_;
    QProcess process_;
    int tcpPort_ = 0;
    int httpPort_ = 0;
    std::string failure_;
    std::string standardError_;
    x10sim::ControlClient control_;
    std::optional<TestClient> tcp_;
};

}  // namespace x10test
