// The command-line remote: speaks the protocol to a running server, nothing more.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace x10 {

// How the remote ends; the values are its exit codes and never change.
enum class RemoteExit : int {
    Ok = 0,
    ServerError = 1,  // the server answered "ERR~"
    Usage = 2,
    NoConnection = 3,  // cannot connect, or the connection broke
};

struct RemoteOptions {
    bool help = false;  // --help: the usage went to `out`; nothing to run
    std::string host = "127.0.0.1";
    int port = 6003;
    std::string password;
    bool havePassword = false;
    std::string usbAction = "sendplc";
    // --wait: through the web API, which answers once the interface confirmed the command.
    bool wait = false;
    int webPort = 6080;
    bool https = false;
    std::string caFile;  // a certificate to trust for --https, beside the system's
    std::vector<std::string> command;  // "on", "A1"
};

// Reads the options; the password comes from --password-file or the environment
// variable X10HALVORINE_PASSWORD, never from an argument. Returns Ok or Usage
// (with the reason and the usage on `err`); --help writes the usage to `out` and sets
// `options.help`.
RemoteExit ParseRemoteOptions(int argc, char* argv[], RemoteOptions& options, std::ostream& out, std::ostream& err);

// Connects, authenticates and runs the command; the reply goes to `out`, errors to `err`.
// With --wait, through the web API (RunWaiting, which needs a QCoreApplication).
RemoteExit RunRemote(const RemoteOptions& options, std::ostream& out, std::ostream& err);

extern const char* const kRemoteUsageText;

}  // namespace x10
