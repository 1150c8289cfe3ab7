// The controller's radio variant: drives a CM17A by switching DTR and RTS on the
// serve thread, one 40-bit frame per queued block.
#pragma once

#include "serial/modem_lines.h"
#include "x10ctl/serve_thread.h"

#include <memory>
#include <vector>

namespace x10 {

class TvyrX10CM17ServeThread : public TvyrX10ServeThread {
public:
    // `lines` replaces the port's own lines when given (a recording fake in tests).
    TvyrX10CM17ServeThread(TvyrX10* owner, const std::string& port, std::chrono::milliseconds readTimeout,
                           std::shared_ptr<ModemLines> lines = nullptr);

    void DeviceAllUnitsOff(char house) override;
    void DeviceAllLightsOff(char house) override;
    void DeviceOff(char house, int device) override;
    void DeviceOn(char house, int device) override;
    // One frame for every started 5 of `value` (0 to 100), each the house's Dim or
    // Bright code: by radio they act on the whole house. The address is checked all the same.
    void DeviceDim(char house, int device, int value) override;
    void DeviceBright(char house, int device, int value) override;

protected:
    void SendPending() override;
    void ReceiveFromInterface(int firstByte) override;

private:
    // All frames of one command go in under one lock, or none of them.
    void enqueueFrames(const std::vector<uint16_t>& codes);
    void sendFrame(const uint8_t* frame, int length);
    void setLine(ModemLine line, bool raised);

    SerialModemLines portLines_{SerialPort};
    std::shared_ptr<ModemLines> lines_;
};

}  // namespace x10
