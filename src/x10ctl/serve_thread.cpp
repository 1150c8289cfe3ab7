#include "x10ctl/serve_thread.h"

#include "x10ctl/x10.h"

#include <mutex>
#include <sys/ioctl.h>

namespace x10 {

// ---- the common base --------------------------------------------------------

TvyrX10ServeThread::TvyrX10ServeThread(TvyrX10* owner, const std::string& port, speed_t baud,
                                       std::chrono::milliseconds readTimeout)
    : Owner(owner), ReadTimeout(readTimeout)
{
    SerialPort.Open(SerialDevicePath(port), baud);
}

TvyrX10ServeThread::~TvyrX10ServeThread()
{
    Stop();
    SerialPort.Close();
}

void TvyrX10ServeThread::Start()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void TvyrX10ServeThread::Stop()
{
    StopRequested.store(true);
    SerialPort.Abort();
    if (thread_.joinable())
        thread_.join();
}

void TvyrX10ServeThread::run() noexcept
{
    try {
        Execute();
    } catch (const ESerialAborted&) {
        // Stopped in the middle of a wait: a regular end.
    } catch (const std::exception& e) {
        failed_.store(true);
        try {
            if (Owner->OnServeThreadEnded)
                Owner->OnServeThreadEnded(Owner, e.what());
        } catch (...) {
        }
    } catch (...) {
        failed_.store(true);
    }
}

void TvyrX10ServeThread::Execute()
{
    while (!StopRequested.load())
        ServeOnce(std::chrono::milliseconds(kLoopWaitMs));
}

void TvyrX10ServeThread::ServeOnce(std::chrono::milliseconds wait)
{
    if (SerialPort.WaitForInput(wait) == x10::SerialPort::WaitResult::Input)
        ReceiveFromInterface(-1);
    if (TxQueue.HasData())
        SendPending();
}

void TvyrX10ServeThread::SendPending()
{
    TxQueue.Clear();
}

void TvyrX10ServeThread::ReceiveFromInterface(int)
{
    RxQueue.Clear();
}

int TvyrX10ServeThread::readByte()
{
    uint8_t byte = 0;
    return SerialPort.Read(&byte, 1, ReadTimeout) == 1 ? byte : -1;
}

void TvyrX10ServeThread::queueBlock(const uint8_t* bytes, uint8_t count)
{
    TxQueue.Put(count);
    TxQueue.PutBuffer(bytes, count);
}

void TvyrX10ServeThread::DeviceAllUnitsOff(char)
{
    throw EvyrX10("DeviceAllUnitsOff not supported");
}
void TvyrX10ServeThread::DeviceAllLightsOn(char)
{
    throw EvyrX10("DeviceAllLightsOn not supported");
}
void TvyrX10ServeThread::DeviceAllLightsOff(char)
{
    throw EvyrX10("DeviceAllLightsOff not supported");
}
void TvyrX10ServeThread::DeviceOff(char, int)
{
    throw EvyrX10("DeviceOff not supported");
}
void TvyrX10ServeThread::DeviceOn(char, int)
{
    throw EvyrX10("DeviceOn not supported");
}
void TvyrX10ServeThread::DeviceDim(char, int, int)
{
    throw EvyrX10("DeviceDim not supported");
}
void TvyrX10ServeThread::DeviceBright(char, int, int)
{
    throw EvyrX10("DeviceBright not supported");
}
void TvyrX10ServeThread::DeviceStatus(char, int)
{
    throw EvyrX10("DeviceStatus not supported");
}
void TvyrX10ServeThread::SetRingIndicator(bool)
{
    throw EvyrX10("SetRingindictor not supported");
}

// ---- CM11A / CM12A ----------------------------------------------------------

namespace {

constexpr uint8_t kPoll = 0x5A;
constexpr uint8_t kPollAnswer = 0xC3;
constexpr uint8_t kPowerFail = 0xA5;
constexpr uint8_t kClockHeader = 0x9B;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kReady = 0x55;
constexpr int kMaxUpload = 9;
constexpr int kMaxBytesPerReceive = 10;

}  // namespace

TvyrX10CM11ServeThread::TvyrX10CM11ServeThread(TvyrX10* owner, const std::string& port,
                                               std::chrono::milliseconds readTimeout)
    : TvyrX10ServeThread(owner, port, B4800, readTimeout)
{
    // The CM11A does not use the modem lines: hold them off where the port has them.
    SerialPort.SetModemLine(TIOCM_DTR | TIOCM_RTS, false);
}

void TvyrX10CM11ServeThread::queueCommand(char house, int unitCode, TvyrX10Functions function, int dims,
                                          bool checkDevice, int device)
{
    const uint8_t houseCode = HouseCodeToNibble(house);
    std::lock_guard lock(TxQueue);
    const uint8_t unit = checkDevice ? DeviceCodeToNibble(device) : static_cast<uint8_t>(unitCode);
    const uint8_t address[2] = {0x04, static_cast<uint8_t>(houseCode << 4 | unit)};
    const uint8_t functionBlock[2] = {static_cast<uint8_t>(((dims & 0x1F) << 3) | 0x06),
                                      static_cast<uint8_t>(houseCode << 4 | FunctionToNibble(function))};
    // Both blocks or neither: a command never goes out half.
    uint8_t both[6] = {2, address[0], address[1], 2, functionBlock[0], functionBlock[1]};
    TxQueue.PutBuffer(both, 6);
    wakeLoop();
}

void TvyrX10CM11ServeThread::DeviceAllUnitsOff(char house)
{
    queueCommand(house, 0, fX10AllUnitsOff, 0, false, 0);
}

void TvyrX10CM11ServeThread::DeviceAllLightsOn(char house)
{
    queueCommand(house, 0, fX10AllLightsOn, 0, false, 0);
}

void TvyrX10CM11ServeThread::DeviceAllLightsOff(char house)
{
    queueCommand(house, 0, fX10AllLightsOff, 0, false, 0);
}

void TvyrX10CM11ServeThread::DeviceOff(char house, int device)
{
    queueCommand(house, 0, fX10Off, 0, true, device);
}

void TvyrX10CM11ServeThread::DeviceOn(char house, int device)
{
    queueCommand(house, 0, fX10On, 0, true, device);
}

void TvyrX10CM11ServeThread::DeviceDim(char house, int device, int value)
{
    queueCommand(house, 0, fX10Dim, DimSteps(value), true, device);
}

void TvyrX10CM11ServeThread::DeviceBright(char house, int device, int value)
{
    queueCommand(house, 0, fX10Bright, DimSteps(value), true, device);
}

void TvyrX10CM11ServeThread::DeviceStatus(char house, int device)
{
    queueCommand(house, 0, fX10StatusRequest, 0, true, device);
}

void TvyrX10CM11ServeThread::SetRingIndicator(bool enable)
{
    std::lock_guard lock(TxQueue);
    const uint8_t block[2] = {1, static_cast<uint8_t>(enable ? 0xEB : 0xDB)};
    TxQueue.PutBuffer(block, 2);
    wakeLoop();
}

void TvyrX10CM11ServeThread::SendPending()
{
    std::lock_guard lock(TxQueue);
    if (!TxQueue.HasData())
        return;
    while (TxQueue.HasData()) {
        const uint8_t length = TxQueue.Get();
        uint8_t block[64];
        uint8_t checksum = 0;
        for (int i = 0; i < length; ++i) {
            block[i % 64] = TxQueue.Get();
            checksum = static_cast<uint8_t>(checksum + block[i % 64]);
        }
        const size_t count = std::min<size_t>(length, 64);

        bool sent = false;
        int attempts = 3;
        int wrongReplies = 0;
        // A wrong reply resends without using an attempt, but only so often.
        auto wrongReply = [&] {
            if (++wrongReplies >= kMaxWrongRepliesPerAttempt) {
                --attempts;
                wrongReplies = 0;
            }
        };
        while (attempts > 0 && !sent) {
            SerialPort.Write(block, count);
            const int reply = readByte();
            if (reply < 0) {
                --attempts;
                wrongReplies = 0;
                continue;
            }
            if (reply == kPoll || reply == kPowerFail) {
                ReceiveFromInterface(reply);
                wrongReply();
                continue;
            }
            if (reply != checksum) {
                wrongReply();
                continue;
            }
            const uint8_t ack = kAck;
            SerialPort.Write(&ack, 1);
            const int ready = readByte();
            if (ready < 0) {
                --attempts;
                wrongReplies = 0;
            } else if (ready == kReady) {
                sent = true;
            } else {
                wrongReply();
            }
        }
        if (!sent && Owner->OnCommsError) {
            bool abort = false;
            Owner->OnCommsError(Owner, abort);
            if (abort)
                break;
        }
    }
    if (Owner->OnAllSent)
        Owner->OnAllSent(Owner);
}

void TvyrX10CM11ServeThread::ReceiveFromInterface(int firstByte)
{
    std::lock_guard lock(RxQueue);
    int byte = firstByte;
    if (byte < 0) {
        byte = readByte();
        if (byte < 0)
            return;
    }
    byte &= 0xFF;
    for (int handled = 0; handled < kMaxBytesPerReceive; ++handled) {
        if (byte == kPowerFail) {
            sendClock();
            return;
        }
        if (byte != kPoll)
            return;
        const uint8_t answer = kPollAnswer;
        SerialPort.Write(&answer, 1);
        const int size = readByte();
        if (size < 0)
            return;
        if (size > kMaxUpload) {
            byte = size;  // not a size: a new byte from the interface
            continue;
        }
        uint8_t upload[kMaxUpload];
        // The parser needs the whole upload; one that does not arrive whole is dropped.
        if (SerialPort.ReadFully(upload, static_cast<size_t>(size), ReadTimeout) < static_cast<size_t>(size))
            return;
        RxQueue.Put(static_cast<uint8_t>(size));
        RxQueue.PutBuffer(upload, size);
        ParseReceived();
        return;
    }
}

std::array<uint8_t, 7> TvyrX10CM11ServeThread::ClockMessage(const std::tm& clock, char monitorHouseCode,
                                                            bool clearBatteryTimer, bool clearMonitoredStatus)
{
    // The day of the year and the weekday are worked out from the date itself.
    std::tm date = clock;
    date.tm_isdst = -1;
    std::tm normal = date;
    if (::timegm(&normal) == -1)
        normal = date;
    const int day = normal.tm_yday + 1;  // 1 to 366
    const int weekday = normal.tm_wday;  // 0 Sunday to 6 Saturday
    const int hour = normal.tm_hour;
    return {kClockHeader,
            static_cast<uint8_t>(normal.tm_sec),
            static_cast<uint8_t>(normal.tm_min + (hour % 2 == 1 ? 60 : 0)),
            static_cast<uint8_t>(hour / 2),
            static_cast<uint8_t>(day % 256),
            static_cast<uint8_t>((day / 256) << 7 | (1 << weekday)),
            static_cast<uint8_t>(HouseCodeToNibble(monitorHouseCode) << 4 | (clearBatteryTimer ? 0x04 : 0) |
                                 (clearMonitoredStatus ? 0x02 : 0))};
}

void TvyrX10CM11ServeThread::sendClock()
{
    const std::time_t now = std::time(nullptr);
    std::tm clock{};
    localtime_r(&now, &clock);
    char monitorHouseCode = 'A';
    bool clearBatteryTimer = false;
    bool clearMonitoredStatus = false;
    if (Owner->OnPowerFail)
        Owner->OnPowerFail(this, monitorHouseCode, clock, clearBatteryTimer, clearMonitoredStatus);
    const auto message = ClockMessage(clock, monitorHouseCode, clearBatteryTimer, clearMonitoredStatus);
    SerialPort.Write(message.data(), message.size());
}

void TvyrX10CM11ServeThread::addPending(int device)
{
    // More addresses than the list holds before any function: the oldest goes.
    if (PendingCount == kMaxPending) {
        for (int i = 1; i < kMaxPending; ++i)
            PendingDevices[i - 1] = PendingDevices[i];
        --PendingCount;
    }
    PendingDevices[PendingCount++] = device;
}

void TvyrX10CM11ServeThread::raiseReceived(char house, int device, TvyrX10Functions function, int value)
{
    if (Owner->OnRecvX10)
        Owner->OnRecvX10(this, house, device, function, value, 0);
    Owner->NotifyListeners(this, house, device, function, value, 0);
}

void TvyrX10CM11ServeThread::ParseReceived()
{
    int noted = RxQueue.ReadPosition();
    while (RxQueue.HasData()) {
        const int length = RxQueue.Get();
        if (length == 0) {
            noted = RxQueue.ReadPosition();  // an empty upload carries nothing
            continue;
        }
        const uint8_t mask = RxQueue.Get();
        int maskBit = 0;
        for (int i = 1; i < length; ++maskBit) {
            const uint8_t b = RxQueue.Get();
            ++i;
            if (((mask >> maskBit) & 1) == 0) {
                addPending(NibbleToDeviceCode(b));
                noted = RxQueue.ReadPosition();
                continue;
            }
            const char house = NibbleToHouseCode(b);
            const TvyrX10Functions function = NibbleToFunction(b);
            int value = 0;
            if (function == fX10Dim || function == fX10Bright) {
                if (!RxQueue.HasData())
                    return;
                value = RxQueue.Get() * 100 / 210;
                ++i;
            }
            if (PendingCount == 0) {
                int device = LastDeviceCode;
                if (function == fX10AllUnitsOff || function == fX10AllLightsOn)
                    device = -1;
                else if (function == fX10StatusOn || function == fX10StatusOff)
                    device = 0;
                raiseReceived(house, device, function, value);
            } else {
                for (int p = 0; p < PendingCount; ++p) {
                    LastDeviceCode = PendingDevices[p];
                    raiseReceived(house, LastDeviceCode, function, value);
                }
            }
            PendingCount = 0;
            noted = RxQueue.ReadPosition();
        }
    }
    RxQueue.SetReadPosition(noted);
}

}  // namespace x10
