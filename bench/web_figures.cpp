// The web remote measured in one process: a device command through the API against the
// bare HTTP exchange (GET /api/health), which is what Qt's HTTP server costs before any
// work, both on the USB test driver's core; a VERSION round trip on the TCP protocol for
// comparison with the other rows.

#include "app/core.h"
#include "app/headless_frontend.h"
#include "bench_table.h"
#include "serve.h"
#include "support/test_client.h"
#include "support/test_core.h"
#include "support/test_usb_driver.h"

#include <httplib.h>

#include <QCoreApplication>

#include <atomic>
#include <sstream>
#include <thread>

using Clock = std::chrono::steady_clock;
using x10bench::Micros;
using x10bench::Percentile;
using x10bench::Row;
using x10bench::Us;

int main(int argc, char* argv[])
{
    x10::ChooseHeadlessEventLoop();  // as the headless program does
    QCoreApplication app(argc, argv);
    const int requests = x10bench::Count(3000, 50);

    auto usb = std::make_shared<x10test::TestUsbDriver>();
    std::ostringstream boxes;
    x10::HeadlessFrontEnd frontEnd{boxes};
    x10test::TestCore core;
    core.SetUsbDriver([usb] { return usb; });
    const int httpPort = x10test::FreePort();
    core.Start(frontEnd, "Device=1\nTcpMaxConnections=0\nHttpPort=" + std::to_string(httpPort) + "\n");

    std::vector<double> version, command, health;
    bool failed = false;
    x10bench::ServeWhile([&] {
        x10test::TestClient tcp;
        httplib::Client web("127.0.0.1", httpPort);
        web.set_keep_alive(true);
        web.set_tcp_nodelay(true);
        const httplib::Headers bearer = {{"Authorization", "Bearer lanterns5086"}};
        if (!tcp.Connect(core.Port()) || !tcp.ReadLine()) {
            failed = true;
        } else {
            for (int warm = 0; warm < requests / 10 + 1; ++warm) {
                tcp.Send("VERSION\r\n");
                tcp.ReadReply();
                web.Post("/api/devices/1", bearer, R"({"command":"on"})", "application/json");
            }
            // Interleaved, so that both see the same machine load.
            for (int i = 0; i < requests && !failed; ++i) {
                auto start = Clock::now();
                tcp.Send("VERSION\r\n");
                failed = !tcp.ReadReply();
                version.push_back(Micros(Clock::now() - start));
                start = Clock::now();
                auto reply = web.Post("/api/devices/1", bearer, i % 2 ? R"({"command":"on"})" : R"({"command":"off"})",
                                      "application/json");
                command.push_back(Micros(Clock::now() - start));
                failed = failed || !reply || reply->status != 200;
                start = Clock::now();
                web.Get("/api/health");
                health.push_back(Micros(Clock::now() - start));

            }
        }
    });

    if (failed) {
        Row("POST /api/devices/1 (USB test driver)", "FAILED", "", "", false);
        return 1;
    }
    const double versionMedian = Percentile(version, 0.5);
    const double healthMedian = Percentile(health, 0.5);
    const double commandMedian = Percentile(command, 0.5);
    char ratio[64];
    Row("round trip VERSION (for the web rows)", Us(versionMedian), Us(Percentile(version, 0.99)), "", true);
    // The bare HTTP exchange (no sign-in, no device): what the HTTP layer alone costs.
    std::snprintf(ratio, sizeof ratio, "%.1fx", healthMedian / versionMedian);
    Row("round trip GET /api/health", Us(healthMedian), Us(Percentile(health, 0.99)),
        std::string("(reported) [") + ratio + " VERSION]", true);
    std::snprintf(ratio, sizeof ratio, "%.1fx", commandMedian / healthMedian);
    Row("POST /api/devices/1 (USB test driver)", Us(commandMedian), Us(Percentile(command, 0.99)),
        std::string("median <= 3x GET /api/health [") + ratio + "]", commandMedian <= 3 * healthMedian);
    return 0;
}
