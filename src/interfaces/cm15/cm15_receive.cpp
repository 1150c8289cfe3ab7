#include "interfaces/cm15/cm15_receive.h"

#include "x10/radio.h"

#include <algorithm>

namespace x10 {
namespace {

constexpr uint8_t kReady = 0x55;
constexpr uint8_t kAccepted = 0xFF;
constexpr uint8_t kRefused = 0x00;
constexpr uint8_t kClockRequest = 0xA5;
constexpr uint8_t kPowerLineReception = 0x5A;
constexpr uint8_t kRadioReception = 0x5D;
// The CM15A may clear this bit of the last complement for units 9 to 16.
constexpr uint8_t kUpperUnitsComplement = 0xFB;

}  // namespace

Cm15PacketKind ClassifyCm15Packet(const UsbPacket& packet, Cm15Model model)
{
    if (packet.empty())
        return Cm15PacketKind::Data;
    if (packet[0] == kClockRequest)
        return Cm15PacketKind::ClockRequest;
    if (packet.size() == 1) {
        if (packet[0] == kReady)
            return Cm15PacketKind::Ready;
        if (packet[0] == kAccepted)
            return Cm15PacketKind::Accepted;
        if (packet[0] == kRefused && model == Cm15Model::CM19A)
            return Cm15PacketKind::Refused;
    }
    return Cm15PacketKind::Data;
}

std::vector<HeardEvent> Cm15Receiver::Feed(const UsbPacket& packet, std::chrono::steady_clock::time_point now)
{
    std::vector<HeardEvent> out;
    if (packet.empty())
        return out;
    if (packet[0] == kPowerLineReception) {
        powerLine(packet, out);
        return out;
    }
    // The CM15A puts one or more 0x5D before a radio frame; the CM19A sends it bare.
    size_t start = 0;
    while (start < packet.size() && packet[start] == kRadioReception)
        ++start;
    radio(packet, start, now, out);
    return out;
}

std::optional<SecurityFrame> Cm15Receiver::FeedSecurity(const UsbPacket& packet,
                                                         std::chrono::steady_clock::time_point now)
{
    std::optional<SecurityFrame> frame = security_.Feed(packet.data(), packet.size());
    if (!frame)
        return std::nullopt;
    // The frame without the CM15A's 5D, so a burst reads the same from either model.
    size_t start = 0;
    while (start < packet.size() && packet[start] == kRadioReception)
        ++start;
    const UsbPacket bytes(packet.begin() + static_cast<long>(start), packet.end());
    if (bytes == lastSecurity_ && now - lastSecurityTime_ < kSecurityRepeatWindow) {
        lastSecurityTime_ = now;
        return std::nullopt;
    }
    lastSecurity_ = bytes;
    lastSecurityTime_ = now;
    return frame;
}

void Cm15Receiver::powerLine(const UsbPacket& packet, std::vector<HeardEvent>& out)
{
    // 5A, the count of the bytes that follow it, the mask, then the data. A count beyond
    // the packet is cut to what came.
    if (packet.size() < 3)
        return;
    const size_t end = std::min(packet.size(), static_cast<size_t>(2) + packet[1]);
    const size_t dataCount = end > 3 ? end - 3 : 0;
    for (const PowerLineReception& r : decoder_.Feed(packet[2], packet.data() + 3, dataCount))
        out.push_back({r.address, r.function, r.amount, ModelName(model_), CommandPath::PowerLine});
}

void Cm15Receiver::radio(const UsbPacket& packet, size_t start, std::chrono::steady_clock::time_point now,
                         std::vector<HeardEvent>& out)
{
    if (packet.size() < start + 5 || packet[start] != kRadioFrameType)
        return;
    const RadioCode code{packet[start + 1], packet[start + 3]};
    const uint8_t check3 = static_cast<uint8_t>(code.command ^ packet[start + 4]);
    if (static_cast<uint8_t>(code.house ^ packet[start + 2]) != 0xFF || (check3 != 0xFF && check3 != kUpperUnitsComplement))
        return;

    const UsbPacket frame = RadioFrame(code.house, code.command);
    // Remotes send each frame several times; one press is one command.
    if (lastFrame_ == frame && now - lastFrameTime_ < kRadioRepeatWindow)
        return;
    const std::optional<RadioReception> reception = DecodeRadio(code);
    if (!reception)
        return;  // not a standard X10 frame, or a code this program does not know
    lastFrame_ = frame;
    lastFrameTime_ = now;
    out.push_back({reception->address, reception->function, std::nullopt, ModelName(model_), CommandPath::Radio});
}

}  // namespace x10
