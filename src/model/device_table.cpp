#include "model/device_table.h"

#include <cstdio>

namespace x10 {

DeviceSlot DefaultSlot(int n)
{
    DeviceSlot slot;
    char name[32];
    std::snprintf(name, sizeof name, "X10 Device %02d", n);
    slot.Name = name;
    // Each page of 15 rows runs through houses A to O with the page number as unit;
    // slot 53 repeats H3 rather than H4, as the shipped table always had it.
    const int page = (n - 1) / kSlotsPerPage + 1;
    const int row = (n - 1) % kSlotsPerPage;
    slot.Id = std::string(1, static_cast<char>('A' + row)) + std::to_string(n == 53 ? 3 : page);
    slot.Type = DeviceType::PowerLine;
    slot.Enabled = n <= 5;
    return slot;
}

}  // namespace x10
