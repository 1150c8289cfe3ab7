// What comes from a CM15A or CM19A: acknowledgements, clock requests and the X10
// commands it heard on the power line or by radio, read from USB packets.
#pragma once

#include "activehome/cm15_encode.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace x10 {

enum class Cm15PacketKind {
    Ready,         // 0x55: the CM15A took the last packet
    Accepted,      // 0xFF: the CM19A took the last frame
    Refused,       // 0x00: the CM19A refused it
    ClockRequest,  // 0xA5: the CM15A wants its clock set
    Data,          // anything else: possibly a reception
};
Cm15PacketKind ClassifyCm15Packet(const UsbPacket& packet, Cm15Model model);

// One X10 command the interface heard. The action word is "recvplc" or "recvrf";
// address is "A1", or the house alone ("A") when no unit was addressed.
struct Cm15Reception {
    std::string action;
    std::string address;
    std::string function;  // "ON", "OFF", "DIM", "BRIGHT", "ALL UNITS OFF", ...
    std::string amount;    // power-line dim and bright only, 0 to 100
    bool operator==(const Cm15Reception&) const = default;
};

// Decodes received data packets. Keeps the power-line addresses that wait for their
// function, and drops a radio frame that repeats the last one within kRadioRepeatWindow.
class Cm15Receiver {
public:
    static constexpr std::chrono::milliseconds kRadioRepeatWindow{650};
    static constexpr int kMaxPending = 11;

    std::vector<Cm15Reception> Feed(const UsbPacket& packet, std::chrono::steady_clock::time_point now);

private:
    void powerLine(const UsbPacket& packet, std::vector<Cm15Reception>& out);
    void radio(const UsbPacket& packet, size_t start, std::chrono::steady_clock::time_point now,
               std::vector<Cm15Reception>& out);

    std::vector<int> pending_;
    std::optional<UsbPacket> lastFrame_;
    std::chrono::steady_clock::time_point lastFrameTime_{};
};

// The text of a power-line function, as the reception reports it.
const char* FunctionName(TvyrX10Functions function);

}  // namespace x10
