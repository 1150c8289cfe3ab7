// cm15sim-client: watches and drives a simulated CM15A/CM19A through its control socket.
//
//   cm15sim-client /tmp/cm15sim.sock
//
// It prints every packet the program writes, with the time and what it says
// ("15:04:05.123 PC 04 66  A1"), and passes each line typed on standard input to the
// simulator as a request (see control_server.h: "plc A1 ON", "rf B2 OFF",
// "inject 5A 03 02 66 62", "unplug", "replug", "silent", "normal", "status"), printing
// its reply. End with quit or end of input.

#include "cm15sim/control_client.h"
#include "cm15sim/cm15_wire.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace x10sim;

std::mutex outputMutex;

void print(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// "15:04:05.123" for milliseconds since the epoch, local time.
std::string timeOfDay(long long ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec, ms % 1000);
    return text;
}

// Prints the packets written since the last look, until `stop`, and those written
// before it too.
void watch(const std::string& path, UsbModel model, const std::atomic<bool>& stop)
{
    ControlClient control;
    if (!control.Connect(path))
        return;
    size_t next = 0;
    for (bool last = false; !last;) {
        last = stop;
        const auto lines = control.Request("packets " + std::to_string(next));
        if (!lines) {
            print("the simulator is gone");
            return;
        }
        for (const std::string& line : *lines) {
            // "packet <index> <ms> <hex>"
            std::istringstream in(line);
            std::string word;
            size_t index = 0;
            long long ms = 0;
            in >> word >> index >> ms;
            std::string hex;
            std::getline(in, hex);
            hex = hex.empty() ? hex : hex.substr(1);
            const Packet bytes = ParseHex(hex).value_or(Packet{});
            print(timeOfDay(ms) + " PC " + hex + "  " + DescribeWritten(bytes, model));
            next = index + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: cm15sim-client <control socket>  (the simulator's CM15SIM_SOCKET)" << std::endl;
        return 2;
    }
    const std::string path = argv[1];
    ControlClient control;
    if (!control.Connect(path, std::chrono::seconds(5))) {
        std::cerr << "cm15sim-client: nothing listens on " << path
                  << " (start the program with the simulator preloaded first)" << std::endl;
        return 1;
    }
    const auto status = control.Request("status");
    const UsbModel model = status && !status->empty() && status->front().find("CM19A") != std::string::npos
                               ? UsbModel::CM19A
                               : UsbModel::CM15A;
    if (status && !status->empty())
        print(status->front());

    std::atomic<bool> stop{false};
    std::thread watcher(watch, path, model, std::cref(stop));
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line.empty())
            continue;
        std::string error;
        const auto reply = control.Request(line, &error);
        if (!reply) {
            print(error.empty() ? "the simulator is gone" : error);
            continue;
        }
        for (const std::string& r : *reply)
            print(r);
        print("ok");
    }
    stop = true;
    watcher.join();
    return 0;
}
