// What a CM15A/CM19A sends, as USB packets of up to eight bytes: it is classified and
// decoded without fault, and every event it yields names a real X10 address, one of the
// sixteen functions, the model that heard it and its path, with an amount of 0 to 100
// only for a dim or bright heard on the power line.
//
// Input: the first byte chooses the model and how the stream is cut into packets.

#include "interfaces/cm15/cm15_receive.h"

#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "cm15 receive fuzz: %s\n", what);
        std::abort();
    }
}

bool validAddress(const x10::X10Address& address)
{
    if (address.house < 'A' || address.house > 'P')
        return false;
    switch (address.kind) {
    case x10::X10Address::Kind::Unit:
        return address.unit >= 1 && address.unit <= 16;
    case x10::X10Address::Kind::House:
        return true;
    case x10::X10Address::Kind::All:
        break;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const x10::Cm15Model model = (data[0] & 1) ? x10::Cm15Model::CM19A : x10::Cm15Model::CM15A;
    const size_t packetSize = 1 + (data[0] >> 1) % 8;

    x10::Cm15Receiver receiver(model);
    auto now = std::chrono::steady_clock::time_point{};
    for (size_t at = 1; at < size; at += packetSize) {
        const x10::UsbPacket packet(data + at, data + std::min(size, at + packetSize));
        now += std::chrono::milliseconds(packet[0]);  // some repeats fall inside the window, some not
        if (x10::ClassifyCm15Packet(packet, model) != x10::Cm15PacketKind::Data)
            continue;
        for (const x10::HeardEvent& h : receiver.Feed(packet, now)) {
            const bool dimming = h.function == x10::FunctionCode::Dim || h.function == x10::FunctionCode::Bright;
            require(validAddress(h.address), "address outside A1 to P16");
            require(static_cast<uint8_t>(h.function) < 16, "unknown function");
            require(h.interfaceName == x10::ModelName(model), "not named after the model");
            require(!h.amount || (*h.amount >= 0 && *h.amount <= 100), "amount outside 0 to 100");
            if (h.path == x10::CommandPath::PowerLine)
                require(dimming == h.amount.has_value(), "a power-line dim without its amount, or an amount without one");
            else
                require(!h.amount, "an amount by radio");
            // By radio a unit is switched on or off, a house dimmed or brightened.
            if (h.path == x10::CommandPath::Radio)
                require((h.address.kind == x10::X10Address::Kind::Unit) != dimming &&
                            (dimming || h.function == x10::FunctionCode::On || h.function == x10::FunctionCode::Off),
                        "a radio event no frame carries");
        }
    }
    return 0;
}
