/*
 * Moves every setting between the settings store and LiveSettings plus ServerConfig. LoadSettings
 * reads each existing key over its default at start-up, hands the MQTT, sensor and web values to
 * their own readers, and commits a few values back. SaveSettings writes the live copy out and
 * commits once at the end. EnsureAutomationSeed reads or makes the schedules' seed and commits it
 * at once. An unreadable store or a value of the wrong type raises Exception from inside these
 * calls.
 */
#include "model/settings.h"

#include "common/errors.h"
#include "common/strconv.h"

#include <optional>

#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace x10 {
namespace {

// Builds numbered key names: ("DeviceName", 12) gives "DeviceName12".
std::string slotValue(const char* name, int n)
{
    return name + std::to_string(n);
}

// "RadioDevice" may be absent or empty (no radio interface), else an integer.
InterfaceChoice readRadioDevice(const SettingsStore& store, Logger& log)
{
    if (!store.ValueExists("RadioDevice"))
        return InterfaceChoice::None;
    int value = 0;
    try {
        value = store.ReadInteger("RadioDevice");
    } catch (const Exception&) {
        if (TrimBlanks(store.ReadString("RadioDevice")).empty())
            return InterfaceChoice::None;
        throw;
    }
    const InterfaceChoice radio = RadioChoiceFromInt(value);
    // A value that maps to None is logged, unless it is -1.
    if (radio == InterfaceChoice::None && value != -1)
        log.AddLogEntry("  INIT ", "RadioDevice = " + std::to_string(value) +
                                       " is no radio interface (1: CM15A/CM19A, 2: CM17A): none is used");
    return radio;
}

}  // namespace

void LoadSettings(SettingsStore& store, LiveSettings& live, ServerConfig& server, Logger& log)
{
    log.AddLogEntry("  INIT ", "Initialize Registry Settings");

    // server.port holds the port this run listens on. The live field is what the window shows and
    // saves for the next start.
    server.port = store.ValueExists("TcpPort") ? store.ReadInteger("TcpPort") : 6003;
    live.SetTcpPortField(server.port);
    // This must come before RadioComPort, whose default is the main COM port after SetComPort has
    // brought it to 1 to 8.
    live.SetComPort(store.ValueExists("ComPort") ? store.ReadInteger("ComPort") : 1);
    live.SetInterface(store.ValueExists("Device") ? InterfaceChoiceFromInt(store.ReadInteger("Device"))
                                                  : InterfaceChoice::Cm15);
    live.SetRadioInterface(readRadioDevice(store, log));
    // A CM17A usually sits on the CM11A's own port, passing its lines through.
    live.SetRadioComPort(store.ValueExists("RadioComPort") ? store.ReadInteger("RadioComPort") : live.ComPort());
    server.maxConnections = store.ValueExists("TcpMaxConnections") ? store.ReadInteger("TcpMaxConnections") : 3;
    live.SetMinimizeOnStartup(store.ValueExists("MinimizeOnStartup") ? store.ReadBool("MinimizeOnStartup") : false);
    live.SetPassword(store.ValueExists("Password") ? store.ReadString("Password") : kDefaultPassword);
    // Read only: a box whose owner sets it keeps it; it is never written.
    server.listenAddress = store.ValueExists("ListenAddress") ? store.ReadString("ListenAddress") : std::string();

    for (int n = 1; n <= kSlotCount; ++n) {
        // Each slot starts from its default and takes only the values that exist. SetSlot may call
        // the slot-change handler when the slot differs.
        DeviceSlot slot = DefaultSlot(n);
        if (const std::string name = slotValue("DeviceName", n); store.ValueExists(name))
            slot.Name = store.ReadString(name);
        if (const std::string name = slotValue("DeviceID", n); store.ValueExists(name))
            slot.Id = store.ReadString(name);
        if (const std::string name = slotValue("DeviceType", n); store.ValueExists(name))
            slot.Type = DeviceTypeFromInt(store.ReadInteger(name));
        if (const std::string name = slotValue("DeviceEnabled", n); store.ValueExists(name))
            slot.Enabled = store.ReadBool(name);
        if (const std::string name = slotValue("DeviceModule", n); store.ValueExists(name))
            slot.Module = DeviceModuleFromInt(store.ReadInteger(name));
        if (const std::string name = slotValue("DeviceRoom", n); store.ValueExists(name))
            slot.Room = store.ReadString(name);
        // A stored -3 becomes 0, and anything above kSlotCount becomes kSlotCount.
        if (const std::string name = slotValue("DeviceFavourite", n); store.ValueExists(name))
            slot.Favourite = std::clamp(store.ReadInteger(name), 0, kSlotCount);
        live.SetSlot(n, slot);
    }
    if (store.ValueExists("Latitude"))
        live.SetLatitude(store.ReadString("Latitude"));
    if (store.ValueExists("Longitude"))
        live.SetLongitude(store.ReadString("Longitude"));
    if (store.ValueExists("AutomationSeed"))
        live.SetAutomationSeed(store.ReadString("AutomationSeed"));
    // The MQTT, sensor and web readers each work over their own keys, and the sensor reader logs
    // and drops entries that do not read.
    LoadMqttSettings(store, live);
    live.SetSensors(LoadSensorSettings(store, log));
    live.SetWeb(LoadWebSettings(store));

    log.AddLogEntry("  INIT ", "Socket = " + std::to_string(server.port));
    log.AddLogEntry("  INIT ", "Max Connections = " + std::to_string(server.maxConnections));
    log.AddLogEntry("  INIT ", std::string("MinimizeOnStartup = ") + (live.MinimizeOnStartup() ? "-1" : "0"));
    if (!server.listenAddress.empty())
        log.AddLogEntry("  INIT ", "Listen Address = " + server.listenAddress);

    // These are written back and committed at once, so a first start leaves these three in the
    // file. A failed commit raises Exception out of LoadSettings.
    store.WriteInteger("TcpPort", server.port);
    store.WriteInteger("TcpMaxConnections", server.maxConnections);
    store.WriteBool("MinimizeOnStartup", live.MinimizeOnStartup());
    store.Commit();
}

void SaveSettings(SettingsStore& store, const LiveSettings& live)
{
    // The table is a copy by value, so slots changed after this line do not reach this save.
    const std::vector<DeviceSlot> table = live.Slots();
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot& slot = table[static_cast<size_t>(n - 1)];
        store.WriteString(slotValue("DeviceName", n), slot.Name);
        store.WriteString(slotValue("DeviceID", n), slot.Id);
        store.WriteInteger(slotValue("DeviceType", n), ToInt(slot.Type));
        store.WriteBool(slotValue("DeviceEnabled", n), slot.Enabled);
        store.WriteInteger(slotValue("DeviceModule", n), ToInt(slot.Module));
        store.WriteString(slotValue("DeviceRoom", n), slot.Room);
        // Only for favourites (and to clear one): most slots are none.
        if (const std::string name = slotValue("DeviceFavourite", n); slot.Favourite || store.ValueExists(name))
            store.WriteInteger(name, slot.Favourite);
    }
    // This writes the field, not the port this run listens on, so a port typed in the window takes
    // effect at the next start. ListenAddress is never written.
    store.WriteInteger("TcpPort", live.TcpPortField());
    store.WriteInteger("ComPort", live.ComPort());
    store.WriteInteger("Device", ToInt(live.Interface()));
    store.WriteInteger("RadioDevice", ToInt(live.RadioInterface()));
    store.WriteInteger("RadioComPort", live.RadioComPort());
    store.WriteString("Password", live.Password());
    store.WriteString("Latitude", live.Latitude());
    store.WriteString("Longitude", live.Longitude());
    // Only once made: an empty value would read back as a seed.
    if (!live.AutomationSeed().empty())
        store.WriteString("AutomationSeed", live.AutomationSeed());
    SaveMqttSettings(store, live);
    SaveSensorSettings(store, live.Sensors());
    SaveWebSettings(store, live.Web());
    // One commit covers the whole batch. On failure it raises Exception naming the first key
    // written, DeviceName1.
    store.Commit();
}

namespace {

std::optional<std::uint64_t> readSeed(const std::string& text)
{
    // The text must be exactly 16 hex digits of either case, so std::stoull cannot overflow: the
    // largest, sixteen f's, is 2^64 - 1.
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return std::stoull(text, nullptr, 16);
}

}  // namespace

std::uint64_t EnsureAutomationSeed(SettingsStore& store, LiveSettings& live, Logger& log)
{
    const std::string stored = live.AutomationSeed();
    if (const auto seed = readSeed(stored))
        return *seed;
    // An empty seed is the normal first-start case and is not logged; only a malformed stored one
    // is.
    if (!stored.empty())
        log.AddLogEntry("  INIT ", "AutomationSeed = " + stored + " is not 16 hex digits: a new one is made");
    const std::uint64_t seed = QRandomGenerator::system()->generate64();
    char text[17];
    // The seed is zero-padded to 16 digits so that it reads back through readSeed: 255 becomes
    // "00000000000000ff", and the 17th byte holds the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(seed));
    // The seed is set live before the commit, so this run uses it even when the commit fails.
    live.SetAutomationSeed(text);
    store.WriteString("AutomationSeed", text);
    try {
        store.Commit();
    } catch (const std::exception& e) {
        // The failure is only logged, not raised, and the new seed is still returned.
        LogQuietly(log, " ERROR", std::string(e.what()) + ": the schedules' random minutes hold for this run only");
    }
    return seed;
}

}  // namespace x10
