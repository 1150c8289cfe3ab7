// What the program knows of its security sensors (door, motion, key-chain and console
// remotes), as the ways in show it, and the security addresses heard that no sensor entry
// names (a new sensor, or one whose code was renewed), so that adding one is one tap away.
#pragma once

#include "model/sensor_settings.h"

#include <chrono>
#include <optional>
#include <string>

namespace x10 {

struct SensorStatus {
    int sensor = 0;  // the entry, 1 to 60
    SensorEntry entry;
    // Door sensors "open" or "closed", motion sensors "motion" or "clear"; empty until
    // heard, and always for remotes (their last button is `function`).
    std::string state;
    std::string function;  // the last function heard: "alert", "normal", "arm", "lights_on"...
    std::string delay;     // a sensor's "min" or "max"; empty for the rest
    bool batteryLow = false;
    bool tamper = false;  // no frame of this family reports one yet
    std::optional<std::chrono::sys_seconds> lastHeard;
    // Not heard for longer than the supervision time: silent since `silentSince` (its
    // last frame, or when the program began to watch it).
    bool silent = false;
    std::chrono::sys_seconds silentSince{};

    bool operator==(const SensorStatus&) const = default;
};

// What a restart keeps of a sensor that was heard, by its address: the state it last
// reported and when, so that a repeat of it starts nothing and "not heard since" counts
// from when it really was last heard.
struct KeptSensor {
    std::string state;     // "open", "closed", "motion", "clear"; empty for remotes
    std::string function;  // the last function heard
    std::string delay;
    bool batteryLow = false;
    std::chrono::sys_seconds lastHeard{};

    bool operator==(const KeptSensor&) const = default;
};

struct UnlistedSecurityAddress {
    std::string address;   // "C61B", "11"
    std::string device;    // what the frames say it is: "door", "motion" or "remote"
    std::string function;  // the last function heard
    std::chrono::sys_seconds lastHeard{};

    bool operator==(const UnlistedSecurityAddress&) const = default;
};

}  // namespace x10
