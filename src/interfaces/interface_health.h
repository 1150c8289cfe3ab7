// How an interface's device stands, in the words the status, the page and the hub show:
// "open" only while it is open and answering, otherwise why not, with the path and when
// the program tries again by itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace x10 {

enum class LinkState {
    Closed,        // not in use: no setting chooses it
    Open,          // open and answering
    NotFound,      // the device path or the USB device is not there
    NoPermission,  // the system refuses this user the device
    InUse,         // another program holds it
    NotAnswering,  // open, but it did not answer a command
    Failed,        // any other failure, named by `error`
};

struct InterfaceHealth {
    LinkState state = LinkState::Closed;
    std::string name;   // "CM11A"
    std::string path;   // "/dev/ttyUSB0", "USB"
    std::string error;  // the failure's own text ("Unable to open com port: 2"); empty when open
    // The group that may open the device, for NoPermission ("dialout").
    std::string group;
    // When the program tries to open it again by itself; none while open or closed.
    std::optional<std::chrono::system_clock::time_point> nextRetry;

    bool operator==(const InterfaceHealth&) const = default;
};

// "open", "closed", "not found", "no permission", "in use by another program",
// "not answering", "failed".
const char* LinkStateWord(LinkState state);

// What a person can do about it, in plain words ("The CM11A at /dev/ttyUSB0 is not there.
// Is it plugged in?"); empty while open or closed.
std::string HealthHint(const InterfaceHealth& health);

// The state a failed open(2) or flock(2) of a device means: ENOENT and its kind "not
// found", EACCES "no permission", EBUSY and EWOULDBLOCK "in use", anything else "failed".
LinkState LinkStateOfErrno(int code);

// The group that owns the device file (who may open it), or "dialout" when it cannot be read.
std::string DeviceGroup(const std::string& path);

}  // namespace x10
