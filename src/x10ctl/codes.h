// X10 addresses and functions, and the 4-bit codes the CM11A/CM12A uses for them.
#pragma once

#include "common/errors.h"
#include "common/strconv.h"

#include <cstdint>

namespace x10 {

// The ordinal of each value is its 4-bit function code on the power line.
enum TvyrX10Functions : uint8_t {
    fX10AllUnitsOff,
    fX10AllLightsOn,
    fX10On,
    fX10Off,
    fX10Dim,
    fX10Bright,
    fX10AllLightsOff,
    fX10ExtCode1,
    fX10HailRequest,
    fX10HailAck,
    fX10ExtCode3,
    fX10Unused,
    fX10ExtCode2,
    fX10StatusOn,
    fX10StatusOff,
    fX10StatusRequest,
};

enum TvyrX10Interface : uint8_t {
    ifX10CM11,  // CM11A or CM12A on a serial port
    ifX10CM17,  // CM17A radio transmitter on the modem-control lines
};

// The controller component's error type.
class EvyrX10 : public Exception {
public:
    using Exception::Exception;
};

// Power-line house code. Raises EvyrX10 "Invalid housecode (A-P or empty for all)"
// for anything but A to P in either case. NUL is refused too: no code on the wire
// means "every house", and any code we picked would address a house nobody named.
uint8_t HouseCodeToNibble(char houseCode);

// Raises EvyrX10 "Invalid devicecode (1-16)" outside 1 to 16.
uint8_t DeviceCodeToNibble(int deviceCode);

uint8_t FunctionToNibble(TvyrX10Functions function);

// Dim and bright amounts on the power line: a value on the 0 to 100 scale becomes
// this many steps at full scale, rounded. Sources on the interfaces disagree on the
// scale; every power-line path uses this one figure so "DIM 10" means the same on all.
inline constexpr int kDimStepsAtFullScale = 25;
// (value x 25 + 50) div 100.
int DimSteps(int value);

// Dim and bright by radio: one frame, one step, for every started 5 of the value.
long long RadioDimFrames(int value);

// Decoding of received bytes: house from the high nibble, unit from the low one.
char NibbleToHouseCode(uint8_t received);
int NibbleToDeviceCode(uint8_t received);
TvyrX10Functions NibbleToFunction(uint8_t received);

// The radio path's address check: house first ("Invalid housecode (A-P)", NUL
// refused), then device ("Invalid devicecode (1-16)"). Returns the upper-cased house.
char CheckRadioAddress(char houseCode, int deviceCode);

}  // namespace x10
