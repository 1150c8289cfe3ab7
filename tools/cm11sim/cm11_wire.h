// The CM11A's wire as the interface's protocol notes give it: its 4-bit codes, its
// function codes, the header bits of a block, the bytes of its handshakes and the
// layout of the clock message.
//
// The simulator keeps its own copy on purpose and takes nothing from the program:
// a table that is wrong in the program must show up as a wrong command in a test,
// not be read back through the same mistake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace x10sim {

// The 4-bit code of houses A to P, in that order; units 1 to 16 share the table.
inline constexpr std::array<uint8_t, 16> kCm11Codes = {0x6, 0xE, 0x2, 0xA, 0x1, 0x9, 0x5, 0xD,
                                                       0x7, 0xF, 0x3, 0xB, 0x0, 0x8, 0x4, 0xC};

// Function codes (the low nibble of a function byte).
enum class Cm11Function : uint8_t {
    AllUnitsOff = 0x0,
    AllLightsOn = 0x1,
    On = 0x2,
    Off = 0x3,
    Dim = 0x4,
    Bright = 0x5,
    AllLightsOff = 0x6,
    ExtendedCode = 0x7,
    HailRequest = 0x8,
    HailAck = 0x9,
    PresetDim1 = 0xA,
    PresetDim2 = 0xB,
    ExtendedData = 0xC,
    StatusOn = 0xD,
    StatusOff = 0xE,
    StatusRequest = 0xF,
};

// Header of a block from the computer: bits 7 to 3 the dims (0 to 22), bit 2 always
// set, bit 1 a function (else an address), bit 0 an extended transmission.
inline constexpr uint8_t kHeaderAlways = 0x04;
inline constexpr uint8_t kHeaderFunction = 0x02;
inline constexpr uint8_t kHeaderExtended = 0x01;
inline constexpr int kHeaderDimShift = 3;

// Handshake bytes.
inline constexpr uint8_t kComputerAgrees = 0x00;   // the computer: "the checksum is right"
inline constexpr uint8_t kInterfaceReady = 0x55;   // the interface: done, ready for more
inline constexpr uint8_t kPollRequest = 0x5A;      // the interface has data for the computer
inline constexpr uint8_t kPollAnswer = 0xC3;       // the computer: "send it"
inline constexpr uint8_t kPowerFailRequest = 0xA5; // the interface lost its clock
inline constexpr uint8_t kClockHeader = 0x9B;      // first byte of the clock message
inline constexpr uint8_t kRingEnable = 0xEB;
inline constexpr uint8_t kRingDisable = 0xDB;

// An upload (after the 0xC3) has at most this many bytes after its size byte.
inline constexpr size_t kMaxUploadBytes = 9;

// 'A' to 'P' for a 4-bit code (the low nibble of `code` is looked up).
char Cm11House(uint8_t code);
// 1 to 16 for a 4-bit code (the low nibble of `code` is looked up).
int Cm11Unit(uint8_t code);
// "ALL UNITS OFF", "ON", ... for the low nibble of `code`.
const char* Cm11FunctionName(uint8_t code);

// The sum of the bytes, modulo 256, as the interface answers a block.
uint8_t Cm11Sum(const uint8_t* bytes, size_t count);

// What a clock message (0x9B and six bytes) sets.
struct Cm11ClockSetting {
    int seconds = 0;       // 0 to 59
    int minutes = 0;       // 0 to 59 (the wire adds 60 in odd hours)
    int hours = 0;         // 0 to 23 (the wire carries them halved)
    int dayOfYear = 0;     // from 0 (1 January) to 365: eight bits in byte 4, the ninth in bit 7 of byte 5
    uint8_t weekdays = 0;  // byte 5's bits 6 to 0, Sunday bit 0
    char monitoredHouse = 'A';
    bool clearBatteryTimer = false;    // bit 1 of byte 6
    bool clearMonitoredStatus = false; // bit 0 of byte 6
    bool operator==(const Cm11ClockSetting&) const = default;
};

// The setting a clock message carries; none when it does not start with 0x9B or a field
// is out of its range (seconds past 59, minutes past 119, halved hours past 11, a day
// past 365, not exactly one weekday bit).
std::optional<Cm11ClockSetting> DecodeClock(const std::array<uint8_t, 7>& message);

// "13:45:30, day 60, weekday bit 6, monitored house A" and the flags that are set.
std::string DescribeClock(const Cm11ClockSetting& setting);

}  // namespace x10sim
