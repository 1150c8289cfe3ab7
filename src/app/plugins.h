// The program's optional parts live in plugins, so that a run maps the libraries of
// only what it uses: the window (Qt Widgets), the web remote (Qt Network and its HTTP
// server) and the MQTT bridge (libmosquitto, and through it OpenSSL).
#pragma once

#include <string>

namespace x10 {

// The address of `entry` in the plugin `file`, looked for beside the program (a build
// tree) and then where plugins are installed. The plugin stays loaded for the rest of
// the run. nullptr when it cannot be loaded; `error` says why.
void* LoadPluginEntry(const std::string& file, const char* entry, std::string& error);

}  // namespace x10
