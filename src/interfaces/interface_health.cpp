/*
 * Turns a device's LinkState into the words and hints the status shows, maps the errno of a failed
 * device open or lock onto a LinkState, and finds which group owns a device file. LinkStateOfErrno
 * and DeviceGroup fill the state and group fields that HealthHint later reads.
 */
#include "interfaces/interface_health.h"

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>

namespace x10 {

const char* LinkStateWord(LinkState state)
{
    switch (state) {
    case LinkState::Open: return "open";
    case LinkState::NotFound: return "not found";
    case LinkState::NoPermission: return "no permission";
    case LinkState::InUse: return "in use by another program";
    case LinkState::NotAnswering: return "not answering";
    case LinkState::Failed: return "failed";
    // Closed falls out of the switch to the shared return below, so a value outside the enum also
    // reads "closed".
    case LinkState::Closed: break;
    }
    return "closed";
}

std::string HealthHint(const InterfaceHealth& health)
{
    const std::string what = "The " + health.name + " at " + health.path;
    switch (health.state) {
    case LinkState::NotFound:
        return what + " is not there. Is it plugged in?";
    case LinkState::NoPermission:
        // This hint names neither device nor path: a group of "tty" gives "Permission denied: add
        // the user to the tty group", and an empty group falls back to dialout.
        return "Permission denied: add the user to the " + (health.group.empty() ? std::string("dialout") : health.group) +
               " group";
    case LinkState::InUse:
        return what + " is in use by another program. Close that program; this one tries again by itself.";
    case LinkState::NotAnswering:
        return what + " does not answer. Is it plugged into a wall socket?";
    case LinkState::Failed:
        return what + " failed: " + health.error + ". The program tries again by itself.";
    case LinkState::Open:
    case LinkState::Closed:
        break;
    }
    return {};
}

LinkState LinkStateOfErrno(int code)
{
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return LinkState::NotFound;
    case EACCES:
    case EPERM:
        return LinkState::NoPermission;
    case EBUSY:
    case EWOULDBLOCK:
        return LinkState::InUse;
    default:
        return LinkState::Failed;
    }
}

std::string DeviceGroup(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "dialout";
    group entry {};
    group* found = nullptr;
    char buffer[1024];
    // A failed lookup, an unknown group id or a group entry too large for the 1024-byte buffer all
    // give dialout, as does group 0 even when it resolves.
    if (::getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        info.st_gid == 0)
        return "dialout";
    return found->gr_name;
}

}  // namespace x10
