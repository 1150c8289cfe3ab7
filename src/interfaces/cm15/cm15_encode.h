// What goes to a CM15A or CM19A: typed commands, the clock answer and the CM19A's
// start-up written as USB packets.
#pragma once

#include "x10/command.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace x10 {

enum class Cm15Model { CM15A, CM19A };
// "CM15A" or "CM19A": the name a heard event carries and the messages use.
const char* ModelName(Cm15Model model);

using UsbPacket = std::vector<uint8_t>;

// The refusals of commands the device cannot send. Clients have long seen these words,
// the old action names "sendplc" and "sendrf" among them.
inline constexpr const char* kCm19NoPowerLine = "The CM19A has no power-line interface: use sendrf";
// "<FUNCTION> addresses a whole house: give the house code alone"
inline constexpr const char* kHouseWideWithUnit = " addresses a whole house: give the house code alone";
// "<FUNCTION> goes by power line only (sendplc)"
inline constexpr const char* kHouseWideByRadio = " goes by power line only (sendplc)";
// "Unknown CM15A/CM19A command '<FUNCTION>' (ON, OFF, DIM or BRIGHT)"
inline constexpr const char* kUnknownCommandHead = "Unknown CM15A/CM19A command '";
inline constexpr const char* kUnknownCommandTail = "' (ON, OFF, DIM or BRIGHT)";
inline constexpr const char* kNoEveryDevice = "The CM15A/CM19A cannot address every device at once";

// The checks that do not depend on the model, in the order the device's refusals have
// always come: the address (house A to P, unit 1 to 16), a function the device has a
// code for, a house-wide function to a house alone and by power line, and a dim or
// bright amount of 0 to 100. Raises X10Error naming what is wrong.
void CheckCm15Command(const DeviceCommand& command);

// The packets of one command, in sending order, one at a time on the wire. By power
// line: the address packet (04, address byte) unless the house alone is addressed, then
// the function packet (06, function byte, and for dim and bright the steps as
// steps << 3 | 06). By radio: one frame, or one per step for dim and bright, behind an
// EB on the CM15A. Checks the command first (CheckCm15Command), then refuses the power
// line on a CM19A (kCm19NoPowerLine) and on and off by radio without a unit.
std::vector<UsbPacket> EncodeCm15Command(const DeviceCommand& command, Cm15Model model);

// The five bytes of a radio frame: type 0x20, then the house byte, its complement, the
// command byte and its complement.
UsbPacket RadioFrame(uint8_t house, uint8_t command);
inline constexpr uint8_t kRadioFrameType = 0x20;

// The answer to a CM15A's clock request (0xA5) for the given local time: the power
// line's clock message (ClockMessage) and a closing 0.
UsbPacket Cm15ClockAnswer(const std::tm& localTime);

// Written once after a CM19A is opened, so that it hears radio remotes.
const std::vector<UsbPacket>& Cm19StartupPackets();

}  // namespace x10
