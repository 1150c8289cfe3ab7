#include "interfaces/cm11/cm11_link.h"

#include "x10/power_line.h"

namespace x10 {
namespace {

constexpr int kBaud = 4800;
constexpr std::chrono::milliseconds kLoopWait{300};
constexpr uint8_t kPoll = 0x5A;
constexpr uint8_t kPollAnswer = 0xC3;
constexpr uint8_t kPowerFail = 0xA5;
constexpr uint8_t kAck = 0x00;
constexpr uint8_t kReady = 0x55;
// G1's address byte 0x56 under the usual header sums to 0x5A, the poll's byte. The
// interface ignores the dim bits of an address block, so G1 goes with one of them
// set: checksum 0x62, no ambiguity.
constexpr uint8_t kG1Address = 0x56;
constexpr uint8_t kAddressHeaderWithDimBit = 0x0C;
constexpr int kMaxUpload = 9;
constexpr int kMaxBytesPerReceive = 10;

std::tm now()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

}  // namespace

Cm11Link::Cm11Link(const std::string& devicePath, std::chrono::milliseconds readTimeout, Cm11Handlers handlers,
                   Cm11Lines lines)
    : lines_(std::move(lines)), readTimeout_(readTimeout), handlers_(std::move(handlers))
{
    if (!handlers_.localTime)
        handlers_.localTime = now;
    port_.Open(devicePath, kBaud);
    holdLines();
}

void Cm11Link::holdLines() noexcept
{
    // A port without modem lines (a pseudo-terminal) serves on without them.
    lines().Set(ModemLine::DTR, lines_.high);
    lines().Set(ModemLine::RTS, lines_.high);
}

Cm11Link::~Cm11Link()
{
    Stop();
    port_.Close();
}

void Cm11Link::Start()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void Cm11Link::Stop()
{
    stopRequested_.store(true);
    port_.Abort();
    if (thread_.joinable())
        thread_.join();
    // Queued on a link that never ran, or after its thread ended.
    dropQueued();
}

void Cm11Link::run() noexcept
{
    try {
        while (!stopRequested_.load())
            serveOnce(kLoopWait);
    } catch (const ESerialAborted&) {
        // Stopped in the middle of a wait: a regular end.
    } catch (const std::exception& e) {
        failed_.store(true);
        try {
            if (handlers_.ended)
                handlers_.ended(e.what());
        } catch (...) {
        }
    } catch (...) {
        failed_.store(true);
    }
    dropQueued();
}

void Cm11Link::dropQueued() noexcept
{
    std::deque<Command> dropped;
    {
        std::lock_guard lock(queueMutex_);
        ended_ = true;
        dropped.swap(queue_);
    }
    for (Command& command : dropped) {
        try {
            if (command.delivered)
                command.delivered(false);
            if (command.lineDone)
                command.lineDone(std::string("The CM11A link ended before the radio frame went out"));
        } catch (...) {
        }
    }
}

void Cm11Link::serveOnce(std::chrono::milliseconds wait)
{
    if (port_.WaitForInput(wait) == SerialPort::WaitResult::Input)
        receive(-1);
    sendPending();
}

void Cm11Link::Queue(const DeviceCommand& command, Delivered delivered)
{
    const std::optional<FunctionCode> function = CodeOf(command.function);
    if (!function)
        throw X10Error(std::string("The CM11A cannot send ") + FunctionWord(command.function));
    const bool houseWide = IsHouseWide(*function);
    const uint8_t house = HouseCode(command.address.house);
    // Commands for the whole house address its unit code 0 as well.
    const uint8_t unit = houseWide ? 0 : UnitCode(command.address.unit);
    const int dims = *function == FunctionCode::Dim || *function == FunctionCode::Bright ? DimSteps(command.amount) : 0;
    const uint8_t address = static_cast<uint8_t>(house << 4 | unit);
    Command queued;
    queued.count = 2;
    queued.blocks[0] = {{address == kG1Address ? kAddressHeaderWithDimBit : kAddressHeader, address}, 2};
    queued.blocks[1] = {{static_cast<uint8_t>(dims << 3 | kFunctionHeader),
                         FunctionByte(command.address.house, *function)},
                        2};
    queued.delivered = std::move(delivered);
    {
        std::lock_guard lock(queueMutex_);
        if (ended_)
            throw X10Error("X10 not open.");
        if (queue_.size() >= kMaxQueued)
            throw X10Error(std::string(kQueueFull) + ": no room for 7 more bytes");
        queue_.push_back(queued);
    }
    port_.Wake();
}

void Cm11Link::QueueLineJob(SharedLines::Job job, SharedLines::Done done)
{
    Command queued;
    queued.lineJob = std::move(job);
    queued.lineDone = std::move(done);
    {
        std::lock_guard lock(queueMutex_);
        if (ended_)
            throw X10Error("X10 not open.");
        if (queue_.size() >= kMaxQueued)
            throw X10Error(std::string(kQueueFull) + ": no room for a radio frame");
        queue_.push_back(std::move(queued));
    }
    port_.Wake();
}

void Cm11Link::runLineJob(Command& command)
{
    std::optional<std::string> failure;
    try {
        command.lineJob(lines());
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "The radio frame failed";
    }
    // A frame cut short may leave a line low: back to standby.
    if (failure)
        holdLines();
    if (command.lineDone)
        command.lineDone(failure);
}

void Cm11Link::sendPending()
{
    bool tookAny = false;
    for (;;) {
        // Only the taking is under the lock: the handshake below waits on the line
        // (three time-outs with a silent interface), and a command queued meanwhile
        // must not wait for it.
        Command command;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty())
                break;
            command = std::move(queue_.front());
            queue_.pop_front();
        }
        if (command.lineJob) {
            runLineJob(command);
            continue;
        }
        tookAny = true;
        const uint8_t house = command.blocks[0].bytes[1] >> 4;
        bool sent = true;
        try {
            sent = endOpenAddress(house);
            for (int b = 0; b < command.count && sent; ++b) {
                const Block& block = command.blocks[b];
                sent = sendBlock(block.bytes, block.count, BlockChecksum(block.bytes, block.count));
                // Its address went out, its function did not (as far as anybody knows).
                if (b == 1)
                    openAddress_[house] = sent ? std::nullopt : std::optional<uint8_t>(command.blocks[0].bytes[1]);
            }
        } catch (...) {
            // The line failed under this command: it did not go out either.
            if (command.delivered)
                command.delivered(false);
            throw;
        }
        if (!sent && handlers_.commsError)
            handlers_.commsError();
        if (command.delivered)
            command.delivered(sent);
    }
    if (tookAny && handlers_.allSent)
        handlers_.allSent();
}

bool Cm11Link::endOpenAddress(uint8_t house)
{
    if (!openAddress_[house])
        return true;
    const uint8_t address = *openAddress_[house];
    const char houseLetter = HouseOfCode(house);
    const uint8_t block[2] = {kFunctionHeader, FunctionByte(houseLetter, FunctionCode::StatusRequest)};
    if (!sendBlock(block, 2, BlockChecksum(block, 2)))
        return false;
    openAddress_[house] = std::nullopt;
    if (handlers_.note) {
        const std::string unit = houseLetter + std::to_string(UnitOfCode(address & 0x0F));
        handlers_.note("The function for " + unit + " was not confirmed: " + std::string(1, houseLetter) +
                       " STATUS REQUEST sent to end its selection before the next address on " +
                       std::string(1, houseLetter));
    }
    return true;
}

bool Cm11Link::sendBlock(const uint8_t* bytes, size_t count, uint8_t checksum)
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
        port_.Write(bytes, count);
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
        port_.Write(&ack, 1);
        // Once it has its 0x00 the interface sends the block on the power line: line noise
        // before its 0x55 is skipped, not taken for a failure (sent again, a Dim would dim
        // twice), within a bound.
        int ready = readByte();
        for (int noise = 0; ready >= 0 && ready != kReady && ready != kPoll && ready != kPowerFail &&
                            noise < kMaxWrongRepliesPerAttempt;
             ++noise)
            ready = readByte();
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

void Cm11Link::answerRequest(int byte)
{
    // While the clock goes out, a repeated power-fail request needs nothing more:
    // the clock is sent again anyway.
    if (byte == kPoll || (byte == kPowerFail && !sendingClock_))
        receive(byte);
}

int Cm11Link::readByte()
{
    uint8_t byte = 0;
    return port_.Read(&byte, 1, readTimeout_) == 1 ? byte : -1;
}

void Cm11Link::receive(int firstByte)
{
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
        port_.Write(&answer, 1);
        const int size = readByte();
        if (size < 0)
            return;
        if (size > kMaxUpload) {
            byte = size;  // not a size: a new byte from the interface
            continue;
        }
        uint8_t upload[kMaxUpload];
        // The decoder needs the whole upload; one that does not arrive whole is dropped.
        if (port_.ReadFully(upload, static_cast<size_t>(size), readTimeout_) < static_cast<size_t>(size))
            return;
        // The mask, then the data bytes; an empty upload carries nothing.
        if (size >= 2)
            for (const PowerLineReception& heard : decoder_.Feed(upload[0], upload + 1, static_cast<size_t>(size - 1)))
                if (handlers_.heard)
                    handlers_.heard(heard);
        return;
    }
}

void Cm11Link::sendClock()
{
    if (sendingClock_)
        return;
    if (handlers_.powerFail)
        handlers_.powerFail();
    const auto message = ClockMessage(handlers_.localTime(), 'A', false, false);
    // The clock has the handshake of a block. Until it is done the interface repeats
    // its request every second; one that fails here is answered again then.
    struct Sending {
        bool& flag;
        explicit Sending(bool& f) : flag(f) { flag = true; }
        ~Sending() { flag = false; }
    } sending(sendingClock_);
    sendBlock(message.data(), message.size(), ClockChecksum(message));
}

}  // namespace x10
