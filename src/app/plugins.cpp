#include "app/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

namespace x10 {
namespace {

std::string programDirectory()
{
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

}  // namespace

void* LoadPluginEntry(const std::string& file, const char* entry, std::string& error)
{
    error.clear();
    for (const std::string& path : {programDirectory() + file, std::string(X10_PLUGIN_DIR "/") + file}) {
        // RTLD_NOW: a plugin that does not fit this program fails here, not in the middle of a run.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            error += (error.empty() ? "" : "; ") + std::string(why != nullptr ? why : path + ": not loaded");
            continue;
        }
        if (void* address = ::dlsym(handle, entry))
            return address;
        error += (error.empty() ? "" : "; ") + path + ": no " + entry;
        ::dlclose(handle);
    }
    return nullptr;
}

}  // namespace x10
