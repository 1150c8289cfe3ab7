// What goes to a CM15A or CM19A: the send-action texts read into commands, and the
// commands, the clock answer and the CM19A's start-up written as USB packets.
#pragma once

#include "x10ctl/codes.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace x10 {

enum class Cm15Model { CM15A, CM19A };
const char* ModelName(Cm15Model model);

using UsbPacket = std::vector<uint8_t>;

enum class Cm15Path { PowerLine, Radio };

struct Cm15Command {
    Cm15Path path = Cm15Path::PowerLine;
    char house = 'A';
    int unit = 0;  // 0: the house alone
    TvyrX10Functions function = fX10On;
    int amount = 0;  // dim and bright only, 0 to 100
};

// Reads "sendplc" or "sendrf" with "A1 ON", "A1 OFF", "A1 DIM n" or "A1 BRIGHT n"
// (any case; n defaults to 10 as on the tray menu), or by power line a house alone with
// "ALL UNITS OFF", "ALL LIGHTS ON" or "ALL LIGHTS OFF". Raises an Exception naming what is wrong.
Cm15Command ParseCm15Action(const std::string& action, const std::string& parameters);

// The packets of one command, in sending order, one at a time on the wire.
// Raises an Exception for what the model cannot send (power line on a CM19A) and for
// addresses the path cannot carry.
std::vector<UsbPacket> EncodeCm15Command(const Cm15Command& command, Cm15Model model);

// The five bytes of a radio frame: type 0x20, then b1, ~b1, b3, ~b3.
UsbPacket RadioFrame(uint8_t b1, uint8_t b3);
// b1 is the house byte and b3 the unit and command byte of the Firecracker's frame.
inline constexpr uint8_t kRadioFrameType = 0x20;

// The answer to a CM15A's clock request (0xA5) for the given local time: the CM11A's
// clock message (ClockMessage) and a closing 0.
UsbPacket Cm15ClockAnswer(const std::tm& localTime);

// Written once after a CM19A is opened, so that it hears radio remotes.
const std::vector<UsbPacket>& Cm19StartupPackets();

}  // namespace x10
