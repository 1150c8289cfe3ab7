// From a command queued on the CM11A link to the first byte on the line, over a simulated
// interface on a pseudo-terminal. A queued command must not wait for the
// link's 300 ms idle wait to run out.

#include "cm11sim/cm11_simulator.h"
#include "interfaces/cm11/cm11_link.h"
#include "bench_table.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : x10bench::Count(100, 5);
    x10sim::Cm11Simulator sim;
    std::atomic<int> passes{0};
    x10::Cm11Handlers handlers;
    handlers.allSent = [&passes] { ++passes; };
    x10::Cm11Link link(sim.SlavePath(), std::chrono::milliseconds(5000), handlers);
    link.Start();
    const x10::DeviceCommand on{x10::X10Address::Unit('A', 1), x10::X10Function::On};

    std::vector<double> millis;
    for (int i = 0; i < runs; ++i) {
        // Let the loop settle into its idle wait first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim.ResetFirstByteTime();
        const auto start = std::chrono::steady_clock::now();
        link.Queue(on);
        if (!sim.WaitFor([&] { return sim.FirstByteTime().has_value(); })) {
            std::fprintf(stderr, "no byte reached the line\n");
            return 1;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(*sim.FirstByteTime() - start).count());
        // The pass ends with the interface's ready byte; wait for it before the next command.
        for (int waited = 0; passes.load() < i + 1 && waited < 10000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link.Stop();
    std::sort(millis.begin(), millis.end());
    const double median = millis[millis.size() / 2];
    const double worst = millis.back();
    x10bench::Row("queued command to first byte on CM11 line", x10bench::Us(median * 1000), x10bench::Us(worst * 1000),
                  "median < 2ms", median < 2.0);
    return 0;
}
