#include "x10ctl/cm17_serve_thread.h"

#include "firecracker/frame.h"
#include "firecracker/frame_clock.h"
#include "x10ctl/x10.h"

#include <sys/ioctl.h>

#include <mutex>

namespace x10 {
namespace {

constexpr uint8_t kFrameLength = 5;
constexpr int kResetMs = 5;

constexpr int kMaxFrames = TvyrX10Buffer::kCapacity / (kFrameLength + 1);

std::vector<uint16_t> repeated(uint16_t code, int value)
{
    const long long frames = RadioDimFrames(value);
    if (frames > kMaxFrames)
        throw EvyrX10("A value of " + std::to_string(value) + " needs more radio frames than the transmit queue holds (" +
                      std::to_string(kMaxFrames) + ")");
    return std::vector<uint16_t>(static_cast<size_t>(frames), code);
}

}  // namespace

TvyrX10CM17ServeThread::TvyrX10CM17ServeThread(TvyrX10* owner, const std::string& port,
                                               std::chrono::milliseconds readTimeout,
                                               std::shared_ptr<ModemLines> lines)
    : TvyrX10ServeThread(owner, port, B4800, readTimeout), lines_(std::move(lines))
{
    // Opened with both lines off: the transmitter stays unpowered until the first frame.
    SerialPort.SetModemLine(TIOCM_DTR | TIOCM_RTS, false);
}

uint16_t TvyrX10CM17ServeThread::EncodeRadioAddress(char house, int device)
{
    const char letter = CheckRadioAddress(house, device);
    uint8_t houseByte = HouseCodes[static_cast<size_t>(letter - 'A')];
    int row = device;
    if (device > 8) {
        houseByte |= 0x04;
        row -= 8;
    }
    return static_cast<uint16_t>(houseByte << 8 | BitsToByte(UnitOnCodes[static_cast<size_t>(row - 1)]));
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
    enqueueFrames({static_cast<uint16_t>(EncodeRadioAddress(house, device) | 0x20)});
}

void TvyrX10CM17ServeThread::DeviceDim(char house, int device, int value)
{
    enqueueFrames(repeated(static_cast<uint16_t>(EncodeRadioAddress(house, device) | 0x90), value));
}

void TvyrX10CM17ServeThread::DeviceBright(char house, int device, int value)
{
    enqueueFrames(repeated(static_cast<uint16_t>(EncodeRadioAddress(house, device) | 0x80), value));
}

void TvyrX10CM17ServeThread::DeviceAllUnitsOff(char house)
{
    std::vector<uint16_t> codes;
    for (int unit = 1; unit <= 16; ++unit)
        codes.push_back(static_cast<uint16_t>(EncodeRadioAddress(house, unit) | 0x20));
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
    std::lock_guard lock(TxQueue);
    while (TxQueue.HasData()) {
        const int length = TxQueue.Get();
        uint8_t frame[64];
        for (int i = 0; i < length; ++i)
            frame[i % 64] = TxQueue.Get();

        setLine(ModemLine::DTR, false);  // reset
        setLine(ModemLine::RTS, false);
        FrameClock::Sleep(kResetMs);
        setLine(ModemLine::DTR, true);  // standby
        setLine(ModemLine::RTS, true);
        FrameClock clock;
        for (int i = 0; i < std::min(length, 64); ++i) {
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
}

}  // namespace x10
