/*
 * Reads and writes the settings' sensor table as JSON. MergeSensors works on a copy resized to
 * kSensorCount, applies each list entry through mergeEntry, then checks that no two entries share
 * an address. It writes the copy back only when all of that passed, so one bad entry changes
 * nothing. Each entry starts from that sensor's current values and changes only the fields it
 * names.
 */
#include "web/sensor_settings_json.h"

#include "web/api_json.h"

#include <map>
#include <set>

namespace x10::web {
namespace {

// A week in minutes, 7 × 24 × 60 = 10080: the upper bound for sensorSupervision.
constexpr int kLongestSupervision = 7 * 24 * 60;

std::string mergeEntry(const QJsonValue& value, qsizetype index, SensorSettings& sensors, std::set<int>& seen)
{
    // `seen` is shared across the whole list, so each call sees the numbers read before it.
    const NumberedEntry read = ReadNumberedEntry(value, index, "sensors", "sensor", kSensorCount, seen);
    if (!read.problem.empty())
        return read.problem;
    const int n = read.n;
    const QJsonObject& object = read.object;
    const std::string field = "sensor " + std::to_string(n) + " ";
    // n is 1-based and the vector 0-based, so sensor 1 is entries[0]. The entry is worked on as a
    // copy, so a field that fails midway leaves this sensor's merged values as they were.
    SensorEntry entry = sensors.entries[static_cast<size_t>(n - 1)];
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        // The number has already been read; "sensor" is the only key skipped rather than applied.
        if (key == "sensor")
            continue;
        if (key == "name") {
            const QString name = v.toString();
            // The length is counted in code points through toUcs4, so an emoji counts once rather
            // than as two UTF-16 units. The length is checked before trimming, so surrounding
            // spaces count toward the 20.
            if (!v.isString() || name.toUcs4().size() > static_cast<qsizetype>(kSensorNameLength) ||
                HasControlCharacter(name))
                return field + "name: text of at most 20 characters, without control characters";
            entry.name = name.trimmed().toStdString();
        } else if (key == "address") {
            const std::string text = v.toString().trimmed().toStdString();
            const std::optional<std::string> address = SensorAddressFromText(text);
            // An empty text is allowed and clears the address, but any other text must parse.
            // toString gives an empty text for a value that is not a string, so isString is
            // checked as well.
            if (!v.isString() || (!text.empty() && !address))
                return field + "address: must be four hex digits (such as C61B), two for an 8-bit device, or empty";
            // An empty text leaves the optional empty, and value_or then stores "".
            entry.address = address.value_or("");
        } else if (key == "kind") {
            const std::optional<SensorKind> kind = SensorKindFromWord(v.toString().toStdString());
            if (!v.isString() || !kind)
                return field + "kind: must be \"door\", \"motion\", \"keyfob\" or \"console\"";
            entry.kind = *kind;
        } else if (key == "enabled") {
            if (!v.isBool())
                return field + "enabled: must be true or false";
            entry.enabled = v.toBool();
        } else {
            return field + key.toStdString() + ": unknown field";
        }
    }
    // Checked after all the fields, so key order does not matter. Clearing an enabled sensor's
    // address fails unless the same entry also sets enabled to false.
    if (entry.enabled && entry.address.empty())
        return field + "address: a sensor needs its address to be enabled";
    sensors.entries[static_cast<size_t>(n - 1)] = entry;
    return {};
}

}  // namespace

QJsonArray SensorsJson(const SensorSettings& sensors)
{
    QJsonArray list;
    for (size_t i = 0; i < sensors.entries.size(); ++i) {
        const SensorEntry& entry = sensors.entries[i];
        // Entries with neither an address nor a name are left out, and the numbers stay the
        // 1-based positions, so the list can skip numbers.
        if (entry.address.empty() && entry.name.empty())
            continue;
        list.append(QJsonObject{{"sensor", static_cast<int>(i) + 1},
                                {"name", QString::fromStdString(entry.name)},
                                {"address", QString::fromStdString(entry.address)},
                                {"kind", SensorKindWord(entry.kind)},
                                {"enabled", entry.enabled}});
    }
    return list;
}

std::string MergeSensors(const QJsonValue& value, SensorSettings& sensors)
{
    if (!value.isArray())
        return "sensors: must be a list";
    SensorSettings merged = sensors;
    // Resizing pads a shorter table with default entries and cuts a longer one, so entries[n - 1]
    // is in range for every n from 1 to kSensorCount.
    merged.entries.resize(kSensorCount);
    std::set<int> seen;
    const QJsonArray list = value.toArray();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (std::string problem = mergeEntry(list.at(i), i, merged, seen); !problem.empty())
            return problem;
    // One address, one sensor: a frame could not tell two entries apart.
    std::map<std::string, int> owners;
    for (int n = 1; n <= kSensorCount; ++n) {
        const std::string& address = merged.entries[static_cast<size_t>(n - 1)].address;
        if (address.empty())
            continue;
        // emplace leaves the map as it was when the address is already there and points at the
        // earlier owner. The loop runs in number order, so sensors 2 and 5 both at C61B give
        // "sensor 5 address: C61B is sensor 2's already".
        if (const auto [it, fresh] = owners.emplace(address, n); !fresh)
            return "sensor " + std::to_string(n) + " address: " + address + " is sensor " +
                   std::to_string(it->second) + "'s already";
    }
    sensors = merged;
    return {};
}

std::string MergeSensorSupervision(const QJsonValue& value, SensorSettings& sensors)
{
    int minutes = 0;
    // On a problem supervisionMinutes keeps its old value.
    if (!WholeNumber(value, 1, kLongestSupervision, minutes))
        return "sensorSupervision: " + WholeNumberRule(1, kLongestSupervision);
    sensors.supervisionMinutes = minutes;
    return {};
}

}  // namespace x10::web
