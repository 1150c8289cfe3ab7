/*
 * Runs the command-line remote's plain protocol: ParseRemoteOptions turns the arguments and the
 * password into RemoteOptions and checks the command's word count, then RunRemote opens a Line to
 * the server, checks its greeting, sends PASS when a password is known, and sends one command.
 * Line owns the socket and a receive buffer, so one Connect comes before any Send or Read.
 * Failures travel as two exception types, ConnectionLost and ServerRefused, caught only in
 * RunRemote and turned into exit codes 3 and 1.
 */
#include "remote/remote.h"

#include "common/fields.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace x10 {

// Goes to `out` when --help asks for it, and to `err` after the reason of any usage error.
const char* const kRemoteUsageText =
    "Usage: x10halvorine-remote [--host H] [--port P] [--password-file FILE] [--usb-action WORD] COMMAND\n"
    "       x10halvorine-remote --wait [--host H] [--web-port P] [--https] [--ca-file FILE] COMMAND\n"
    "\n"
    "Commands: version, list, on ADDR, off ADDR, dim ADDR N, bright ADDR N, all-on, all-off\n"
    "ADDR is an X10 address such as A1. The password is read from --password-file or from\n"
    "the environment variable X10HALVORINE_PASSWORD. --usb-action chooses the action word\n"
    "for a USB interface (sendplc, the default, or sendrf).\n"
    "--wait waits until the interface has confirmed the command, through the web remote\n"
    "(on --web-port, 6080 by default; --https when it serves HTTPS, --ca-file for its own\n"
    "certificate) with the same password. It switches the devices of the web remote's list,\n"
    "each by the path its slot names, and tells which way the command went.\n"
    "Exit codes: 0 done, 1 the server refused or the command failed (its message on standard\n"
    "error), 2 usage, 3 no connection.\n";

namespace {

// A connection that broke or never came.
struct ConnectionLost {
    // Printed after the program's name on `err`; the run then ends with NoConnection.
    std::string reason;
};

// One TCP connection holding line-based traffic; bytes received past the current line wait in
// buffer_ for the next Read.
class Line {
public:
    // fd_ stays -1 until a Connect succeeds, so an object that never connected closes nothing.
    ~Line()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void Connect(const std::string& host, int port)
    {
        // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses for the host; each is
        // tried in turn.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
            throw ConnectionLost{"cannot find host " + host};
        // Stops at the first address that connects; a socket that failed to connect is closed
        // before the next is tried.
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            // SOCK_CLOEXEC keeps the socket out of any program this process starts.
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
                fd_ = fd;
            else if (fd >= 0)
                ::close(fd);
        }
        ::freeaddrinfo(found);
        // Reached when every address failed, which the loop leaves as fd_ == -1.
        if (fd_ < 0)
            throw ConnectionLost{"cannot connect to " + host + ":" + std::to_string(port)};
    }

    void Send(const std::string& line)
    {
        // Each protocol line goes out ending in CR LF.
        const std::string data = line + "\r\n";
        size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, so the loop continues from `sent`; MSG_NOSIGNAL
            // turns writing to a closed peer into an error return rather than a SIGPIPE that would
            // end the process.
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw ConnectionLost{"the connection broke"};
            sent += static_cast<size_t>(n);
        }
    }

    // The next line that is not a keep-alive.
    std::string Read()
    {
        for (;;) {
            const std::string line = readAny();
            // Keep-alives are dropped here, so every caller sees only real replies.
            if (line != "KeepAlive")
                return line;
        }
    }

private:
    // Cuts one line at the first LF and drops a trailing CR, so lines ending in either "\r\n" or
    // "\n" read the same; the socket is read only when the buffer holds no whole line yet.
    std::string readAny()
    {
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            // A poll result of 0 (the minute passed) and -1 (an error) both end the connection.
            pollfd p{fd_, POLLIN, 0};
            // The server answers at once; a minute of silence means it is gone.
            if (::poll(&p, 1, 60000) <= 0)
                throw ConnectionLost{"no answer from the server"};
            char chunk[4096];
            // recv returns 0 when the server closed the connection in order.
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                throw ConnectionLost{"the server closed the connection"};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // -1 while not connected.
    int fd_ = -1;
    // Received bytes not yet returned as a line.
    std::string buffer_;
};

// A reply "ERR~message" becomes exit code 1.
struct ServerRefused {
    // The reply's text after "ERR~", shown to the user as it stands.
    std::string message;
};

// rfind with position 0 tests only for the prefix; any reply without "ERR~" is returned unchanged.
std::string checked(const std::string& reply)
{
    if (reply.rfind("ERR~", 0) == 0)
        throw ServerRefused{reply.substr(4)};
    return reply;
}

// A device line is "Device~name~address~type", the texts as they stand: a name may
// hold blanks and even "~", so the address and type are the last two parts.
void printList(const std::vector<std::string>& lines, std::ostream& out)
{
    // One parsed device; `type` is replaced by its words before printing.
    struct Row {
        std::string name, address, type;
    };
    std::vector<Row> rows;
    // Starts at 4, the width of the "NAME" header, and grows to the longest name, so the columns
    // line up with two blanks between.
    size_t width = 4;
    for (const std::string& line : lines) {
        // Example: "Device~Hall lamp~A1~0" gives typeAt at the last '~' and addressAt at the one
        // before it, so the name is "Hall lamp", the address "A1" and the type "0"; testing typeAt
        // == 0 first keeps typeAt - 1 from wrapping around.
        const size_t typeAt = line.rfind('~');
        const size_t addressAt = typeAt == std::string::npos || typeAt == 0 ? std::string::npos : line.rfind('~', typeAt - 1);
        // Lines that do not start with "Device~" or lack two more '~' are skipped without a
        // message.
        if (line.rfind("Device~", 0) != 0 || addressAt == std::string::npos || addressAt < 6)
            continue;
        Row row{line.substr(7, addressAt - 7), line.substr(addressAt + 1, typeAt - addressAt - 1),
                line.substr(typeAt + 1)};
        // "0" is shown as power line, "1" as radio, anything else as none.
        row.type = row.type == "0" ? "power line" : row.type == "1" ? "radio" : "none";
        width = std::max(width, row.name.size());
        rows.push_back(row);
    }
    out << std::left << std::setw(static_cast<int>(width) + 2) << "NAME" << std::setw(9) << "ADDRESS" << "TYPE\n";
    for (const Row& row : rows)
        out << std::left << std::setw(static_cast<int>(width) + 2) << row.name << std::setw(9) << row.address
            << row.type << "\n";
}

// Digits only, and few enough to be read as an int.
bool isWholeNumber(const std::string& text)
{
    // At most 9 digits keeps the largest value, 999999999, within an int, so std::stoi on a
    // checked text cannot throw out_of_range.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

RemoteExit ParseRemoteOptions(int argc, char* argv[], RemoteOptions& options, std::ostream& out, std::ostream& err)
{
    // Every usage error returns through this, so the reason and the full usage text always go to
    // `err` together.
    auto usage = [&err](const std::string& reason) {
        err << "x10halvorine-remote: " << reason << "\n" << kRemoteUsageText;
        return RemoteExit::Usage;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it; false when the option
        // is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string text;
        // Returns at once: later arguments go unchecked and the environment is not read.
        if (arg == "--help" || arg == "-h") {
            // Asked for: the usage is the answer, not an error.
            out << kRemoteUsageText;
            options.help = true;
            return RemoteExit::Ok;
        } else if (arg == "--host") {
            if (!value(options.host))
                return usage("--host needs a value");
        } else if (arg == "--port") {
            // --port accepts 0 to 65535, while --web-port below also rejects 0.
            if (!value(text) || !isWholeNumber(text) || std::stoi(text) > 65535)
                return usage("--port needs a port number");
            options.port = std::stoi(text);
        } else if (arg == "--password-file") {
            if (!value(text))
                return usage("--password-file needs a file");
            std::ifstream in(text);
            if (!in)
                return usage("cannot read the password file " + text);
            // Only the file's first line is the password; a CR left by a CR LF line end is
            // dropped.
            std::getline(in, options.password);
            if (!options.password.empty() && options.password.back() == '\r')
                options.password.pop_back();
            // Set even when that first line is empty, so an empty password is sent as it is and
            // X10HALVORINE_PASSWORD is not consulted.
            options.havePassword = true;
        } else if (arg == "--wait") {
            options.wait = true;
        } else if (arg == "--web-port") {
            if (!value(text) || !isWholeNumber(text) || std::stoi(text) < 1 || std::stoi(text) > 65535)
                return usage("--web-port needs a port number");
            options.webPort = std::stoi(text);
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--ca-file") {
            if (!value(options.caFile))
                return usage("--ca-file needs a file");
        } else if (arg == "--usb-action") {
            if (!value(options.usbAction))
                return usage("--usb-action needs a word");
        } else if (arg == "--password") {
            return usage("the password is not taken from the command line, where other users can see it; "
                         "use --password-file or X10HALVORINE_PASSWORD");
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage("unknown option " + arg);
        } else {
            // Words collect in order, so options may stand between them, e.g. "on --host h A1".
            options.command.push_back(arg);
        }
    }
    // The environment counts only when no --password-file was given.
    if (!options.havePassword) {
        if (const char* env = std::getenv("X10HALVORINE_PASSWORD")) {
            options.password = env;
            options.havePassword = true;
        }
    }

    const auto& c = options.command;
    if (c.empty())
        return usage("no command given");
    const std::string& word = c[0];
    // The count includes the command word: "dim A1 5" needs 3, "on A1" 2, "list" 1; 0 marks an
    // unknown word.
    const size_t wanted = (word == "version" || word == "list" || word == "all-on" || word == "all-off") ? 1
                          : (word == "on" || word == "off")                                         ? 2
                          : (word == "dim" || word == "bright")                                     ? 3
                                                                                                    : 0;
    if (wanted == 0)
        return usage("unknown command " + word);
    if (c.size() != wanted)
        return usage("wrong number of arguments for " + word);
    // Only the amount is checked here; the address goes to the server as typed.
    if (wanted == 3 && !isWholeNumber(c[2]))
        return usage(word + " needs a whole number amount");
    // --wait handles only switching commands, so version and list are refused before any
    // connection.
    if (options.wait && (word == "version" || word == "list"))
        return usage("--wait goes with on, off, dim, bright, all-on and all-off");
    return RemoteExit::Ok;
}

// Expects options that ParseRemoteOptions accepted: command[0] exists and has its full word count.
RemoteExit RunRemote(const RemoteOptions& options, std::ostream& out, std::ostream& err)
{
    const std::string& word = options.command[0];
    try {
        Line line;
        line.Connect(options.host, options.port);
        // The server's first line must start with "1000 "; anything else means the peer speaks
        // another protocol.
        if (line.Read().rfind("1000 ", 0) != 0)
            throw ConnectionLost{"that is not an X10 Halvorine server"};
        // Without a password no PASS is sent; the server's reply to the command decides whether
        // that was enough.
        if (options.havePassword) {
            line.Send("PASS~" + QuoteField(options.password, '~'));
            // The PASS reply is only checked for "ERR~" and otherwise thrown away.
            checked(line.Read());
        }

        if (word == "version") {
            line.Send("VERSION");
            out << checked(line.Read()) << "\n";
        } else if (word == "list") {
            // The list has no end marker: the reply to a VERSION sent after it ends it.
            line.Send("LIST");
            // Every reply up to the one starting "VER~" is a device line; an "ERR~" among them
            // ends the run as ServerError.
            line.Send("VERSION");
            std::vector<std::string> devices;
            for (std::string reply = checked(line.Read()); reply.rfind("VER~", 0) != 0; reply = checked(line.Read()))
                devices.push_back(reply);
            printList(devices, out);
        } else {
            const auto& c = options.command;
            std::string text;
            // Builds the device text: "all-on" gives "Z99 ON", "on A1" gives "A1 ON", "dim A1 5"
            // gives "A1 DIM 5".
            if (word == "all-on" || word == "all-off")
                text = std::string("Z99 ") + (word == "all-on" ? "ON" : "OFF");
            else if (word == "on" || word == "off")
                text = c[1] + (word == "on" ? " ON" : " OFF");
            else
                text = c[1] + (word == "dim" ? " DIM " : " BRIGHT ") + c[2];
            // Both fields pass through QuoteField with '~' as the separator, the character that
            // divides the DEVICE line's fields.
            line.Send("DEVICE~" + QuoteField(options.usbAction, '~') + "~" + QuoteField(text, '~'));
            out << checked(line.Read()) << "\n";
        }
        return RemoteExit::Ok;
    } catch (const ConnectionLost& lost) {
        err << "x10halvorine-remote: " << lost.reason << "\n";
        return RemoteExit::NoConnection;
    } catch (const ServerRefused& refused) {
        err << "x10halvorine-remote: " << refused.message << "\n";
        return RemoteExit::ServerError;
    }
}

}  // namespace x10
