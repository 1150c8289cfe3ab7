/*
 * Drives the CM17 Firecracker over a serial port by switching its DTR and RTS lines. Connect opens
 * and configures the port, then raises both lines. Transmit sends a frame built from the address,
 * command, header and footer one bit at a time. Errors are raised as EFireCracker, with the errno
 * code in their text.
 */
#include "firecracker/firecracker.h"

#include "serial/frame_clock.h"

#include <cerrno>

namespace x10 {

TFireCracker::TFireCracker() = default;

// The port is closed with the component: nothing else would ever release it.
TFireCracker::~TFireCracker() = default;

std::string TFireCracker::PortName() const
{
    // Port is zero-based, so Port 0 gives "COM1".
    return "COM" + std::to_string(static_cast<int>(Port) + 1);
}

std::string TFireCracker::LastErrorText()
{
    const int code = errno;
    std::string text = std::to_string(code);
    // Put back after the conversion, so errno still holds the same code for later readers.
    errno = code;
    return text;
}

void TFireCracker::Connect()
{
    // Closes any earlier link first, so connecting again reopens the port.
    Disconnect();
    try {
        port_.OpenDevice(SerialDevicePath(PortName()));
    } catch (const ESerialError& e) {
        errno = e.code();
        throw EFireCracker("Unable to open com port: " + LastErrorText());
    }
    Connected = true;
    try {
        port_.Configure(9600);
    } catch (const ESerialError& e) {
        // Closed again, so a port left unconfigured is not reported as connected.
        port_.Close();
        Connected = false;
        errno = e.code();
        throw EFireCracker("Unable to set com state: " + LastErrorText());
    }
    // Both lines high power the transmitter. A port without modem lines (a
    // pseudo-terminal) still connects; its first frame then fails on the lines.
    port_.SetModemLines(true);
}

void TFireCracker::Disconnect()
{
    port_.Close();
    Connected = false;
}

bool TFireCracker::SendCommand()
{
    return Transmit(X10Address, Command);
}

void TFireCracker::setLine(ModemLine line, bool raised)
{
    ModemLines& lines = lines_ ? *lines_ : portLines_;
    if (const int code = lines.Set(line, raised); code != 0) {
        errno = code;
        throw EFireCracker("Unable to set signal: " + LastErrorText());
    }
}

void TFireCracker::setStandby()
{
    setLine(ModemLine::DTR, true);
    setLine(ModemLine::RTS, true);
}

bool TFireCracker::Transmit(const std::string& address, TCommandType command)
{
    const std::string frame = BuildFrame(address, command, Header, Footer);
    // Cleared so that LastErrorText reports 0 after a frame that went out.
    errno = 0;
    setStandby();
    FrameClock clock;
    for (const char bit : frame) {
        // A '1' bit pulses DTR low and any other bit pulses RTS low, each for one bit time from
        // the frame clock, before the line goes high again.
        const ModemLine line = bit == '1' ? ModemLine::DTR : ModemLine::RTS;
        setLine(line, false);
        clock.HoldBit();
        setLine(line, true);
    }
    return true;
}

}  // namespace x10
