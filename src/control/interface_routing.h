// Which interface a command goes to when a radio interface sits beside the main one
// (a CM11A on the power line and a CM17A Firecracker for radio-only devices, say).
#pragma once

#include "interfaces/interface_choice.h"
#include "model/device_table.h"
#include "x10/command.h"

#include <functional>
#include <optional>

namespace x10 {

// The unit address a slot names, if it names one ("a1 " reads as A1).
std::optional<X10Address> SlotUnit(const DeviceSlot& slot);
// Whether a slot names `unit`; the same reading as SlotUnit, without building a text, since
// every command to a unit looks through the slots while a radio interface is set.
bool SlotNamesUnit(const DeviceSlot& slot, const X10Address& unit);

struct InterfaceRoute {
    InterfaceChoice choice = InterfaceChoice::None;
    CommandPath path = CommandPath::PowerLine;
    bool operator==(const InterfaceRoute&) const = default;
};

// With no radio interface (or the main one named again) everything goes to the main
// interface as asked. Otherwise an enabled slot of the address decides: radio slots go to
// the radio interface, power-line slots to the main one; an address in no enabled slot
// goes by the command's own path.
// `visitSlots` shows the slots in turn until its visitor returns false.
using SlotVisitor = std::function<void(const std::function<bool(const DeviceSlot&)>&)>;
InterfaceRoute RouteCommand(const DeviceCommand& command, InterfaceChoice main, InterfaceChoice radio,
                            const SlotVisitor& visitSlots);

}  // namespace x10
