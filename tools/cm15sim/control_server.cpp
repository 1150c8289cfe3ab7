/*
 * Turns request lines into actions on a Cm15Device and serves them over a Unix stream socket.
 * HandleControlRequest takes the first word as the command and hands the rest of the line, leading
 * space included, to the parsers. Every reply it builds ends in "ok" or an "error" line. The
 * constructor binds, listens and opens a wake pipe, and only then starts run() on its own thread.
 * That thread polls the pipe, the listener and each client, answering complete lines in the order
 * they arrive; the destructor writes to the pipe to end that loop, joins it, then closes and
 * unlinks.
 */
#include "cm15sim/control_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace x10sim {
namespace {

// A request longer than this is no request: the connection is closed.
constexpr size_t kMaxRequest = 1024;

// Absent, empty or oversized packets are refused before the device sees them; a false Inject is
// reported as "error unplugged"; on success the bytes are echoed in hex before "ok".
std::vector<std::string> injected(Cm15Device& device, const std::optional<Packet>& packet, const std::string& what)
{
    if (!packet || packet->empty() || packet->size() > static_cast<size_t>(kMaxPacket))
        return {"error cannot read " + what};
    if (!device.Inject(*packet))
        return {"error unplugged"};
    return {"injected " + PacketHex(*packet), "ok"};
}

}  // namespace

std::vector<std::string> HandleControlRequest(Cm15Device& device, const std::string& line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string rest;
    // rest keeps the space after the command: "plc A1 ON" gives command "plc" and rest " A1 ON".
    // An empty line leaves command empty and falls through to the unknown-request error.
    std::getline(in, rest);
    if (command == "inject")
        return injected(device, ParseHex(rest), "the bytes");
    if (command == "plc") {
        if (device.Model() != UsbModel::CM15A)
            return {"error the CM19A hears no power line"};
        return injected(device, PowerLineUploadOf(rest), "the power-line reception");
    }
    if (command == "rf") {
        std::optional<Packet> frame = RadioFrameOf(rest);
        // Only a parsed frame is touched; on a CM15A it gets kRadioHeard in front, while a CM19A
        // frame goes out as parsed.
        if (frame && device.Model() == UsbModel::CM15A)
            frame->insert(frame->begin(), kRadioHeard);
        return injected(device, frame, "the radio reception");
    }
    if (command == "unplug" || command == "replug") {
        command == "unplug" ? device.Unplug() : device.Replug();
        return {"ok"};
    }
    if (command == "silent" || command == "normal") {
        device.SetSilent(command == "silent");
        return {"ok"};
    }
    if (command == "packets") {
        size_t from = 0;
        // A missing or non-numeric index leaves from at 0, so every packet is listed; an index at
        // or past the end lists none and still answers "ok".
        std::istringstream(rest) >> from;
        // Written() is taken once, so the indexes in the reply all refer to one snapshot.
        const std::vector<WrittenPacket> written = device.Written();
        std::vector<std::string> reply;
        for (size_t i = from; i < written.size(); ++i) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(written[i].time.time_since_epoch());
            reply.push_back("packet " + std::to_string(i) + " " + std::to_string(ms.count()) + " " +
                            PacketHex(written[i].bytes));
        }
        reply.push_back("ok");
        return reply;
    }
    if (command == "clear") {
        device.ClearWritten();
        return {"ok"};
    }
    if (command == "notes") {
        std::vector<std::string> reply;
        for (const std::string& note : device.Notes())
            reply.push_back("note " + note);
        reply.push_back("ok");
        return reply;
    }
    if (command == "status")
        return {"status " + device.Status(), "ok"};
    return {"error unknown request: inject, plc, rf, unplug, replug, silent, normal, packets, clear, notes, status"};
}

ControlServer::ControlServer(Cm15Device& device, const std::string& path) : device_(device), path_(path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most sizeof sun_path - 1 bytes always leaves the path
    // null-terminated.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("cm15sim: the control socket's path is empty or too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket left by an earlier run is replaced; anything else there is kept, and bind fails.
    struct stat existing {};
    // lstat does not follow links, so only an actual socket at the path is removed.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(path.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // errno is saved before close can overwrite it.
        const std::string why = std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("cm15sim: cannot listen on " + path + ": " + why);
    }
    thread_ = std::thread([this] { run(); });
}

// The byte on the wake pipe makes run's poll return and leave its loop. The join comes before the
// closes, so the thread never polls a descriptor that has already been closed.
ControlServer::~ControlServer()
{
    (void)!::write(wake_[1], "q", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
}

void ControlServer::run()
{
    std::map<int, std::string> clients;  // descriptor -> what came of its next request
    for (;;) {
        // The poll list is rebuilt each round: slot 0 is the wake pipe, slot 1 the listener, then
        // the clients in map order.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, buffer] : clients)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client that does not take its replies within this long is dropped.
                const timeval limit{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                // The client gets an empty buffer and is polled from the next round on.
                clients[fd];
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const int fd = fds[i].fd;
            char chunk[512];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            std::string& buffer = clients[fd];
            if (n > 0)
                buffer.append(chunk, static_cast<size_t>(n));
            bool drop = n <= 0;
            // One read may bring several lines; each is answered in turn, and any partial line
            // stays buffered.
            for (size_t end; !drop && (end = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string reply;
                for (const std::string& r : HandleControlRequest(device_, line))
                    reply += r + "\n";
                // send may take only part of the reply, so this loops. SO_SNDTIMEO makes a stuck
                // client fail here after 5 s, and MSG_NOSIGNAL turns a closed peer into an error
                // rather than SIGPIPE.
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t w = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0) {
                        drop = true;
                        break;
                    }
                    sent += static_cast<size_t>(w);
                }
            }
            // Answered lines are already gone, so only an unfinished line counts: 1025 bytes with
            // no newline closes the connection.
            if (drop || buffer.size() > kMaxRequest) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    for (const auto& [fd, buffer] : clients)
        ::close(fd);
}

}  // namespace x10sim
