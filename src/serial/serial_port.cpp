/*
 * Drives a serial device for the X10 interfaces: SerialDevicePath maps a COM name to a device
 * path, and SerialPort opens it exclusively, sets it raw at 8 data bits with no parity, and
 * controls its DTR and RTS lines. The descriptor is non-blocking, and every wait polls it together
 * with the read end of a pipe, so Wake from another thread ends a wait and Abort makes waits throw
 * ESerialAborted until the next Open or Adopt. Read waits through wake-ups, while WaitForInput
 * reports them.
 */
#include "serial/serial_port.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace x10 {
namespace {

// The message prefix and the system error code travel together in the exception.
ESerialError errorWith(const char* what, int code)
{
    return ESerialError(what, code);
}

// The terminal's constant for a rate, or B0 for one it does not know.
speed_t speedOf(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

int lineBits(ModemLine line)
{
    return line == ModemLine::DTR ? TIOCM_DTR : TIOCM_RTS;
}

}  // namespace

// An absolute path is kept; "COMn" in any case with n >= 1 goes to lookup(n), or to /dev/ttyS(n-1)
// when lookup is absent or returns empty, e.g. "com3" gives /dev/ttyS2; "COM0", "COMx" and "COM"
// come back unchanged.
std::string SerialDevicePath(const std::string& portName, const ComDeviceLookup& lookup)
{
    if (!portName.empty() && portName[0] == '/')
        return portName;
    if (portName.size() >= 4 && (portName[0] == 'C' || portName[0] == 'c') &&
        (portName[1] == 'O' || portName[1] == 'o') && (portName[2] == 'M' || portName[2] == 'm')) {
        int n = 0;
        bool digits = true;
        for (size_t i = 3; i < portName.size(); ++i) {
            // Becomes false on a non-digit, or when n has reached 1000 before yet another digit,
            // so "COM1000" passes but "COM10000" does not.
            digits = digits && portName[i] >= '0' && portName[i] <= '9' && n < 1000;
            n = n * 10 + (portName[i] - '0');
        }
        if (digits && n >= 1) {
            if (lookup) {
                const std::string path = lookup(n);
                if (!path.empty())
                    return path;
            }
            return "/dev/ttyS" + std::to_string(n - 1);
        }
    }
    return portName;  // not a port name: fails to open as a relative path would
}

SerialPort::SerialPort()
{
    // The pipe lets Wake interrupt a poll from another thread; both ends are non-blocking, so Wake
    // never blocks on a full pipe and drainWake stops once it is empty.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw errorWith("Unable to create a pipe: ", errno);
}

SerialPort::~SerialPort()
{
    Close();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void SerialPort::Open(const std::string& devicePath, int baud)
{
    // A configuration failure closes the port again, so no half-set port stays open; the error
    // keeps its code under the open message.
    OpenDevice(devicePath);
    try {
        Configure(baud);
    } catch (const ESerialError& e) {
        Close();
        throw errorWith("Unable to open com port: ", e.code());
    }
}

void SerialPort::OpenDevice(const std::string& devicePath)
{
    // Any earlier device is closed first, and an earlier Abort is forgotten, so it cannot stop the
    // new port's waits.
    Close();
    aborted_.store(false);
    // O_NONBLOCK makes read and write return at once, all waiting happening in poll; O_NOCTTY
    // keeps the port from becoming this process's controlling terminal.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw errorWith("Unable to open com port: ", errno);
    // A serial port serves one program at a time, as it must for the interface's handshake.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close, which may change it.
        const int code = errno;
        ::close(fd);
        throw errorWith("Unable to open com port: ", code);
    }
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
}

void SerialPort::Configure(int baud)
{
    const speed_t speed = speedOf(baud);
    if (speed == B0)
        throw errorWith("Unable to set com state: ", EINVAL);
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0)
        throw errorWith("Unable to set com state: ", errno);
    ::cfmakeraw(&tio);
    // No parity, one stop bit, 8 data bits and no RTS/CTS flow control; CLOCAL ignores the modem
    // status lines and CREAD turns the receiver on.
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // No XON/XOFF either, so those byte values pass as data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
        throw errorWith("Unable to set com state: ", errno);
    ::tcflush(fd_, TCIOFLUSH);
}

// Takes an already open descriptor as it is, without locking or configuring it; Close will close
// it from now on.
void SerialPort::Adopt(int fd)
{
    Close();
    aborted_.store(false);
    fd_ = fd;
}

void SerialPort::Close()
{
    if (fd_ >= 0) {
        // Exclusive use ends with us, also where something else keeps the terminal open.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

// TIOCMBIS raises and TIOCMBIC lowers only the lines in `bits`, leaving the others as they were.
int setLineBits(int fd, int bits, bool raised)
{
    if (::ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bits) != 0)
        return errno;
    return 0;
}

}  // namespace

int SerialPort::SetModemLine(ModemLine line, bool raised)
{
    return setLineBits(fd_, lineBits(line), raised);
}

// Both lines change in a single ioctl.
int SerialPort::SetModemLines(bool raised)
{
    return setLineBits(fd_, TIOCM_DTR | TIOCM_RTS, raised);
}

// Repeats until every byte went out; when the output buffer is full (EAGAIN) it waits up to a
// second for room and tries again, and a write of 0 bytes is reported as EIO.
void SerialPort::Write(const uint8_t* bytes, size_t count)
{
    size_t written = 0;
    while (written < count) {
        const ssize_t n = ::write(fd_, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            throw errorWith("Unable to write to com port: ", n < 0 ? errno : EIO);
        }
    }
}

// Empties the pipe, so wake-ups given before this wait produce one Woken result, not many.
void SerialPort::drainWake()
{
    char bytes[64];
    while (::read(wakeFds_[0], bytes, sizeof bytes) > 0) {
    }
}

// The aborted_ flag is checked before and after each poll; among the results, device errors come
// first, then input, then a wake-up, so input arriving together with a wake-up leaves the wake
// byte for the next wait.
SerialPort::Ready SerialPort::pollInput(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (aborted_.load())
            throw ESerialAborted();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // A deadline already passed becomes 0, which makes poll only look and return at once.
        const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw errorWith("Unable to wait on com port: ", errno);
        }
        if (aborted_.load())
            throw ESerialAborted();
        // The device went away (an unplugged adapter, a closed pseudo-terminal).
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP))
            throw errorWith("Unable to read from com port: ", EIO);
        if (fds[0].revents & POLLIN)
            return Ready::Input;
        if (fds[1].revents & POLLIN) {
            drainWake();
            return Ready::Woken;
        }
        // Other events without input, such as an error interrupted by a signal, go round again
        // with the time left.
        if (n == 0)
            return Ready::Timeout;
    }
}

// Returns as soon as any bytes are there, up to `count`, or 0 when the timeout passes with none.
size_t SerialPort::Read(uint8_t* bytes, size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A raw terminal answers 0 rather than EAGAIN when nothing is there.
        const ssize_t n = ::read(fd_, bytes, count);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw errorWith("Unable to read from com port: ", errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        // A wake-up (a command queued meanwhile) does not end a read: the sending
        // pass looks at the queue again after every block anyway.
        if (pollInput(left) == Ready::Timeout)
            return 0;
    }
}

// Collects until `count` bytes arrived or the time is up: with count 4, reads of 2 and then 2
// return 4; on timeout the partial count is returned.
size_t SerialPort::ReadFully(uint8_t* bytes, size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < count) {
        // What has arrived is taken even when the time is up.
        const auto left = std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        const size_t n = Read(bytes + got, count - got, left);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Unlike Read, a wake-up ends this wait, so the caller can look at its queue.
SerialPort::WaitResult SerialPort::WaitForInput(std::chrono::milliseconds timeout)
{
    switch (pollInput(timeout)) {
    case Ready::Input:
        return WaitResult::Input;
    case Ready::Woken:
        return WaitResult::Woken;
    default:
        return WaitResult::Timeout;
    }
}

// The write's result is ignored: a full pipe already holds a pending wake-up.
void SerialPort::Wake()
{
    const char byte = 1;
    (void)!::write(wakeFds_[1], &byte, 1);
}

// The flag is set before the wake-up, so the woken poll sees it and throws; until Open or Adopt
// resets it, every later wait throws at once.
void SerialPort::Abort()
{
    aborted_.store(true);
    Wake();
}

}  // namespace x10
