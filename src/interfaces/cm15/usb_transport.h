// The USB side of a CM15A/CM19A: open, one packet out, one packet in, close. The
// driver is written against this so that tests can put a scripted device behind it.
#pragma once

#include "common/errors.h"
#include "interfaces/cm15/cm15_encode.h"
#include "interfaces/interface_health.h"

#include <chrono>
#include <string>

namespace x10 {

inline constexpr const char* kCm15NotFound = "CM15A/CM19A not found";

// A transfer failed: the device is gone or in a bad state, and must be opened again.
class EUsbIo : public Exception {
public:
    using Exception::Exception;
};

// The device could not be opened, with what that means for a person: not there, not
// allowed, held by another program, or another failure.
class EUsbOpen : public Exception {
public:
    EUsbOpen(const std::string& message, LinkState state) : Exception(message), state_(state) {}
    LinkState state() const { return state_; }

private:
    LinkState state_;
};

class UsbTransport {
public:
    virtual ~UsbTransport() = default;
    // The USB library's version as four numbers joined by ".".
    virtual std::string Version() const = 0;
    // How many CM15A and CM19A are attached now.
    virtual int CountDevices() = 0;
    // Opens the first CM15A or CM19A attached; raises EUsbOpen with kCm15NotFound
    // when there is none, or an Exception saying why it cannot be opened (EUsbOpen where
    // that is a missing permission or another program holding it).
    virtual Cm15Model Open() = 0;
    // Safe to call when nothing is open.
    virtual void Close() = 0;
    // One packet; raises EUsbIo. May run beside Read on another thread.
    virtual void Write(const UsbPacket& packet) = 0;
    // One packet, or an empty one when nothing came within `timeout`; raises EUsbIo.
    virtual UsbPacket Read(std::chrono::milliseconds timeout) = 0;
};

}  // namespace x10
