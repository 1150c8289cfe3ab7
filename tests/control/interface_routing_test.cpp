// How a slot's text is read as the unit it names: the quick reading that routing uses
// must agree with the full one everywhere else, or a command would go to one interface
// while its state is shown for another slot.

#include "control/interface_routing.h"

#include <gtest/gtest.h>

namespace x10 {
namespace {

TEST(SlotNamesUnit, AgreesWithTheFullReadingOfTheSlot)
{
    const char* const ids[] = {"A1", "a1", " b2 ", "\tC16", "P16", "A01", "A017", "A17", "A0", "Q1",
                               "A1X", "A", "", "Z99", "1A", "A 1", "B12", "b12 "};
    for (const char* id : ids) {
        DeviceSlot slot;
        slot.Id = id;
        const std::optional<X10Address> full = SlotUnit(slot);
        for (char house = 'A'; house <= 'P'; ++house)
            for (int unit = 1; unit <= 16; ++unit) {
                const X10Address address = X10Address::Unit(house, unit);
                EXPECT_EQ(SlotNamesUnit(slot, address), full && *full == address)
                    << '"' << id << "\" as " << address.Text();
            }
    }
}

}  // namespace
}  // namespace x10
