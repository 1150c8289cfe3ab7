/*
 * Reads and writes the sixty sensor entries and the supervision time, and converts between stored
 * and in-memory forms. The kind words come from one table used in both directions.
 * SensorAddressFromText checks and upper-cases addresses, and loading relies on it to drop entries
 * that do not read.
 */
#include "model/sensor_settings.h"

#include "common/logger.h"
#include "model/settings_store.h"

#include <array>
#include <cctype>

namespace x10 {
namespace {

constexpr std::array<std::pair<SensorKind, const char*>, 4> kKindWords{{
    {SensorKind::Door, "door"},
    {SensorKind::Motion, "motion"},
    {SensorKind::Keyfob, "keyfob"},
    {SensorKind::Console, "console"},
}};

// Builds numbered key names: ("SensorName", 7) gives "SensorName7".
std::string key(const char* name, int n)
{
    return name + std::to_string(n);
}

}  // namespace

const char* SensorKindWord(SensorKind kind)
{
    for (const auto& [k, word] : kKindWords)
        if (k == kind)
            return word;
    return "door";
}

std::optional<SensorKind> SensorKindFromWord(const std::string& word)
{
    // The match is exact and case-sensitive, so "Door" gives none.
    for (const auto& [kind, w] : kKindWords)
        if (word == w)
            return kind;
    return std::nullopt;
}

std::optional<std::string> SensorAddressFromText(const std::string& text)
{
    // Length is checked first, so "123" and "C61B0" give none before any digit is looked at.
    if (text.size() != 2 && text.size() != 4)
        return std::nullopt;
    std::string address;
    for (const char c : text) {
        // The cast to unsigned char keeps isxdigit and toupper defined for bytes above 127.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        address += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return address;
}

SensorSettings LoadSensorSettings(const SettingsStore& store, Logger& log)
{
    SensorSettings sensors;
    for (int n = 1; n <= kSensorCount; ++n) {
        SensorEntry& entry = sensors.entries[static_cast<size_t>(n - 1)];
        if (const std::string name = key("SensorName", n); store.ValueExists(name))
            entry.name = store.ReadString(name);
        if (const std::string name = key("SensorEnabled", n); store.ValueExists(name))
            entry.enabled = store.ReadBool(name);
        std::string address;
        if (const std::string name = key("SensorAddress", n); store.ValueExists(name))
            address = store.ReadString(name);
        // An absent or empty address leaves the entry unused and disabled, but a stored name is
        // kept.
        if (address.empty()) {
            entry.enabled = false;
            continue;
        }
        const std::optional<std::string> read = SensorAddressFromText(address);
        // A missing SensorKind counts as a door sensor, while a present but unknown word is an
        // error.
        std::string kindWord = "door";
        if (const std::string name = key("SensorKind", n); store.ValueExists(name))
            kindWord = store.ReadString(name);
        const std::optional<SensorKind> kind = SensorKindFromWord(kindWord);
        // On either error the address stays empty, so the entry is unused as well as disabled.
        // When both are bad, the message names the address.
        if (!read || !kind) {
            log.AddLogEntry("  INIT ", !read ? key("SensorAddress", n) + " = " + address +
                                                   " is no sensor address (two or four hex digits): the sensor is left out"
                                             : key("SensorKind", n) + " = " + kindWord +
                                                   " is no sensor kind (door, motion, keyfob, console): the sensor is left out");
            entry.enabled = false;
            continue;
        }
        entry.address = *read;
        entry.kind = *kind;
    }
    if (store.ValueExists("SensorSupervision"))
        sensors.supervisionMinutes = store.ReadInteger("SensorSupervision");
    // A stored 0 or a negative value becomes the default of 180.
    if (sensors.supervisionMinutes < 1)
        sensors.supervisionMinutes = kDefaultSensorSupervisionMinutes;
    return sensors;
}

void SaveSensorSettings(SettingsStore& store, const SensorSettings& sensors)
{
    // The loop is also bounded by the vector's size, so a SensorSettings with fewer entries is
    // never read past its end.
    for (int n = 1; n <= kSensorCount && n <= static_cast<int>(sensors.entries.size()); ++n) {
        const SensorEntry& entry = sensors.entries[static_cast<size_t>(n - 1)];
        const bool used = !entry.address.empty() || !entry.name.empty();
        // An entry never stored and still empty is skipped. One already stored is rewritten even
        // when emptied, so clearing it reaches the file.
        if (!used && !store.ValueExists(key("SensorAddress", n)) && !store.ValueExists(key("SensorName", n)))
            continue;
        store.WriteString(key("SensorName", n), entry.name);
        store.WriteString(key("SensorAddress", n), entry.address);
        store.WriteString(key("SensorKind", n), SensorKindWord(entry.kind));
        // An entry is stored as enabled only when it has an address, which matches the load rule
        // that disables entries without one.
        store.WriteBool(key("SensorEnabled", n), entry.enabled && !entry.address.empty());
    }
    store.WriteInteger("SensorSupervision", sensors.supervisionMinutes);
}

}  // namespace x10
