// The CM15A's and CM19A's USB packets as the interfaces' protocol notes give them: the
// answers, the framing of what they heard, the radio code tables and the packets the
// computer writes.
//
// The simulator keeps its own copy on purpose and takes nothing from the program: a
// table that is wrong in the program must show up as wrong bytes in a test, not be read
// back through the same mistake. The power line's 4-bit codes and function names are the
// CM11A simulator's (cm11_wire.h): the CM15A puts the same bytes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace x10sim {

using Packet = std::vector<uint8_t>;

enum class UsbModel { CM15A, CM19A };
inline constexpr uint16_t kX10Vendor = 0x0BC7;
inline constexpr uint16_t kCm15Product = 0x0001;
inline constexpr uint16_t kCm19Product = 0x0002;
// Every interrupt packet of both models carries at most this many bytes.
inline constexpr int kMaxPacket = 8;

// Device to computer.
inline constexpr uint8_t kCm15Ready = 0x55;         // CM15A: the last packet is taken
inline constexpr uint8_t kCm15ClockRequest = 0xA5;  // CM15A: set my clock
inline constexpr uint8_t kCm19Accepted = 0xFF;      // CM19A: the last frame is taken
inline constexpr uint8_t kPowerLineUpload = 0x5A;   // CM15A: 5A, count, mask, data
inline constexpr uint8_t kRadioHeard = 0x5D;        // CM15A: in front of a radio frame

// Computer to device.
inline constexpr uint8_t kAddressPacket = 0x04;     // 04, address byte
inline constexpr uint8_t kFunctionPacket = 0x06;    // 06, function byte[, steps << 3 | 06]
inline constexpr uint8_t kCm15RadioPrefix = 0xEB;   // CM15A: EB, then a radio frame
inline constexpr uint8_t kCm19SetupPrefix = 0x80;   // CM19A: set-up packets, never answered
inline constexpr uint8_t kClockAnswerHeader = 0x9B; // the clock message, then a closing 00
inline constexpr size_t kClockAnswerSize = 8;

// A radio frame: the type byte, then house byte, its complement, command byte, its complement.
inline constexpr uint8_t kRadioFrameType = 0x20;

// "A1 ON", "B12 OFF", "C DIM", "D BRIGHT" by radio: the five bytes of the frame; none
// for anything radio has no code for. Case does not matter.
std::optional<Packet> RadioFrameOf(const std::string& text);
// The frame read back ("A1 ON", "C DIM"); none when a complement or a code is wrong.
std::optional<std::string> RadioFrameText(const uint8_t* frame, size_t size);

// A power-line upload as the CM15A sends it: 5A, the count of the bytes after it, the
// mask (bit i: data byte i is a function) and the data. `text` is an address, a
// function, or both: "A1 ON", "A1", "A ON", "A DIM 105" (a Dim or Bright takes the
// upload's amount byte, 0 to 210), "A ALL UNITS OFF". None when it does not read.
std::optional<Packet> PowerLineUploadOf(const std::string& text);

// What a packet from the computer says, for people: "A1", "A ON", "A DIM 5 steps",
// "RF A1 ON", "CLOCK 13:45:30, day 60, ...", "CM19A SET-UP", else "?".
std::string DescribeWritten(const Packet& packet, UsbModel model);

// "04 66" for the bytes; ParseHex reads the same back (none for anything else).
std::string PacketHex(const Packet& bytes);
std::optional<Packet> ParseHex(const std::string& text);

}  // namespace x10sim
