// The power line's codes, as the CM11A/CM12A and the CM15A put them on the wire: the
// 4-bit house, unit and function codes, the dim scale, block checksums and the clock
// message. One place for each, so that every interface sends the same bytes for one command.
#pragma once

#include "x10/command.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace x10 {

// The texts of the checks below; clients have long seen them.
inline constexpr const char* kInvalidPowerLineHouse = "Invalid housecode (A-P or empty for all)";
inline constexpr const char* kInvalidUnit = "Invalid devicecode (1-16)";
inline constexpr const char* kInvalidDimAmount = "Invalid dim amount (0-100)";

// The 4-bit code of a house A to P (either case). Raises X10Error for anything else,
// NUL included: no code on the wire means "every house".
uint8_t HouseCode(char house);
// The 4-bit code of a unit 1 to 16. Raises X10Error outside that.
uint8_t UnitCode(int unit);
// The house and unit a received code stands for (the low 4 bits are read).
char HouseOfCode(uint8_t code);
int UnitOfCode(uint8_t code);

// Dim and bright amounts are 0 to 100 percent on every path; anything else raises
// X10Error before anything is queued.
void CheckDimAmount(int amount);
// The interfaces dim in steps where this many are 100 percent.
inline constexpr int kDimStepsAtFullScale = 22;
// The steps for an amount, rounded: (amount x 22 + 50) div 100. Checks the amount first.
int DimSteps(int amount);
// The amount byte that follows a heard Dim or Bright (0 to 210) in percent, 0 to 100;
// a byte past 210 counts as 210.
inline constexpr uint8_t kDimByteFullScale = 210;
int AmountOfDimByte(uint8_t value);

// Block headers: bit 2 always set, bit 1 set for a function, the dim steps in bits 7 to 3.
inline constexpr uint8_t kAddressHeader = 0x04;
inline constexpr uint8_t kFunctionHeader = 0x06;
// The address byte and the function byte of a command.
uint8_t AddressByte(char house, int unit);
uint8_t FunctionByte(char house, FunctionCode function);

// The sum of a block's bytes, as the interface answers it.
uint8_t BlockChecksum(const uint8_t* bytes, size_t count);

// ---- the interface's clock ----
inline constexpr uint8_t kClockHeader = 0x9B;
// Bits of the clock message's last byte, below the monitored house code. Bit 2 ("purge
// delayed timers") is never set: it would wipe the timers stored in the interface.
inline constexpr uint8_t kClockClearBatteryTimer = 0x02;
inline constexpr uint8_t kClockClearMonitoredStatus = 0x01;

// The seven bytes that set the clock for the given local time: 0x9B, seconds, minutes +
// 60 for odd hours, hours div 2, the day of the year from 0 mod 256, its ninth bit as bit
// 7 beside the weekday's bit (Sunday bit 0), and the monitored house with the two flags.
// The day of the year and the weekday are worked out from the date itself. Raises
// X10Error for a monitored house outside A to P.
std::array<uint8_t, 7> ClockMessage(const std::tm& clock, char monitorHouse, bool clearBatteryTimer,
                                    bool clearMonitoredStatus);
// What the interface answers to a clock message: the sum of bytes 1 to 6 (not the 0x9B).
uint8_t ClockChecksum(const std::array<uint8_t, 7>& message);

}  // namespace x10
