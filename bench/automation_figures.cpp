// Automation's figures: how late a scheduled run reaches the CM11A's line, how soon a
// trigger answers what the CM11A hears right after a start (no command sent before), and
// what 200 schedules and 100 triggers cost the idle program in CPU and resident memory.
//
// Lateness: schedules run at whole minutes, and waiting up to a minute per sample would
// make the row slow. So each sample builds the real core in this process (as the
// end-to-end tests do) with the system's timers and steady clock, and a wall clock
// shifted so that the next whole minute is a second away; the schedule is for that
// minute. What is measured is the program's own path: the scheduler's timer, the run,
// device control, the CM11A link and the pseudo-terminal up to the simulator reading
// the first byte of the command, from the instant the shifted clock reached the minute.
//
// Idle: the headless program with automation.json beside its settings, a client
// connected and the CM11A controller open on its simulator, beside the same program
// without automation. The window holds the scheduler's wake (at most a minute apart:
// it plans the day again then), so the figure includes it; CPU time is read from the
// kernel's scheduler accounting in nanoseconds. The memory row's second figure is the
// growth of the anonymous pages alone (heap and stacks); the rest of the growth is pages
// of shared libraries (libnova and libm) mapped from their files.

#include "app/core.h"
#include "automation/engine_clock.h"
#include "bench_table.h"
#include "cm11sim/cm11_simulator.h"
#include "headless_program.h"
#include "interfaces/cm11/cm11_interface.h"
#include "support/test_core.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimeZone>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x10bench::Row;

namespace {

// The system's clocks and timers, with the wall clock shifted by a fixed amount.
class ShiftedClock : public x10::automation::EngineClock {
public:
    explicit ShiftedClock(std::chrono::system_clock::duration shift) : shift_(shift) {}
    std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now() + shift_; }
    std::chrono::steady_clock::time_point Steady() const override { return system_.Steady(); }
    std::unique_ptr<x10::automation::OneShotTimer> MakeTimer() override { return system_.MakeTimer(); }

private:
    x10::automation::SystemEngineClock system_;
    const std::chrono::system_clock::duration shift_;
};

class SilentFrontEnd : public x10::FrontEnd {
public:
    void ShowMessage(const std::string&, const std::string&, Icon) override {}
};

const char* const kEveryDay = R"(["mon","tue","wed","thu","fri","sat","sun"])";

// Serves the main thread's event loop, as the program's does, until `done` or `deadline`.
void serveUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done() || Clock::now() > deadline)
            loop.quit();
    });
    look.start(5);
    loop.exec();
}

// One scheduled run: milliseconds from its minute to the first byte on the CM11A's line.
double scheduledRunLateness(std::chrono::milliseconds lead)
{
    x10sim::Cm11Simulator sim;
    x10test::TestCore server;
    const auto wallNow = std::chrono::system_clock::now();
    const Clock::time_point due = Clock::now() + lead;
    const auto minute = std::chrono::ceil<std::chrono::minutes>(wallNow) + 1min;
    server.SetAutomationClock(std::make_shared<ShiftedClock>(minute - lead - wallNow));

    const QDateTime at = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(minute.time_since_epoch()).count(),
        QTimeZone::systemTimeZone());
    std::ofstream(QFileInfo(server.SettingsFile()).dir().filePath("automation.json").toStdString())
        << R"({"revision": 1, "scenes": [], "triggers": [], "schedules": [{"id": "porch", "name": "Porch",
            "enabled": true, "days": )"
        << kEveryDay << R"(, "at": ")" << at.toString("HH:mm").toStdString()
        << R"(", "do": {"address": "A1", "command": "on"}}]})";

    SilentFrontEnd frontEnd;
    x10::HalvorineCore& core = server.Start(frontEnd, x10bench::Cm11Settings(sim));
    // The controller's port open, as the start leaves it.
    core.Interface<x10::Cm11Interface>(x10::InterfaceChoice::Cm11).Prepare({});
    serveUntil([] { return false; }, Clock::now() + 50ms);
    sim.ResetFirstByteTime();
    if (Clock::now() > due - 100ms)
        throw std::runtime_error("the core took longer to start than the lead of " + std::to_string(lead.count()) +
                                 " ms");
    serveUntil([&] { return sim.FirstByteTime().has_value() && !sim.Commands().empty(); }, due + 5s);
    if (!sim.FirstByteTime() || sim.Commands().empty())
        throw std::runtime_error("the scheduled run never reached the CM11A's line:\n" + server.LogText());
    if (sim.Commands().front() != "A1 ON")
        throw std::runtime_error("the CM11A's line got " + sim.Commands().front() + ", not A1 ON");
    const double late = std::chrono::duration<double, std::milli>(*sim.FirstByteTime() - due).count();
    server.Stop();
    return late;
}

// Right after a start, before any command: milliseconds from the CM11A announcing an upload
// of A5 ON (its poll) to the first byte of A1 ON, which a trigger on A5 ON sends. Nothing
// opens the port for it but the start.
double heardToTriggerAfterStart()
{
    x10sim::Cm11Simulator sim;
    x10test::TestCore server;
    std::ofstream(QFileInfo(server.SettingsFile()).dir().filePath("automation.json").toStdString())
        << R"({"revision": 1, "scenes": [], "schedules": [], "triggers": [{"id": "hall", "name": "Hall",
            "enabled": true, "when": {"address": "A5", "function": "on"}, "do": {"address": "A1", "command": "on"}}]})";
    std::mutex mutex;
    std::optional<Clock::time_point> commandAt;
    sim.OnRecord([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (!commandAt && line.rfind("PC 04 66", 0) == 0)
            commandAt = Clock::now();
    });
    SilentFrontEnd frontEnd;
    x10::HalvorineCore& core = server.Start(frontEnd, x10bench::Cm11Settings(sim));
    auto& cm11 = core.Interface<x10::Cm11Interface>(x10::InterfaceChoice::Cm11);
    // The start opens the port on the interface's own thread: a few milliseconds at most.
    serveUntil([&] { return cm11.Health().state == x10::LinkState::Open; }, Clock::now() + 5s);
    if (cm11.Health().state != x10::LinkState::Open)
        throw std::runtime_error("the CM11A's port was not opened at start:\n" + server.LogText());
    const auto heard = Clock::now();
    sim.SendPoll({0x03, 0x02, 0x61, 0x62});  // A5, ON
    serveUntil(
        [&] {
            std::lock_guard lock(mutex);
            return commandAt.has_value();
        },
        heard + 5s);
    std::lock_guard lock(mutex);
    if (!commandAt)
        throw std::runtime_error("the trigger's command never reached the CM11A's line:\n" + server.LogText());
    const double late = std::chrono::duration<double, std::milli>(*commandAt - heard).count();
    server.Stop();
    return late;
}

// 200 schedules (150 at clock times, 50 at the sun) and 100 triggers, with ten scenes for
// them to run. None runs within the next hour: the program idles.
std::string busyDocument()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int minuteNow = now.time().hour() * 60 + now.time().minute();
    const char* const days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    // The sun schedules every day but today: a sun time is never near enough to the
    // window to be kept out of it by its time alone.
    std::string notToday = "[";
    for (int d = 0; d < 7; ++d)
        if (d + 1 != now.date().dayOfWeek())
            notToday += std::string(notToday.size() > 1 ? "," : "") + "\"" + days[d] + "\"";
    notToday += "]";

    std::string json = R"({"revision": 1, "scenes": [)";
    for (int s = 0; s < 10; ++s) {
        char house = static_cast<char>('A' + s);
        json += std::string(s ? "," : "") + R"({"id": "scene-)" + std::to_string(s) + R"(", "name": "Scene )" +
                std::to_string(s) + R"(", "steps": [)";
        for (int step = 1; step <= 4; ++step)
            json += std::string(step > 1 ? "," : "") + R"({"address": ")" + house + std::to_string(step) +
                    R"(", "command": "level", "amount": )" + std::to_string(step * 20) + R"(, "pause": )" +
                    std::to_string(step - 1) + "}";
        json += "]}";
    }
    json += R"(], "schedules": [)";
    const char* const sun[] = {"sunrise", "sunset", "civil-dawn", "civil-dusk"};
    for (int i = 0; i < 200; ++i) {
        json += std::string(i ? "," : "") + R"({"id": "schedule-)" + std::to_string(i) + R"(", "name": "Schedule )" +
                std::to_string(i) + R"(", "enabled": true, )";
        if (i < 150) {
            // From 91 minutes ahead on, five minutes apart: with up to 30 random minutes
            // either way, 61 to 1116 minutes ahead, never back round into the coming hour.
            const int minute = (minuteNow + 91 + 5 * i) % 1440;
            char at[8];
            std::snprintf(at, sizeof at, "%02d:%02d", minute / 60, minute % 60);
            json += R"("days": )" + std::string(kEveryDay) + R"(, "at": ")" + at + R"(", "random": )" +
                    std::to_string(i % 3 == 0 ? 30 : 0);
        } else {
            json += R"("days": )" + notToday + R"(, "sun": ")" + sun[i % 4] + R"(", "offset": )" +
                    std::to_string(i % 121 - 60);
        }
        if (i % 5 == 0)
            json += R"(, "dates": {"from": "12-15", "to": "01-02"})";
        json += i % 2 ? R"(, "do": {"scene": "scene-)" + std::to_string(i % 10) + R"("}})"
                      : R"(, "do": {"address": "B)" + std::to_string(i % 16 + 1) + R"(", "command": "off"}})";
    }
    json += R"(], "triggers": [)";
    const char* const functions[] = {"on", "off", "any"};
    for (int i = 0; i < 100; ++i) {
        const std::string address = std::string(1, static_cast<char>('C' + i / 16)) + std::to_string(i % 16 + 1);
        json += std::string(i ? "," : "") + R"({"id": "trigger-)" + std::to_string(i) + R"(", "name": "Trigger )" +
                std::to_string(i) + R"(", "enabled": true, "when": {"address": ")" + address +
                R"(", "function": ")" + functions[i % 3] + R"("}, )" +
                (i % 2 ? R"("do": {"scene": "scene-)" + std::to_string(i % 10) + R"("}})"
                       : R"("do": {"address": "A1", "command": "on"}})");
    }
    return json + "]}";
}

// Reads what the idle program sends (keep-alives only) for `span`.
void idleFor(x10test::TestClient& client, Clock::duration span)
{
    const auto began = Clock::now();
    while (Clock::now() - began < span) {
        const auto line = client.ReadLine(200ms);
        if (!line && client.Closed())
            throw std::runtime_error("the program closed the idle connection");
        if (line && *line != "KeepAlive")
            throw x10bench::WrongReply("(nothing)", line);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    bool failed = false;
    auto fail = [&failed](const std::exception& e) {
        failed = true;
        std::fprintf(stderr, "automation_figures: %s\n", e.what());
        return std::string("FAILED");
    };
    char text[64];

    // Seven samples of milliseconds late (one in the smoke run): the median against 50 ms.
    const auto latenessRow = [&](const char* figure, const std::function<double()>& sample) {
        std::vector<double> samples;
        std::string worst;
        try {
            for (int run = 0, runs = x10bench::Count(7, 1); run < runs; ++run)
                samples.push_back(sample());
            std::snprintf(text, sizeof text, "%.1fms", x10bench::Percentile(samples, 1.0));
            worst = text;
        } catch (const std::exception& e) {
            worst = fail(e);
        }
        const double median = x10bench::Percentile(samples, 0.5);
        std::snprintf(text, sizeof text, "%.1fms", median);
        Row(figure, samples.empty() ? "-" : text, worst, "median < 50ms", !samples.empty() && median < 50);
    };
    latenessRow("scheduled run to first CM11A byte",
                [] { return scheduledRunLateness(x10bench::Count(1000ms, 400ms)); });
    latenessRow("heard after start to trigger's first CM11A byte", [] { return heardToTriggerAfterStart(); });

    {
        const auto idle = x10bench::Count<Clock::duration>(62s, 300ms);
        std::string cpu = "-", reference, memory = "-", anonymous, problem;
        double share = 1;
        long growth = 1 << 20;
        try {
            const std::string location = "Latitude=52.37\nLongitude=4.9\n";
            x10sim::Cm11Simulator plainSim, busySim;
            x10bench::Program plain(x10bench::Cm11Settings(plainSim) + location);
            x10bench::Program busy(x10bench::Cm11Settings(busySim) + location);
            busy.WriteBesideSettings("automation.json", busyDocument());
            plain.Start();
            busy.Start();
            x10test::TestClient plainClient, busyClient;
            x10bench::GreetAndLogIn(plain, plainClient);
            x10bench::GreetAndLogIn(busy, busyClient);
            x10bench::SwitchOnce(plainClient, plainSim);
            x10bench::SwitchOnce(busyClient, busySim);

            // Both idle through the same window; the one without automation is the reference.
            const long long start = busy.CpuNanos(), plainStart = plain.CpuNanos();
            const auto began = Clock::now();
            idleFor(busyClient, idle);
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            share = 100.0 * static_cast<double>(busy.CpuNanos() - start) / 1e9 / seconds;
            const double without = 100.0 * static_cast<double>(plain.CpuNanos() - plainStart) / 1e9 / seconds;
            std::snprintf(text, sizeof text, "%.3f%%", share);
            cpu = text;
            std::snprintf(text, sizeof text, "%.3f%% without", without);
            reference = text;
            if (busySim.Commands().size() != 1)
                throw std::runtime_error("something ran while idle: " + busySim.Commands().back());
            growth = busy.RssKb() - plain.RssKb();
            memory = (growth < 0 ? "" : "+") + std::to_string(growth) + "kB";
            const long own = busy.RssAnonKb() - plain.RssAnonKb();
            anonymous = "anon " + std::string(own < 0 ? "" : "+") + std::to_string(own) + "kB";
        } catch (const std::exception& e) {
            problem = fail(e);
        }
        Row("idle CPU, 200 schedules and 100 triggers", cpu, problem.empty() ? reference : problem, "< 0.1% of one core",
            problem.empty() && share < 0.1);
        Row("resident memory growth for them", memory, problem.empty() ? anonymous : problem, "< 1MB",
            problem.empty() && growth < 1024);
    }
    return failed ? 1 : 0;
}
