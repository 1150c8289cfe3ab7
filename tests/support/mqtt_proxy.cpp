/*
 * Runs an accept thread on a loopback port and one thread for each connection. Each connection
 * thread reads until the CONNECT's protocol level is known, records it, and then either closes the
 * connection, answers with a refusal, or connects to the broker and copies bytes in both
 * directions. sockets_ holds every open descriptor, so DropConnections can shut them all down. The
 * destructor stops accepting first, then drops the connections, then joins every connection
 * thread.
 */
#include "support/mqtt_proxy.h"

#include "support/loopback_connect.h"
#include "support/test_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace x10test {
namespace {

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Copies until either side ends.
void pump(int from, int to)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        // An end of stream, an error, or a failed send to the other side all end the copy.
        if (got <= 0 || !sendAll(to, buffer, static_cast<size_t>(got)))
            break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

// The protocol level of a CONNECT whose first bytes are in `head`: -1 while more are
// needed. The fixed header (a type byte and a remaining length of 1 to 4 bytes) comes
// first, then the protocol name (a 2-byte length and "MQTT"), then the level.
int connectLevel(const std::string& head)
{
    // For example, with a one-byte remaining length, head[1] has no 0x80 bit and `at` stays 1, so
    // levelAt is 8: type byte 0, length byte 1, name length at 2 and 3, the name at 4 to 7, and
    // the level at 8.
    size_t at = 1;
    // A set 0x80 bit means another length byte follows; `at` stops at 4 at most.
    while (at < head.size() && at <= 4 && (static_cast<unsigned char>(head[at]) & 0x80) != 0)
        ++at;
    const size_t levelAt = at + 1 + 6;
    return head.size() > levelAt ? static_cast<unsigned char>(head[levelAt]) : -1;
}

}  // namespace

MqttProxy::MqttProxy(int brokerPort, OnMqtt5 onMqtt5, int closeFirst)
    : brokerPort_(brokerPort), onMqtt5_(onMqtt5), closeFirst_(closeFirst)
{
    listener_ = ListenOnLoopback(0, port_);
    if (listener_ < 0)
        throw std::runtime_error("the proxy cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
}

MqttProxy::~MqttProxy()
{
    // Set before the shutdown, so the accept failure it causes ends the loop instead of retrying.
    closing_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    acceptor_.join();
    ::close(listener_);
    // Shutting the sockets down wakes every pump's recv, so the joins below can finish.
    DropConnections();
    for (std::thread& thread : threads_)
        thread.join();
}

std::vector<int> MqttProxy::Levels() const
{
    std::lock_guard lock(mutex_);
    return levels_;
}

void MqttProxy::DropConnections()
{
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_)
        ::shutdown(fd, SHUT_RDWR);
}

void MqttProxy::acceptLoop()
{
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (closing_)
                return;
            continue;
        }
        // Held while the thread is added, so no socket goes untracked by a concurrent
        // DropConnections.
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void MqttProxy::serve(int client)
{
    int upstream = -1;
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        // Both ends are removed from sockets_ and closed under the lock, so DropConnections never
        // shuts down a descriptor that has already been closed.
        for (const int fd : {client, upstream})
            if (fd >= 0) {
                sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
                ::close(fd);
            }
    };
    std::string head;
    int level = -1;
    while ((level = connectLevel(head)) < 0) {
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            finish();
            return;
        }
        head.append(buffer, static_cast<size_t>(got));
    }
    bool closeUnanswered = false;
    {
        std::lock_guard lock(mutex_);
        levels_.push_back(level);
        // The level is recorded even for a closed connection. With closeFirst 2, the first two
        // connections are closed, because the count is 1 and then 2, and the third is served.
        closeUnanswered = static_cast<int>(levels_.size()) <= closeFirst_;
    }
    if (closeUnanswered) {
        finish();
        return;
    }
    if (level == 5 && onMqtt5_ == OnMqtt5::RefuseVersion) {
        // A CONNACK: packet type, a remaining length of 2, no flags, then return code 1.
        const char refused[] = {0x20, 0x02, 0x00, 0x01};
        sendAll(client, refused, sizeof refused);
        finish();
        return;
    }
    upstream = x10test::ConnectToLoopback(brokerPort_);
    if (upstream < 0) {
        finish();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Registered so that DropConnections reaches the broker side too.
        sockets_.push_back(upstream);
    }
    // `head` goes first because those bytes have already been read from the client; it may hold
    // more than the CONNECT.
    if (sendAll(upstream, head.data(), head.size())) {
        // It captures by reference, which holds because it is joined before `upstream` and
        // `client` are closed.
        std::thread back([&] { pump(upstream, client); });
        pump(client, upstream);
        back.join();
    }
    finish();
}

}  // namespace x10test
