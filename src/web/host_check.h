// Which Host headers the web remote answers: a page reached under any other name may
// be a foreign site that points its name at this machine (DNS rebinding).
#pragma once

#include <string>

namespace x10::web {

// True for an IP literal, "localhost", the machine's name with or without ".local", or
// a name in `allowedHosts` (comma-separated); a port after the name is ignored, case too.
bool HostAllowed(const std::string& host, const std::string& machineName, const std::string& allowedHosts);

// The Host header without its port: "[::1]:6080" gives "::1", "lamp.local:80" gives "lamp.local".
std::string HostName(const std::string& host);

}  // namespace x10::web
