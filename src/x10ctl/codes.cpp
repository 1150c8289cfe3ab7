#include "x10ctl/codes.h"

namespace x10 {
namespace {

// Row n of the X10 standard's table: the house letter and the unit number whose code is n.
constexpr char kHouseByCode[16] = {'M', 'E', 'C', 'K', 'O', 'G', 'A', 'I',
                                   'N', 'F', 'D', 'L', 'P', 'H', 'B', 'J'};
constexpr int kUnitByCode[16] = {13, 5, 3, 11, 15, 7, 1, 9, 14, 6, 4, 12, 16, 8, 2, 10};

bool isHouseLetter(char c)
{
    return c >= 'A' && c <= 'P';
}

uint8_t houseNibble(char upperHouse)
{
    for (uint8_t code = 0; code < 16; ++code)
        if (kHouseByCode[code] == upperHouse)
            return code;
    return 0;  // unreachable for A to P
}

}  // namespace

uint8_t HouseCodeToNibble(char houseCode)
{
    const char house = UpCaseChar(houseCode);
    if (!isHouseLetter(house))
        throw EvyrX10("Invalid housecode (A-P or empty for all)");
    return houseNibble(house);
}

uint8_t DeviceCodeToNibble(int deviceCode)
{
    if (deviceCode < 1 || deviceCode > 16)
        throw EvyrX10("Invalid devicecode (1-16)");
    for (uint8_t code = 0; code < 16; ++code)
        if (kUnitByCode[code] == deviceCode)
            return code;
    return 0;  // unreachable for 1 to 16
}

uint8_t FunctionToNibble(TvyrX10Functions function)
{
    return static_cast<uint8_t>(function) & 0x0F;
}

int DimSteps(int value)
{
    return static_cast<int>((static_cast<long long>(value) * kDimStepsAtFullScale + 50) / 100);
}

long long RadioDimFrames(int value)
{
    return value > 0 ? (static_cast<long long>(value) + 4) / 5 : 0;
}

char NibbleToHouseCode(uint8_t received)
{
    return kHouseByCode[received >> 4];
}

int NibbleToDeviceCode(uint8_t received)
{
    return kUnitByCode[received & 0x0F];
}

TvyrX10Functions NibbleToFunction(uint8_t received)
{
    return static_cast<TvyrX10Functions>(received & 0x0F);
}

char CheckRadioAddress(char houseCode, int deviceCode)
{
    const char house = UpCaseChar(houseCode);
    if (!isHouseLetter(house))
        throw EvyrX10("Invalid housecode (A-P)");
    if (deviceCode < 1 || deviceCode > 16)
        throw EvyrX10("Invalid devicecode (1-16)");
    return house;
}

}  // namespace x10
