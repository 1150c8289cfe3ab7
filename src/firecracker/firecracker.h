// TFireCracker drives a CM17A radio transmitter: the serial port's DTR and RTS
// lines power it and carry each frame, one line pulsed low per bit.
#pragma once

#include "common/component.h"
#include "firecracker/frame.h"
#include "serial/modem_lines.h"
#include "serial/serial_port.h"

#include <memory>
#include <string>

namespace x10 {

enum TPortType : uint8_t { Com1, Com2, Com3, Com4, Com5, Com6, Com7, Com8 };

class TFireCracker : public Component {
public:
    TFireCracker();
    ~TFireCracker() override;

    TCommandType Command = ctOff;
    // Assigning only stores the flag; Connect and Disconnect keep it true to the port.
    bool Connected = false;
    // Takes effect at the next Connect.
    TPortType Port = Com1;
    // Driver queue sizes asked for when the port opens. Linux serial drivers have
    // no such setting; the fields stay for callers that set them.
    int32_t InQueueSize = 4096;
    int32_t OutQueueSize = 4096;
    std::string X10Address = "A1";
    const std::string Header = kFrameHeader;
    const std::string Footer = kFrameFooter;

    // Opens and configures the port (9600 8N1 raw) and raises DTR and RTS, which
    // powers the transmitter. Raises EFireCracker "Unable to open com port: <code>"
    // or "Unable to set com state: <code>"; a failed Connect leaves no open port.
    void Connect();
    void Disconnect();
    // Transmit with X10Address and Command.
    bool SendCommand();
    // Builds the frame (raising before any line moves when the address is bad),
    // then pulses it out: for a 1 DTR low, for a 0 RTS low, each held 1 ms, back to
    // standby (both high) after each bit. Raises EFireCracker
    // "Unable to set signal: <code>" when a line cannot be changed.
    bool Transmit(const std::string& address, TCommandType command);

    std::string PortName() const;
    // The calling thread's last system error code in decimal; the code stays as it is.
    static std::string LastErrorText();

    // Routes the line changes somewhere else than the port (a recording fake in
    // tests and benchmarks). Null returns them to the port.
    void SetModemLines(std::shared_ptr<ModemLines> lines) { lines_ = std::move(lines); }

private:
    void setLine(ModemLine line, bool raised);
    void setStandby();

    SerialPort port_;
    SerialModemLines portLines_{port_};
    std::shared_ptr<ModemLines> lines_;
};

}  // namespace x10
