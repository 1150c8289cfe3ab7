// The headless program measured from outside, as a service runs it: time to the
// first greeting, resident memory before and after 100 000 requests, and the CPU
// it uses while idle with a client connected and the CM11A controller open.
// Every reply read is checked: a wrong or missing one shows in its row and fails
// the run, and the remaining rows are still measured.

#include "bench_table.h"
#include "headless_program.h"

#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x10bench::Program;
using x10bench::Row;
using x10bench::WrongReply;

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
            Program program(x10bench::Cm11Settings(sim));
            program.Start();
            x10test::TestClient client;
            x10bench::GreetAndLogIn(program, client);
            std::this_thread::sleep_for(200ms);
            before = program.RssKb();
            for (int i = 0; i < requests; ++i) {
                if (i % 100 == 99)
                    x10bench::SwitchOnce(client, sim);
                else if (i % 2 == 0)
                    x10bench::Expect(client, "VERSION", "VER~");
                else
                    x10bench::Expect(client, "LIST", "Device~", 5);  // the five slots enabled by default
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
            Program program(x10bench::Cm11Settings(sim));
            program.Start();
            x10test::TestClient client;
            x10bench::GreetAndLogIn(program, client);
            x10bench::SwitchOnce(client, sim);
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
