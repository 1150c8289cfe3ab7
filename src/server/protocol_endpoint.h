// The TCP protocol as a way in: the server with its connection threads and the
// request protocol, talking to device control only.
#pragma once

#include "common/logger.h"
#include "control/device_control.h"
#include "control/endpoint.h"
#include "server/protocol.h"
#include "server/tcp_server.h"

#include <functional>
#include <string>

namespace x10 {

class ProtocolEndpoint : public Endpoint {
public:
    // `password` and `versionText` are read at each request, on connection threads.
    ProtocolEndpoint(Logger& log, DeviceControl& control, std::function<std::string()> password,
                     std::function<std::string()> versionText, std::shared_ptr<TrustedAddresses> trusted = {});

    std::string Name() const override { return "TCP protocol"; }
    // Binds the server's port and starts listening. A port in use raises
    // EndpointStartError "X10Halvorine could not bind to port <n>".
    void Start() override;
    // Stops listening and closes every connection; raises "Terminate Thread Timeout"
    // when connections are still live after TcpServer::kTerminateWaitTime.
    void Stop() override;

    // Configure it before Start: port, connection limit, send time-out.
    TcpServer& Server() { return server_; }
    CommandProtocol& Protocol() { return protocol_; }

    // "KeepAlive" to every client, whether it gave the password or not.
    void KeepAliveTick();
    // The password changed: every connection signed in with another one ends now, so that
    // none of them keeps a place the owner's new sign-in needs.
    void SignOutOtherPasswords();

private:
    // Declared before the server: it outlives the connection threads that use it.
    CommandProtocol protocol_;
    TcpServer server_;
};

}  // namespace x10
