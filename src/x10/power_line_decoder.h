// What the power line carried, read from an interface's upload: a mask and up to eight
// data bytes, each an address or a function. The CM11A and the CM15A upload the same way.
#pragma once

#include "x10/command.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace x10 {

struct PowerLineReception {
    X10Address address;  // a unit, or the house alone
    FunctionCode function = FunctionCode::On;
    std::optional<int> amount;  // Dim and Bright: 0 to 100
    bool operator==(const PowerLineReception&) const = default;
};

// Keeps the addresses that wait for their function across uploads: X10 sends the
// addresses first and one function for all of them, and an interface may upload them apart.
class PowerLineDecoder {
public:
    // Addresses waiting at once; more push out the oldest.
    static constexpr size_t kMaxPending = 11;

    // One upload: bit i of `mask` set means data byte i is a function (a Dim or Bright is
    // followed by its amount), clear an address; bytes past the eighth are addresses.
    // A function reports each waiting address, or with none waiting:
    // - a house-wide function or a status reply, the house alone;
    // - another function, the unit last addressed in that house (a held dim button sends
    //   its address once), else the house alone.
    // A Dim or Bright whose amount did not come ends the upload: nothing is known of it.
    std::vector<PowerLineReception> Feed(uint8_t mask, const uint8_t* data, size_t count);

private:
    std::vector<int> pending_;
    char lastHouse_ = 0;
    int lastUnit_ = 0;
};

}  // namespace x10
