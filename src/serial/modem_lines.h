// The DTR and RTS lines of a serial port, behind a seam: the real port, or a fake
// that records every change (the tests' and benchmarks' stand-in for a CM17A).
#pragma once

#include "serial/serial_port.h"

#include <functional>
#include <optional>
#include <string>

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

// A port whose owner lends its modem lines between its own exchanges: a CM17A plugged in
// between the PC and a CM11A passes the port through, and the CM11A's link, which owns the
// port, pulses the CM17A's frames so that no frame falls inside an exchange.
class SharedLines {
public:
    // Pulses a frame on the lines; raises on failure.
    using Job = std::function<void(ModemLines& lines)>;
    // Told once, from the owner's thread, when the job ran (empty) or why it did not.
    using Done = std::function<void(const std::optional<std::string>& failure)>;

    virtual ~SharedLines() = default;
    // Queues `job` behind what the owner has queued, opening the port if need be (raises
    // when it cannot), and returns without waiting for it.
    virtual void LendLines(Job job, Done done) = 0;
};

}  // namespace x10
