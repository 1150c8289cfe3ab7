// The last known state of every address, kept in a small file beside the settings so
// that a restart shows what the page and the hub showed before it.
#pragma once

#include "control/device_control.h"

#include <map>
#include <string>

namespace x10 {

struct DeviceStateFileReading {
    std::map<std::string, DeviceState> states;
    // The sensors' kept states by address ("C61B"), in the same file.
    std::map<std::string, KeptSensor> sensors;
    // Why the file was not used (damaged, unreadable); empty when it was read or is missing.
    std::string problem;
};

// A missing file is no problem: nothing was known. A damaged one is a problem, never an
// exception: the program starts without it.
DeviceStateFileReading ReadDeviceStateFile(const std::string& path);

// Replaces the file whole (written to a new file readable by the owner only, then renamed
// over the old one), so a crash leaves the old file or the new one, never a torn one.
// Raises Exception when it cannot be written.
void WriteDeviceStateFile(const std::string& path, const std::map<std::string, DeviceState>& states,
                          const std::map<std::string, KeptSensor>& sensors = {});

// The file beside a settings file: "X10Halvorine.conf" -> "X10Halvorine-states.json".
std::string DeviceStateFileBeside(const std::string& settingsFile);

}  // namespace x10
