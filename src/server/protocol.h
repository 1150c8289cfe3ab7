// The request/reply protocol on one connection: VERSION, PASS, LIST and DEVICE.
#pragma once

#include "common/constant_time.h"
#include "common/logger.h"
#include "control/device_control.h"
#include "server/connection.h"
#include "common/password_throttle.h"
#include "server/request_log.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace x10 {

struct ProtocolHooks {
    // The configured password, read at the moment of each check (any thread).
    std::function<std::string()> password;
    // The text after "VER~".
    std::function<std::string()> versionText;
    // Writes the lines to every client that gave the password.
    std::function<void(const std::vector<std::string>&)> sendToAuthenticated;
};

struct ProtocolReply {
    std::string line;    // empty: nothing to write
    bool error = false;  // an "ERR~" reply: pause, then close the connection
};

// Who sent a request: the address that password guesses are counted by, the
// connection's request log (none: every request is logged), where its lines go (none:
// the protocol's log), and how it asks for a place among the signed-in clients once
// its password is right (none: there is always one).
struct RequestOrigin {
    std::string peer;
    RequestLog* requests = nullptr;
    Logger* log = nullptr;
    std::function<bool()> signIn{};
};

// Talks to device control only: LIST reads its slots, DEVICE hands it the command.
// Everything runs on the connection's thread; a DEVICE request waits there until its
// command has been handed to the interface.
class CommandProtocol {
public:
    // `trusted`: the addresses that signed in lately, shared with the other ways in.
    CommandProtocol(Logger& log, DeviceControl& control, ProtocolHooks hooks, PasswordThrottle::Clock clock = {},
                    std::shared_ptr<TrustedAddresses> trusted = {});

    // Answers one request line. `authenticated` is the connection's password state:
    // a matching PASS sets it, and LIST and DEVICE are refused without it. Wrong
    // passwords are counted per peer address; an address with too many must wait. The
    // right one with no place left among the signed-in clients is refused with
    // "Too many connections.". The request's lines, and a LIST's device lines, count
    // against the origin's request log. Failures come back as an "ERR~" reply, already
    // logged.
    ProtocolReply Handle(const std::string& line, bool& authenticated, const RequestOrigin& origin = {});

    // Serves one line of a connection: read, answer, and after an error reply
    // pause and close from the server side. Read and write failures propagate.
    void Execute(TcpConnection& connection);

    // Whether the connection gave the password in force now: one that gave a password
    // changed since is signed out.
    bool SignedIn(const TcpConnection& connection) const;

    // How long the connection stays open after an error reply.
    void SetErrorPause(std::chrono::milliseconds pause) { errorPause_ = pause; }

private:
    ProtocolReply handleRequest(const std::string& line, bool& authenticated, const RequestOrigin& origin,
                                Logger& lines);
    void sendDeviceList(Logger& lines);
    size_t passwordFingerprint() const;

    Logger& log_;
    DeviceControl& control_;
    ProtocolHooks hooks_;
    PasswordThrottle throttle_;
    std::chrono::milliseconds errorPause_{3000};
    // One device list at a time, so that the log lines of two lists do not mix.
    std::mutex listMutex_;
};

// The device list: a line for each enabled slot, each logged (" DEVICE") in slot order,
// then sorted as clients expect them.
std::vector<std::string> DeviceListLines(const std::vector<DeviceInfo>& devices, Logger& log);

// "Device~" + name + "~" + address + "~" + type; control characters in the texts written
// as "\\xNN" (EscapeControlBytes), the rest as it stands.
std::string DeviceListLine(const std::string& name, const std::string& id, int type);

// Descending byte-wise order, empty texts last.
void SortDeviceList(std::vector<std::string>& lines);

}  // namespace x10
