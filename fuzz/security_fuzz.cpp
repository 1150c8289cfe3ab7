// The security and camera decoder fed packets cut from a byte stream. It never raises,
// every reading names a real device code, house or key, its address text has the
// digits its width says, and the counts only grow.

#include "x10/security.h"

#include <algorithm>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "security fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    x10::SecurityDecoder decoder;
    size_t at = 0;
    while (at < size) {
        // Each packet: its length (0 to 8, a USB packet's most), then its bytes.
        const size_t length = data[at++] % 9;
        const size_t count = std::min(length, size - at);
        const size_t bad = decoder.BadChecks();
        const size_t unknown = decoder.Unknown();
        if (const auto frame = decoder.Feed(data + at, count)) {
            if (const auto* reading = std::get_if<x10::SecurityReading>(&*frame)) {
                const std::string text = reading->AddressText();
                require(text.size() == (reading->wide ? 4u : 2u), "address text of the wrong width");
                require(reading->wide || reading->address <= 0xFF, "an 8-bit address past FF");
            } else {
                const auto& camera = std::get<x10::CameraReading>(*frame);
                require(camera.house >= 'A' && camera.house <= 'P', "house outside A to P");
                require(camera.keyCode >= 0x54 && camera.keyCode <= 0x6E, "key outside 54 to 6E");
            }
            require(decoder.BadChecks() == bad && decoder.Unknown() == unknown, "a reading counted as dropped");
        }
        require(decoder.BadChecks() >= bad && decoder.Unknown() >= unknown, "a count went down");
        at += count;
    }
    return 0;
}
