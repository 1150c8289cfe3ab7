// What a CM15A/CM19A sends, as USB packets of up to eight bytes: it is classified and
// decoded without fault, and every reception it yields names a real X10 address and a
// known function.
//
// Input: the first byte chooses the model and how the stream is cut into packets.

#include "activehome/cm15_receive.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "cm15 receive fuzz: %s\n", what);
        std::abort();
    }
}

bool validAddress(const std::string& address)
{
    if (address.empty() || address[0] < 'A' || address[0] > 'P')
        return false;
    if (address.size() == 1)
        return true;
    const int unit = std::atoi(address.c_str() + 1);
    return unit >= 1 && unit <= 16 && std::to_string(unit) == address.substr(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const x10::Cm15Model model = (data[0] & 1) ? x10::Cm15Model::CM19A : x10::Cm15Model::CM15A;
    const size_t packetSize = 1 + (data[0] >> 1) % 8;
    static const std::set<std::string> functions = [] {
        std::set<std::string> names;
        for (int code = 0; code < 16; ++code)
            names.insert(x10::FunctionName(static_cast<x10::TvyrX10Functions>(code)));
        return names;
    }();

    x10::Cm15Receiver receiver;
    auto now = std::chrono::steady_clock::time_point{};
    for (size_t at = 1; at < size; at += packetSize) {
        const x10::UsbPacket packet(data + at, data + std::min(size, at + packetSize));
        now += std::chrono::milliseconds(packet[0]);  // some repeats fall inside the window, some not
        if (x10::ClassifyCm15Packet(packet, model) != x10::Cm15PacketKind::Data)
            continue;
        for (const x10::Cm15Reception& r : receiver.Feed(packet, now)) {
            require(r.action == "recvplc" || r.action == "recvrf", "unknown action word");
            require(validAddress(r.address), "address outside A1 to P16");
            require(functions.count(r.function) == 1, "unknown function");
            require(r.amount.empty() || (std::atoi(r.amount.c_str()) >= 0 && std::atoi(r.amount.c_str()) <= 121),
                    "amount outside the byte's range");
            require(r.action == "recvplc" || r.amount.empty(), "an amount by radio");
        }
    }
    return 0;
}
