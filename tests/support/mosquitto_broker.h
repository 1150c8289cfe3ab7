// A real mosquitto broker for tests and benchmarks: its own loopback port, a temporary
// configuration (anonymous, or one user with a password), no persistence. It can be
// stopped and started again on the same port.
#pragma once

#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <sys/types.h>

namespace x10test {

class MosquittoBroker {
public:
    struct Account {
        std::string user;  // empty: anonymous clients only
        std::string password;
    };

    explicit MosquittoBroker(Account account = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts it and waits until it accepts connections; false (with the reason in
    // Output()) when it does not within `timeout`.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends it (SIGTERM) and waits for the process.
    void Stop();
    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    // What the broker wrote, for the message of a failed test.
    std::string Output() const;

private:
    QTemporaryDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace x10test
