// The CM17A radio transmitter: the serial port's DTR and RTS lines power it and carry
// each frame, one line pulsed low per bit.
#pragma once

#include "serial/modem_lines.h"
#include "serial/serial_port.h"
#include "x10/radio.h"

#include <memory>
#include <string>

namespace x10 {

class Cm17Error : public Exception {
public:
    // `code`: the system's error code when a port call failed, else 0.
    explicit Cm17Error(const std::string& message, int code = 0) : Exception(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Cm17Transmitter {
public:
    Cm17Transmitter() = default;
    Cm17Transmitter(const Cm17Transmitter&) = delete;
    Cm17Transmitter& operator=(const Cm17Transmitter&) = delete;

    // Opens and configures the port (9600 8N1 raw) and raises DTR and RTS, which powers
    // the transmitter; a port open before is closed first. Raises Cm17Error "Unable to
    // open com port: <code>" or "Unable to set com state: <code>"; a failed Connect
    // leaves no open port.
    void Connect(const std::string& devicePath);
    void Disconnect();
    bool Connected() const { return connected_; }

    // Pulses one frame out: for a 1 DTR low, for a 0 RTS low, each held 1 ms, back to
    // standby (both high) after each bit. Raises Cm17Error "Unable to set signal: <code>"
    // when a line cannot be changed.
    void Transmit(RadioCode code);
    // The same on lines lent by another owner of the port (a CM11A's link).
    static void Transmit(RadioCode code, ModemLines& lines);

    // The calling thread's last system error code in decimal; the code stays as it is.
    static std::string LastErrorText();

    // Routes the line changes somewhere else than the port (a recording fake in tests and
    // benchmarks). Null returns them to the port.
    void SetModemLines(std::shared_ptr<ModemLines> lines) { lines_ = std::move(lines); }

private:
    static void setLine(ModemLines& lines, ModemLine line, bool raised);

    SerialPort port_;
    SerialModemLines portLines_{port_};
    std::shared_ptr<ModemLines> lines_;
    bool connected_ = false;
};

}  // namespace x10
