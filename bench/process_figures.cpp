// The headless program measured from outside, as a service runs it: time to the
// first greeting, resident memory before and after 100 000 requests, and the CPU
// it uses while idle with a client connected and the CM11A controller open.

#include "bench_table.h"
#include "cm11sim/cm11_simulator.h"
#include "support/test_client.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstring>
#include <fcntl.h>
#include <filesystem>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x10bench::Row;

namespace {

// The headless program in a directory of its own, with its settings there.
class Program {
public:
    explicit Program(const std::string& settings)
    {
        port_ = x10test::FreePort();
        QDir(dir_.path()).mkpath("config/Brastovel");
        QDir(dir_.path()).mkpath("runtime");
        std::ofstream(dir_.filePath("config/Brastovel/X10Halvorine.conf").toStdString())
            << "[General]\nTcpPort=" << port_ << "\n" << settings;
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
        const std::string cwd = dir_.path().toStdString();
        // The log lands in the working directory: run there.
        const std::string old = std::filesystem::current_path();
        std::filesystem::current_path(cwd);
        posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
        std::filesystem::current_path(old);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Connects until the greeting comes; false after 10 s.
    bool WaitForGreeting(x10test::TestClient& client)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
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

bool login(x10test::TestClient& c)
{
    c.Send("PASS~lanterns5086\r\n");
    return c.ReadReply().value_or("").rfind("VER~", 0) == 0;
}

}  // namespace

int main()
{
    auto row = [](const std::string& figure, const std::string& value, const std::string& spread,
                  const std::string& target, bool met) { Row(figure, value, spread, target, met); };
    char text[64];

    // 8. Start-up: process start to the greeting on a fresh connection.
    std::vector<double> startups;
    for (int run = 0; run < 15; ++run) {
        Program program("");
        x10test::TestClient client;
        const auto start = Clock::now();
        program.Start();
        if (!program.WaitForGreeting(client))
            return 1;
        startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::snprintf(text, sizeof text, "%.1fms", x10bench::Percentile(startups, 0.5));
    std::string worst = std::to_string(static_cast<int>(x10bench::Percentile(startups, 1.0))) + "ms";
    row("start-up to greeting (headless)", text, worst, "median < 100ms", x10bench::Percentile(startups, 0.5) < 100);

    // 7. Footprint after start-up and after 100 000 requests.
    {
        Program program("");
        program.Start();
        x10test::TestClient client;
        if (!program.WaitForGreeting(client) || !login(client))
            return 1;
        std::this_thread::sleep_for(200ms);
        const long before = program.RssKb();
        for (int i = 0; i < 100000; ++i) {
            client.Send(i % 2 ? "VERSION\r\n" : "DEVICE~sendplc~\"A1 ON\"\r\n");
            client.ReadReply();
        }
        const long after = program.RssKb();
        std::snprintf(text, sizeof text, "%.1fMB", before / 1024.0);
        std::string grown = "+" + std::to_string(after - before) + "kB";
        row("resident memory after start-up", text, "", "< 15MB", before < 15 * 1024);
        std::snprintf(text, sizeof text, "%.1fMB", after / 1024.0);
        row("resident memory after 100000 requests", text, grown, "< 15MB, growth < 1MB",
            after < 15 * 1024 && after - before < 1024);
    }

    // 6. Idle cost over 30 s: a client connected, the controller open on the simulator.
    {
        x10sim::Cm11Simulator sim;
        Program program("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
        program.Start();
        x10test::TestClient client;
        if (!program.WaitForGreeting(client) || !login(client))
            return 1;
        client.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
        client.ReadReply();
        sim.WaitFor([&] { return !sim.Commands().empty(); });
        const long start = program.CpuTicks();
        const auto began = Clock::now();
        while (Clock::now() - began < 30s) {
            client.ReadLine(1s);  // keep-alives
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const double share = 100.0 * (program.CpuTicks() - start) / sysconf(_SC_CLK_TCK) / seconds;
        std::snprintf(text, sizeof text, "%.3f%%", share);
        row("idle CPU, 30 s, client + controller open", text, "", "< 0.1% of one core", share < 0.1);
    }
    return 0;  // a missed target shows in the table
}
