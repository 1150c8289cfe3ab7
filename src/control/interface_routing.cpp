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

bool SlotNamesUnit(const DeviceSlot& slot, const X10Address& unit)
{
    const std::string& id = slot.Id;
    std::size_t begin = 0, end = id.size();
    while (begin < end && static_cast<unsigned char>(id[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(id[end - 1]) <= 32)
        --end;
    // A house letter and a unit of one or two digits, without a leading zero.
    if (end - begin < 2 || end - begin > 3 || UpCaseChar(id[begin]) != unit.house || id[begin + 1] == '0')
        return false;
    int number = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (id[i] < '0' || id[i] > '9')
            return false;
        number = number * 10 + (id[i] - '0');
    }
    return number == unit.unit;
}

namespace {

// The type of the enabled slot that names `unit`. A disabled slot says nothing: its
// address goes by the request's own word, as the reply says, never by a slot the user
// switched off.
std::optional<DeviceType> slotType(const X10Address& unit, const SlotVisitor& visitSlots)
{
    std::optional<DeviceType> type;
    visitSlots([&](const DeviceSlot& slot) {
        if (!slot.Enabled || slot.Type == DeviceType::None || !SlotNamesUnit(slot, unit))
            return true;
        type = slot.Type;
        return false;
    });
    return type;
}

}  // namespace

InterfaceRoute RouteCommand(const DeviceCommand& command, InterfaceChoice main, InterfaceChoice radio,
                            const SlotVisitor& visitSlots)
{
    if (radio == InterfaceChoice::None || radio == main)
        return {main, command.path};
    CommandPath path = command.path;
    if (command.address.kind == X10Address::Kind::Unit)
        if (const auto type = slotType(command.address, visitSlots))
            path = *type == DeviceType::Radio ? CommandPath::Radio : CommandPath::PowerLine;
    return {path == CommandPath::Radio ? radio : main, path};
}

}  // namespace x10
