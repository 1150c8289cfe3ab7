// x10halvorine-remote: switches X10 devices through a running X10 Halvorine server.

#include "remote/remote.h"

#include <iostream>

int main(int argc, char* argv[])
{
    x10::RemoteOptions options;
    if (const x10::RemoteExit code = x10::ParseRemoteOptions(argc, argv, options, std::cout, std::cerr);
        code != x10::RemoteExit::Ok || options.help)
        return static_cast<int>(code);
    return static_cast<int>(x10::RunRemote(options, std::cout, std::cerr));
}
