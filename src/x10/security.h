// What the X10 security family and the camera remotes send by radio, read from the
// frames a CM15A delivers (0x5D first) or a CM19A (the same without it):
//
//   8-bit security   20 a a^0F f ~f           (a standard frame has ~a, not a^0F)
//   16-bit security  29 a1 a1^0F f ~f a2 p    (p: 80 when a2 has an odd count of one bits, else 00)
//   camera remote    14 chk key hc            (chk = (hc << 4) + key - 2B, modulo 256)
//
// The security function byte: bit 7 set is normal (closed, clear), clear an alert; bit 2
// set is the sensor's minimum delay, clear its maximum; bit 0 a low battery. The door
// and window sensors (DS10A) send 00, 04, 80 and 84; the motion sensors (MS10A) 0C and
// 8C; the key-chain remote (KR10A) and the console remote (SH624) arm (06 and 0E, 02 and
// 0A: away and home, minimum and maximum delay), disarm (86, 82), switch lights on (46,
// 42) and off (C6, C2) and call for help (26, 22).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace x10 {

enum class SecurityDevice { DoorWindow, Motion, Remote };
enum class SecurityFunction { Alert, Normal, Motion, Clear, ArmAway, ArmHome, Disarm, LightsOn, LightsOff, Panic };
// The delay a sensor was set to, or none for what has no delay (motion, remote keys but arming).
enum class SecurityDelay { None, Min, Max };

struct SecurityReading {
    uint16_t address = 0;  // 8 bits, or a1 << 8 | a2 for the 16-bit frames
    bool wide = false;     // a 16-bit address
    SecurityDevice device = SecurityDevice::DoorWindow;
    SecurityFunction function = SecurityFunction::Alert;
    SecurityDelay delay = SecurityDelay::None;
    bool lowBattery = false;
    uint8_t code = 0;  // the function byte as it came

    // Hex digits, upper case: "C61B" for a 16-bit address, "11" for an 8-bit one.
    std::string AddressText() const;
    bool operator==(const SecurityReading&) const = default;
};

enum class CameraKey { Left, Right, Up, Down, Centre, Sweep, Other };

struct CameraReading {
    char house = 'A';  // the house the remote is set to
    CameraKey key = CameraKey::Other;
    uint8_t keyCode = 0;  // 54 to 6E
    bool operator==(const CameraReading&) const = default;
};

using SecurityFrame = std::variant<SecurityReading, CameraReading>;

// What an interface heard of the security family or a camera remote, and which one.
struct SecurityHeard {
    SecurityFrame frame;
    std::string interfaceName;  // "CM15A", "CM19A"
    bool operator==(const SecurityHeard&) const = default;
};

// The function as the log, the feed and the hub name it: sensors (door, window, motion)
// "alert" or "normal"; remotes "arm", "disarm", "lights_on", "lights_off", "panic", and
// the console's arming by mode and delay ("arm_home_min", "arm_away_max"). The key-chain
// remote's arm (06) is the console's "arm_away_min": `console` tells them apart.
std::string SecurityFunctionWord(const SecurityReading& reading, bool console = false);
// "min", "max", or null for none.
const char* SecurityDelayWord(SecurityDelay delay);
// "left", "right", "up", "down", "centre", "sweep", "other".
const char* CameraKeyWord(CameraKey key);

// Reads packets one at a time and counts what it drops.
class SecurityDecoder {
public:
    // One packet: a reading, or none for a packet that is no security or camera frame
    // (a standard X10 frame, an answer, a power-line upload), for one whose checks fail
    // (counted in BadChecks) and for a function byte or key no device sends (counted in
    // Unknown).
    std::optional<SecurityFrame> Feed(const uint8_t* data, size_t size);

    size_t BadChecks() const { return badChecks_; }
    size_t Unknown() const { return unknown_; }

private:
    std::optional<SecurityFrame> security(const uint8_t* frame, size_t size, bool wide);
    std::optional<SecurityFrame> camera(const uint8_t* frame, size_t size);

    size_t badChecks_ = 0;
    size_t unknown_ = 0;
};

}  // namespace x10
