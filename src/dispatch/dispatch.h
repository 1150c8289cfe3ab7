// Device command dispatch: turns a device command from the network or from a tray
// menu into calls on the chosen X10 interface. Everything here runs on the main thread.
#pragma once

#include "activehome/activehome.h"
#include "model/live_settings.h"
#include "common/logger.h"
#include "firecracker/firecracker.h"
#include "server/fields.h"
#include "x10ctl/x10.h"

#include <functional>
#include <string>

namespace x10 {

class DeviceDispatch {
public:
    // A modal error box; returns when it has been closed.
    using ShowError = std::function<void(const std::string& text)>;

    DeviceDispatch(LiveSettings& settings, Logger& log, TvyrX10& controller, TFireCracker& fireCracker,
                   ShowError showError);

    // The USB object, once start-up has made it; null: the USB interface does nothing.
    void SetActiveHome(TActiveHome* activeHome) { activeHome_ = activeHome; }

    // A device request from the network: the action word and command text as the
    // client sent them. Hardware failures are logged and shown, and it returns
    // normally; failures of the USB call and a text without words are raised.
    void ExecuteDeviceCommand(const std::string& action, const std::string& command);
    // A tray menu item: slot 1 to 60 and its command ("ON", "OFF", "DIM 10", "BRIGHT 10").
    void DeviceMenuItemClick(int slot, const std::string& command);
    // Every enabled slot but the all-devices ones, on or off, through the network path.
    void SwitchAllDevices(bool on);

    FieldList& CommandFields() { return commandFields_; }

private:
    enum class Word { None, On, Off, Dim, Bright };
    static Word commandWord(const std::string& text);
    // The controller and the Firecracker; `amount` gives the dim or bright amount.
    void sendByController(const std::string& address, Word word, const std::function<int()>& amount);
    void sendByFireCracker(const std::string& address, Word word);
    void log(const std::string& title, const std::string& text);

    LiveSettings& settings_;
    Logger& log_;
    TvyrX10& controller_;
    TFireCracker& fireCracker_;
    ShowError showError_;
    TActiveHome* activeHome_ = nullptr;
    FieldList commandFields_;
};

}  // namespace x10
