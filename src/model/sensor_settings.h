// The security sensors the program knows by name: door and window sensors, motion
// sensors, key-chain remotes and console remotes, heard by radio through a CM15A or CM19A.
// Sixty entries (SensorName n, SensorAddress n, SensorKind n, SensorEnabled n) and how long
// a sensor may stay silent (SensorSupervision, minutes) before it counts as not heard.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace x10 {

class Logger;
class SettingsStore;

enum class SensorKind { Door, Motion, Keyfob, Console };

inline constexpr int kSensorCount = 60;
inline constexpr std::size_t kSensorNameLength = 20;
// Sensors repeat their state every 60 to 90 minutes: three hours is two missed reports.
inline constexpr int kDefaultSensorSupervisionMinutes = 180;

struct SensorEntry {
    std::string name;
    std::string address;  // "C61B" (16-bit) or "11" (8-bit), upper case; empty: unused
    SensorKind kind = SensorKind::Door;
    bool enabled = false;

    bool operator==(const SensorEntry&) const = default;
};

struct SensorSettings {
    std::vector<SensorEntry> entries = std::vector<SensorEntry>(kSensorCount);  // entry n at n - 1
    int supervisionMinutes = kDefaultSensorSupervisionMinutes;

    bool operator==(const SensorSettings&) const = default;
};

// "door", "motion", "keyfob", "console".
const char* SensorKindWord(SensorKind kind);
std::optional<SensorKind> SensorKindFromWord(const std::string& word);
// A sensor address as stored and shown: two or four hex digits, upper case ("c61b" reads
// as "C61B"); none for anything else.
std::optional<std::string> SensorAddressFromText(const std::string& text);

// Reads the Sensor* values that exist. An entry whose address or kind does not read is
// left unused (and disabled) with an "  INIT " log line naming it, so that one bad line
// never stops the program; a supervision time below one minute is the default.
SensorSettings LoadSensorSettings(const SettingsStore& store, Logger& log);
// Writes the entries in use and those the store already holds (so that a cleared entry
// is cleared there too), and the supervision time; no empty lines for the rest.
void SaveSensorSettings(SettingsStore& store, const SensorSettings& sensors);

}  // namespace x10
