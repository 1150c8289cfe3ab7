// x10halvorine: switches X10 devices for clients on the home network.

#include "interfaces/cm15/cm15_driver.h"
#include "interfaces/cm15/libusb_transport.h"
#include "app/core.h"
#include "app/gui/plugin.h"
#include "app/headless_frontend.h"
#include "app/plugins.h"
#include "app/single_instance.h"
#include "app/unix_signals.h"
#include "app/version.h"

#include <QCoreApplication>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <memory>
#include <string>

namespace {

const char* const kUsage =
    "Usage: x10halvorine [--headless]\n"
    "\n"
    "Serves the X10 Halvorine protocol on TCP (port 6003 unless the settings say\n"
    "otherwise) and switches X10 devices through a CM11A/CM12A, CM17A or CM15A/CM19A.\n"
    "\n"
    "  --headless   run without window or tray (chosen on its own without a display)\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/Brastovel/X10Halvorine.conf (~/.config when unset).\n"
    "Log: x10halvorine.log in the current directory.\n";

const x10::GuiPlugin* loadGuiPlugin()
{
    std::string error;
    using Entry = const x10::GuiPlugin* (*)();
    if (auto entry = reinterpret_cast<Entry>(x10::LoadPluginEntry("x10halvorine-gui.so", "x10_gui_plugin", error)))
        return entry();
    std::cerr << "x10halvorine: cannot load the window (" << error << "); running headless" << std::endl;
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[])
{
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "x10halvorine " << X10_VERSION_TEXT << "\n";
            return 0;
        }
        if (arg == "--headless") {
            headless = true;
        } else {
            std::cerr << "x10halvorine: unknown option '" << arg << "'\n" << kUsage;
            return 2;
        }
    }
    // Without a display there is no window and no tray to show.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
        headless = true;

    // The log's dates and times follow the user's locale.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");

    const x10::GuiPlugin* gui = headless ? nullptr : loadGuiPlugin();
    if (gui == nullptr)
        x10::ChooseHeadlessEventLoop();
    std::unique_ptr<QCoreApplication> app(gui != nullptr ? gui->makeApplication(argc, argv)
                                                         : new QCoreApplication(argc, argv));
    QCoreApplication::setApplicationName(x10::HalvorineCore::kApplicationTitle);

    const std::string alreadyRunning = "Instance of this application is already running.";
    x10::SingleInstance instance("X10 Halvorine");
    if (!instance.Acquire()) {
        if (gui != nullptr)
            gui->showAlreadyRunning(alreadyRunning.c_str());
        else
            std::cerr << "x10halvorine: " << alreadyRunning << std::endl;
        instance.AskFirstToShow();
        return 0;
    }

    // Made before the core that uses it, so it is destroyed after the core and before the application.
    std::unique_ptr<x10::FrontEnd, std::function<void(x10::FrontEnd*)>> frontEnd;
    if (gui != nullptr)
        frontEnd = {gui->makeWindow(), gui->destroyWindow};
    else
        frontEnd = {new x10::HeadlessFrontEnd(std::cerr), [](x10::FrontEnd* f) { delete f; }};
    x10::SettingsStore store;
    x10::HalvorineCore core(*frontEnd, store);
    if (gui != nullptr)
        gui->attachCore(frontEnd.get(), &core);
    // The CM15A/CM19A over libusb; its receptions are handed to the main thread.
    core.SetUsbDriverFactory([&core] {
        return x10::Cm15Driver::Create(std::make_unique<x10::LibUsbTransport>(),
                                          [&core](std::function<void()> call) { core.MainThread().Post(std::move(call)); });
    });
    instance.OnShowRequested([&frontEnd] { frontEnd->BringToFront(); });

    // Caught from before start-up on, so a signal that comes early still ends the run
    // cleanly once the event loop runs. exit, not quit: quit asks the windows to close
    // first, and closing only hides ours.
    x10::OnTerminationSignal([] { QCoreApplication::exit(0); });
    if (const int code = core.Start(); code != 0)
        return code;
    if (gui != nullptr)
        gui->showAfterStart(frontEnd.get());
    app->exec();
    core.Shutdown();
    return 0;
}
