// What the program shows a person: the window and tray, or nothing but standard
// error when it runs headless. The core never includes a widget header.
#pragma once

#include "control/sensor_status.h"
#include "model/live_settings.h"

#include <string>
#include <vector>

namespace x10 {

struct DisplayInfo {
    int width = 0;
    int height = 0;
    int depth = 0;  // bits per pixel
};

// One enabled slot as the tray's device menus show it.
struct TrayDevice {
    int slot = 0;
    std::string name;
};

class FrontEnd {
public:
    enum class Icon { Error, Information };

    virtual ~FrontEnd() = default;

    virtual void ShowFirstDevicePage() {}
    virtual void SetTrayHint(const std::string& /*hint*/) {}
    virtual void ShowTrayIcon() {}
    virtual void SetVersionLabel(const std::string& /*text*/) {}
    virtual void SetIpAddressLabel(const std::string& /*text*/) {}
    virtual void SetDriverLabel(const std::string& /*text*/) {}
    // The settings were loaded: the window shows them from here on and edits them.
    virtual void ShowSettings(LiveSettings& /*settings*/) {}
    // The enabled security sensors and what was heard of them, again at each change.
    virtual void ShowSensors(const std::vector<SensorStatus>& /*sensors*/) {}
    // Built once at start-up from the slots enabled then.
    virtual void BuildTrayMenus(const std::vector<TrayDevice>& /*devices*/) {}
    virtual void MinimizeToTray() {}
    // A second instance asked this one to show itself.
    virtual void BringToFront() {}
    virtual DisplayInfo Display() const { return {}; }

    // A modal message box; returns when the person has closed it.
    virtual void ShowMessage(const std::string& text, const std::string& caption, Icon icon) = 0;
};

}  // namespace x10
