// The settings the program runs on. Every reader takes the value current at the
// moment it acts; the window edits this one copy. Safe to read from any thread.
#pragma once

#include "interfaces/interface_choice.h"
#include "model/device_table.h"
#include "model/mqtt_settings.h"
#include "model/sensor_settings.h"
#include "model/web_settings.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace x10 {

class LiveSettings {
public:
    LiveSettings();

    InterfaceChoice Interface() const;
    // A value outside the list is kept as None.
    void SetInterface(InterfaceChoice choice);

    // The COM-port field holds 1 to 8; a value outside is brought to the nearer bound.
    int ComPort() const;
    void SetComPort(int port);
    std::string ComPortText() const { return std::to_string(ComPort()); }

    // The interface beside the main one that radio slots go to: None (the default), the
    // CM15A/CM19A or the CM17A; anything else is kept as None.
    InterfaceChoice RadioInterface() const;
    void SetRadioInterface(InterfaceChoice choice);
    // The radio interface's COM port (a CM17A's), 1 to 8 as the main one's.
    int RadioComPort() const;
    void SetRadioComPort(int port);

    // The TCP port field: saved at exit, used from the next start.
    int TcpPortField() const;
    void SetTcpPortField(int port);

    std::string Password() const;
    void SetPassword(const std::string& password);

    bool MinimizeOnStartup() const;
    void SetMinimizeOnStartup(bool minimize);

    // Slots are numbered 1 to 60.
    DeviceSlot Slot(int n) const;
    // Tells the slot-change handler when the slot's values differ from before.
    void SetSlot(int n, const DeviceSlot& slot);
    std::vector<DeviceSlot> Slots() const;
    // Shows each slot in turn, under the settings' lock (copying none), until `visit`
    // returns false. `visit` must not call back into the settings.
    void VisitSlots(const std::function<bool(const DeviceSlot&)>& visit) const;

    // Where the sun times of the schedules are for: decimal degrees as text (north and
    // east positive), both empty while unset.
    std::string Latitude() const;
    void SetLatitude(const std::string& latitude);
    std::string Longitude() const;
    void SetLongitude(const std::string& longitude);
    // The installation's own seed for the schedules' random minutes (16 hex digits), made
    // once by EnsureAutomationSeed; empty until then.
    std::string AutomationSeed() const;
    void SetAutomationSeed(const std::string& seed);

    // The security sensors known by name, and how long one may stay silent.
    SensorSettings Sensors() const;
    void SetSensors(const SensorSettings& sensors);

    MqttSettings Mqtt() const;
    void SetMqtt(const MqttSettings& mqtt);
    WebSettings Web() const;
    void SetWeb(const WebSettings& web);

    // Called with the slot's number after a slot changed, on the thread that changed it
    // and with the settings unlocked (it may read them). Set it before other threads run.
    using SlotChangeHandler = std::function<void(int n)>;
    void SetSlotChangeHandler(SlotChangeHandler handler) { slotChanged_ = std::move(handler); }
    // Called after the sensor table or its supervision time changed, the same way.
    void SetSensorChangeHandler(std::function<void()> handler) { sensorsChanged_ = std::move(handler); }
    // Called after the password changed to another, the same way: what was signed in with
    // the old one must end.
    void SetPasswordChangeHandler(std::function<void()> handler) { passwordChanged_ = std::move(handler); }

private:
    mutable std::mutex mutex_;
    InterfaceChoice interface_ = InterfaceChoice::Cm15;
    int comPort_ = 1;
    InterfaceChoice radio_ = InterfaceChoice::None;
    int radioComPort_ = 1;
    int tcpPort_ = 6003;
    std::string password_ = "lanterns5086";
    bool minimizeOnStartup_ = false;
    std::array<DeviceSlot, kSlotCount> slots_;
    std::string latitude_;
    std::string longitude_;
    std::string automationSeed_;
    MqttSettings mqtt_;
    SensorSettings sensors_;
    SlotChangeHandler slotChanged_;
    std::function<void()> sensorsChanged_;
    std::function<void()> passwordChanged_;
    WebSettings web_;
};

}  // namespace x10
