// The headless program run from outside, as a service runs it: in a directory of its
// own with its settings there, spoken to over its TCP port, its resident memory and CPU
// time read from /proc. Shared by the benchmarks that measure the program whole.
#pragma once

#include "cm11sim/cm11_simulator.h"
#include "support/test_client.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstring>
#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace x10bench {

using namespace std::chrono_literals;

// The headless program in a directory of its own, with its settings there.
class Program {
public:
    explicit Program(const std::string& settings)
    {
        port_ = x10test::FreePort();
        QDir(dir_.path()).mkpath("config/Brastovel");
        QDir(dir_.path()).mkpath("runtime");
        std::ofstream(dir_.filePath("config/Brastovel/X10Halvorine.conf").toStdString())
            << "[General]\nTcpPort=" << port_ << "\nHttpPort=" << x10test::FreePort() << "\n" << settings;
    }

    // A file beside the settings file (automation.json), before Start.
    void WriteBesideSettings(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_.filePath(QString::fromStdString("config/Brastovel/" + name)).toStdString()) << text;
    }
    ~Program() { Stop(); }

    void Start()
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("XDG_CONFIG_HOME=" + dir_.filePath("config").toStdString());
        env.push_back("XDG_RUNTIME_DIR=" + dir_.filePath("runtime").toStdString());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char program[] = X10_PROGRAM;
        char headless[] = "--headless";
        char* argv[] = {program, headless, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The log lands in the working directory: run there.
        const std::string cwd = dir_.path().toStdString();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        const int error = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(error));
        }
    }

    // Connects until the greeting comes; false after 10 s.
    bool WaitForGreeting(x10test::TestClient& client)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client.Connect(port_) && client.ReadLine(2s))
                return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    }

    void Stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    long RssKb() const { return statusValue("VmRSS:"); }
    // Of it, the anonymous pages (heap, stacks): the program's own, against the shared
    // libraries' pages that it only maps.
    long RssAnonKb() const { return statusValue("RssAnon:"); }
    // User plus system CPU time in clock ticks.
    long CpuTicks() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
    // User plus system CPU time of all its threads in nanoseconds, from the scheduler's
    // own accounting (clock ticks are 10 ms: too coarse for a few seconds of idling).
    long long CpuNanos() const
    {
        long long total = 0;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream in(task.path() / "schedstat");
            long long onCpu = 0;
            if (in >> onCpu)
                total += onCpu;
        }
        return total;
    }
    int Port() const { return port_; }

private:
    long statusValue(const char* key) const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0)
                return std::stol(line.substr(std::strlen(key)));
        return -1;
    }

    QTemporaryDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A wrong or missing reply: the request, then what came instead.
class WrongReply : public std::runtime_error {
public:
    WrongReply(const std::string& request, const std::optional<std::string>& got)
        : std::runtime_error(request + " -> " + (got ? "\"" + *got + "\"" : std::string("nothing")))
    {
    }
};

// Sends `request` and checks that each of the `lines` reply lines starts with `prefix`.
inline void Expect(x10test::TestClient& c, const std::string& request, const std::string& prefix, int lines = 1)
{
    c.Send(request + "\r\n");
    for (int l = 0; l < lines; ++l) {
        const auto reply = c.ReadReply();
        if (!reply || reply->rfind(prefix, 0) != 0)
            throw WrongReply(request, reply);
    }
}

inline void GreetAndLogIn(Program& program, x10test::TestClient& client)
{
    if (!program.WaitForGreeting(client))
        throw std::runtime_error("no greeting within 10 s");
    Expect(client, "PASS~lanterns5086", "VER~");
}

// The CM11A interface, on the simulator.
inline std::string Cm11Settings(const x10sim::Cm11Simulator& sim)
{
    return "Device=0\nComDevice1=" + sim.SlavePath() + "\n";
}

// One DEVICE request, answered and then seen on the CM11A's line.
inline void SwitchOnce(x10test::TestClient& client, x10sim::Cm11Simulator& sim)
{
    const size_t seen = sim.Commands().size();
    Expect(client, "DEVICE~sendplc~\"A1 ON\"", "MSG~SENDPLC A1 ON");
    if (!sim.WaitFor([&] { return sim.Commands().size() > seen; }))
        throw std::runtime_error("the command never reached the CM11A's line");
}

}  // namespace x10bench
