#include "dispatch/interfaces.h"

#include "control/command_text.h"

namespace x10 {
namespace {

const char* const kBoxTail =
    " hardware either not present or another application has it in use on COM port.  Please close the "
    "ActiveHome software or any other software that may be using it.";

void log(Logger& logger, const std::string& title, const std::string& text)
{
    LogQuietly(logger, title, text);
}

// The house letter as the command gave it: a slot typed "b1" reaches the controller as 'b'.
char houseAsGiven(const InterfaceRequest& request, const DeviceCommand& command)
{
    return request.addressText.empty() ? command.address.house : request.addressText[0];
}

}  // namespace

// ---- CM11A ----------------------------------------------------------------------

Cm11Interface::Cm11Interface(TvyrX10& controller, const LiveSettings& settings, Logger& log)
    : controller_(controller), settings_(settings), log_(log)
{
}

void Cm11Interface::Prepare(const InterfaceRequest& request)
{
    const std::string port = "COM" + settings_.ComPortText();
    if (request.trayWording)
        log(log_, "  MENU", "Executing CM11_CM12 Command");
    std::lock_guard lock(mutex_);
    controller_.SetPort(port);
    if (!request.trayWording)
        log(log_, " COM ", "CM11 Port = " + port);
    if (!controller_.IsOpen())
        controller_.Open();
}

void Cm11Interface::Send(const InterfaceRequest& request, const DeviceCommand& command)
{
    const char house = houseAsGiven(request, command);
    const auto unit = static_cast<uint8_t>(command.address.unit);
    std::lock_guard lock(mutex_);
    switch (command.function) {
    case X10Function::On:
        controller_.DeviceOn(house, unit);
        return;
    case X10Function::Off:
        controller_.DeviceOff(house, unit);
        return;
    case X10Function::Dim:
        controller_.DeviceDim(house, unit, command.amount);
        return;
    case X10Function::Bright:
        controller_.DeviceBright(house, unit, command.amount);
        return;
    case X10Function::AllUnitsOff:
        controller_.DeviceAllUnitsOff(house);
        return;
    case X10Function::AllLightsOn:
        controller_.DeviceAllLightsOn(house);
        return;
    case X10Function::AllLightsOff:
        controller_.DeviceAllLightsOff(house);
        return;
    case X10Function::Level:
        break;
    }
    throw EvyrX10(std::string("The CM11A cannot send ") + FunctionWord(command.function));
}

std::optional<FailureReport> Cm11Interface::Report(const InterfaceRequest& request, const std::string& message) const
{
    if (request.trayWording)
        return FailureReport{" ERROR", "CM11/12 hardware not present or active on ComPort. " + message,
                             "CM11/12 hardware not present or active on ComPort.\r\n\r\n" + message};
    return FailureReport{" ERROR  ", "CM11 hardware not present or active on ComPort. " + message,
                         std::string("CM11") + kBoxTail + "\r\n\r\n" + message};
}

void Cm11Interface::UsePort(const std::string& port)
{
    std::lock_guard lock(mutex_);
    if (controller_.IsOpen())
        controller_.Close();
    controller_.SetPort(port);
}

void Cm11Interface::Close()
{
    std::lock_guard lock(mutex_);
    if (controller_.IsOpen())
        controller_.Close();
}

// ---- CM17A Firecracker ------------------------------------------------------------

FirecrackerInterface::FirecrackerInterface(TFireCracker& fireCracker, const LiveSettings& settings, Logger& log)
    : fireCracker_(fireCracker), settings_(settings), log_(log)
{
}

void FirecrackerInterface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        log(log_, "  MENU", "Executing CM17 Command");
    std::lock_guard lock(mutex_);
    fireCracker_.Port = static_cast<TPortType>(settings_.ComPort() - 1);
    if (!request.trayWording)
        log(log_, " COM ", "CM17 Port = " + fireCracker_.PortName());
    if (!fireCracker_.Connected)
        fireCracker_.Connect();
}

void FirecrackerInterface::Send(const InterfaceRequest& request, const DeviceCommand& command)
{
    TCommandType type = ctOn;
    switch (command.function) {
    case X10Function::On:
        type = ctOn;
        break;
    case X10Function::Off:
        type = ctOff;
        break;
    case X10Function::Dim:
        type = ctDim;
        break;
    case X10Function::Bright:
        type = ctBright;
        break;
    default:
        throw EFireCracker(std::string("The CM17A Firecracker cannot send ") + FunctionWord(command.function));
    }
    std::lock_guard lock(mutex_);
    fireCracker_.X10Address = command.address.Text();
    fireCracker_.Command = type;
    fireCracker_.SendCommand();
    if (request.trayWording)
        log(log_, "  MENU", "CM17 Result Code = " + TFireCracker::LastErrorText());
}

std::optional<FailureReport> FirecrackerInterface::Report(const InterfaceRequest& request,
                                                          const std::string& message) const
{
    const std::string logText = "CM17 hardware not present or active on ComPort. " + message;
    if (request.trayWording)
        return FailureReport{" ERROR", logText, "CM17 hardware not present or active on ComPort.\r\n\r\n" + message};
    return FailureReport{" ERROR", logText, std::string("CM17") + kBoxTail + "\r\n\r\n" + message};
}

void FirecrackerInterface::UsePort(TPortType port)
{
    std::lock_guard lock(mutex_);
    if (fireCracker_.Connected)
        fireCracker_.Disconnect();
    fireCracker_.Port = port;
}

// ---- CM15A/CM19A ----------------------------------------------------------------

UsbInterface::UsbInterface(Logger& log) : log_(log) {}

void UsbInterface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        log(log_, "  MENU", "Executing CM15_CM19 USB Command");
    else
        log(log_, " USB ", request.text);
}

void UsbInterface::Send(const InterfaceRequest& request, const DeviceCommand& command)
{
    TActiveHome* const activeHome = activeHome_.load();
    if (activeHome == nullptr)
        return;
    // The driver reads the command's text form: "A1 ON", "C3 DIM 5", "A ALL UNITS OFF".
    activeHome->SendAction(request.action, command.Text());
}

}  // namespace x10
