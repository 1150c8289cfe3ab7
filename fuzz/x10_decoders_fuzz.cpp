// The X10 library's decoders fed from a byte stream: power-line uploads (a mask and up
// to eight data bytes, in any split) and radio codes. They never raise, and every
// reception they make names a real house, a unit 1 to 16 and an amount 0 to 100.

#include "x10/power_line_decoder.h"
#include "x10/radio.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "x10 decoders fuzz: %s\n", what);
        std::abort();
    }
}

void check(const x10::X10Address& address)
{
    require(address.house >= 'A' && address.house <= 'P', "house outside A to P");
    if (address.kind == x10::X10Address::Kind::Unit)
        require(address.unit >= 1 && address.unit <= 16, "unit outside 1 to 16");
    else
        require(address.kind == x10::X10Address::Kind::House, "neither a unit nor a house");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    x10::PowerLineDecoder decoder;
    size_t at = 0;
    while (at < size) {
        // Each upload: its length (0 to 9, the CM11A's limit), the mask, then the data.
        const size_t length = data[at++] % 10;
        const size_t count = std::min(length, size - at);
        if (count >= 1) {
            for (const auto& heard : decoder.Feed(data[at], data + at + 1, count - 1)) {
                check(heard.address);
                if (heard.amount)
                    require(*heard.amount >= 0 && *heard.amount <= 100, "amount outside 0 to 100");
            }
        }
        at += count;
    }
    for (size_t i = 0; i + 1 < size; i += 2)
        if (const auto heard = x10::DecodeRadio({data[i], data[i + 1]}))
            check(heard->address);
    return 0;
}
