// The X10 controller component: opens a CM11A/CM12A (or a CM17A) on a serial
// port, takes On, Off, Dim and Bright commands and reports what is sent and received.
#pragma once

#include "common/component.h"
#include "x10ctl/events.h"
#include "x10ctl/notification_list.h"
#include "serial/modem_lines.h"
#include "x10ctl/serve_thread.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace x10 {

class TvyrX10 : public Component {
public:
    // `readTimeout` bounds each wait for a reply from the interface; tests shorten it.
    explicit TvyrX10(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000));
    ~TvyrX10() override;

    // Read when the component opens: "COM1" to "COM8", or a device path.
    const std::string& Port() const { return port_; }
    void SetPort(const std::string& port) { port_ = port; }
    TvyrX10Interface InterfaceType() const { return interfaceType_; }
    void SetInterfaceType(TvyrX10Interface type) { interfaceType_ = type; }
    std::string Version() const { return "1.04"; }
    void SetVersion(const std::string&) {}

    // Handlers; set them before Open. All but OnSendX10 run on the serve thread
    // and must not wait for the thread that issues commands.
    TvyrX10Event OnRecvX10;
    TvyrX10Event OnSendX10;
    TvyrX10CommsError OnCommsError;
    TvyrX10PowerFailEvent OnPowerFail;
    TvyrX10AllSentEvent OnAllSent;
    TvyrX10ServeThreadEnded OnServeThreadEnded;

    // Opens the port and starts the serve thread of InterfaceType. A port that
    // cannot be opened raises the serial layer's error; the component stays closed.
    void Open();
    // Stops the serve thread, closes the port and drops blocks not yet sent.
    void Close();
    // True while a serve thread runs. A thread that ended on an error is cleared
    // away here, so the next command opens the port again.
    bool IsOpen();

    void DeviceOff(char houseCode, uint8_t deviceCode);
    void DeviceOn(char houseCode, uint8_t deviceCode);
    // `value` is 0 to 100 percent; anything else is refused ("Invalid dim amount (0-100)").
    void DeviceDim(char houseCode, uint8_t deviceCode, int32_t value);
    void DeviceBright(char houseCode, uint8_t deviceCode, int32_t value);
    // Whole-house functions; the events report them with device code 0.
    void DeviceAllUnitsOff(char houseCode);
    void DeviceAllLightsOn(char houseCode);
    void DeviceAllLightsOff(char houseCode);

    // Further listeners of every sent and received command; removed on their own
    // when the listener is destroyed.
    void AddListener(Component* listener, TvyrX10Event handler);
    void NotifyListeners(Object* sender, char houseCode, int deviceCode, TvyrX10Functions func, int value,
                         int extValue);

    // Where the radio variant's serve thread switches its lines instead of the
    // port's own (a recording fake in tests); takes effect at the next Open.
    void SetModemLines(std::shared_ptr<ModemLines> lines) { modemLines_ = std::move(lines); }

protected:
    void Notification(Component* component, Operation operation) override;

private:
    template <typename Queue>
    void command(char houseCode, uint8_t deviceCode, TvyrX10Functions func, int value, Queue queue);

    std::string port_ = "COM1";
    TvyrX10Interface interfaceType_ = ifX10CM11;
    std::chrono::milliseconds readTimeout_;
    std::unique_ptr<TvyrX10ServeThread> thread_;
    std::shared_ptr<ModemLines> modemLines_;
    TvyrX10NotificationList listeners_;
};

}  // namespace x10
