/*
 * Runs the built program as a child process from a temporary folder, with the simulator library
 * preloaded, and drives it through two channels: a TCP connection that signs in on first use, and
 * the simulator's control socket. Start must come first. It picks free ports, writes the settings,
 * and waits for both the started line in the log and the socket connection. Tcp, Control, Packets
 * and Notes rely on that. Stop, also called by the destructor, drops the TCP client and then ends
 * the process. Log rereads the log file on every call, which is what lets Logged poll it.
 */
#include "support/cm15sim_program.h"

#include "cm15sim/cm15_wire.h"
#include "support/program_folder.h"

#include <csignal>
#include <fstream>
#include <sstream>

namespace x10test {

Cm15SimProgram::Cm15SimProgram(std::string model) : model_(std::move(model)) {}

Cm15SimProgram::~Cm15SimProgram()
{
    if (process_.state() != QProcess::NotRunning)
        Stop();
}

void Cm15SimProgram::SetEnvironment(const std::string& name, const std::string& value)
{
    more_.insert(QString::fromStdString(name), QString::fromStdString(value));
}

bool Cm15SimProgram::Start(const std::string& more)
{
    // Both ports are picked before the settings are written, because the settings file carries
    // them. A later Start picks new ones.
    tcpPort_ = FreePort();
    httpPort_ = FreePort();
    WriteProgramSettings(dir_, "[General]\nTcpPort=" + std::to_string(tcpPort_) + "\nHttpPort=" +
                                   std::to_string(httpPort_) + "\nDevice=1\n" + more);
    const QString socket = dir_.filePath("cm15sim.sock");
    QProcessEnvironment env = ProgramEnvironment(dir_);
    // A sanitized program needs its sanitizer's runtime first in the preload list: the
    // runtime checks that it comes before every other library.
    QString preload = X10_CM15SIM_LIBRARY;
    if (const QString runtime = X10_SANITIZER_RUNTIME; !runtime.isEmpty())
        preload = runtime + " " + preload;
    env.insert("LD_PRELOAD", preload);
    env.insert("CM15SIM_MODEL", QString::fromStdString(model_));
    env.insert("CM15SIM_SOCKET", socket);
    // Variables from SetEnvironment go in last, so they override any of the same name set above.
    env.insert(more_);
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(dir_.path());
    process_.start(X10_PROGRAM, {"--headless"});
    if (!process_.waitForStarted(30000)) {
        failure_ = "the program did not start";
        return false;
    }
    // A started process is not yet a running program. The started line in its log shows it came
    // up.
    if (!Logged("X10Halvorine [STARTED]")) {
        failure_ = "no [STARTED] in the log:\n" + Log() + StandardError();
        return false;
    }
    if (!control_.Connect(socket.toStdString())) {
        failure_ = "the simulator does not listen:\n" + StandardError();
        return false;
    }
    return true;
}

int Cm15SimProgram::Stop()
{
    // The TCP client is dropped first. After a restart, the next Tcp call connects and signs in
    // afresh.
    tcp_.reset();
    if (process_.state() == QProcess::NotRunning)
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    // If the program has not ended after 60 s, it is killed and -1 is returned whatever happens
    // next.
    if (!process_.waitForFinished(60000)) {
        process_.kill();
        process_.waitForFinished(10000);
        return -1;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

std::string Cm15SimProgram::Log() const
{
    std::ifstream in(dir_.filePath("x10halvorine.log").toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Cm15SimProgram::Logged(const std::string& text, std::chrono::milliseconds timeout) const
{
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::string Cm15SimProgram::StandardError()
{
    // readAllStandardError drains Qt's buffer, so the text is accumulated here. Each call returns
    // everything read so far.
    standardError_ += process_.readAllStandardError().toStdString();
    return standardError_;
}

std::optional<std::string> Cm15SimProgram::Tcp(const std::string& request)
{
    if (!tcp_) {
        tcp_.emplace();
        if (!tcp_->Connect(tcpPort_) || tcp_->ReadLine() != "1000 X10Halvorine Server")
            return std::nullopt;
        tcp_->Send("PASS~lanterns5086\r\n");
        if (!tcp_->ReadReply().value_or("").starts_with("VER~"))
            return std::nullopt;
    }
    tcp_->Send(request + "\r\n");
    // A command waits for the device's answers; a silent one takes seconds per packet.
    std::optional<std::string> reply = tcp_->ReadReply(60s);
    // After an error the server closes the connection: the next request opens another.
    if (!reply || reply->starts_with("ERR~"))
        tcp_.reset();
    return reply;
}

std::optional<std::vector<std::string>> Cm15SimProgram::Control(const std::string& request)
{
    return control_.Request(request);
}

std::vector<std::vector<uint8_t>> Cm15SimProgram::Packets()
{
    std::vector<std::vector<uint8_t>> packets;
    // A failed request yields no packets. For a line such as "packet 0 15 ab cd", hex gets " ab
    // cd", the rest of the line after ms. A line whose hex does not parse becomes an empty packet,
    // so positions still match the simulator's order.
    for (const std::string& line : control_.Request("packets").value_or(std::vector<std::string>{})) {
        // "packet <index> <ms> <hex>"
        std::istringstream in(line);
        std::string word, index, ms, hex;
        in >> word >> index >> ms;
        std::getline(in, hex);
        packets.push_back(x10sim::ParseHex(hex).value_or(std::vector<uint8_t>{}));
    }
    return packets;
}

bool Cm15SimProgram::WaitForPackets(size_t count, std::chrono::milliseconds timeout)
{
    // Each poll fetches the whole packet list from the simulator again.
    return WaitUntil([&] { return Packets().size() >= count; }, timeout);
}

std::vector<std::string> Cm15SimProgram::Notes()
{
    // If the simulator gives no answer, this note shows up in a test's output instead of looking
    // like an empty list.
    return control_.Request("notes").value_or(std::vector<std::string>{"the simulator did not answer"});
}

}  // namespace x10test
