// The USB interface layer for the CM15A/CM19A: the calls the rest of the program
// makes, with a driver behind them. "Installed" means a driver is available to the
// program: the program registers the libusb one at start; tests register their own.
#pragma once

#include "common/component.h"

#include <functional>
#include <memory>
#include <string>

namespace x10 {

// What a CM15A/CM19A driver provides.
class X10UsbDriver {
public:
    // A received action and its parameters (the interface's own words).
    using ReceiveHandler = std::function<void(const std::string& action, const std::string& parm1,
                                              const std::string& parm2, const std::string& parm3,
                                              const std::string& parm4, const std::string& parm5,
                                              const std::string& reserved)>;

    virtual ~X10UsbDriver() = default;
    // Four numbers joined by ".".
    virtual std::string Version() const = 0;
    // The driver's status figure that the start-up log reports.
    virtual int StatusValue() const = 0;
    // Sends an action word ("sendplc", "sendrf") with its parameter text ("A1 ON").
    // Raises an Exception when it cannot.
    virtual void SendAction(const std::string& action, const std::string& parameters) = 0;
    // Received actions must be delivered on the main thread.
    virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
};

// Makes the driver; registered once by whatever provides one (tests register a fake).
void RegisterX10UsbDriver(std::function<std::shared_ptr<X10UsbDriver>()> factory);

// True when a driver is available.
bool IsX10ComInstalled();
// The driver's version, "%u.%u.%u.%u"; empty without a driver.
std::string GetX10DllVersion();

// The interface object; only its property 31 is read.
class TX10Interface : public Component {
public:
    // Raises an Exception when no driver is available.
    TX10Interface();
    int Property31() const;

private:
    std::shared_ptr<X10UsbDriver> driver_;
};

using TActiveHomeRecvAction =
    std::function<void(Object* ASender, const std::string& bszAction, const std::string& bszParm1,
                       const std::string& bszParm2, const std::string& bszParm3, const std::string& bszParm4,
                       const std::string& bszParm5, const std::string& bszReserved)>;

// The scripting object: sends actions, reports received ones.
class TActiveHome : public Component {
public:
    // Raises an Exception when no driver is available.
    TActiveHome();
    ~TActiveHome() override;

    std::string Name = "ActiveHome";
    bool Visible = false;
    TActiveHomeRecvAction OnRecvAction;

    // The send-action call: action word and parameter text. Failures are raised.
    void SendAction(const std::string& action, const std::string& parameters);

private:
    std::shared_ptr<X10UsbDriver> driver_;
};

}  // namespace x10
