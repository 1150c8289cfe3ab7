// The server measured in one process: request round trips against an echo server,
// throughput with three clients, the cost of a log entry late in a run, the time
// from a DEVICE request to the first byte on a CM11A's line, round trips while
// another client never reads the lists broadcast to it, and a VERSION round trip
// while another client's all-devices command runs on the Firecracker.

#include "app/core.h"
#include "control/waiting_shares.h"
#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm17/cm17_interface.h"
#include "app/headless_frontend.h"
#include "bench_table.h"
#include "serve.h"
#include "cm11sim/cm11_simulator.h"
#include "serial/modem_lines.h"
#include "support/recording_modem_lines.h"
#include "support/test_client.h"
#include "support/test_core.h"
#include "support/test_usb_driver.h"

#include <algorithm>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x10bench::Micros;
using x10bench::Percentile;
using x10bench::Row;
using x10bench::Us;

namespace {

// The USB driver every core here is given.
std::shared_ptr<x10test::TestUsbDriver> usbDriver;

// A core on a free port with the given settings, its main thread served while `client` runs.
class Server {
public:
    // A password of its own: the built-in one would add a start-up warning to the table.
    explicit Server(const std::string& settings, const std::function<void(x10::HalvorineCore&)>& beforeStart = {})
    {
        core_.SetUsbDriver([] { return usbDriver; });
        core_.Start(frontEnd_, "TcpMaxConnections=0\nPassword=bench5086\n" + settings, beforeStart);
    }
    int Port() const { return core_.Port(); }

    void Serve(const std::function<void()>& client) { x10bench::ServeWhile(client); }

private:
    std::ostringstream boxes_;
    x10::HeadlessFrontEnd frontEnd_{boxes_};
    x10test::TestCore core_;
};

bool login(x10test::TestClient& c, int port)
{
    if (!c.Connect(port) || !c.ReadLine())
        return false;
    c.Send("PASS~bench5086\r\n");
    return c.ReadReply().value_or("").rfind("VER~", 0) == 0;
}

// The physical limit here: a minimal echo server's round trip on loopback.
std::vector<double> echoRoundTrips(int count)
{
    int port = 0;
    const int listener = x10test::ListenOnLoopback(0, port);
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            ::send(fd, buffer, static_cast<size_t>(n), 0);
        ::close(fd);
    });
    std::vector<double> times;
    {
        x10test::TestClient c;
        c.Connect(port);
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            c.Send("VERSION\r\n");
            c.ReadLine();
            times.push_back(Micros(Clock::now() - start));
        }
    }
    echo.join();
    ::close(listener);
    return times;
}

}  // namespace

int main(int argc, char* argv[])
{
    x10::ChooseHeadlessEventLoop();  // as the headless program does
    QCoreApplication app(argc, argv);
    const int requests = x10bench::Count(10000, 200);
    bool wrongReply = false;
    auto row = [](const std::string& figure, const std::string& value, const std::string& spread,
                  const std::string& target, bool met) { Row(figure, value, spread, target, met); };

    // 1. Round trips, one client, against the echo server's.
    echoRoundTrips(requests / 10);  // warm up the loopback path first
    const double echo = Percentile(echoRoundTrips(requests), 0.5);
    row("echo server round trip (the limit here)", Us(echo), "", "", true);
    auto usb = std::make_shared<x10test::TestUsbDriver>();
    usbDriver = usb;
    {
        Server server("Device=1\n");
        server.Serve([&] {
            x10test::TestClient c;
            if (!login(c, server.Port()))
                throw std::runtime_error("cannot log in");
            const struct {
                const char* name;
                const char* request;
                int lines;
                double limit;
            } kinds[] = {{"VERSION", "VERSION\r\n", 1, 3},
                         {"LIST (5 devices)", "LIST\r\n", 5, 0},
                         {"DEVICE (USB test driver)", "DEVICE~sendplc~\"A1 ON\"\r\n", 1, 10}};
            for (const auto& kind : kinds) {
                std::vector<double> times;
                for (int i = 0; i < requests; ++i) {
                    const auto start = Clock::now();
                    c.Send(kind.request);
                    for (int l = 0; l < kind.lines; ++l)
                        c.ReadReply();
                    times.push_back(Micros(Clock::now() - start));
                }
                const double median = Percentile(times, 0.5);
                char ratio[64];
                std::snprintf(ratio, sizeof ratio, "%.1fx echo", median / echo);
                const std::string target =
                    kind.limit > 0 ? "median <= " + std::to_string(int(kind.limit)) + "x echo" : "(reported)";
                row(std::string("round trip ") + kind.name, Us(median), Us(Percentile(times, 0.99)),
                    target + " [" + ratio + "]", kind.limit == 0 || median <= kind.limit * echo);
            }
        });
    }

    // 2. Three clients at once for 5 s: every reply is the one asked for, in order.
    {
        Server server("Device=1\n");
        const auto throughputTime = x10bench::Count(5s, 1s);
        std::atomic<long> total{0};
        std::atomic<bool> wrong{false};
        server.Serve([&] {
            // Signed in one after the other: a host may hold only two connections that
            // have not given the password yet.
            std::vector<std::unique_ptr<x10test::TestClient>> signedIn;
            for (int k = 0; k < 3; ++k) {
                signedIn.push_back(std::make_unique<x10test::TestClient>());
                if (!login(*signedIn.back(), server.Port()))
                    wrong = true;
            }
            std::vector<std::thread> clients;
            for (int k = 0; k < 3 && !wrong; ++k)
                clients.emplace_back([&, k] {
                    x10test::TestClient& c = *signedIn[static_cast<size_t>(k)];
                    const auto end = Clock::now() + throughputTime;
                    for (long i = 0; Clock::now() < end; ++i) {
                        // Amounts run 0 to 100, the range a command may carry.
                        const std::string text = "B" + std::to_string(k + 1) + " DIM " + std::to_string(i % 101);
                        c.Send("DEVICE~sendplc~\"" + text + "\"\r\n");
                        if (c.ReadReply() != "MSG~SENDPLC " + text) {
                            wrong = true;
                            return;
                        }
                        ++total;
                    }
                });
            for (auto& t : clients)
                t.join();
        });
        row("throughput, 3 clients, 5 s", std::to_string(total.load() / throughputTime.count()) + "/s", wrong ? "WRONG REPLY" : "",
            "no reply lost or out of order", !wrong);
        wrongReply = wrong.load();
    }
    usbDriver.reset();

    // 3. The log: entries 100 000 to 101 000 against the first 1 000, the median of five fresh logs.
    {
        std::vector<double> ratios, lateCosts;
        for (int run = 0, runs = x10bench::Count(5, 1); run < runs; ++run) {
            QTemporaryDir dir;
            x10::EventLog log(dir.filePath("x10halvorine.log").toStdString());
            // Every entry in a second of its own: this measures writing, not the flood limit.
            long long seconds = 0;
            log.SetRateClock([&seconds] { return Clock::time_point{} + std::chrono::seconds(++seconds); });
            log.SetActive(true);
            log.Clear();
            auto thousand = [&log] {
                const auto start = Clock::now();
                for (int i = 0; i < 1000; ++i)
                    log.AddLogEntry("COMMAND", "DEVICE~sendplc~\"A1 ON\"");
                return Micros(Clock::now() - start);
            };
            const double first = thousand();
            for (int i = 0, fill = x10bench::Count(99, 2); i < fill; ++i)
                thousand();
            const double late = thousand();
            ratios.push_back(late / first);
            lateCosts.push_back(late / 1000);
        }
        const double ratio = Percentile(ratios, 0.5);
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", ratio);
        row("log: entries 100000-101000 / 0-1000", text, Us(Percentile(lateCosts, 0.5)) + "/entry", "ratio < 1.5",
            ratio < 1.5);
    }

    // 4. From a DEVICE request to the first byte on the CM11A's line.
    {
        x10sim::Cm11Simulator sim;
        std::atomic<int> sent{0};
        Server server("Device=0\nComDevice1=" + sim.SlavePath() + "\n");
        std::vector<double> times;
        server.Serve([&] {
            x10test::TestClient c;
            if (!login(c, server.Port()))
                throw std::runtime_error("cannot log in");
            for (int i = 0, count = x10bench::Count(200, 10); i < count; ++i) {
                std::this_thread::sleep_for(5ms);  // the CM11A link is back in its idle wait
                sim.ResetFirstByteTime();
                const auto start = Clock::now();
                c.Send("DEVICE~sendplc~\"A1 ON\"\r\n");
                c.ReadReply();
                sim.WaitFor([&] { return sim.FirstByteTime().has_value(); });
                times.push_back(Micros(*sim.FirstByteTime() - start));
                const size_t want = static_cast<size_t>(i + 1);
                while (sim.Commands().size() < want)
                    std::this_thread::sleep_for(1ms);
            }
        });
        const double median = Percentile(times, 0.5);
        row("DEVICE request to first byte on CM11 line", Us(median), Us(Percentile(times, 1.0)), "median < 2ms",
            median < 2000);
    }
    // 5. VERSION round trips of one client while another never reads and a third asks for
    //    10 000 device lists, each broadcast to both clients that gave the password.
    {
        Server server("Device=1\n");
        std::vector<double> idle, loaded;
        std::atomic<bool> lost{false};
        server.Serve([&] {
            x10test::TestClient stuck, lister, c;
            if (!login(stuck, server.Port()) || !login(lister, server.Port()))
                throw std::runtime_error("cannot log in");
            stuck.ShrinkReceiveBuffer();  // and never reads again
            // VERSION needs no password; without it the lists do not come to this client.
            if (!c.Connect(server.Port()) || !c.ReadLine())
                throw std::runtime_error("cannot connect");
            auto roundTrip = [&c, &lost](std::vector<double>& times) {
                const auto start = Clock::now();
                c.Send("VERSION\r\n");
                if (c.ReadReply().value_or("").rfind("VER~", 0) != 0)
                    lost = true;
                times.push_back(Micros(Clock::now() - start));
            };
            for (int i = 0; i < 2000; ++i)
                roundTrip(idle);
            std::atomic<bool> done{false};
            std::thread lists([&] {
                for (int i = 0; i < 10000 && !lost; ++i) {
                    lister.Send("LIST\r\n");
                    for (int line = 0; line < 5; ++line)
                        if (!lister.ReadReply())
                            lost = true;
                }
                done = true;
            });
            while (!done && !lost)
                roundTrip(loaded);
            lists.join();
        });
        const double idleMedian = Percentile(idle, 0.5), loadedMedian = Percentile(loaded, 0.5);
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.1fx idle", loadedMedian / idleMedian);
        row("VERSION, 1 client stuck, 10000 lists", Us(loadedMedian),
            lost ? "LOST A REPLY" : Us(Percentile(loaded, 0.99)), std::string("median <= 3x idle [") + ratio + "]",
            !lost && loadedMedian <= 3 * idleMedian);
        wrongReply = wrongReply || lost.load();
    }
    // 6. VERSION from a second client while a Z99 over every enabled slot (all 60) is pulsed
    //    out on the Firecracker, frame after frame, against the idle VERSION round trip.
    {
        x10sim::Cm11Simulator terminal;  // a terminal to open as the Firecracker's port
        std::string slots;
        for (int n = 1; n <= x10::kSlotCount; ++n)
            slots += "DeviceEnabled" + std::to_string(n) + "=1\n";
        auto lines = std::make_shared<x10::RecordingModemLines>(true, true);
        Server server("Device=2\nComDevice1=" + terminal.SlavePath() + "\n" + slots,
                      [&](x10::HalvorineCore& core) { core.Interface<x10::Cm17Interface>(x10::InterfaceChoice::Cm17).Transmitter().SetModemLines(lines); });
        std::vector<double> idle, busy;
        bool z99Answered = false;
        server.Serve([&] {
            x10test::TestClient second;
            if (!login(second, server.Port()))
                throw std::runtime_error("cannot log in");
            auto version = [&second] {
                const auto start = Clock::now();
                second.Send("VERSION\r\n");
                second.ReadReply();
                return Micros(Clock::now() - start);
            };
            for (int i = 0; i < x10bench::Count(2000, 50); ++i)
                idle.push_back(version());
            std::atomic<bool> done{false};
            std::thread first([&] {
                x10test::TestClient c;
                if (login(c, server.Port())) {
                    c.Send("DEVICE~sendrf~\"Z99 ON\"\r\n");
                    z99Answered = c.ReadReply(120s).value_or("") == "MSG~SENDRF Z99 ON";
                }
                done = true;
            });
            while (!done && lines->Changes().empty())
                std::this_thread::sleep_for(1ms);
            while (!done) {
                busy.push_back(version());
                std::this_thread::sleep_for(1ms);  // a client's pace, not a flood
            }
            first.join();
        });
        const double idleMedian = Percentile(idle, 0.5);
        const double busyMedian = Percentile(busy, 0.5);
        const size_t frames = x10::RecordingModemLines::Bits(lines->Changes()).size() / 40;
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.1fx idle, %zu frames", busyMedian / idleMedian, frames);
        const bool met = z99Answered && frames == x10::kSlotCount && busyMedian <= 3 * idleMedian;
        row("round trip VERSION during Z99 on Firecracker", Us(busyMedian), Us(Percentile(busy, 0.99)),
            std::string("median <= 3x idle [") + ratio + "]", met);
    }

    // 7. A radio command's round trip while the CM11A is busy with a Z99 over 30 slots (the
    //    interface made silent, so each of its commands takes three tries), against the idle
    //    VERSION round trip: with the CM17A on the CM11A's port, and on a port of its own.
    for (const bool shared : {true, false}) {
        x10sim::Cm11Simulator cm11;
        x10sim::Cm11Simulator radioTerminal;  // a terminal to open as the CM17A's own port
        std::string slots;
        for (int n = 1; n <= x10::kSlotCount; ++n)
            slots += "DeviceEnabled" + std::to_string(n) + "=" + (n <= 30 ? "1" : "0") + "\n";
        slots += "DeviceID31=P16\nDeviceType31=1\n";  // the radio slot, not in the Z99
        auto lines = std::make_shared<x10::RecordingModemLines>(true, true);
        Server server("Device=0\nComPort=1\nComDevice1=" + cm11.SlavePath() + "\nRadioDevice=2\nRadioComPort=" +
                          (shared ? "1" : "2\nComDevice2=" + radioTerminal.SlavePath()) + "\n" + slots,
                      [&](x10::HalvorineCore& core) {
                          if (shared)
                              core.Interface<x10::Cm11Interface>(x10::InterfaceChoice::Cm11).SetModemLines(lines);
                          else
                              core.Interface<x10::Cm17Interface>(x10::InterfaceChoice::Cm17)
                                  .Transmitter()
                                  .SetModemLines(lines);
                      });
        std::vector<double> idle, radio;
        bool answered = true;
        server.Serve([&] {
            x10test::TestClient first, second;
            if (!login(first, server.Port()) || !login(second, server.Port()))
                throw std::runtime_error("cannot log in");
            for (int i = 0; i < x10bench::Count(2000, 50); ++i) {
                const auto start = Clock::now();
                second.Send("VERSION\r\n");
                second.ReadReply();
                idle.push_back(Micros(Clock::now() - start));
            }
            cm11.SetSilent(true);
            first.Send("DEVICE~sendplc~\"Z99 ON\"\r\n");
            answered = first.ReadReply(60s).value_or("") == "MSG~SENDPLC Z99 ON";
            // Fewer than one way in may have waiting beside the 30 (each way in keeps places
            // of its own), on the shared port. The radio slot is disabled (so that the Z99
            // leaves it out): the request's word takes the command to the radio.
            const int commands = std::min(x10bench::Count(100, 10),
                                          x10::WaitingShares::kAll - 4 * x10::WaitingShares::kOwn - 30);
            for (int i = 0; i < commands; ++i) {
                const std::string command = i % 2 == 0 ? "P16 ON" : "P16 OFF";
                const auto start = Clock::now();
                second.Send("DEVICE~sendrf~\"" + command + "\"\r\n");
                answered = answered && second.ReadReply(60s).value_or("") == "MSG~SENDRF " + command;
                radio.push_back(Micros(Clock::now() - start));
            }
        });
        const double idleMedian = Percentile(idle, 0.5);
        const double radioMedian = Percentile(radio, 0.5);
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.1fx VERSION", radioMedian / idleMedian);
        if (shared)
            row("radio command, CM11A busy, shared port", Us(radioMedian), Us(Percentile(radio, 0.99)),
                std::string("median <= 3x VERSION [") + ratio + "]", answered && radioMedian <= 3 * idleMedian);
        else
            row("radio command, CM11A busy, own port", Us(radioMedian), Us(Percentile(radio, 0.99)),
                std::string("(reported: waits for its frame) [") + ratio + "]", answered);
        wrongReply = wrongReply || !answered;
    }

    // A missed target shows in the table; a wrong reply fails the run.
    return wrongReply ? 1 : 0;
}
