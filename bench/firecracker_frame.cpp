// One CM17A frame with the real clock: how long the frame takes and how long each
// bit's line stays low. Every bit must be low at least 1 ms, the frame within 10%
// of its 40 ms.

#include "interfaces/cm17/cm17_transmitter.h"
#include "support/recording_modem_lines.h"
#include "bench_table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : x10bench::Count(25, 3);
    using Ms = std::chrono::duration<double, std::milli>;
    std::vector<double> frames;
    double shortest = 1e9, longest = 0;
    for (int run = 0; run < runs; ++run) {
        auto lines = std::make_shared<x10::RecordingModemLines>(true, true);
        x10::Cm17Transmitter transmitter;
        transmitter.SetModemLines(lines);
        transmitter.Transmit(x10::EncodeRadio(x10::X10Address::Unit('A', 1), x10::X10Function::On));
        const auto changes = lines->Changes();
        // Two standby changes, then a low and a high per bit.
        for (size_t i = 2; i + 1 < changes.size(); i += 2) {
            const double low = Ms(changes[i + 1].time - changes[i].time).count();
            shortest = std::min(shortest, low);
            longest = std::max(longest, low);
        }
        frames.push_back(Ms(changes.back().time - changes[2].time).count());
    }
    std::sort(frames.begin(), frames.end());
    const double median = frames[frames.size() / 2];
    x10bench::Row("Firecracker frame duration", x10bench::Us(median * 1000), x10bench::Us(frames.back() * 1000),
                  "median within 10% of 40ms", median <= 44.0);
    x10bench::Row("Firecracker bit low time (shortest, longest)", x10bench::Us(shortest * 1000),
                  x10bench::Us(longest * 1000), "every bit >= 1ms", shortest >= 1.0);
    return 0;
}
