// The CM11A receive path fed from a byte stream: polls, uploads, power-fail requests
// and garbage, with or without a command being sent. It never raises (a full queue
// would end the serve thread), it uses up every byte it is given, and afterwards a
// command still goes through with the regular handshake.
//
// Input: the first byte chooses commands queued before the bytes arrive; the rest is
// what the interface sends.

#include "x10ctl/serve_thread.h"
#include "x10ctl/x10.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "cm11 receive fuzz: %s\n", what);
        std::abort();
    }
}

// The CM11 serve loop driven one pass at a time, on a socket standing in for the line.
class Harness : public x10::TvyrX10CM11ServeThread {
public:
    Harness(x10::TvyrX10* owner, const std::string& pty, int line)
        : TvyrX10CM11ServeThread(owner, pty, 0ms)
    {
        SerialPort.Adopt(line);
    }
    using TvyrX10CM11ServeThread::SendPending;
    using TvyrX10CM11ServeThread::ServeOnce;
};

struct World {
    World()
    {
        // The serve thread opens a terminal by name; the socket then takes its place.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        require(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "no pseudo-terminal");
        int fds[2];
        require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "no socket pair");
        line = fds[0];
        peer = fds[1];
        owner.OnCommsError = [this](x10::Object*, bool&) { ++commsErrors; };
        owner.OnRecvX10 = [](x10::Object*, char house, int device, x10::TvyrX10Functions, int value, int) {
            require(house >= 'A' && house <= 'P', "house outside A to P");
            require(device >= -1 && device <= 16, "device outside -1 to 16");
            require(value >= 0 && value <= 255 * 100 / 210, "value outside the byte's range");
        };
        serve = std::make_unique<Harness>(&owner, ::ptsname(master), line);
        ::close(master);
        // The interface reads all the time, as a real one does; otherwise many small
        // writes in one pass would fill the socket's buffer, which a serial line has not.
        reader = std::thread([this] {
            for (;;) {
                pollfd p{peer, POLLIN, 0};
                ::poll(&p, 1, -1);
                readAvailable();
            }
        });
        reader.detach();
    }

    // What the serve thread wrote to the line since the last call.
    std::vector<uint8_t> drain()
    {
        readAvailable();
        std::lock_guard lock(mutex);
        std::vector<uint8_t> out;
        out.swap(received);
        return out;
    }

    void readAvailable()
    {
        // Read and kept under one lock, so the two readers keep the bytes in order.
        std::lock_guard lock(mutex);
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;)
            received.insert(received.end(), buffer, buffer + n);
    }

    int line = -1;
    int peer = -1;
    int commsErrors = 0;
    std::mutex mutex;
    std::vector<uint8_t> received;
    std::thread reader;
    x10::TvyrX10 owner;
    std::unique_ptr<Harness> serve;
};

World& world()
{
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    World& w = world();
    const uint8_t flags = data[0];
    if (flags & 1)
        w.serve->DeviceOn('A', 1);
    if (flags & 2)
        w.serve->DeviceDim('B', 2, flags >> 2);
    if (flags & 0x80)
        w.serve->SetRingIndicator(true);

    require(::write(w.peer, data + 1, size - 1) == static_cast<ssize_t>(size - 1), "short write to the line");
    // Every pass with input waiting takes at least one byte of it.
    for (size_t pass = 0; pass < size + 8; ++pass) {
        w.serve->ServeOnce(0ms);
        w.drain();
    }
    int left = 0;
    require(::ioctl(w.line, FIONREAD, &left) == 0 && left == 0, "input left unread");

    // The loop goes on: a command now gets through with the regular handshake.
    w.commsErrors = 0;
    w.serve->DeviceOn('C', 3);  // 04 22, then 06 22
    const uint8_t replies[] = {0x04 + 0x22, 0x55, 0x06 + 0x22, 0x55};
    require(::write(w.peer, replies, sizeof replies) == sizeof replies, "short write to the line");
    w.serve->SendPending();
    require(w.commsErrors == 0, "a command failed after the input");
    const std::vector<uint8_t> sent = w.drain();
    require(sent == std::vector<uint8_t>{0x04, 0x22, 0x00, 0x06, 0x22, 0x00}, "the command went out wrong");
    return 0;
}
