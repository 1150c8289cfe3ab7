/*
 * Sends a device command, from a network request or a tray menu item, to the X10 interface the
 * settings choose now: the USB object, the CM11 controller or the CM17 Firecracker. Both ways in
 * check for the all-devices address first and pass it to SwitchAllDevices, which builds one
 * network request per enabled slot and runs each through ExecuteDeviceCommand. commandWord reduces
 * the text to one command word, and the send helpers open their port on first use. Serial failures
 * are logged and shown; USB failures are not caught here.
 */
#include "dispatch/dispatch.h"

#include "common/errors.h"
#include "common/strconv.h"
#include "server/protocol.h"

namespace x10 {
namespace {

const char* const kBoxTail =
    " hardware either not present or another application has it in use on COM port.  Please close the "
    "ActiveHome software or any other software that may be using it.";

bool contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

}  // namespace

DeviceDispatch::DeviceDispatch(LiveSettings& settings, Logger& log, TvyrX10& controller, TFireCracker& fireCracker,
                               ShowError showError)
    : settings_(settings), log_(log), controller_(controller), fireCracker_(fireCracker),
      showError_(std::move(showError))
{
}

void DeviceDispatch::log(const std::string& title, const std::string& text)
{
    LogQuietly(log_, title, text);
}

DeviceDispatch::Word DeviceDispatch::commandWord(const std::string& text)
{
    // Substring tests in this order: "A1 BUTTON" counts as ON.
    if (contains(text, "ON"))
        return Word::On;
    if (contains(text, "OFF"))
        return Word::Off;
    if (contains(text, "DIM"))
        return Word::Dim;
    if (contains(text, "BRIGHT"))
        return Word::Bright;
    return Word::None;
}

void DeviceDispatch::sendByController(const std::string& address, Word word, const std::function<int()>& amount)
{
    // Opens the link only when it is not open yet, so later commands reuse it.
    if (!controller_.IsOpen())
        controller_.Open();
    // For "C12" the house is 'C' and the unit is parsed from "12", the text after the first
    // character.
    const char house = address.empty() ? '\0' : address[0];
    const int unit = StrToInt(address.substr(address.empty() ? 0 : 1));
    // A unit that does not fit in a byte would otherwise wrap onto another device (257 onto 1).
    if (unit < 0 || unit > 255)
        throw EvyrX10("Invalid devicecode (1-16)");
    const auto device = static_cast<uint8_t>(unit);
    switch (word) {
    case Word::On:
        controller_.DeviceOn(house, device);
        break;
    case Word::Off:
        controller_.DeviceOff(house, device);
        break;
    case Word::Dim:
        // amount is called only for Dim and Bright, so a network command's third word is read only
        // when the command needs it.
        controller_.DeviceDim(house, device, amount());
        break;
    case Word::Bright:
        controller_.DeviceBright(house, device, amount());
        break;
    case Word::None:
        break;
    }
}

void DeviceDispatch::sendByFireCracker(const std::string& address, Word word)
{
    if (!fireCracker_.Connected)
        fireCracker_.Connect();
    fireCracker_.X10Address = address;
    // No command word: nothing is sent, rather than whatever was sent last.
    if (word == Word::None)
        return;
    // Indexed by the Word value: On (1) gives ctOn, Off (2) ctOff, Dim (3) ctDim and Bright (4)
    // ctBright. Slot 0 is never reached, because None returned above.
    static const TCommandType kCommands[] = {ctOff, ctOn, ctOff, ctDim, ctBright};
    fireCracker_.Command = kCommands[static_cast<int>(word)];
    fireCracker_.SendCommand();
}

void DeviceDispatch::ExecuteDeviceCommand(const std::string& actionWord, const std::string& command)
{
    // The action is lower-cased for the USB driver. The command is upper-cased so the word tests
    // and the all-devices check see one spelling, and its first blank-separated word is the
    // address: "a1 dim 5" gives "A1".
    const std::string action = LowerCase(TrimBlanks(actionWord));
    const std::string text = UpperCase(TrimBlanks(command));
    FieldList words;
    SplitFields(text, ' ', words);
    const std::string address = words[0];

    if (address == kAllDevicesId) {
        SwitchAllDevices(contains(text, "ON"));
        return;
    }
    // The USB call is outside any try, so its failures reach the caller.
    switch (settings_.InterfaceIndex()) {
    case kInterfaceUSB:
        if (activeHome_ != nullptr) {
            log(" USB ", text);
            activeHome_->SendAction(action, text);
        }
        break;
    case kInterfaceCM11: {
        const std::string port = "COM" + settings_.ComPortText();
        controller_.SetPort(port);
        log(" COM ", "CM11 Port = " + port);
        try {
            // For "A1 DIM 5", words[2] is "5", the dim amount.
            sendByController(address, commandWord(text), [&words] { return StrToInt(words[2]); });
        } catch (const std::exception& e) {
            log(" ERROR  ", std::string("CM11 hardware not present or active on ComPort. ") + e.what());
            showError_(std::string("CM11") + kBoxTail + "\r\n\r\n" + e.what());
        }
        break;
    }
    case kInterfaceFirecracker:
        // ComPort is one-based and Port zero-based: ComPort 3 stores 2, and PortName turns that
        // back into "COM3".
        fireCracker_.Port = static_cast<TPortType>(settings_.ComPort() - 1);
        log(" COM ", "CM17 Port = " + fireCracker_.PortName());
        try {
            sendByFireCracker(address, commandWord(text));
        } catch (const std::exception& e) {
            log(" ERROR", std::string("CM17 hardware not present or active on ComPort. ") + e.what());
            showError_(std::string("CM17") + kBoxTail + "\r\n\r\n" + e.what());
        }
        break;
    default:
        break;
    }
}

void DeviceDispatch::DeviceMenuItemClick(int slot, const std::string& command)
{
    log("  MENU", "Executing Menu Option " + std::to_string(slot));
    const DeviceSlot device = settings_.Slot(slot);
    const std::string& address = device.Id;
    log("  MENU", "Turning device " + address + " " + command);

    if (address == kAllDevicesId) {
        SwitchAllDevices(contains(command, "ON"));
        return;
    }
    switch (settings_.InterfaceIndex()) {
    case kInterfaceUSB:
        if (activeHome_ != nullptr) {
            log("  MENU", "Executing CM15_CM19 USB Command");
            activeHome_->SendAction(device.Type != dtPowerLine ? "sendrf" : "sendplc", address + " " + command);
        }
        break;
    case kInterfaceCM11:
        log("  MENU", "Executing CM11_CM12 Command");
        controller_.SetPort("COM" + settings_.ComPortText());
        try {
            // Tray dims and brights use an amount of 10.
            sendByController(address, commandWord(command), [] { return 10; });
        } catch (const std::exception& e) {
            log(" ERROR", std::string("CM11/12 hardware not present or active on ComPort. ") + e.what());
            showError_(std::string("CM11/12 hardware not present or active on ComPort.\r\n\r\n") + e.what());
        }
        break;
    case kInterfaceFirecracker:
        log("  MENU", "Executing CM17 Command");
        fireCracker_.Port = static_cast<TPortType>(settings_.ComPort() - 1);
        try {
            sendByFireCracker(address, commandWord(command));
            // Reads errno, which Transmit cleared before sending, so a frame that went out logs 0.
            log("  MENU", "CM17 Result Code = " + TFireCracker::LastErrorText());
        } catch (const std::exception& e) {
            log(" ERROR", std::string("CM17 hardware not present or active on ComPort. ") + e.what());
            showError_(std::string("CM17 hardware not present or active on ComPort.\r\n\r\n") + e.what());
        }
        break;
    default:
        break;
    }
}

void DeviceDispatch::SwitchAllDevices(bool on)
{
    // A CM11 or CM17 failure on one slot is logged and shown inside ExecuteDeviceCommand, and the
    // loop goes on to the next slot.
    for (int n = 1; n <= kSlotCount; ++n) {
        const DeviceSlot slot = settings_.Slot(n);
        if (!slot.Enabled)
            continue;
        // Here only radio-frequency slots go as sendrf; every other type goes as sendplc.
        const std::string action = slot.Type == dtRadioFrequency ? "sendrf" : "sendplc";
        // The network path reads "z99" as the all-devices address too: sending it
        // there would start this loop again, without end.
        FieldList words;
        SplitFields(UpperCase(TrimBlanks(slot.Id)), ' ', words);
        if (slot.Id == kAllDevicesId || (words.Count() > 0 && words[0] == kAllDevicesId))
            continue;
        // Slot A1 switched on gives DEVICE~sendplc~"A1 ON", the form a network client sends.
        // Splitting it on '~' puts the action in field 1 and the quoted command in field 2.
        // commandFields_ is overwritten for each slot.
        const std::string request = "DEVICE~" + action + "~\"" + slot.Id + (on ? " ON" : " OFF") + "\"";
        log("   ALL", request);
        SplitFields(request, '~', commandFields_);
        ExecuteDeviceCommand(commandFields_[1], commandFields_[2]);
    }
}

}  // namespace x10
