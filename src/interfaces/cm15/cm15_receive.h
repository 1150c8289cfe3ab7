// What comes from a CM15A or CM19A: acknowledgements, clock requests and the X10
// commands it heard on the power line or by radio, read from USB packets.
#pragma once

#include "interfaces/cm15/cm15_encode.h"
#include "x10/power_line_decoder.h"
#include "x10/security.h"

#include <chrono>
#include <optional>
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

// Decodes received data packets into heard events named after the model. The power
// line's uploads (5A, count, mask, data) go through the shared PowerLineDecoder, which
// keeps the addresses that wait for their function; a radio frame that repeats the
// last one within kRadioRepeatWindow is dropped.
class Cm15Receiver {
public:
    static constexpr std::chrono::milliseconds kRadioRepeatWindow{650};

    explicit Cm15Receiver(Cm15Model model = Cm15Model::CM15A) : model_(model) {}

    std::vector<HeardEvent> Feed(const UsbPacket& packet, std::chrono::steady_clock::time_point now);

    // A sensor sends each event as a burst of five to seven identical frames: the same
    // frame again within this window is the same event.
    static constexpr std::chrono::milliseconds kSecurityRepeatWindow{1000};
    // A frame of the security family or a camera remote, once per burst; none for any
    // other packet (Feed reads those) and for one whose checks fail.
    std::optional<SecurityFrame> FeedSecurity(const UsbPacket& packet, std::chrono::steady_clock::time_point now);

private:
    void powerLine(const UsbPacket& packet, std::vector<HeardEvent>& out);
    void radio(const UsbPacket& packet, size_t start, std::chrono::steady_clock::time_point now,
               std::vector<HeardEvent>& out);

    Cm15Model model_;
    PowerLineDecoder decoder_;
    std::optional<UsbPacket> lastFrame_;
    std::chrono::steady_clock::time_point lastFrameTime_{};
    SecurityDecoder security_;
    UsbPacket lastSecurity_;
    std::chrono::steady_clock::time_point lastSecurityTime_{};
};

}  // namespace x10
