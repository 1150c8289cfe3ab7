/*
 * Wires the request protocol to the TCP server. The protocol's broadcast hook queues lines through
 * the server to connections that are signed in with the current password. The server's execute
 * handler runs the protocol once per request line on each connection thread, and both share one
 * trusted-address list. Start reports a port in use as an endpoint start error, and a password
 * change ends every authenticated connection whose password is no longer in force.
 */
#include "server/protocol_endpoint.h"

namespace x10 {

ProtocolEndpoint::ProtocolEndpoint(Logger& log, DeviceControl& control, std::function<std::string()> password,
                                   std::function<std::string()> versionText,
                                   std::shared_ptr<TrustedAddresses> trusted)
    : protocol_(log, control,
                ProtocolHooks{std::move(password), std::move(versionText),
                              [this](const std::vector<std::string>& lines) {
                                  // server_ is constructed after protocol_, but this hook only
                                  // runs once requests arrive, by which time the server exists.
                                  server_.BroadcastLines(
                                      lines, [this](const TcpConnection& c) { return protocol_.SignedIn(c); });
                              }},
                // One list for the password checks and the server's places (its own when none is given).
                {}, trusted ? trusted : (trusted = std::make_shared<TrustedAddresses>())),
      server_(log)
{
    // When no list was passed, `trusted` was filled in the initializer, so the server gets the
    // same list the protocol holds.
    server_.SetTrustedAddresses(std::move(trusted));
    server_.SetExecuteHandler([this](TcpConnection& connection) { protocol_.Execute(connection); });
}

void ProtocolEndpoint::Start()
{
    try {
        server_.Activate();
    } catch (const EBindError&) {
        throw EndpointStartError("X10Halvorine could not bind to port " + std::to_string(server_.DefaultPort()));
    }
}

void ProtocolEndpoint::Stop()
{
    server_.Deactivate();
}

void ProtocolEndpoint::SignOutOtherPasswords()
{
    // Authenticated() alone is not enough here: SignedIn also compares against the password in
    // force now, so only connections holding an older password are ended.
    server_.EndConnections([this](const TcpConnection& c) { return c.Authenticated() && !protocol_.SignedIn(c); });
}

void ProtocolEndpoint::KeepAliveTick()
{
    if (server_.Active())
        server_.BroadcastLines({"KeepAlive"});
}

}  // namespace x10
