// x10halvorine: switches X10 devices for clients on the home network.

#include "app/core.h"
#include "app/headless_frontend.h"
#include "app/single_instance.h"
#include "app/unix_signals.h"
#include "app/version.h"

#include <QCoreApplication>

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
    (void)headless;  // this build has no window yet: it always runs headless

    // The log's dates and times follow the user's locale.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(x10::HalvorineCore::kApplicationTitle);

    x10::SingleInstance instance("X10 Halvorine");
    if (!instance.Acquire()) {
        std::cerr << "x10halvorine: Instance of this application is already running." << std::endl;
        instance.AskFirstToShow();
        return 0;
    }

    x10::HeadlessFrontEnd frontEnd(std::cerr);
    x10::SettingsStore store;
    x10::HalvorineCore core(frontEnd, store);
    instance.OnShowRequested([&frontEnd] { frontEnd.BringToFront(); });

    if (const int code = core.Start(); code != 0)
        return code;

    x10::OnTerminationSignal([] { QCoreApplication::quit(); });
    app.exec();
    core.Shutdown();
    return 0;
}
