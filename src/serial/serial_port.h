// A serial port for the threads that drive X10 interfaces. The terminal settings
// and modem-line calls of the system stay behind this class.
#pragma once

#include "common/errors.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace x10 {

// A failed serial call; the message ends with the system's error code.
class ESerialError : public Exception {
public:
    ESerialError(const std::string& what, int code) : Exception(what + std::to_string(code)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The modem-control lines of a port (the CM17A takes its power and its bits from them).
enum class ModemLine { DTR, RTS };

// A wait or read given up because Abort was called (the owner is closing).
class ESerialAborted : public Exception {
public:
    ESerialAborted() : Exception("Serial wait aborted") {}
};

// Called with n for "COM<n>"; returns a device path, or empty for the default.
using ComDeviceLookup = std::function<std::string(int n)>;

// The device behind a port name: "COM<n>" goes through `lookup` (the settings'
// ComDevice<n>), else /dev/ttyS<n-1>; a name that begins with "/" is a path.
std::string SerialDevicePath(const std::string& portName, const ComDeviceLookup& lookup = {});

// A serial port as the settings name it ("COM2") and the device the program opens for it,
// worked out where the settings are read, so that the thread that opens the port reads none.
struct SerialPortChoice {
    std::string name = "COM1";
    std::string devicePath = "/dev/ttyS0";
    bool operator==(const SerialPortChoice&) const = default;
};

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device raw at `baud` bits per second (a standard rate such as 4800 or
    // 9600), 8 data bits, no parity, 1 stop bit, no flow control, for this process
    // alone. Raises ESerialError "Unable to open com port: <errno>" when it cannot be opened.
    void Open(const std::string& devicePath, int baud);
    // The two halves of Open, for callers that report them apart. OpenDevice raises
    // "Unable to open com port: <errno>", Configure "Unable to set com state: <errno>"
    // (EINVAL for a rate the terminal layer does not know).
    void OpenDevice(const std::string& devicePath);
    void Configure(int baud);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Takes over a descriptor that is already set up (a socket standing in for the
    // line in a test harness); the port it had is closed.
    void Adopt(int fd);

    // Writes every byte. Raises ESerialError on failure.
    void Write(const uint8_t* bytes, size_t count);
    // Returns at once with what has arrived (up to `count`); with nothing there,
    // waits up to `timeout` for the first byte. 0 after the time-out.
    size_t Read(uint8_t* bytes, size_t count, std::chrono::milliseconds timeout);
    // Reads until `count` bytes are in or `timeout` has passed since the call.
    size_t ReadFully(uint8_t* bytes, size_t count, std::chrono::milliseconds timeout);

    enum class WaitResult { Timeout, Input, Woken };
    // Waits up to `timeout` for input; Wake from another thread cuts it short.
    WaitResult WaitForInput(std::chrono::milliseconds timeout);
    void Wake();
    // From another thread: every wait and read from now on raises ESerialAborted.
    void Abort();

    // Raises or lowers one modem line. Returns 0 or the errno (a pseudo-terminal has no lines).
    int SetModemLine(ModemLine line, bool raised);
    // Both lines at once, in one call.
    int SetModemLines(bool raised);

private:
    enum class Ready { Timeout, Input, Woken };
    Ready pollInput(std::chrono::milliseconds timeout);
    void drainWake();

    int fd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> aborted_{false};
};

}  // namespace x10
