// Development host: the web remote with device control faked, on the port given.
#include "support/fake_device_control.h"
#include "support/recording_logger.h"
#include "web/web_remote.h"

#include <QCoreApplication>
#include <QTimer>

// Builds a web remote on a fake device control with five named slots and two device states, then
// runs the Qt event loop until the process ends. The first argument is the HTTP port (6080 when
// absent) and the second the settings file path.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    x10::test::FakeDeviceControl control;
    x10::LiveSettings settings;
    settings.SetSlot(1, {"Living room lamp", "A1", x10::dtPowerLine, true, x10::dmLamp});
    settings.SetSlot(2, {"Kitchen", "A2", x10::dtPowerLine, true, x10::dmLamp});
    settings.SetSlot(3, {"Coffee maker", "B3", x10::dtRadioFrequency, true, x10::dmAppliance});
    settings.SetSlot(4, {"Hall motion", "C4", x10::dtPowerLine, true, x10::dmSensor});
    settings.SetSlot(5, {"Porch light", "E1", x10::dtPowerLine, true, x10::dmLamp});
    // Copies all 60 slots, the unset ones included, into the fake control, so that its slot table
    // matches the live settings the remote reads.
    for (int n = 1; n <= 60; ++n)
        control.SetSlot(n, settings.Slot(n));
    // A1 shows as sent to at level 70; C4 as heard through the interface named CM11A.
    x10::DeviceState on{x10::PowerState::On, 70, std::chrono::system_clock::now(), x10::StateSource::Sent, ""};
    control.SetState("A1", on);
    x10::DeviceState motion{x10::PowerState::On, 100, std::chrono::system_clock::now(), x10::StateSource::Heard, "CM11A"};
    control.SetState("C4", motion);
    x10::WebSettings web;
    // std::atoi gives 0 for an argument that is not a number.
    web.httpPort = argc > 1 ? std::atoi(argv[1]) : 6080;
    settings.SetWeb(web);
    x10::SettingsStore store(argc > 2 ? argv[2] : "/tmp/pagehost/settings.conf");
    x10test::RecordingLogger log;
    x10::web::WebRemoteOptions options;
    // The remote listens on loopback only.
    options.listenAddress = QHostAddress::LocalHost;
    x10::web::WebRemote remote(control, settings, store, log, {}, options);
    remote.Start();
    return app.exec();
}
