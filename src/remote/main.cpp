// x10halvorine-remote: switches X10 devices through a running X10 Halvorine server.

#include "remote/remote.h"
#include "remote/web_wait.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char* argv[])
{
    x10::RemoteOptions options;
    if (const x10::RemoteExit code = x10::ParseRemoteOptions(argc, argv, options, std::cout, std::cerr);
        code != x10::RemoteExit::Ok || options.help)
        return static_cast<int>(code);
    if (options.wait) {
        // Only --wait speaks HTTP, which runs on Qt's event loop: its own, without GLib's,
        // which a command-line tool has no use for.
        qputenv("QT_NO_GLIB", "1");
        QCoreApplication app(argc, argv);
        return static_cast<int>(x10::RunWaiting(options, std::cout, std::cerr));
    }
    return static_cast<int>(x10::RunRemote(options, std::cout, std::cerr));
}
