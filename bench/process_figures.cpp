// The headless program measured from outside, as a service runs it: time to the
// first greeting, resident memory before and after 100 000 requests, and the CPU
// it uses while idle with a client connected and the CM11A controller open.
// Every reply read is checked: a wrong or missing one shows in its row and fails
// the run, and the remaining rows are still measured.

#include "bench_table.h"
#include "cm11sim/cm11_simulator.h"
#include "support/test_client.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstring>
#include <fcntl.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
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
            << "[General]\nTcpPort=" << port_ << "\nHttpPort=" << x10test::FreePort() << "\n" << settings;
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

// A wrong or missing reply: the request, then what came instead.
class WrongReply : public std::runtime_error {
public:
    WrongReply(const std::string& request, const std::optional<std::string>& got)
        : std::runtime_error(request + " -> " + (got ? "\"" + *got + "\"" : std::string("nothing")))
    {
    }
};

// Sends `request` and checks that each of the `lines` reply lines starts with `prefix`.
void expect(x10test::TestClient& c, const std::string& request, const std::string& prefix, int lines = 1)
{
    c.Send(request + "\r\n");
    for (int l = 0; l < lines; ++l) {
        const auto reply = c.ReadReply();
        if (!reply || reply->rfind(prefix, 0) != 0)
            throw WrongReply(request, reply);
    }
}

void greetAndLogIn(Program& program, x10test::TestClient& client)
{
    if (!program.WaitForGreeting(client))
        throw std::runtime_error("no greeting within 10 s");
    expect(client, "PASS~lanterns5086", "VER~");
}

// The CM11A interface, on the simulator.
std::string cm11Settings(const x10sim::Cm11Simulator& sim)
{
    return "Device=0\nComDevice1=" + sim.SlavePath() + "\n";
}

// One DEVICE request, answered and then seen on the CM11A's line.
void switchOnce(x10test::TestClient& client, x10sim::Cm11Simulator& sim)
{
    const size_t seen = sim.Commands().size();
    expect(client, "DEVICE~sendplc~\"A1 ON\"", "MSG~SENDPLC A1 ON");
    if (!sim.WaitFor([&] { return sim.Commands().size() > seen; }))
        throw std::runtime_error("the command never reached the CM11A's line");
}

}  // namespace

int main()
{
    bool failed = false;
    // A section that fails shows its reason in its row(s) and fails the run.
    auto fail = [&failed](const std::exception& e) {
        failed = true;
        std::fprintf(stderr, "process_figures: %s\n", e.what());
        return std::string("FAILED");
    };
    char text[64];

    // 8. Start-up: process start to the greeting on a fresh connection.
    {
        std::vector<double> startups;
        std::string worst;
        try {
            for (int run = 0, runs = x10bench::Count(15, 2); run < runs; ++run) {
                Program program("");
                x10test::TestClient client;
                const auto start = Clock::now();
                program.Start();
                if (!program.WaitForGreeting(client))
                    throw std::runtime_error("no greeting within 10 s");
                startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            worst = std::to_string(static_cast<int>(x10bench::Percentile(startups, 1.0))) + "ms";
        } catch (const std::exception& e) {
            worst = fail(e);
        }
        std::snprintf(text, sizeof text, "%.1fms", x10bench::Percentile(startups, 0.5));
        Row("start-up to greeting (headless)", text, worst, "median < 100ms",
            !startups.empty() && x10bench::Percentile(startups, 0.5) < 100);
    }

    // 7. Footprint after start-up and after 100 000 requests: the version and the device
    // list in turn, and every hundredth a device command through the CM11A simulator.
    {
        const int requests = x10bench::Count(100000, 300);
        long before = -1, after = -1;
        std::string problem;
        try {
            x10sim::Cm11Simulator sim;
            Program program(cm11Settings(sim));
            program.Start();
            x10test::TestClient client;
            greetAndLogIn(program, client);
            std::this_thread::sleep_for(200ms);
            before = program.RssKb();
            for (int i = 0; i < requests; ++i) {
                if (i % 100 == 99)
                    switchOnce(client, sim);
                else if (i % 2 == 0)
                    expect(client, "VERSION", "VER~");
                else
                    expect(client, "LIST", "Device~", 5);  // the five slots enabled by default
            }
            after = program.RssKb();
        } catch (const std::exception& e) {
            problem = fail(e);
        }
        std::snprintf(text, sizeof text, "%.1fMB", before / 1024.0);
        Row("resident memory after start-up", before < 0 ? "-" : text, before < 0 ? problem : "", "< 15MB",
            before >= 0 && before < 15 * 1024);
        std::snprintf(text, sizeof text, "%.1fMB", after / 1024.0);
        Row("resident memory after " + std::to_string(requests) + " requests", after < 0 ? "-" : text,
            after < 0 ? problem : "+" + std::to_string(after - before) + "kB", "< 15MB, growth < 1MB",
            after >= 0 && after < 15 * 1024 && after - before < 1024);
    }

    // 6. Idle cost: a client connected, the controller open on the simulator.
    {
        const auto idle = x10bench::Count(30s, 2s);
        std::string value = "-", problem;
        double share = 1;
        try {
            x10sim::Cm11Simulator sim;
            Program program(cm11Settings(sim));
            program.Start();
            x10test::TestClient client;
            greetAndLogIn(program, client);
            switchOnce(client, sim);
            const long start = program.CpuTicks();
            const auto began = Clock::now();
            while (Clock::now() - began < idle) {
                const auto line = client.ReadLine(1s);  // keep-alives only
                if (!line && client.Closed())
                    throw std::runtime_error("the program closed the idle connection");
                if (line && *line != "KeepAlive")
                    throw WrongReply("(nothing)", line);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            share = 100.0 * static_cast<double>(program.CpuTicks() - start) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                    seconds;
            std::snprintf(text, sizeof text, "%.3f%%", share);
            value = text;
        } catch (const std::exception& e) {
            problem = fail(e);
        }
        Row("idle CPU, " + std::to_string(idle.count()) + " s, client + controller open", value, problem,
            "< 0.1% of one core", problem.empty() && share < 0.1);
    }
    // A missed target shows in the table; a wrong reply or a failed step fails the run.
    return failed ? 1 : 0;
}
