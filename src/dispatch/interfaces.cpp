#include "dispatch/interfaces.h"

#include "control/command_text.h"

namespace x10 {

UsbInterface::UsbInterface(Logger& log) : log_(log) {}

void UsbInterface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        LogQuietly(log_, "  MENU", "Executing CM15_CM19 USB Command");
    else
        LogQuietly(log_, " USB ", request.text);
}

void UsbInterface::Send(const InterfaceRequest&, const DeviceCommand& command)
{
    TActiveHome* const activeHome = activeHome_.load();
    if (activeHome == nullptr)
        return;
    // The driver reads the command's text form: "A1 ON", "C3 DIM 5", "A ALL UNITS OFF".
    activeHome->SendAction(PathAction(command.path), command.Text());
}

}  // namespace x10
