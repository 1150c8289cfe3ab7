/*
 * Turns uploads of mixed address and function bytes into receptions, keeping state across calls.
 * Address bytes queue their unit numbers; a function byte emits one reception per queued unit,
 * taking the house from itself, then empties the queue.
 */
#include "x10/power_line_decoder.h"

#include "x10/power_line.h"

namespace x10 {

std::vector<PowerLineReception> PowerLineDecoder::Feed(uint8_t mask, const uint8_t* data, size_t count)
{
    std::vector<PowerLineReception> out;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        // Only the unit nibble of an address byte is kept.
        if (i >= 8 || ((mask >> i) & 1) == 0) {
            if (pending_.size() == kMaxPending)
                pending_.erase(pending_.begin());
            pending_.push_back(UnitOfCode(b));
            continue;
        }
        const char house = HouseOfCode(static_cast<uint8_t>(b >> 4));
        const auto function = static_cast<FunctionCode>(b & 0x0F);
        std::optional<int> amount;
        if (function == FunctionCode::Dim || function == FunctionCode::Bright) {
            // Breaking here leaves the waiting units queued for the next upload.
            if (i + 1 >= count)
                break;
            amount = AmountOfDimByte(data[++i]);
        }
        if (pending_.empty()) {
            const bool aloneByNature = IsHouseWide(function) || function == FunctionCode::StatusOn ||
                                       function == FunctionCode::StatusOff;
            // lastHouse_ starts at 0, which no letter matches, so the house alone is given until a
            // unit has been reported.
            const X10Address address = !aloneByNature && lastHouse_ == house ? X10Address::Unit(house, lastUnit_)
                                                                             : X10Address::House(house);
            out.push_back({address, function, amount});
        }
        for (const int unit : pending_) {
            out.push_back({X10Address::Unit(house, unit), function, amount});
            lastHouse_ = house;
            lastUnit_ = unit;
        }
        pending_.clear();
    }
    return out;
}

}  // namespace x10
