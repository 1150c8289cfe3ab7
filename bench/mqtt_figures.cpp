// The MQTT bridge measured from outside, in the headless program with a CM11A simulator
// and a real mosquitto broker: a set message to the first byte on the interface's line,
// an upload from the interface to the heard message at a subscriber, the time back
// online after a broker restart, and the program's resident memory with the bridge and
// the web remote on.
// X10_BENCH_SMOKE=1 runs each figure a few times only.

#include "bench_table.h"
#include "cm11sim/cm11_simulator.h"
#include "support/cm15sim_program.h"
#include "support/mosquitto_broker.h"
#include "support/mqtt_probe.h"
#include "support/program_folder.h"
#include "support/test_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double millisSince(Clock::time_point start, Clock::time_point end = Clock::now())
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string ms(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2fms", value);
    return text;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "bench_mqtt_figures: %s\n", what.c_str());
    return 1;
}

long rssKb(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool smoke = std::getenv("X10_BENCH_SMOKE") != nullptr && std::strcmp(std::getenv("X10_BENCH_SMOKE"), "1") == 0;
    const int runs = smoke ? 3 : 60;
    const int restarts = smoke ? 1 : 5;

    x10test::MosquittoBroker broker;
    if (!broker.Start())
        return fail("the broker did not start: " + broker.Output());
    x10sim::Cm11Simulator sim;

    // The headless program in a folder of its own, on the simulator, with the bridge and
    // the web remote on (its memory is measured so).
    QTemporaryDir dir;
    x10test::WriteProgramSettings(
        dir, "[General]\nTcpPort=" + std::to_string(x10test::FreePort()) + "\nHttpPort=" +
                 std::to_string(x10test::FreePort()) + "\nListenAddress=127.0.0.1\nDevice=0\nComPort=1\nComDevice1=" +
                 sim.SlavePath() + "\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.Port()) +
                 "\nMqttClientId=bench\nMqttBaseTopic=bench\n");
    QProcess program;
    program.setProcessEnvironment(x10test::ProgramEnvironment(dir));
    program.setWorkingDirectory(dir.path());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(X10_PROGRAM, {"--headless"});
    if (!program.waitForStarted(10000))
        return fail("the program did not start");

    x10test::MqttProbe probe(broker.Port());
    if (!probe.Connect({"bench/#"}))
        return fail("the probe could not connect");
    if (!probe.WaitFor([](const x10::MqttMessage& m) { return m.topic == "bench/status" && m.payload == "online"; }, 30s))
        return fail("the bridge never came online");

    // A set message to the first byte on the CM11A's line.
    std::vector<double> setLatency;
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_for(20ms);  // the CM11A link settles into its idle wait
        sim.ResetFirstByteTime();
        const size_t before = sim.Commands().size();
        const auto start = Clock::now();
        probe.Publish("bench/A1/set", i % 2 ? "OFF" : "ON", false, 0);
        if (!sim.WaitFor([&] { return sim.FirstByteTime().has_value(); }))
            return fail("no byte reached the line");
        setLatency.push_back(millisSince(start, *sim.FirstByteTime()));
        if (!sim.WaitFor([&] { return sim.Commands().size() > before; }))
            return fail("the command never completed");
    }
    const double setMedian = x10bench::Percentile(setLatency, 0.5);
    x10bench::Row("MQTT set to first byte on the CM11A line", ms(setMedian), ms(x10bench::Percentile(setLatency, 0.99)),
                  "median < 5ms", setMedian < 5);

    // An upload from the interface ("A1 ON" heard on the power line) to the heard message.
    std::vector<double> heardLatency;
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_for(20ms);
        probe.Clear();
        const auto start = Clock::now();
        sim.SendPoll({0x03, 0x02, 0x66, 0x62});
        if (!probe.WaitFor("bench/heard"))
            return fail("no heard message arrived");
        heardLatency.push_back(millisSince(start));
    }
    const double heardMedian = x10bench::Percentile(heardLatency, 0.5);
    x10bench::Row("CM11A upload to MQTT heard message", ms(heardMedian), ms(x10bench::Percentile(heardLatency, 0.99)),
                  "median < 5ms", heardMedian < 5);

    // The broker restarted: from accepting connections again to the bridge's "online".
    std::vector<double> back;
    for (int i = 0; i < restarts; ++i) {
        broker.Stop();
        if (!broker.Start())
            return fail("the broker did not start again: " + broker.Output());
        const auto accepting = Clock::now();
        x10test::MqttProbe watcher(broker.Port());
        if (!watcher.Connect({"bench/status"}) ||
            !watcher.WaitFor([](const x10::MqttMessage& m) { return m.payload == "online"; }, 120s))
            return fail("the bridge did not come back");
        back.push_back(millisSince(accepting));
    }
    const double worstBack = x10bench::Percentile(back, 1.0);
    x10bench::Row("broker restart to bridge online", ms(x10bench::Percentile(back, 0.5)), ms(worstBack),
                  "< 2000ms after accepting", worstBack < 2000);

    const long rss = rssKb(program.processId());
    char text[32];
    std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(rss) / 1024.0);
    x10bench::Row("resident memory, MQTT bridge and web remote on", text, "", "< 16MB", rss > 0 && rss < 16 * 1024);

    program.terminate();
    program.waitForFinished(10000);

    // A door sensor's frame, as the CM15A on the USB simulator hears it, to the sensor's
    // state message on the hub's topic. Alert and normal in turn: each is news, not a repeat.
    {
        x10test::Cm15SimProgram cm15;
        if (!cm15.Start("MqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.Port()) +
                        "\nMqttClientId=bench15\nMqttBaseTopic=bench15\nHttpPort=0\n"
                        "SensorName1=Front door\nSensorAddress1=C61B\nSensorKind1=door\nSensorEnabled1=1\n"))
            return fail("the CM15A program did not start: " + cm15.Failure());
        x10test::MqttProbe watcher(broker.Port());
        if (!watcher.Connect({"bench15/#"}) ||
            !watcher.WaitFor([](const x10::MqttMessage& m) { return m.topic == "bench15/status" && m.payload == "online"; },
                             30s))
            return fail("the CM15A program's bridge never came online");
        if (cm15.Tcp("DEVICE~sendplc~\"A1 OFF\"").value_or("").rfind("MSG~", 0) != 0)
            return fail("the CM15A did not open");
        std::vector<double> securityLatency;
        for (int i = 0; i < runs; ++i) {
            watcher.Clear();
            const char* frame = i % 2 == 0 ? "inject 5D 29 C6 C9 04 FB 1B 00" : "inject 5D 29 C6 C9 84 7B 1B 00";
            const auto start = Clock::now();
            if (!cm15.Control(frame))
                return fail("the USB simulator took no frame");
            if (!watcher.WaitFor("bench15/sensor/C61B/state"))
                return fail("no sensor state message arrived");
            securityLatency.push_back(millisSince(start));
        }
        const double securityMedian = x10bench::Percentile(securityLatency, 0.5);
        x10bench::Row("CM15A security frame to MQTT sensor state", ms(securityMedian),
                      ms(x10bench::Percentile(securityLatency, 0.99)), "median < 5ms", securityMedian < 5);
        cm15.Stop();
    }
    return 0;  // a missed target shows in the table
}
