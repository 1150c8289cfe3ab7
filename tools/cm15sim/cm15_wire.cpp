/*
 * Turns short text commands into CM15A/CM19A packets and reads packets back into text for people.
 * Text is upper-cased and split into words, and readAddress checks the house letter and unit
 * before any table is used. Radio frames use the radio tables in this file, and power-line uploads
 * take their 4-bit codes and function names from the CM11A module. The hex helpers let packets
 * travel as text.
 */
#include "cm15sim/cm15_wire.h"

#include "cm11sim/cm11_wire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace x10sim {
namespace {

// The radio house byte of houses A to P, in that order.
constexpr std::array<uint8_t, 16> kRadioHouses = {0x60, 0x70, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0,
                                                  0xE0, 0xF0, 0xC0, 0xD0, 0x00, 0x10, 0x20, 0x30};
// The command byte of On for units 1 to 8; units 9 to 16 set kRadioUpperUnits in the house byte.
constexpr std::array<uint8_t, 8> kRadioUnits = {0x00, 0x10, 0x08, 0x18, 0x40, 0x50, 0x48, 0x58};
// Worked example "B12 OFF": house B is 70, unit 12 sets this bit to give 74, row 12-8=4 gives 18,
// and Off adds 20 to give 38, so the frame is 20 74 8B 38 C7.
constexpr uint8_t kRadioUpperUnits = 0x04;
constexpr uint8_t kRadioOff = 0x20;
constexpr uint8_t kRadioBright = 0x88;
constexpr uint8_t kRadioDim = 0x98;

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(upper(text));
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

struct Address {
    char house = 0;
    int unit = 0;  // 0: the house alone
};

// A house letter A to P, optionally followed by one or two digits for a unit from 1 to 16. "A"
// gives unit 0, while "A0", "A17" and "A123" give none. Lower case is not accepted, but every
// caller upper-cases the text first.
std::optional<Address> readAddress(const std::string& word)
{
    if (word.empty() || word[0] < 'A' || word[0] > 'P')
        return std::nullopt;
    Address a{word[0], 0};
    if (word.size() == 1)
        return a;
    if (word.size() > 3 || !std::all_of(word.begin() + 1, word.end(), [](char c) { return std::isdigit(c); }))
        return std::nullopt;
    a.unit = std::stoi(word.substr(1));
    if (a.unit < 1 || a.unit > 16)
        return std::nullopt;
    return a;
}

// Callers pass letter minus 'A' or unit minus 1, both 0 to 15 after readAddress.
uint8_t powerLineCode(int position)
{
    return kCm11Codes[static_cast<size_t>(position)];
}

}  // namespace

std::optional<Packet> RadioFrameOf(const std::string& text)
{
    const std::vector<std::string> w = words(text);
    // Exactly two words are required, so an amount such as "A DIM 5" is refused.
    if (w.size() != 2)
        return std::nullopt;
    const std::optional<Address> address = readAddress(w[0]);
    if (!address)
        return std::nullopt;
    uint8_t house = kRadioHouses[static_cast<size_t>(address->house - 'A')];
    uint8_t command = 0;
    // Dim and Bright go with a house alone and On and Off with a unit, so "A1 DIM" and "A ON" both
    // give none.
    if (address->unit == 0 && (w[1] == "DIM" || w[1] == "BRIGHT")) {
        command = w[1] == "DIM" ? kRadioDim : kRadioBright;
    } else if (address->unit != 0 && (w[1] == "ON" || w[1] == "OFF")) {
        int row = address->unit;
        if (row > 8) {
            house |= kRadioUpperUnits;
            row -= 8;
        }
        command = kRadioUnits[static_cast<size_t>(row - 1)] | (w[1] == "OFF" ? kRadioOff : 0);
    } else {
        return std::nullopt;
    }
    // Worked example "A1 ON": house A is 60 and unit 1 is 00, giving 20 60 9F 00 FF.
    return Packet{kRadioFrameType, house, static_cast<uint8_t>(~house), command, static_cast<uint8_t>(~command)};
}

std::optional<std::string> RadioFrameText(const uint8_t* frame, size_t size)
{
    if (size != 5 || frame[0] != kRadioFrameType || (frame[1] ^ frame[2]) != 0xFF || (frame[3] ^ frame[4]) != 0xFF)
        return std::nullopt;
    const uint8_t house = frame[1];
    const uint8_t command = frame[3];
    // The low nibble may hold only the upper-units bit. All 16 high nibbles appear in
    // kRadioHouses, so the find below always succeeds.
    if ((house & 0x0F & ~kRadioUpperUnits) != 0)
        return std::nullopt;
    const auto h = std::find(kRadioHouses.begin(), kRadioHouses.end(), static_cast<uint8_t>(house & 0xF0));
    const std::string letter(1, static_cast<char>('A' + (h - kRadioHouses.begin())));
    // Dim and Bright have no unit, so the upper-units bit is ignored for them.
    if (command == kRadioDim || command == kRadioBright)
        return letter + (command == kRadioDim ? " DIM" : " BRIGHT");
    // Off is removed before the lookup. For example, 38 becomes 18, which is row 4, and with 74 as
    // the house byte that reads "B12 OFF".
    const auto row = std::find(kRadioUnits.begin(), kRadioUnits.end(), static_cast<uint8_t>(command & ~kRadioOff));
    if (row == kRadioUnits.end())
        return std::nullopt;
    const int unit = static_cast<int>(row - kRadioUnits.begin()) + 1 + ((house & kRadioUpperUnits) ? 8 : 0);
    return letter + std::to_string(unit) + ((command & kRadioOff) ? " OFF" : " ON");
}

std::optional<Packet> PowerLineUploadOf(const std::string& text)
{
    const std::vector<std::string> w = words(text);
    if (w.empty())
        return std::nullopt;
    const std::optional<Address> address = readAddress(w[0]);
    if (!address)
        return std::nullopt;
    const uint8_t house = powerLineCode(address->house - 'A');
    Packet data;
    uint8_t mask = 0;
    // Address byte: house code in the high nibble, unit code in the low one.
    if (address->unit != 0)
        data.push_back(static_cast<uint8_t>(house << 4 | powerLineCode(address->unit - 1)));
    if (w.size() > 1) {
        // The function's name is the rest of the words, but for a Dim's or Bright's amount.
        std::string name;
        std::optional<int> amount;
        for (size_t i = 1; i < w.size(); ++i) {
            // A number counts as an amount only as the last word and after at least one function
            // word, so "A1 105" looks up a function named "105" and fails.
            if (i == w.size() - 1 && i > 1 && std::isdigit(static_cast<unsigned char>(w[i][0])))
                amount = std::stoi(w[i]);
            else
                name += (name.empty() ? "" : " ") + w[i];
        }
        int code = -1;
        // Each of the 16 function codes is tried by its name, so the name must match word for
        // word, e.g. "ALL UNITS OFF".
        for (int c = 0; c < 16; ++c)
            if (name == Cm11FunctionName(static_cast<uint8_t>(c)))
                code = c;
        if (code < 0)
            return std::nullopt;
        const bool dims = code == static_cast<int>(Cm11Function::Dim) || code == static_cast<int>(Cm11Function::Bright);
        // Dim and Bright must have an amount and every other function must not.
        if (dims != amount.has_value() || (amount && (*amount < 0 || *amount > 210)))
            return std::nullopt;
        // The mask bit is the function byte's index in data. For "A1 ON" it is index 1, giving
        // mask 02; for "A DIM 105" the function is index 0 and the amount index 1, giving mask 03.
        mask |= static_cast<uint8_t>(1 << data.size());
        data.push_back(static_cast<uint8_t>(house << 4 | code));
        if (amount) {
            mask |= static_cast<uint8_t>(1 << data.size());
            data.push_back(static_cast<uint8_t>(*amount));
        }
    } else if (address->unit == 0) {
        return std::nullopt;
    }
    // The count covers the mask byte and the data. For example, "A DIM 105" gives 5A 03 03, then
    // the function byte and 69.
    Packet upload = {kPowerLineUpload, static_cast<uint8_t>(1 + data.size()), mask};
    upload.insert(upload.end(), data.begin(), data.end());
    return upload;
}

std::string DescribeWritten(const Packet& p, UsbModel model)
{
    if (p.empty())
        return "?";
    const auto house = [](uint8_t b) { return std::string(1, Cm11House(b >> 4)); };
    if (p[0] == kAddressPacket && p.size() == 2)
        return house(p[1]) + std::to_string(Cm11Unit(p[1]));
    // A third byte holds the steps in its top five bits, hence the shift by 3.
    if (p[0] == kFunctionPacket && (p.size() == 2 || p.size() == 3)) {
        std::string text = house(p[1]) + " " + Cm11FunctionName(p[1]);
        if (p.size() == 3)
            text += " " + std::to_string(p[2] >> 3) + " steps";
        return text;
    }
    // On a CM15A the frame follows the EB prefix, and on a CM19A it starts the packet, so the size
    // must be the offset plus five.
    const size_t frameAt = model == UsbModel::CM15A ? 1 : 0;
    if ((model == UsbModel::CM19A || p[0] == kCm15RadioPrefix) && p.size() == frameAt + 5 &&
        p[frameAt] == kRadioFrameType) {
        const std::optional<std::string> frame = RadioFrameText(p.data() + frameAt, 5);
        return "RF " + frame.value_or("(not a standard frame)");
    }
    if (p[0] == kClockAnswerHeader && p.size() == kClockAnswerSize) {
        std::array<uint8_t, 7> message{};
        // The closing 00 is dropped and only the seven message bytes are decoded.
        std::copy(p.begin(), p.begin() + 7, message.begin());
        const std::optional<Cm11ClockSetting> setting = DecodeClock(message);
        return "CLOCK " + (setting ? DescribeClock(*setting) : std::string("(malformed)"));
    }
    if (model == UsbModel::CM19A && p[0] == kCm19SetupPrefix)
        return "CM19A SET-UP";
    return "?";
}

// Two upper-case hex digits per byte, separated by spaces; an empty packet gives an empty string.
std::string PacketHex(const Packet& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return text;
}

// Each word must be one or two hex digits. Empty or blank text gives an empty packet, not none.
std::optional<Packet> ParseHex(const std::string& text)
{
    Packet bytes;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (word.size() > 2 || !std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(c); }))
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

}  // namespace x10sim
