// The DTR and RTS lines of a serial port, behind a seam: the real port, or a fake
// that records every change (the tests' and benchmarks' stand-in for a CM17A).
#pragma once

#include "serial/serial_port.h"

namespace x10 {

class ModemLines {
public:
    virtual ~ModemLines() = default;
    // Raises or lowers one line. Returns 0, or the system's error code.
    virtual int Set(ModemLine line, bool raised) = 0;
};

// The lines of an open serial port.
class SerialModemLines : public ModemLines {
public:
    explicit SerialModemLines(SerialPort& port) : port_(port) {}
    int Set(ModemLine line, bool raised) override { return port_.SetModemLine(line, raised); }

private:
    SerialPort& port_;
};

}  // namespace x10
