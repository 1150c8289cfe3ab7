#include "x10ctl/serve_thread.h"

#include "x10ctl/x10.h"

#include <ctime>
#include <mutex>

namespace x10 {

// ---- the common base --------------------------------------------------------

TvyrX10ServeThread::TvyrX10ServeThread(TvyrX10* owner, const std::string& port, int baud,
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
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kReady = 0x55;
constexpr uint8_t kAddressHeader = 0x04;
constexpr uint8_t kFunctionHeader = 0x06;
// G1's address byte 0x56 under the usual header sums to 0x5A, the poll's byte. The
// interface ignores the dim bits of an address block, so G1 goes with one of them
// set: checksum 0x62, no ambiguity.
constexpr uint8_t kG1Address = 0x56;
constexpr uint8_t kAddressHeaderWithDimBit = 0x0C;
constexpr uint8_t kRingEnable = 0xEB;
constexpr uint8_t kRingDisable = 0xDB;
constexpr int kMaxUpload = 9;
constexpr int kMaxBytesPerReceive = 10;

}  // namespace

TvyrX10CM11ServeThread::TvyrX10CM11ServeThread(TvyrX10* owner, const std::string& port,
                                               std::chrono::milliseconds readTimeout)
    : TvyrX10ServeThread(owner, port, 4800, readTimeout)
{
    // The CM11A does not use the modem lines: hold them off where the port has them.
    SerialPort.SetModemLines(false);
}

void TvyrX10CM11ServeThread::queue(const Command& command)
{
    // In the queue: the number of blocks, then each block as its length and its bytes.
    uint8_t bytes[1 + kMaxBlocksPerCommand * 3];
    int count = 0;
    bytes[count++] = static_cast<uint8_t>(command.count);
    for (int b = 0; b < command.count; ++b) {
        const Block& block = command.blocks[b];
        bytes[count++] = block.count;
        for (int i = 0; i < block.count; ++i)
            bytes[count++] = block.bytes[i];
    }
    // All of a command or nothing: a command never goes out half.
    std::lock_guard lock(TxQueue);
    TxQueue.PutBuffer(bytes, count);
    wakeLoop();
}

TvyrX10CM11ServeThread::Command TvyrX10CM11ServeThread::takeCommand()
{
    Command command;
    command.count = TxQueue.Get();
    for (int b = 0; b < command.count; ++b) {
        Block& block = command.blocks[b];
        block.count = TxQueue.Get();
        for (int i = 0; i < block.count; ++i)
            block.bytes[i] = TxQueue.Get();
    }
    return command;
}

void TvyrX10CM11ServeThread::queueCommand(char house, TvyrX10Functions function, int dims, const int* device)
{
    const uint8_t houseCode = HouseCodeToNibble(house);
    // Commands for the whole house address its unit code 0 as well.
    const uint8_t unit = device ? DeviceCodeToNibble(*device) : 0;
    const uint8_t address = static_cast<uint8_t>(houseCode << 4 | unit);
    Command command;
    command.count = 2;
    command.blocks[0] = {{address == kG1Address ? kAddressHeaderWithDimBit : kAddressHeader, address}, 2};
    command.blocks[1] = {{static_cast<uint8_t>(dims << 3 | kFunctionHeader),
                          static_cast<uint8_t>(houseCode << 4 | FunctionToNibble(function))},
                         2};
    queue(command);
}

void TvyrX10CM11ServeThread::DeviceAllUnitsOff(char house)
{
    queueCommand(house, fX10AllUnitsOff, 0, nullptr);
}

void TvyrX10CM11ServeThread::DeviceAllLightsOn(char house)
{
    queueCommand(house, fX10AllLightsOn, 0, nullptr);
}

void TvyrX10CM11ServeThread::DeviceAllLightsOff(char house)
{
    queueCommand(house, fX10AllLightsOff, 0, nullptr);
}

void TvyrX10CM11ServeThread::DeviceOff(char house, int device)
{
    queueCommand(house, fX10Off, 0, &device);
}

void TvyrX10CM11ServeThread::DeviceOn(char house, int device)
{
    queueCommand(house, fX10On, 0, &device);
}

void TvyrX10CM11ServeThread::DeviceDim(char house, int device, int value)
{
    queueCommand(house, fX10Dim, DimSteps(value), &device);
}

void TvyrX10CM11ServeThread::DeviceBright(char house, int device, int value)
{
    queueCommand(house, fX10Bright, DimSteps(value), &device);
}

void TvyrX10CM11ServeThread::DeviceStatus(char house, int device)
{
    queueCommand(house, fX10StatusRequest, 0, &device);
}

void TvyrX10CM11ServeThread::SetRingIndicator(bool enable)
{
    Command command;
    command.count = 1;
    command.blocks[0] = {{enable ? kRingEnable : kRingDisable, 0}, 1};
    queue(command);
}

void TvyrX10CM11ServeThread::SendPending()
{
    bool tookAny = false;
    for (;;) {
        // Only the taking is under the lock: the handshake below waits on the line
        // (three time-outs with a silent interface), and a command queued meanwhile
        // must not wait for it.
        Command command;
        {
            std::lock_guard lock(TxQueue);
            if (!TxQueue.HasData())
                break;
            command = takeCommand();
        }
        tookAny = true;
        bool sent = true;
        for (int b = 0; b < command.count && sent; ++b) {
            const Block& block = command.blocks[b];
            sent = sendBlock(block.bytes, block.count, BlockChecksum(block.bytes, block.count));
        }
        if (!sent && Owner->OnCommsError) {
            bool abort = false;
            Owner->OnCommsError(Owner, abort);
            if (abort)
                break;
        }
    }
    if (tookAny && Owner->OnAllSent)
        Owner->OnAllSent(Owner);
}

bool TvyrX10CM11ServeThread::sendBlock(const uint8_t* bytes, size_t count, uint8_t checksum)
{
    int attempts = kAttempts;
    int wrongReplies = 0;
    auto timedOut = [&] {
        --attempts;
        wrongReplies = 0;
    };
    // A wrong reply resends without using an attempt, but only so often.
    auto wrongReply = [&] {
        if (++wrongReplies >= kMaxWrongRepliesPerAttempt) {
            --attempts;
            wrongReplies = 0;
        }
    };
    while (attempts > 0) {
        SerialPort.Write(bytes, count);
        const int reply = readByte();
        if (reply < 0) {
            timedOut();
            continue;
        }
        // The checksum is compared first: a block may sum to 0x5A or 0xA5, and then
        // its checksum looks like a request. Only another byte is looked at as one.
        if (reply != checksum) {
            answerRequest(reply);
            wrongReply();
            continue;
        }
        const uint8_t ack = kAck;
        SerialPort.Write(&ack, 1);
        const int ready = readByte();
        if (ready == kReady)
            return true;
        if (ready < 0) {
            timedOut();
            continue;
        }
        // No 0x55 but a request: the "checksum" was the interface asking all along,
        // and it asks again because 0x00 is no answer. Answer it, then send the block again.
        answerRequest(ready);
        wrongReply();
    }
    return false;
}

void TvyrX10CM11ServeThread::answerRequest(int byte)
{
    // While the clock goes out, a repeated power-fail request needs nothing more:
    // the clock is sent again anyway.
    if (byte == kPoll || (byte == kPowerFail && !sendingClock_))
        ReceiveFromInterface(byte);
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

void TvyrX10CM11ServeThread::sendClock()
{
    if (sendingClock_)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm clock{};
    localtime_r(&now, &clock);
    char monitorHouseCode = 'A';
    bool clearBatteryTimer = false;
    bool clearMonitoredStatus = false;
    if (Owner->OnPowerFail)
        Owner->OnPowerFail(this, monitorHouseCode, clock, clearBatteryTimer, clearMonitoredStatus);
    const auto message = ClockMessage(clock, monitorHouseCode, clearBatteryTimer, clearMonitoredStatus);
    // The clock has the handshake of a block. Until it is done the interface repeats
    // its request every second; one that fails here is answered again then.
    struct Sending {
        bool& flag;
        explicit Sending(bool& f) : flag(f) { flag = true; }
        ~Sending() { flag = false; }
    } sending(sendingClock_);
    sendBlock(message.data(), message.size(), ClockChecksum(message));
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
    // The queue holds whole uploads: a size, the mask, then the data bytes.
    while (RxQueue.HasData()) {
        const int length = RxQueue.Get();
        uint8_t upload[kMaxUpload] = {};
        for (int i = 0; i < length; ++i)
            upload[i % kMaxUpload] = RxQueue.Get();
        if (length < 2 || length > kMaxUpload)
            continue;  // an empty upload carries nothing
        const uint8_t mask = upload[0];
        const uint8_t* data = upload + 1;
        const int dataCount = length - 1;
        // Mask bit i belongs to data byte i: 0 an address, 1 a function. The amount
        // after a Dim or Bright takes a position (and a mask bit) of its own.
        for (int i = 0; i < dataCount; ++i) {
            const uint8_t b = data[i];
            if (((mask >> i) & 1) == 0) {
                addPending(NibbleToDeviceCode(b));
                continue;
            }
            const char house = NibbleToHouseCode(b);
            const TvyrX10Functions function = NibbleToFunction(b);
            int value = 0;
            if (function == fX10Dim || function == fX10Bright) {
                if (i + 1 >= dataCount)
                    break;  // the amount did not come: nothing is known of this dim
                value = data[++i] * 100 / 210;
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
        }
    }
}

}  // namespace x10
