/*
 * Holds the one static table of known interfaces and hands it out whole or by choice; each row
 * carries a factory that builds its interface from the shared InterfaceServices.
 */
#include "interfaces/interface_list.h"

#include "interfaces/cm11/cm11_interface.h"
#include "interfaces/cm15/cm15_interface.h"
#include "interfaces/cm17/cm17_interface.h"

namespace x10 {
namespace {

using Made = std::unique_ptr<X10Interface>;
using Services = InterfaceServices;

// One line per interface, in the order of InterfaceChoice.
const InterfaceKind kKinds[] = {
    {InterfaceChoice::Cm11, "CM11A/CM12A (COM)", "cm11", "CM11A", true,
     [](const Services& s) -> Made {
         // Only the serial CM11A gets the error box and the read timeout; the USB and Firecracker
         // rows take neither.
         return std::make_unique<Cm11Interface>(s.log, s.observer, s.showErrorLater, s.serialReadTimeout,
                                                s.retryBackoff);
     }},
    {InterfaceChoice::Cm15, "CM15A/CM19A (USB)", "usb", "CM15A/CM19A", true,
     [](const Services& s) -> Made {
         return std::make_unique<Cm15Interface>(s.log, s.observer, s.makeUsbDriver, s.retryBackoff);
     }},
    {InterfaceChoice::Cm17, "CM17 Firecracker", "firecracker", "CM17A Firecracker", false,
     [](const Services& s) -> Made { return std::make_unique<Cm17Interface>(s.log, &s.observer, s.retryBackoff); }},
};

}  // namespace

std::span<const InterfaceKind> InterfaceKinds()
{
    return kKinds;
}

const InterfaceKind* FindInterfaceKind(InterfaceChoice choice)
{
    // A linear scan over the rows; a choice with no row gives null, so callers must check before
    // calling make.
    for (const InterfaceKind& kind : kKinds)
        if (kind.choice == choice)
            return &kind;
    return nullptr;
}

}  // namespace x10
