// The place the sun times are for, as the settings hold it: Latitude and Longitude in
// decimal degrees as text, both empty while unset.
#pragma once

#include "automation/sun.h"

#include <optional>
#include <string>

namespace x10::automation {

struct LocationReading {
    std::optional<Location> location;
    std::string problem;  // why the texts were not used; empty when unset or read
};

// "52.37", "-4.9": latitude -90 to 90, longitude -180 to 180; blanks around are fine.
LocationReading ReadLocationText(const std::string& latitude, const std::string& longitude);

}  // namespace x10::automation
