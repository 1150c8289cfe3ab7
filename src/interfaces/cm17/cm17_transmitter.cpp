/*
 * Drives the CM17A through two modem lines. Connect opens the port at 9600 and raises both lines
 * to power the transmitter. Transmit pulses each bit of Cm17Frame, most significant first, on the
 * port's lines or on lines from elsewhere. Failures are reported through errno, so the decimal
 * code in each Cm17Error matches what LastErrorText gives afterwards.
 */
#include "interfaces/cm17/cm17_transmitter.h"

#include "serial/frame_clock.h"

#include <cerrno>

namespace x10 {

std::string Cm17Transmitter::LastErrorText()
{
    const int code = errno;
    std::string text = std::to_string(code);
    // Restores errno after building the text, so that a later call still reads the same code.
    errno = code;
    return text;
}

void Cm17Transmitter::Connect(const std::string& devicePath)
{
    Disconnect();
    try {
        port_.OpenDevice(devicePath);
    } catch (const ESerialError& e) {
        // errno takes the port's code so that the message carries it.
        errno = e.code();
        throw Cm17Error("Unable to open com port: " + LastErrorText(), e.code());
    }
    connected_ = true;
    try {
        port_.Configure(9600);
    } catch (const ESerialError& e) {
        // A port that opened but cannot be configured is closed, so no half-set port stays
        // connected.
        port_.Close();
        connected_ = false;
        errno = e.code();
        throw Cm17Error("Unable to set com state: " + LastErrorText(), e.code());
    }
    // Both lines high power the transmitter. A port without modem lines (a
    // pseudo-terminal) still connects; its first frame then fails on the lines.
    port_.SetModemLines(true);
}

void Cm17Transmitter::Disconnect()
{
    port_.Close();
    connected_ = false;
}

void Cm17Transmitter::setLine(ModemLines& lines, ModemLine line, bool raised)
{
    if (const int code = lines.Set(line, raised); code != 0) {
        errno = code;
        throw Cm17Error("Unable to set signal: " + LastErrorText());
    }
}

void Cm17Transmitter::Transmit(RadioCode code)
{
    // Lines set through SetModemLines take the place of the port's lines.
    Transmit(code, lines_ ? *lines_ : portLines_);
}

void Cm17Transmitter::Transmit(RadioCode code, ModemLines& lines)
{
    const auto frame = Cm17Frame(code);
    // Cleared so that a frame sent without errors leaves 0 for LastErrorText.
    errno = 0;
    setLine(lines, ModemLine::DTR, true);
    setLine(lines, ModemLine::RTS, true);
    FrameClock clock;
    for (const uint8_t byte : frame) {
        for (int bit = 7; bit >= 0; --bit) {
            // For example, the byte 0xA0 (1010 0000) pulses DTR, RTS, DTR, then RTS five times;
            // each line goes low for one bit and returns high.
            const ModemLine line = (byte >> bit) & 1 ? ModemLine::DTR : ModemLine::RTS;
            setLine(lines, line, false);
            clock.HoldBit();
            setLine(lines, line, true);
        }
    }
}

}  // namespace x10
