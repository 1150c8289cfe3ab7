// The plugin loader takes a plugin of this program's version only, from the one
// directory that fits where the program runs, and reads any file's version safely.

#include "app/plugins.h"
#include "app/version.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <link.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using x10::LoadPluginEntry;
using x10::PluginDirectory;
using x10::ReadPluginVersion;

const std::string kPlugins = X10_TEST_PLUGIN_DIR;

std::string pluginPath(const char* file)
{
    return kPlugins + "/" + file;
}

bool loaded(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);  // only the reference NOLOAD took
    return handle != nullptr;
}

// The test programs are built outside the installed bindir: plugins come from their own directory.
TEST(PluginLoader, TakesAPluginOfItsOwnVersionOnly)
{
    const std::string version = X10_VERSION_TEXT;
    const struct {
        const char* file;
        const char* entry;
        std::string error;  // empty: it loads; "...": the error starts with what comes before
    } cases[] = {
        {"x10test-plugin-old.so", "x10_test_plugin_answer",
         pluginPath("x10test-plugin-old.so") + " was built for X10Halvorine 0.9.0.1; this program is " + version},
        {"x10test-plugin-unstamped.so", "x10_test_plugin_answer",
         pluginPath("x10test-plugin-unstamped.so") + " carries no X10Halvorine version; this program is " + version},
        {"x10test-plugin-none.so", "x10_test_plugin_answer",
         pluginPath("x10test-plugin-none.so") + ": cannot open shared object file..."},
        {"x10test-plugin-current.so", "x10_none", pluginPath("x10test-plugin-current.so") + ": no x10_none"},
        {"x10test-plugin-current.so", "x10_test_plugin_answer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.entry);
        std::string error = "from before";
        void* entry = LoadPluginEntry(c.file, c.entry, error);
        if (c.error.empty()) {
            ASSERT_NE(entry, nullptr) << error;
            EXPECT_EQ(error, "");
            EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 42);
            continue;
        }
        EXPECT_EQ(entry, nullptr);
        if (c.error.ends_with("..."))
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
    }
    // Refused before it was loaded: none of its code ran.
    EXPECT_FALSE(loaded(pluginPath("x10test-plugin-old.so")));
    EXPECT_FALSE(loaded(pluginPath("x10test-plugin-unstamped.so")));
    EXPECT_TRUE(loaded(pluginPath("x10test-plugin-current.so")));
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename Field>
void put(std::string& bytes, size_t offset, Field value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Every size and offset the version is found by comes from the file: a damaged or
// foreign file gives no version (and, under the sanitizers, no read out of bounds).
TEST(PluginLoader, ReadsTheVersionOfAnyFileSafely)
{
    EXPECT_EQ(ReadPluginVersion(pluginPath("x10test-plugin-current.so")).version, X10_VERSION_TEXT);
    EXPECT_EQ(ReadPluginVersion(pluginPath("x10test-plugin-old.so")).version, "0.9.0.1");
    const x10::PluginVersion unstamped = ReadPluginVersion(pluginPath("x10test-plugin-unstamped.so"));
    EXPECT_TRUE(unstamped.opened);
    EXPECT_EQ(unstamped.version, std::nullopt);
    EXPECT_FALSE(ReadPluginVersion(pluginPath("x10test-plugin-none.so")).opened);
    EXPECT_FALSE(ReadPluginVersion(kPlugins).version.has_value());  // a directory

    const std::string good = contents(pluginPath("x10test-plugin-current.so"));
    ASSERT_GT(good.size(), sizeof(ElfW(Ehdr)));
    ElfW(Ehdr) header;
    std::memcpy(&header, good.data(), sizeof header);
    const size_t stamp = good.find(std::string(X10_VERSION_TEXT) + '\0');
    ASSERT_NE(stamp, std::string::npos);
    ASSERT_EQ(good.find(std::string(X10_VERSION_TEXT) + '\0', stamp + 1), std::string::npos) << "one stamp";

    const auto damaged = [&good](const std::function<void(std::string&)>& damage) {
        std::string bytes = good;
        damage(bytes);
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "X10Halvorine " X10_VERSION_TEXT "\n"},
        {"half a header", good.substr(0, sizeof header / 2)},
        {"the header alone", good.substr(0, sizeof header)},
        {"cut before the section headers", good.substr(0, header.e_shoff + sizeof(ElfW(Shdr)) / 2)},
        {"cut inside the section headers", good.substr(0, header.e_shoff + header.e_shnum * sizeof(ElfW(Shdr)) - 1)},
        {"another class", damaged([](std::string& b) { b[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; })},
        {"another byte order", damaged([](std::string& b) { b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; })},
        {"section headers far away",
         damaged([](std::string& b) { put(b, offsetof(ElfW(Ehdr), e_shoff), ElfW(Off)(0x7FFFFFFFFFFFFF00)); })},
        {"section headers past the end",
         damaged([&](std::string& b) { put(b, offsetof(ElfW(Ehdr), e_shoff), ElfW(Off)(good.size() - 8)); })},
        {"too many sections", damaged([](std::string& b) { put(b, offsetof(ElfW(Ehdr), e_shnum), ElfW(Half)(0xFEFF)); })},
        {"names past the sections",
         damaged([&](std::string& b) { put(b, offsetof(ElfW(Ehdr), e_shstrndx), ElfW(Half)(header.e_shnum)); })},
        {"odd header size", damaged([](std::string& b) { put(b, offsetof(ElfW(Ehdr), e_shentsize), ElfW(Half)(40)); })},
        {"unprintable version", damaged([&](std::string& b) { b[stamp] = '\x01'; })},
        {"empty version", damaged([&](std::string& b) { b[stamp] = '\0'; })},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.filePath("x10test-damaged.so").toStdString();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const x10::PluginVersion read = ReadPluginVersion(path);
        EXPECT_TRUE(read.opened);
        EXPECT_EQ(read.version, std::nullopt);
    }
    // The damage itself is what is refused: the same bytes unharmed give the version.
    const std::string path = dir.filePath("x10test-whole.so").toStdString();
    std::ofstream(path, std::ios::binary) << good;
    EXPECT_EQ(ReadPluginVersion(path).version, X10_VERSION_TEXT);
}

// An installed program (one running from the installed bindir) takes the installed
// plugins; any other program those beside it; never both.
TEST(PluginLoader, AnInstalledProgramTakesTheInstalledPluginsAndAnyOtherItsOwn)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const std::string root = temp.path().toStdString();
    fs::create_directories(root + "/usr/bin");
    fs::create_directories(root + "/usr/lib/x10halvorine");
    fs::create_directories(root + "/build");
    fs::create_directory_symlink(root + "/usr", root + "/usr-link");
    const std::string bin = root + "/usr/bin";
    const std::string plugins = root + "/usr/lib/x10halvorine";
    const struct {
        std::string program;
        std::string installedBin;
        std::string expected;
    } cases[] = {
        {bin, bin, plugins},
        {bin + "/", bin, plugins},
        {bin, bin + "/", plugins},
        {root + "/usr/lib/../bin", bin, plugins},
        {root + "/usr-link/bin", bin, plugins},  // the same directory by another name
        {bin, root + "/usr-link/bin", plugins},
        {root + "/build", bin, root + "/build"},
        {root + "/usr", bin, root + "/usr"},
        {root + "/usr/bin/sub", bin, root + "/usr/bin/sub"},
        {bin, root + "/nowhere/bin", bin},  // installed elsewhere: a copy counts as a build
        {root + "/nowhere/bin", root + "/nowhere/bin/", plugins},
        {"", bin, ""},  // unknown: no directory at all, rather than a search path
    };
    for (const auto& c : cases)
        EXPECT_EQ(PluginDirectory(c.program, c.installedBin, plugins), c.expected) << c.program << " " << c.installedBin;
}

}  // namespace
