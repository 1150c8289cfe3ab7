#include "x10ctl/cm17_serve_thread.h"

#include "serial/frame_clock.h"
#include "x10ctl/x10.h"

#include <mutex>

namespace x10 {
namespace {

constexpr uint8_t kFrameLength = 5;
constexpr int kResetMs = 5;

// The house's Dim or Bright code, `frames` times, for a checked address.
std::vector<uint16_t> houseDimFrames(char house, int device, uint8_t code, int value)
{
    const char letter = CheckRadioAddress(house, device);
    const int frames = RadioDimFrames(value);
    const auto frame = static_cast<uint16_t>(HouseCodes[static_cast<size_t>(letter - 'A')] << 8 | code);
    return std::vector<uint16_t>(static_cast<size_t>(frames), frame);
}

}  // namespace

TvyrX10CM17ServeThread::TvyrX10CM17ServeThread(TvyrX10* owner, const std::string& port,
                                               std::chrono::milliseconds readTimeout,
                                               std::shared_ptr<ModemLines> lines)
    : TvyrX10ServeThread(owner, port, 4800, readTimeout), lines_(std::move(lines))
{
    // Opened with both lines off: the transmitter stays unpowered until the first frame.
    SerialPort.SetModemLines(false);
}

void TvyrX10CM17ServeThread::enqueueFrames(const std::vector<uint16_t>& codes)
{
    std::vector<uint8_t> bytes;
    for (const uint16_t code : codes)
        bytes.insert(bytes.end(), {kFrameLength, 0xD5, 0xAA, static_cast<uint8_t>(code >> 8),
                                   static_cast<uint8_t>(code & 0xFF), 0xAD});
    std::lock_guard lock(TxQueue);
    TxQueue.PutBuffer(bytes.data(), static_cast<int>(bytes.size()));
    wakeLoop();
}

void TvyrX10CM17ServeThread::DeviceOn(char house, int device)
{
    enqueueFrames({EncodeRadioAddress(house, device)});
}

void TvyrX10CM17ServeThread::DeviceOff(char house, int device)
{
    enqueueFrames({static_cast<uint16_t>(EncodeRadioAddress(house, device) | kRadioOffBit)});
}

void TvyrX10CM17ServeThread::DeviceDim(char house, int device, int value)
{
    enqueueFrames(houseDimFrames(house, device, kRadioDim, value));
}

void TvyrX10CM17ServeThread::DeviceBright(char house, int device, int value)
{
    enqueueFrames(houseDimFrames(house, device, kRadioBright, value));
}

void TvyrX10CM17ServeThread::DeviceAllUnitsOff(char house)
{
    std::vector<uint16_t> codes;
    for (int unit = 1; unit <= 16; ++unit)
        codes.push_back(static_cast<uint16_t>(EncodeRadioAddress(house, unit) | kRadioOffBit));
    enqueueFrames(codes);
}

void TvyrX10CM17ServeThread::DeviceAllLightsOff(char house)
{
    DeviceAllUnitsOff(house);
}

void TvyrX10CM17ServeThread::ReceiveFromInterface(int)
{
    // A CM17A sends nothing; whatever noise arrives is dropped so the loop does not spin on it.
    RxQueue.Clear();
    uint8_t bytes[64];
    while (SerialPort.Read(bytes, sizeof bytes, std::chrono::milliseconds(0)) > 0) {
    }
}

void TvyrX10CM17ServeThread::setLine(ModemLine line, bool raised)
{
    ModemLines& lines = lines_ ? *lines_ : portLines_;
    if (const int code = lines.Set(line, raised); code != 0)
        throw ESerialError("Unable to set signal: ", code);
}

void TvyrX10CM17ServeThread::SendPending()
{
    while (!StopRequested.load()) {
        // One frame out of the queue under the lock, clocked out without it (about
        // 45 ms a frame): a command queued meanwhile does not wait for the lines.
        uint8_t frame[kFrameLength] = {};
        int length = 0;
        {
            std::lock_guard lock(TxQueue);
            if (!TxQueue.HasData())
                return;
            const int queued = TxQueue.Get();
            for (int i = 0; i < queued; ++i) {
                const uint8_t byte = TxQueue.Get();
                if (i < kFrameLength)
                    frame[length++] = byte;
            }
        }
        sendFrame(frame, length);
    }
}

void TvyrX10CM17ServeThread::sendFrame(const uint8_t* frame, int length)
{
    setLine(ModemLine::DTR, false);  // reset
    setLine(ModemLine::RTS, false);
    FrameClock::Sleep(kResetMs);
    setLine(ModemLine::DTR, true);  // standby
    setLine(ModemLine::RTS, true);
    FrameClock clock;
    for (int i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // Straight from one bit's state to the next, no standby in between.
            if (frame[i] >> bit & 1) {
                setLine(ModemLine::RTS, true);
                setLine(ModemLine::DTR, false);
            } else {
                setLine(ModemLine::DTR, true);
                setLine(ModemLine::RTS, false);
            }
            clock.HoldBit();
        }
    }
    setLine(ModemLine::DTR, true);
    setLine(ModemLine::RTS, true);
}

}  // namespace x10
