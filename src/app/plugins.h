// The program's optional parts live in plugins, so that a run maps the libraries of
// only what it uses: the window (Qt Widgets), the web remote (Qt Network and its HTTP
// server) and the MQTT bridge (libmosquitto, and through it OpenSSL).
#pragma once

#include <optional>
#include <string>

namespace x10 {

// The address of `entry` in the plugin `file`, from the one directory PluginDirectory
// names for this program. A plugin built for another version of the program is refused
// before it is loaded (see ReadPluginVersion). The plugin stays loaded for the rest of
// the run. nullptr when it cannot be loaded or is refused; `error` says why.
void* LoadPluginEntry(const std::string& file, const char* entry, std::string& error);

// Where a program in `programDirectory` takes its plugins from: `installedPluginDirectory`
// when it runs from `installedBinDirectory` (both compared with symbolic links resolved),
// else `programDirectory` itself. Never both: a build uses the plugins it built and not an
// installed set of another version, and an installed program uses the installed plugins
// and not a file someone left beside it. A copy of the program elsewhere counts as a build.
std::string PluginDirectory(const std::string& programDirectory, const std::string& installedBinDirectory,
                            const std::string& installedPluginDirectory);

// What a plugin file says it was built for: the text in its version section (see
// plugin_version.h). `opened` is false when the file cannot be opened; `version` is
// empty when it is not a readable ELF file of this machine's kind or carries no version.
struct PluginVersion {
    bool opened = false;
    std::optional<std::string> version;
};
PluginVersion ReadPluginVersion(const std::string& path);

// Why the plugin at `path`, built for `builtFor`, must not be loaded into a program of
// `programVersion`; empty when it may.
std::string PluginRefusal(const std::string& path, const std::optional<std::string>& builtFor,
                          const std::string& programVersion);

}  // namespace x10
