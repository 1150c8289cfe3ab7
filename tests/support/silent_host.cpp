#include "support/silent_host.h"

#include "support/loopback_connect.h"
#include "support/test_client.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace x10test {
namespace {

// The listener's accept queue: its length and its limit (the kernel's TCP_INFO gives
// both for a listening socket).
struct Queue {
    unsigned length = 0;
    unsigned limit = 0;
    bool Full() const { return length > limit; }
};

Queue acceptQueue(int listener)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        throw std::runtime_error("no TCP_INFO for the listener");
    return {info.tcpi_unacked, info.tcpi_sacked};
}

}  // namespace

SilentHost::SilentHost()
{
    listener_ = ListenOnLoopback(0, port_);
    if (listener_ < 0)
        throw std::runtime_error("the silent host cannot listen");
    // Each connection goes in while the queue has room (loopback answers at once), and
    // counts once the kernel has queued it.
    for (Queue queue = acceptQueue(listener_); !queue.Full(); queue = acceptQueue(listener_)) {
        const int fd = x10test::ConnectToLoopback(port_);
        if (fd < 0)
            throw std::runtime_error("cannot fill the silent host's queue");
        fillers_.push_back(fd);
        if (!WaitUntil([&] { return acceptQueue(listener_).length > queue.length; }))
            throw std::runtime_error("a connection to the silent host never reached its queue");
    }
}

SilentHost::~SilentHost()
{
    for (const int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

int SilentHost::WaitingConnects() const
{
    // "local remote state" in hex: the remote 127.0.0.1:port, state 02 (SYN_SENT).
    std::ostringstream remote;
    remote << "0100007F:" << std::uppercase << std::hex;
    remote.width(4);
    remote.fill('0');
    remote << port_;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int waiting = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        waiting += peer == remote.str() && state == "02";
    }
    return waiting;
}

}  // namespace x10test
