#include "control/interface_routing.h"

#include "common/strconv.h"
#include "control/command_text.h"

namespace x10 {

std::optional<X10Address> SlotUnit(const DeviceSlot& slot)
{
    const auto address = ParseAddress(TrimBlanks(slot.Id));
    if (address && address->kind == X10Address::Kind::Unit)
        return address;
    return std::nullopt;
}

namespace {

// The type of the slot that names `address`, an enabled slot first.
std::optional<DeviceType> slotType(const X10Address& address, const std::vector<DeviceSlot>& slots)
{
    std::optional<DeviceType> disabled;
    for (const DeviceSlot& slot : slots) {
        const auto unit = SlotUnit(slot);
        if (!unit || *unit != address || slot.Type == DeviceType::None)
            continue;
        if (slot.Enabled)
            return slot.Type;
        if (!disabled)
            disabled = slot.Type;
    }
    return disabled;
}

}  // namespace

InterfaceRoute RouteCommand(const DeviceCommand& command, InterfaceChoice main, InterfaceChoice radio,
                            const std::vector<DeviceSlot>& slots)
{
    if (radio == InterfaceChoice::None || radio == main)
        return {main, command.path};
    CommandPath path = command.path;
    if (command.address.kind == X10Address::Kind::Unit)
        if (const auto type = slotType(command.address, slots))
            path = *type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
    return {path == CommandPath::Radio ? radio : main, path};
}

}  // namespace x10
