/*
 * Turns a document command into a device command at run time. An address command keeps its address
 * and, for a unit, takes the matching enabled slot if there is one. A slot command takes the
 * slot's present unit. A slot found either way then decides whether the command is skipped (a
 * sensor), refused (an appliance given more than on or off) and which path it takes, and
 * CheckCommand has the last word.
 */
#include "automation/command_target.h"

#include "automation/document_json.h"
#include "control/command_text.h"
#include "control/interface_routing.h"

#include <algorithm>

namespace x10::automation {
namespace {

CommandTarget failed(std::string reason)
{
    return CommandTarget{CommandTarget::Kind::Fail, {}, std::move(reason)};
}

// The enabled slot whose unit is `address`, if any (an enabled one decides, as routing does).
const DeviceInfo* slotOf(const X10Address& address, const std::vector<DeviceInfo>& devices)
{
    // The first enabled slot with that unit wins; disabled slots that share it are passed over.
    for (const DeviceInfo& device : devices)
        if (device.settings.Enabled && SlotUnit(device.settings) == address)
            return &device;
    return nullptr;
}

}  // namespace

std::string CommandLabel(const Command& command)
{
    // A2 with Level 40 reads "A2 level 40"; a slot-3 command without an amount reads "slot 3 on".
    std::string label = command.address ? command.address->Text() : "slot " + std::to_string(command.slot);
    label += ' ';
    label += CommandWord(command.function);
    if (command.amount)
        label += " " + std::to_string(*command.amount);
    return label;
}

CommandTarget ResolveCommand(const Command& command, const std::vector<DeviceInfo>& devices)
{
    DeviceCommand sent;
    sent.function = command.function;
    // On and Off carry no amount, so they send 0.
    sent.amount = command.amount.value_or(0);
    const DeviceInfo* slot = nullptr;
    if (command.address) {
        sent.address = *command.address;
        if (sent.address.kind == X10Address::Kind::Unit)
            slot = slotOf(sent.address, devices);
    } else {
        // Slots are found by number whether enabled or not, so a disabled slot is reported as
        // disabled rather than as missing.
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const DeviceInfo& device) { return device.slot == command.slot; });
        if (found == devices.end())
            return failed("there is no slot " + std::to_string(command.slot));
        slot = &*found;
        if (!slot->settings.Enabled)
            return failed("slot " + std::to_string(command.slot) + " is disabled");
        const auto unit = SlotUnit(slot->settings);
        if (!unit)
            return failed("slot " + std::to_string(command.slot) + " (\"" + slot->settings.Id +
                          "\") reads as no unit address");
        sent.address = *unit;
    }
    // A house address, or a unit that no enabled slot holds, has no slot here and keeps
    // DeviceCommand's default path.
    if (slot != nullptr) {
        if (slot->settings.Module == DeviceModule::Sensor)
            return CommandTarget{CommandTarget::Kind::Skip, {},
                                 sent.address.Text() + " is a sensor: it is only heard, never switched"};
        if (slot->settings.Module == DeviceModule::Appliance && sent.function != X10Function::On &&
            sent.function != X10Function::Off)
            return failed(sent.address.Text() + " is an appliance: it only switches on and off");
        sent.path = slot->settings.Type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
    }
    if (const auto error = CheckCommand(sent))
        return failed(*error);
    return CommandTarget{CommandTarget::Kind::Send, sent, {}};
}

}  // namespace x10::automation
