#include "activehome/cm15_receive.h"

#include "x10ctl/codes.h"

#include <algorithm>

namespace x10 {
namespace {

constexpr uint8_t kReady = 0x55;
constexpr uint8_t kAccepted = 0xFF;
constexpr uint8_t kRefused = 0x00;
constexpr uint8_t kClockRequest = 0xA5;
constexpr uint8_t kPowerLineReception = 0x5A;
constexpr uint8_t kRadioReception = 0x5D;

// By 4-bit function code.
const char* const kFunctionNames[16] = {
    "ALL UNITS OFF", "ALL LIGHTS ON", "ON",           "OFF",          "DIM",           "BRIGHT",
    "ALL LIGHTS OFF", "EXTENDED CODE", "HAIL REQUEST", "HAIL ACK",     "PRESET DIM 1",  "PRESET DIM 2",
    "EXTENDED DATA", "STATUS ON",     "STATUS OFF",   "STATUS REQUEST"};

}  // namespace

const char* FunctionName(TvyrX10Functions function)
{
    return kFunctionNames[FunctionToNibble(function)];
}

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

std::vector<Cm15Reception> Cm15Receiver::Feed(const UsbPacket& packet, std::chrono::steady_clock::time_point now)
{
    std::vector<Cm15Reception> out;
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

void Cm15Receiver::powerLine(const UsbPacket& packet, std::vector<Cm15Reception>& out)
{
    // 5A, the count of the bytes that follow it, the mask, then the data: bit i of the
    // mask set means data byte i is a function, clear means an address.
    if (packet.size() < 3)
        return;
    const size_t end = std::min(packet.size(), static_cast<size_t>(2) + packet[1]);
    const uint8_t mask = packet[2];
    for (size_t at = 3; at < end; ++at) {
        const size_t index = at - 3;
        const uint8_t b = packet[at];
        if (index >= 8 || ((mask >> index) & 1) == 0) {
            if (static_cast<int>(pending_.size()) == kMaxPending)
                pending_.erase(pending_.begin());
            pending_.push_back(NibbleToDeviceCode(b));
            continue;
        }
        const std::string house(1, NibbleToHouseCode(b));
        const TvyrX10Functions function = NibbleToFunction(b);
        std::string amount;
        if (function == fX10Dim || function == fX10Bright) {
            if (at + 1 >= end)
                return;  // the amount is missing: nothing trustworthy to report
            amount = std::to_string(packet[++at] * 100 / 210);
        }
        if (pending_.empty())
            out.push_back({"recvplc", house, FunctionName(function), amount});
        for (int unit : pending_)
            out.push_back({"recvplc", house + std::to_string(unit), FunctionName(function), amount});
        pending_.clear();
    }
}

void Cm15Receiver::radio(const UsbPacket& packet, size_t start, std::chrono::steady_clock::time_point now,
                         std::vector<Cm15Reception>& out)
{
    if (packet.size() < start + 5 || packet[start] != kRadioFrameType)
        return;
    const uint8_t b1 = packet[start + 1];
    const uint8_t b3 = packet[start + 3];
    // For units 9 to 16 the CM15A may clear bit 2 of the last byte.
    const uint8_t check3 = static_cast<uint8_t>(b3 ^ packet[start + 4]);
    if (static_cast<uint8_t>(b1 ^ packet[start + 2]) != 0xFF || (check3 != 0xFF && check3 != 0xFB))
        return;

    const UsbPacket frame = RadioFrame(b1, b3);
    // Remotes send each frame several times; one press is one command.
    if (lastFrame_ == frame && now - lastFrameTime_ < kRadioRepeatWindow)
        return;

    const auto houseAt = std::find(HouseCodes.begin(), HouseCodes.end(), static_cast<uint8_t>(b1 & 0xF0));
    if ((b1 & 0x0F & ~kRadioUpperUnits) != 0)
        return;  // not a standard X10 frame
    const std::string house(1, static_cast<char>('A' + (houseAt - HouseCodes.begin())));
    Cm15Reception reception{"recvrf", house, "", ""};
    if (b3 == BitsToByte(DimCode) || b3 == BitsToByte(BrightCode)) {
        reception.function = b3 == BitsToByte(DimCode) ? "DIM" : "BRIGHT";
    } else {
        int row = 0;
        while (row < 8 && b3 != BitsToByte(UnitOnCodes[row]) && b3 != BitsToByte(UnitOffCodes[row]))
            ++row;
        if (row == 8)
            return;  // a code this program does not know
        reception.address = house + std::to_string(row + 1 + ((b1 & kRadioUpperUnits) ? 8 : 0));
        reception.function = b3 == BitsToByte(UnitOnCodes[row]) ? "ON" : "OFF";
    }
    lastFrame_ = frame;
    lastFrameTime_ = now;
    out.push_back(std::move(reception));
}

}  // namespace x10
