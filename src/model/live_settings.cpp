/*
 * Holds the program's current settings behind one mutex and hands out copies, so a reader never
 * sees a half-made change. Setters bring values into range as they store them. The slot, sensor
 * and password setters call their change callback only when the stored value really changed, and
 * always after releasing the lock.
 */
#include "model/live_settings.h"

#include <algorithm>
#include <stdexcept>

namespace x10 {
namespace {

size_t slotIndex(int n)
{
    // Slots are numbered 1 to 60 outside and 0 to 59 inside, so slot 1 is index 0. A value of 0 or
    // 61 throws out_of_range, which Slot and SetSlot pass on.
    if (n < 1 || n > kSlotCount)
        throw std::out_of_range("device slot " + std::to_string(n));
    return static_cast<size_t>(n - 1);
}

}  // namespace

LiveSettings::LiveSettings()
{
    for (int n = 1; n <= kSlotCount; ++n)
        slots_[slotIndex(n)] = DefaultSlot(n);
}

InterfaceChoice LiveSettings::Interface() const
{
    std::lock_guard lock(mutex_);
    return interface_;
}

void LiveSettings::SetInterface(InterfaceChoice choice)
{
    std::lock_guard lock(mutex_);
    // Round-tripping through the integer stores what InterfaceChoiceFromInt makes of the value, as
    // if it had been read back from the settings.
    interface_ = InterfaceChoiceFromInt(ToInt(choice));
}

int LiveSettings::ComPort() const
{
    std::lock_guard lock(mutex_);
    return comPort_;
}

void LiveSettings::SetComPort(int port)
{
    std::lock_guard lock(mutex_);
    // Out-of-range ports are pinned, not refused: 0 becomes 1 and 12 becomes 8.
    comPort_ = std::clamp(port, 1, 8);
}

InterfaceChoice LiveSettings::RadioInterface() const
{
    std::lock_guard lock(mutex_);
    return radio_;
}

void LiveSettings::SetRadioInterface(InterfaceChoice choice)
{
    std::lock_guard lock(mutex_);
    // The radio choice goes through RadioChoiceFromInt instead, so its accepted values are decided
    // there and not by the main interface's rule.
    radio_ = RadioChoiceFromInt(ToInt(choice));
}

int LiveSettings::RadioComPort() const
{
    std::lock_guard lock(mutex_);
    return radioComPort_;
}

void LiveSettings::SetRadioComPort(int port)
{
    std::lock_guard lock(mutex_);
    radioComPort_ = std::clamp(port, 1, 8);
}

int LiveSettings::TcpPortField() const
{
    std::lock_guard lock(mutex_);
    return tcpPort_;
}

void LiveSettings::SetTcpPortField(int port)
{
    std::lock_guard lock(mutex_);
    // Unlike the COM ports, the TCP port is stored as given.
    tcpPort_ = port;
}

std::string LiveSettings::Latitude() const
{
    std::lock_guard lock(mutex_);
    return latitude_;
}

void LiveSettings::SetLatitude(const std::string& latitude)
{
    std::lock_guard lock(mutex_);
    latitude_ = latitude;
}

std::string LiveSettings::Longitude() const
{
    std::lock_guard lock(mutex_);
    return longitude_;
}

void LiveSettings::SetLongitude(const std::string& longitude)
{
    std::lock_guard lock(mutex_);
    longitude_ = longitude;
}

std::string LiveSettings::AutomationSeed() const
{
    std::lock_guard lock(mutex_);
    return automationSeed_;
}

void LiveSettings::SetAutomationSeed(const std::string& seed)
{
    std::lock_guard lock(mutex_);
    automationSeed_ = seed;
}

std::string LiveSettings::Password() const
{
    std::lock_guard lock(mutex_);
    return password_;
}

void LiveSettings::SetPassword(const std::string& password)
{
    {
        std::lock_guard lock(mutex_);
        if (password_ == password)
            return;
        password_ = password;
    }
    // The callback runs without the lock, so it may read the settings back; setting the same
    // password again calls nothing.
    if (passwordChanged_)
        passwordChanged_();
}

bool LiveSettings::MinimizeOnStartup() const
{
    std::lock_guard lock(mutex_);
    return minimizeOnStartup_;
}

void LiveSettings::SetMinimizeOnStartup(bool minimize)
{
    std::lock_guard lock(mutex_);
    minimizeOnStartup_ = minimize;
}

DeviceSlot LiveSettings::Slot(int n) const
{
    std::lock_guard lock(mutex_);
    return slots_[slotIndex(n)];
}

void LiveSettings::SetSlot(int n, const DeviceSlot& slot)
{
    DeviceSlot stored = slot;
    // A value cast from an integer outside the lists is kept as it would be read back.
    stored.Type = DeviceTypeFromInt(ToInt(stored.Type));
    stored.Module = DeviceModuleFromInt(ToInt(stored.Module));
    {
        std::lock_guard lock(mutex_);
        DeviceSlot& target = slots_[slotIndex(n)];
        // Comparing the normalized copy means a slot set again to its own value, even through an
        // out-of-list integer, fires no slotChanged_.
        if (target == stored)
            return;
        target = stored;
    }
    if (slotChanged_)
        slotChanged_(n);
}

std::vector<DeviceSlot> LiveSettings::Slots() const
{
    std::lock_guard lock(mutex_);
    return std::vector<DeviceSlot>(slots_.begin(), slots_.end());
}

void LiveSettings::VisitSlots(const std::function<bool(const DeviceSlot&)>& visit) const
{
    std::lock_guard lock(mutex_);
    // visit runs under the lock, so it must not call back into LiveSettings, which would deadlock
    // on the non-recursive mutex. Returning false stops the walk.
    for (const DeviceSlot& slot : slots_)
        if (!visit(slot))
            return;
}

SensorSettings LiveSettings::Sensors() const
{
    std::lock_guard lock(mutex_);
    return sensors_;
}

void LiveSettings::SetSensors(const SensorSettings& sensors)
{
    {
        std::lock_guard lock(mutex_);
        SensorSettings whole = sensors;
        // Always the whole table: readers index it by entry number.
        whole.entries.resize(kSensorCount);
        // Shorter tables are padded with value-initialized entries and longer ones are cut before
        // comparing, so sending the same table again is no change.
        if (whole == sensors_)
            return;
        sensors_ = std::move(whole);
    }
    if (sensorsChanged_)
        sensorsChanged_();
}

MqttSettings LiveSettings::Mqtt() const
{
    std::lock_guard lock(mutex_);
    return mqtt_;
}

void LiveSettings::SetMqtt(const MqttSettings& mqtt)
{
    std::lock_guard lock(mutex_);
    // MQTT and web settings have no change callback; readers see the new values on their next
    // call.
    mqtt_ = mqtt;
}

WebSettings LiveSettings::Web() const
{
    std::lock_guard lock(mutex_);
    return web_;
}

void LiveSettings::SetWeb(const WebSettings& web)
{
    std::lock_guard lock(mutex_);
    web_ = web;
}

}  // namespace x10
