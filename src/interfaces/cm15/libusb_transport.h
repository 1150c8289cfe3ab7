// The CM15A/CM19A over libusb-1.0.
#pragma once

#include "interfaces/cm15/usb_transport.h"

#include <cstdint>

// Declared here only, so that this header does not need libusb.h.
struct libusb_context;
struct libusb_device_handle;

namespace x10 {

// isX10Device matches these ids.
inline constexpr uint16_t kX10VendorId = 0x0BC7;
inline constexpr uint16_t kCm15ProductId = 0x0001;
inline constexpr uint16_t kCm19ProductId = 0x0002;

class LibUsbTransport : public UsbTransport {
public:
    // Raises an Exception when libusb cannot start.
    LibUsbTransport();
    ~LibUsbTransport() override;
    LibUsbTransport(const LibUsbTransport&) = delete;
    LibUsbTransport& operator=(const LibUsbTransport&) = delete;

    std::string Version() const override;
    int CountDevices() override;
    Cm15Model Open() override;
    void Close() override;
    void Write(const UsbPacket& packet) override;
    UsbPacket Read(std::chrono::milliseconds timeout) override;

private:
    // Made by the constructor and ended by the destructor, after Close.
    libusb_context* context_ = nullptr;
    // Null when closed; Write and Read raise EUsbIo then.
    libusb_device_handle* handle_ = nullptr;
    // Both endpoints come from the device's descriptor at each Open.
    uint8_t inEndpoint_ = 0;
    uint8_t outEndpoint_ = 0;
};

}  // namespace x10
