// x10halvorine: switches X10 devices for clients on the home network.

#include "app/core.h"
#include "app/gui/main_window.h"
#include "app/headless_frontend.h"
#include "app/single_instance.h"
#include "app/unix_signals.h"
#include "app/version.h"

#include <QApplication>
#include <QMessageBox>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(x10::HalvorineCore::kApplicationTitle);

    const std::string alreadyRunning = "Instance of this application is already running.";
    x10::SingleInstance instance("X10 Halvorine");
    if (!instance.Acquire()) {
        if (headless)
            std::cerr << "x10halvorine: " << alreadyRunning << std::endl;
        else
            QMessageBox::critical(nullptr, "Application already running", QString::fromStdString(alreadyRunning));
        instance.AskFirstToShow();
        return 0;
    }

    std::unique_ptr<x10::FrontEnd> frontEnd;
    x10::TfrmX10Halvorine* window = nullptr;
    if (headless) {
        frontEnd = std::make_unique<x10::HeadlessFrontEnd>(std::cerr);
    } else {
        auto made = std::make_unique<x10::TfrmX10Halvorine>();
        window = made.get();
        frontEnd = std::move(made);
    }
    x10::SettingsStore store;
    x10::HalvorineCore core(*frontEnd, store);
    if (window != nullptr)
        window->SetCore(&core);
    instance.OnShowRequested([&frontEnd] { frontEnd->BringToFront(); });

    if (const int code = core.Start(); code != 0)
        return code;
    if (window != nullptr && !window->HiddenAtStart())
        window->show();

    // exit, not quit: quit asks the windows to close first, and closing only hides ours.
    x10::OnTerminationSignal([] { QCoreApplication::exit(0); });
    // Hidden in the tray, the program goes on when its last window closes.
    if (!headless)
        QApplication::setQuitOnLastWindowClosed(false);
    app->exec();
    core.Shutdown();
    return 0;
}
