/*
 * Recognizes security-sensor, security-remote and camera-remote radio packets and turns them into
 * readings, counting what it rejects. Feed strips the CM15A prefix and dispatches on the type byte
 * to security or camera, which check the length and the frame's redundancy bytes before looking up
 * the function byte or key. A failed check increments badChecks_, a well-formed but unlisted
 * function or key increments unknown_, and standard X10 frames are dropped uncounted. The word
 * helpers name a reading's function, delay and key for output.
 */
#include "x10/security.h"

#include "x10/radio.h"

#include <bit>
#include <cstdio>

namespace x10 {
namespace {

constexpr uint8_t kCm15RadioPrefix = 0x5D;
constexpr uint8_t kStandardType = 0x20;  // also the 8-bit security frame's
constexpr uint8_t kWideSecurityType = 0x29;
constexpr uint8_t kCameraType = 0x14;
constexpr uint8_t kSecurityAddressCheck = 0x0F;
constexpr uint8_t kParityOdd = 0x80;
constexpr uint8_t kCameraCheckOffset = 0x2B;
constexpr uint8_t kFirstCameraKey = 0x54;
constexpr uint8_t kLastCameraKey = 0x6E;

constexpr uint8_t kMinDelayBit = 0x04;
constexpr uint8_t kLowBatteryBit = 0x01;

struct Meaning {
    SecurityDevice device;
    SecurityFunction function;
    bool delayed;  // whether bit 2 says a delay
};

// The function byte without its low-battery bit, as each device sends it.
std::optional<Meaning> meaningOf(uint8_t base)
{
    // Paired cases differ only in bit 2; where delayed is true that bit is later read as the
    // delay, elsewhere it is ignored.
    switch (base) {
    case 0x00:
    case 0x04:
        return Meaning{SecurityDevice::DoorWindow, SecurityFunction::Alert, true};
    case 0x80:
    case 0x84:
        return Meaning{SecurityDevice::DoorWindow, SecurityFunction::Normal, true};
    case 0x0C:
        return Meaning{SecurityDevice::Motion, SecurityFunction::Motion, false};
    case 0x8C:
        return Meaning{SecurityDevice::Motion, SecurityFunction::Clear, false};
    case 0x02:
    case 0x06:
        return Meaning{SecurityDevice::Remote, SecurityFunction::ArmAway, true};
    case 0x0A:
    case 0x0E:
        return Meaning{SecurityDevice::Remote, SecurityFunction::ArmHome, true};
    case 0x82:
    case 0x86:
        return Meaning{SecurityDevice::Remote, SecurityFunction::Disarm, false};
    case 0x42:
    case 0x46:
        return Meaning{SecurityDevice::Remote, SecurityFunction::LightsOn, false};
    case 0xC2:
    case 0xC6:
        return Meaning{SecurityDevice::Remote, SecurityFunction::LightsOff, false};
    case 0x22:
    case 0x26:
        return Meaning{SecurityDevice::Remote, SecurityFunction::Panic, false};
    default:
        return std::nullopt;
    }
}

CameraKey cameraKey(uint8_t code)
{
    switch (code) {
    case 0x60: return CameraKey::Left;
    case 0x61: return CameraKey::Right;
    case 0x62: return CameraKey::Up;
    case 0x63: return CameraKey::Down;
    case 0x6C: return CameraKey::Centre;
    case 0x6E: return CameraKey::Sweep;
    // Keys inside the accepted range with no name of their own come out as Other.
    default: return CameraKey::Other;
    }
}

}  // namespace

std::string SecurityReading::AddressText() const
{
    // Eight bytes hold four hex digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, wide ? "%04X" : "%02X", static_cast<unsigned>(address));
    return text;
}

std::optional<SecurityFrame> SecurityDecoder::Feed(const uint8_t* data, size_t size)
{
    // The CM15A puts 5D before a radio frame; the CM19A sends it bare.
    if (size > 0 && data[0] == kCm15RadioPrefix) {
        // A packet that is the prefix alone ends up with size 0 and yields none.
        ++data;
        --size;
    }
    if (size == 0)
        return std::nullopt;
    switch (data[0]) {
    case kStandardType:
        return security(data, size, false);
    case kWideSecurityType:
        return security(data, size, true);
    case kCameraType:
        return camera(data, size);
    default:
        return std::nullopt;
    }
}

std::optional<SecurityFrame> SecurityDecoder::security(const uint8_t* frame, size_t size, bool wide)
{
    // The 8-bit type byte is shared with standard X10 frames, so a wrong length there is not
    // counted, while a wrong-length 16-bit frame is a bad check.
    if (size != (wide ? 7u : 5u)) {
        // A standard frame of another length is not ours to count.
        if (wide)
            ++badChecks_;
        return std::nullopt;
    }
    const uint8_t a1 = frame[1];
    // A standard X10 frame carries the house byte's complement where security has a1 ^ 0F.
    if (!wide && frame[2] == static_cast<uint8_t>(~a1))
        return std::nullopt;
    // Because a1 ^ 0F never equals ~a1, the standard-frame test above and the address check below
    // cannot both pass.
    const uint8_t code = frame[3];
    bool good = frame[2] == (a1 ^ kSecurityAddressCheck) && frame[4] == static_cast<uint8_t>(~code);
    if (wide)
        good = good && frame[6] == (std::popcount(frame[5]) % 2 == 1 ? kParityOdd : 0x00);
    if (!good) {
        ++badChecks_;
        return std::nullopt;
    }
    // The low-battery bit is masked out for the lookup, so 81 reads as 80 with lowBattery set.
    const std::optional<Meaning> meaning = meaningOf(static_cast<uint8_t>(code & ~kLowBatteryBit));
    if (!meaning) {
        ++unknown_;
        return std::nullopt;
    }
    SecurityReading reading;
    reading.address = wide ? static_cast<uint16_t>(a1 << 8 | frame[5]) : a1;
    reading.wide = wide;
    reading.device = meaning->device;
    reading.function = meaning->function;
    // Only meanings marked delayed get a delay: bit 2 set is Min, clear is Max; the rest stay
    // None.
    if (meaning->delayed)
        reading.delay = (code & kMinDelayBit) ? SecurityDelay::Min : SecurityDelay::Max;
    reading.lowBattery = (code & kLowBatteryBit) != 0;
    // The byte is kept whole, battery bit included, for SecurityFunctionWord to tell the remotes
    // apart.
    reading.code = code;
    return reading;
}

std::optional<SecurityFrame> SecurityDecoder::camera(const uint8_t* frame, size_t size)
{
    if (size != 4 || frame[3] > 0x0F) {
        ++badChecks_;
        return std::nullopt;
    }
    const uint8_t key = frame[2];
    const uint8_t house = frame[3];
    // Modulo 256: house 2 with key 0x60 needs chk = 0x20 + 0x60 - 0x2B = 0x55.
    if (frame[1] != static_cast<uint8_t>((house << 4) + key - kCameraCheckOffset)) {
        ++badChecks_;
        return std::nullopt;
    }
    // A frame that passes the check but carries a key outside 0x54 to 0x6E counts as unknown, not
    // bad.
    if (key < kFirstCameraKey || key > kLastCameraKey) {
        ++unknown_;
        return std::nullopt;
    }
    // The house nibble is the radio house code's: a plain On of unit 1 in it names the letter.
    const std::optional<RadioReception> named = DecodeRadio({static_cast<uint8_t>(house << 4), 0x00});
    return CameraReading{named ? named->address.house : '?', cameraKey(key), key};
}

std::string SecurityFunctionWord(const SecurityReading& reading, bool console)
{
    // Sensors are named by state: Alert and Motion give "alert", Normal and Clear "normal".
    if (reading.device != SecurityDevice::Remote)
        return reading.function == SecurityFunction::Alert || reading.function == SecurityFunction::Motion ? "alert"
                                                                                                          : "normal";
    // The remotes by the byte they send (the low-battery bit aside): the key-chain
    // remote's 06, 86, 46, C6 and 26, the console's others.
    switch (reading.code & ~kLowBatteryBit) {
    // Only 06 is sent by both remotes, so only it depends on console; the other arming codes name
    // mode and delay directly.
    case 0x06:
        return console ? "arm_away_min" : "arm";
    case 0x0E:
        return "arm_home_min";
    case 0x0A:
        return "arm_home_max";
    case 0x02:
        return "arm_away_max";
    default:
        break;
    }
    switch (reading.function) {
    case SecurityFunction::Disarm:
        return "disarm";
    case SecurityFunction::LightsOn:
        return "lights_on";
    case SecurityFunction::LightsOff:
        return "lights_off";
    case SecurityFunction::Panic:
        return "panic";
    case SecurityFunction::ArmAway:
    case SecurityFunction::ArmHome:
        return "arm";
    default:
        return "unknown";
    }
}

const char* SecurityDelayWord(SecurityDelay delay)
{
    switch (delay) {
    case SecurityDelay::Min:
        return "min";
    case SecurityDelay::Max:
        return "max";
    case SecurityDelay::None:
        break;
    }
    // None has no word; callers get null and must check before printing.
    return nullptr;
}

const char* CameraKeyWord(CameraKey key)
{
    switch (key) {
    case CameraKey::Left:
        return "left";
    case CameraKey::Right:
        return "right";
    case CameraKey::Up:
        return "up";
    case CameraKey::Down:
        return "down";
    case CameraKey::Centre:
        return "centre";
    case CameraKey::Sweep:
        return "sweep";
    case CameraKey::Other:
        break;
    }
    return "other";
}

}  // namespace x10
