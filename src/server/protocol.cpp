#include "server/protocol.h"

#include "common/fields.h"
#include "common/strconv.h"

#include <algorithm>
#include <functional>

namespace x10 {
namespace {

// A request's lines through its connection's request log, so that every line it logs
// counts against the connection's limit.
class RequestLines final : public Logger {
public:
    RequestLines(RequestLog* requests, Logger& log) : requests_(requests), log_(log) {}
    void AddLogEntry(const std::string& title, const std::string& description) override
    {
        if (requests_ != nullptr)
            requests_->Add(log_, title, description);
        else
            log_.AddLogEntry(title, description);
    }

private:
    RequestLog* const requests_;
    Logger& log_;
};

}  // namespace

std::string DeviceListLine(const std::string& name, const std::string& id, int type)
{
    // Names stored before control characters were refused in them must not break or turn
    // the lines a client reads: written as the log writes them.
    return "Device~" + EscapeControlBytes(name) + "~" + EscapeControlBytes(id) + "~" + std::to_string(type);
}

void SortDeviceList(std::vector<std::string>& lines)
{
    // std::string compares bytes as unsigned, the shorter of a prefix pair first.
    std::stable_sort(lines.begin(), lines.end(), std::greater<>());
}

std::vector<std::string> DeviceListLines(const std::vector<DeviceInfo>& devices, Logger& log)
{
    std::vector<std::string> lines;
    for (const DeviceInfo& device : devices) {
        if (!device.settings.Enabled)
            continue;
        lines.push_back(DeviceListLine(device.settings.Name, device.settings.Id, ToInt(device.settings.Type)));
        LogQuietly(log, " DEVICE", lines.back());
    }
    SortDeviceList(lines);
    return lines;
}

CommandProtocol::CommandProtocol(Logger& log, DeviceControl& control, ProtocolHooks hooks,
                                 PasswordThrottle::Clock clock, std::shared_ptr<TrustedAddresses> trusted)
    : log_(log), control_(control), hooks_(std::move(hooks)),
      throttle_(std::move(clock), PasswordThrottle::kLongestDelay, std::move(trusted))
{
}

void CommandProtocol::sendDeviceList(Logger& requestLines)
{
    try {
        std::lock_guard lock(listMutex_);
        const std::vector<std::string> lines = DeviceListLines(control_.Devices(), requestLines);
        // The list names the devices and their addresses: only for clients that gave the password.
        if (hooks_.sendToAuthenticated)
            hooks_.sendToAuthenticated(lines);
    } catch (const std::exception& e) {
        LogQuietly(requestLines, " ERROR", e.what());
    }
}

ProtocolReply CommandProtocol::Handle(const std::string& line, bool& authenticated, const RequestOrigin& origin)
{
    const std::string key = TrimBlanks(UpperCase(line));
    std::string logged = line;
    if (StartsWith(key, "PASS")) {
        // The password never reaches the log: the request word and a mask stand in.
        FieldList fields;
        SplitFields(line, '~', fields);
        logged = (fields.Count() > 0 ? fields[0] : std::string()) + "~********";
    }
    Logger& out = origin.log != nullptr ? *origin.log : log_;
    RequestLines requestLines(origin.requests, out);
    LogQuietly(requestLines, "COMMAND", logged);
    try {
        return handleRequest(line, authenticated, origin, requestLines);
    } catch (const std::exception& e) {
        // A failed password names the address it came from.
        const bool password = StartsWith(key, "PASS") && !origin.peer.empty();
        LogQuietly(out, " ERROR", (password ? "[" + origin.peer + "] " : std::string()) + e.what());
        return ProtocolReply{std::string("ERR~") + e.what(), true};
    }
}

ProtocolReply CommandProtocol::handleRequest(const std::string& line, bool& authenticated, const RequestOrigin& origin,
                                             Logger& lines)
{
    const std::string key = TrimBlanks(UpperCase(line));
    const std::string version = hooks_.versionText ? hooks_.versionText() : std::string();

    if (StartsWith(key, "VERSION"))
        return ProtocolReply{"VER~" + version};

    if (StartsWith(key, "PASS")) {
        FieldList fields;
        SplitFields(line, '~', fields);
        const std::string& given = fields[1];
        const auto verdict = throttle_.Check(origin.peer, [&] {
            return ConstantTimeEquals(given, hooks_.password ? hooks_.password() : std::string());
        });
        if (verdict != PasswordThrottle::Verdict::Right) {
            authenticated = false;
            throw Exception(verdict == PasswordThrottle::Verdict::Refused ? "Too many attempts, try again later"
                                                                         : "Passwords Do Not Match!");
        }
        // The signed-in clients are as many as allowed: the text the server's log has
        // always given for a full house.
        if (origin.signIn && !origin.signIn())
            throw Exception("Too many connections.");
        authenticated = true;
        return ProtocolReply{"VER~" + version};
    }

    if (StartsWith(key, "LIST")) {
        if (!authenticated)
            throw Exception("Password Required!");
        sendDeviceList(lines);
        return ProtocolReply{};
    }

    if (StartsWith(key, "DEVICE")) {
        if (!authenticated)
            throw Exception("Password Required!");
        FieldList fields;
        SplitFields(line, '~', fields);
        const std::string action = fields[1];
        const std::string command = fields[2];
        // One request, one command: a second quoted text would otherwise be dropped unheard.
        if (fields.Count() > 3 && fields.Quoted(2))
            throw Exception("The command must be one quoted text with nothing after it");
        // The reply comes once the interface has the command; a failure is the client's to hear.
        // Read here, once: what is no command is refused before anything reaches device control.
        const CommandRequest request = ReadDeviceRequest(action, command);
        if (request.command.kind != TextCommand::Kind::Command)
            throw Exception(request.command.error);
        // Control bytes around the words are trimmed by the reading, yet the reply echoes the
        // text as sent: a text holding any is refused, so that none reaches a client raw.
        if (std::any_of(command.begin(), command.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            throw Exception("The command must not hold control characters");
        const CommandResult result = control_.Execute(request, CommandOrigin::Network);
        if (!result.ok)
            throw Exception(result.message);
        return ProtocolReply{"MSG~" + UpperCase(action + " " + command)};
    }

    throw Exception("Unknown TCP Command");
}

size_t CommandProtocol::passwordFingerprint() const
{
    return std::hash<std::string>{}(hooks_.password ? hooks_.password() : std::string());
}

bool CommandProtocol::SignedIn(const TcpConnection& connection) const
{
    return connection.Authenticated() && connection.PasswordFingerprint() == passwordFingerprint();
}

void CommandProtocol::Execute(TcpConnection& connection)
{
    const std::string line = connection.ReadLn();
    // The password a PASS on this line is checked against, taken before the check.
    const size_t fingerprint = passwordFingerprint();
    bool authenticated = connection.Authenticated() && connection.PasswordFingerprint() == fingerprint;
    if (connection.Authenticated() && !authenticated)
        connection.SetAuthenticated(false);  // signed in with a password changed since
    const ProtocolReply reply = Handle(line, authenticated,
                                       RequestOrigin{connection.PeerAddress(), &connection.Requests(),
                                                     &connection.Log(), [&connection] { return connection.SignIn(); }});
    // A client that just gave the password hears its reply before any list broadcast to it;
    // one that lost it hears no list after its reply.
    if (!authenticated)
        connection.SetAuthenticated(false);
    if (!reply.line.empty())
        connection.WriteLn(reply.line);
    if (authenticated) {
        connection.SetPasswordFingerprint(fingerprint);
        connection.SetAuthenticated(true);
    }
    if (reply.error) {
        connection.WaitForDisconnect(errorPause_);
        connection.Release();
    }
}

}  // namespace x10
