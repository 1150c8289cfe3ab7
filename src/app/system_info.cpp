/*
 * Gathers machine facts for the log: the OS name from os-release, kernel name and release from
 * uname, the processor model from /proc/cpuinfo, and an IPv4 address from the host name or, when
 * that resolves to loopback, from the interface list. Each function returns an empty string when
 * its source yields nothing usable.
 */
#include "app/system_info.h"

#include "common/strconv.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace x10 {
namespace {

std::string unquote(std::string value)
{
    // Strips one pair of matching quotes only: "'Debian'" becomes Debian, while a value opening
    // with one quote and closing with the other is kept as is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

bool isLoopback(in_addr address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string firstInterfaceAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string result;
    // The loop ends at the first up, non-loopback IPv4 address, in the order getifaddrs lists
    // them; entries without an address are skipped.
    for (ifaddrs* entry = list; entry != nullptr && result.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP))
            continue;
        const in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (!isLoopback(address))
            result = dotted(address);
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace

std::string OsPrettyName()
{
    // The first file holding a PRETTY_NAME line decides; a file that cannot be opened yields no
    // lines, so the next one is tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("PRETTY_NAME=", 0) == 0)
                return unquote(TrimBlanks(line.substr(12)));
    }
    return {};
}

std::string KernelNameAndRelease()
{
    utsname names{};
    if (::uname(&names) != 0)
        return {};
    return std::string(names.sysname) + " " + names.release;
}

std::string ProcessorName()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "model name" on x86, "Model" or "Processor" on some ARM boards.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string label = TrimBlanks(line.substr(0, colon));
        if (label == "model name" || label == "Model" || label == "Processor" || label == "cpu model")
            return TrimBlanks(TrimBlanks(line.substr(colon + 1)).substr(0, 48));
    }
    return {};
}

std::string HostIpAddress()
{
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    std::string result;
    // Only the first answer is used; when it is loopback and no interface offers another address,
    // the loopback address is still returned.
    if (::getaddrinfo(name, nullptr, &hints, &answer) == 0 && answer != nullptr) {
        const in_addr address = reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr;
        if (isLoopback(address))
            result = firstInterfaceAddress();
        if (result.empty())
            result = dotted(address);
        ::freeaddrinfo(answer);
    }
    return result;
}

}  // namespace x10
