#include "app/plugins.h"

#include "app/plugin_version.h"
#include "app/version.h"

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <link.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace x10 {
namespace {

std::string programDirectory()
{
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

// The directory with symbolic links resolved as far as it exists, without a trailing slash.
std::filesystem::path resolved(const std::string& directory)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(directory, error);
    if (error)
        path = std::filesystem::path(directory).lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

// Bounds for what a version section and the tables leading to it may take: far above
// any real plugin, and they keep a damaged file from asking for gigabytes.
constexpr uint64_t kMaxSections = 0x10000;
constexpr uint64_t kMaxSectionNames = 16 << 20;
constexpr uint64_t kMaxVersionSection = 4096;

constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// The version section's text, read with the section headers. Every offset and size
// comes from the file, so each is checked against the file before it is used.
std::optional<std::string> readVersionSection(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
    const auto readAt = [fd, fileSize](uint64_t offset, void* into, uint64_t count) {
        return offset <= fileSize && count <= fileSize - offset &&
               ::pread(fd, into, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    };

    ElfW(Ehdr) header{};
    if (!readAt(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != kNativeClass || header.e_ident[EI_DATA] != kNativeData ||
        header.e_shentsize != sizeof(ElfW(Shdr)))
        return std::nullopt;
    ElfW(Shdr) first{};
    if (!readAt(header.e_shoff, &first, sizeof first))
        return std::nullopt;
    // With very many sections the count and the names' index are kept in the first header.
    const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (count == 0 || count > kMaxSections || namesIndex >= count)
        return std::nullopt;
    std::vector<ElfW(Shdr)> sections(count);
    if (!readAt(header.e_shoff, sections.data(), count * sizeof(ElfW(Shdr))))
        return std::nullopt;

    const ElfW(Shdr)& namesHeader = sections[namesIndex];
    if (namesHeader.sh_type != SHT_STRTAB || namesHeader.sh_size > kMaxSectionNames)
        return std::nullopt;
    std::string names(namesHeader.sh_size, '\0');
    if (!readAt(namesHeader.sh_offset, names.data(), names.size()))
        return std::nullopt;

    for (const ElfW(Shdr)& section : sections) {
        if (section.sh_name >= names.size())
            continue;
        const char* name = names.data() + section.sh_name;
        if (std::string_view(name, ::strnlen(name, names.size() - section.sh_name)) != X10_PLUGIN_VERSION_SECTION)
            continue;
        if (section.sh_type != SHT_PROGBITS || section.sh_size == 0 || section.sh_size > kMaxVersionSection)
            return std::nullopt;
        std::string text(section.sh_size, '\0');
        if (!readAt(section.sh_offset, text.data(), text.size()))
            return std::nullopt;
        // One string with its NUL (a sanitizer may pad the section after it), printable.
        const size_t end = text.find('\0');
        if (end == 0 || end == std::string::npos)
            return std::nullopt;
        text.resize(end);
        for (const char c : text)
            if (c < 0x20 || c > 0x7E)
                return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::string PluginDirectory(const std::string& programDirectory, const std::string& installedBinDirectory,
                            const std::string& installedPluginDirectory)
{
    if (!programDirectory.empty() && resolved(programDirectory) == resolved(installedBinDirectory))
        return installedPluginDirectory;
    return programDirectory;
}

PluginVersion ReadPluginVersion(const std::string& path)
{
    PluginVersion result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    result.opened = true;
    result.version = readVersionSection(fd);
    ::close(fd);
    return result;
}

std::string PluginRefusal(const std::string& path, const std::optional<std::string>& builtFor,
                          const std::string& programVersion)
{
    if (!builtFor)
        return path + " carries no X10Halvorine version; this program is " + programVersion;
    if (*builtFor != programVersion)
        return path + " was built for X10Halvorine " + *builtFor + "; this program is " + programVersion;
    return {};
}

void* LoadPluginEntry(const std::string& file, const char* entry, std::string& error)
{
    error.clear();
    // Which directory: see PluginDirectory. X10_INSTALL_BINDIR and X10_PLUGIN_DIR are
    // where this build installs the program and its plugins.
    const std::string directory = PluginDirectory(programDirectory(), X10_INSTALL_BINDIR, X10_PLUGIN_DIR);
    if (directory.empty()) {
        error = file + ": the program's own directory is unknown (/proc/self/exe)";
        return nullptr;
    }
    const std::string path = directory + "/" + file;
    // The version is read from the file first: a plugin of another version would run its
    // constructors in dlopen, or fail there on a symbol of the program that has changed.
    PluginVersion version = ReadPluginVersion(path);
    if (version.opened) {
        error = PluginRefusal(path, version.version, X10_VERSION_TEXT);
        if (!error.empty())
            return nullptr;
    }
    // RTLD_NOW: a plugin that does not fit this program fails here, not in the middle of a run.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : path + ": not loaded";
        return nullptr;
    }
    if (!version.opened) {
        // It could not be opened a moment ago (dlopen's own error is the better text for
        // that), yet it is there now: it is checked all the same.
        error = PluginRefusal(path, ReadPluginVersion(path).version, X10_VERSION_TEXT);
        if (!error.empty()) {
            ::dlclose(handle);
            return nullptr;
        }
    }
    if (void* address = ::dlsym(handle, entry))
        return address;
    error = path + ": no " + entry;
    ::dlclose(handle);
    return nullptr;
}

}  // namespace x10
