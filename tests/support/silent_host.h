// A host that never answers, on loopback: a listener whose accept queue is full and that
// never accepts. The kernel then drops every new SYN, so a connect to it waits as one to a
// host that is switched off or behind a firewall that drops does (some two minutes, until
// the kernel gives up).
#pragma once

#include <vector>

namespace x10test {

class SilentHost {
public:
    SilentHost();
    ~SilentHost();
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    int Port() const { return port_; }
    // Connects to it from this machine that still wait for an answer (SYN sent), however
    // long ago they began: one that has been given up lingers until the kernel ends it.
    int WaitingConnects() const;

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;  // connected, never accepted: they keep the queue full
};

}  // namespace x10test
