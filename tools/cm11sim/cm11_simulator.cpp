/*
 * Plays a CM11A on a pseudo-terminal: the constructor opens the master, keeps a slave descriptor,
 * makes a control pipe and starts a thread whose run loop polls both. Bytes from the computer pass
 * through handle, an Idle, Code and Clock state machine that records them, answers checksums and,
 * after the computer's 0x00, sends 0x55 and decodes commands into per-house selections. Setters,
 * getters and records share mutex_, and new records, the first byte and unplugging wake WaitFor
 * through changed_; the receive state belongs to the thread alone. A pending poll or power-fail
 * request holds back other answers and is repeated on the poll timeout.
 */
#include "cm11sim/cm11_simulator.h"

#include "cm11sim/cm11_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace x10sim {
namespace {

// Only the low nibble counts, so it serves a block's code byte and an upload's data byte alike:
// 0x64 is a Dim.
bool isDimOrBright(uint8_t code)
{
    const auto function = static_cast<Cm11Function>(code & 0x0F);
    return function == Cm11Function::Dim || function == Cm11Function::Bright;
}

void makeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

}  // namespace

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(hex);
    }
    return text;
}

Cm11Simulator::Cm11Simulator()
{
    // Any failure throws before the thread exists.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
    slavePath_ = name;
    makeRaw(master_);
    slaveKeeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ >= 0)
        makeRaw(slaveKeeper_);
    // One byte on this pipe wakes run's poll: 'q' stops it, 'u' unplugs, 'w' reschedules.
    if (::pipe2(controlFds_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create a pipe");
    thread_ = std::thread([this] { run(); });
}

Cm11Simulator::~Cm11Simulator()
{
    // The thread is joined before any descriptor is closed, so it never uses a closed one.
    wake('q');
    thread_.join();
    if (master_ >= 0)
        ::close(master_);
    if (slaveKeeper_ >= 0)
        ::close(slaveKeeper_);
    ::close(controlFds_[0]);
    ::close(controlFds_[1]);
}

void Cm11Simulator::wake(char why)
{
    (void)!::write(controlFds_[1], &why, 1);
}

void Cm11Simulator::Unplug()
{
    // The simulator's own thread closes the terminal, so it never polls a closed descriptor.
    wake('u');
    WaitFor([this] {
        std::lock_guard lock(mutex_);
        return master_ < 0;
    });
}

void Cm11Simulator::run()
{
    for (;;) {
        // This runs before the wait is worked out, so a repeat that fell due goes out first.
        repeatRequest();
        int master;
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            master = master_;
            if (master >= 0 && request_) {
                // With nextRepeat_ 300 ms ahead, poll waits at most 300 ms; a time already past
                // gives 0.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRepeat_ - Clock::now());
                timeout = static_cast<int>(std::max<long long>(left.count(), 0));
            }
        }
        if (master < 0)
            timeout = 50;
        pollfd fds[2] = {{controlFds_[0], POLLIN, 0}, {master, POLLIN, 0}};
        // The master entry is passed only while it is open, so -1 never reaches poll.
        const int n = ::poll(fds, master >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        // Control bytes go first; terminal bytes from the same round wait in the master.
        if (fds[0].revents & POLLIN) {
            char request = 0;
            (void)!::read(controlFds_[0], &request, 1);
            if (request == 'q')
                return;
            if (request == 'u') {
                {
                    std::lock_guard lock(mutex_);
                    if (slaveKeeper_ >= 0)
                        ::close(slaveKeeper_);
                    if (master_ >= 0)
                        ::close(master_);
                    slaveKeeper_ = master_ = -1;
                }
                changed_.notify_all();
            }
            continue;  // 'w': a request began; the wait is worked out again
        }
        if (n == 0)
            continue;  // time to repeat the request
        // A hangup is reported at once on every poll while it lasts, and the sleep keeps the loop
        // from spinning.
        if (master < 0 || !(fds[1].revents & POLLIN)) {
            if (master >= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader on the slave side yet
            continue;
        }
        uint8_t bytes[256];
        // handle keeps its state between reads, so a block split across two reads still comes
        // together.
        const ssize_t got = ::read(master, bytes, sizeof bytes);
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (!firstByte_) {
                firstByte_ = Clock::now();
                changed_.notify_all();  // WaitFor may be waiting for it
            }
        }
        for (ssize_t i = 0; i < got; ++i)
            handle(bytes[i]);
    }
}

void Cm11Simulator::send(const std::vector<uint8_t>& bytes)
{
    // Recorded first: the answer to these bytes may come back before write returns.
    // One sender at a time, so the records keep the order of the bytes on the line.
    std::lock_guard sending(sendMutex_);
    // record locks mutex_ itself, so it comes before mutex_ is taken; the lock order is
    // sendMutex_, then mutex_.
    record("IF " + Hex(bytes));
    std::lock_guard lock(mutex_);
    // After an unplug the bytes are recorded but not written.
    if (master_ >= 0)
        (void)!::write(master_, bytes.data(), bytes.size());
}

void Cm11Simulator::record(std::string line, bool command)
{
    // The callback is copied under the lock and called after it, so it may use the getters.
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard lock(mutex_);
        (command ? commands_ : transcript_).push_back(line);
        callback = onRecord_;
    }
    changed_.notify_all();
    if (callback)
        callback(line);
}

void Cm11Simulator::decodeBlock(uint8_t header, uint8_t code)
{
    const char house = Cm11House(code >> 4);
    Selection& selection = selections_[static_cast<size_t>(house - 'A')];
    if ((header & kHeaderFunction) == 0) {
        // The first address after a function starts a new selection; a unit addressed twice is
        // kept once.
        if (selection.functionSince)
            selection = Selection{};
        const int unit = Cm11Unit(code);
        if (std::find(selection.units.begin(), selection.units.end(), unit) == selection.units.end())
            selection.units.push_back(unit);
        return;
    }
    std::string what = Cm11FunctionName(code);
    // Header 0x1E carries 3 in bits 7 to 3, so with A1 selected a Dim records "A1 DIM 3".
    if (isDimOrBright(code))
        what += " " + std::to_string(header >> kHeaderDimShift);
    for (const int unit : selection.units)
        record(std::string(1, house) + std::to_string(unit) + " " + what, true);
    // With no unit selected the house alone is named, as in "A ALL UNITS OFF".
    if (selection.units.empty())
        record(std::string(1, house) + " " + what, true);
    selection.functionSince = true;
}

void Cm11Simulator::startRequest(uint8_t request, std::optional<std::vector<uint8_t>> upload)
{
    {
        std::lock_guard lock(mutex_);
        request_ = request;
        // Only a given upload replaces the pending one, so a power-fail request leaves it in
        // place.
        if (upload)
            pendingUpload_ = std::move(upload);
        nextRepeat_ = Clock::now() + repeat_;
    }
    send({request});
    // run may be waiting in poll without a timeout; the wake makes it count down to nextRepeat_.
    wake('w');
}

void Cm11Simulator::repeatRequest()
{
    std::optional<uint8_t> request;
    {
        std::lock_guard lock(mutex_);
        if (!request_ || Clock::now() < nextRepeat_)
            return;
        request = request_;
        // The schedule moves on even when silent, so silence skips repeats without ending the
        // request.
        nextRepeat_ = Clock::now() + repeat_;
        if (silent_)
            return;
    }
    send({*request});
}

void Cm11Simulator::answerChecksum(uint8_t sum, Awaiting what, bool clock)
{
    // This is cleared first, so a 0x00 after a held-back answer is not taken as agreement.
    awaiting_ = Awaiting::Nothing;
    std::optional<std::vector<uint8_t>> pollInstead;
    int wrong = 0;
    {
        std::lock_guard lock(mutex_);
        if (silent_)
            return;
        // While it asks for something, the interface takes nothing else (a power
        // failure is answered by the clock message alone).
        if (request_ && !(clock && *request_ == kPowerFailRequest))
            return;
        // With a checksum given, only a matching block counts, such as 0x6A for 04 66; clock
        // messages never do.
        if (!clock && pollInstead_ && (!pollInsteadChecksum_ || *pollInsteadChecksum_ == sum))
            pollInstead.swap(pollInstead_);
        // A substituted poll uses up no wrong checksum; any count above 0 adds one to this answer.
        if (!pollInstead && wrongChecksums_ > 0)
            wrong = wrongChecksums_--;
    }
    if (pollInstead) {
        startRequest(kPollRequest, std::move(pollInstead));
        return;
    }
    awaiting_ = what;
    // A sum of 0xFF sent wrong wraps to 0x00.
    send({static_cast<uint8_t>(sum + (wrong > 0 ? 1 : 0))});
}

void Cm11Simulator::handle(uint8_t byte)
{
    switch (state_) {
    case State::Clock:
        clockBytes_.push_back(byte);
        // The 0x9B is the first of the seven bytes; the checksum covers the six after it.
        if (clockBytes_.size() == 7) {
            state_ = State::Idle;
            std::array<uint8_t, 7> message{};
            std::copy(clockBytes_.begin(), clockBytes_.end(), message.begin());
            {
                std::lock_guard lock(mutex_);
                clocks_.push_back(message);  // before the record, so its callback finds it
            }
            // Answered all the same, as the interface would; the mark lets a test see it.
            record("PC " + Hex(clockBytes_) + (DecodeClock(message) ? "" : " (malformed clock)"));
            answerChecksum(Cm11Sum(message.data() + 1, message.size() - 1), Awaiting::Clock, true);
        }
        return;
    case State::Code: {
        state_ = State::Idle;
        bool drop = false;
        // Only function blocks can be lost; a lost one gets no checksum and leaves awaiting_
        // unchanged.
        if ((header_ & kHeaderFunction) != 0) {
            std::lock_guard lock(mutex_);
            drop = dropFunctions_ > 0;
            dropFunctions_ -= drop ? 1 : 0;
        }
        if (drop) {
            record("PC " + Hex({header_, byte}) + " (lost)");
            return;
        }
        record("PC " + Hex({header_, byte}));
        awaitingBlock_ = {header_, byte};
        answerChecksum(Cm11Sum(awaitingBlock_.data(), awaitingBlock_.size()), Awaiting::Block, false);
        return;
    }
    case State::Idle:
        break;
    }

    bool silent;
    {
        std::lock_guard lock(mutex_);
        silent = silent_;
    }
    if (byte == kClockHeader) {
        clockBytes_ = {byte};
        state_ = State::Clock;
    } else if (byte == kPollAnswer) {
        record("PC C3");
        std::optional<std::vector<uint8_t>> upload;
        {
            std::lock_guard lock(mutex_);
            // A 0xC3 ends only a pending poll, and not when silent; the swap empties
            // pendingUpload_, so the upload goes out once.
            if (request_ == kPollRequest && !silent) {
                request_.reset();
                upload.swap(pendingUpload_);
            }
        }
        if (upload)
            send(*upload);
    } else if (byte == kComputerAgrees) {
        record("PC 00");
        // Any 0x00 uses up awaiting_, even when silent.
        const Awaiting what = awaiting_;
        awaiting_ = Awaiting::Nothing;
        if (silent)
            return;
        if (what == Awaiting::Nothing)
            return;
        if (what == Awaiting::Clock) {
            std::lock_guard lock(mutex_);
            // During a poll a clock message gets no checksum, so only a power-fail request can end
            // here.
            if (request_ == kPowerFailRequest)
                request_.reset();  // the clock is set: the power-fail request ends
        }
        std::vector<uint8_t> ready;
        {
            std::lock_guard lock(mutex_);
            // The swap empties noiseBeforeReady_, so the noise goes out once, in one write with
            // the 0x55.
            ready.swap(noiseBeforeReady_);
        }
        ready.push_back(kInterfaceReady);
        send(ready);
        // A command counts as arrived once its handshake is over, so whoever waits for
        // it finds the whole exchange in the transcript.
        if (what == Awaiting::Block)
            decodeBlock(awaitingBlock_[0], awaitingBlock_[1]);
        else if (what == Awaiting::Ring)
            record(awaitingBlock_[0] == kRingEnable ? "RING ON" : "RING OFF", true);
    } else if (byte == kRingEnable || byte == kRingDisable) {
        record("PC " + Hex({byte}));
        // A ring byte is its own checksum; the 0 only pads the pair.
        awaitingBlock_ = {byte, 0};
        answerChecksum(byte, Awaiting::Ring, false);
    } else if (byte & kHeaderAlways) {
        header_ = byte;
        state_ = State::Code;
    } else {
        record("PC " + Hex({byte}) + " (unexpected)");
    }
}

void Cm11Simulator::SetSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

// Each checksum sent, for a block, ring or clock, uses one; 0 or less changes nothing.
void Cm11Simulator::SetWrongChecksums(int count)
{
    std::lock_guard lock(mutex_);
    wrongChecksums_ = count;
}

void Cm11Simulator::DropFunctionBlocks(int count)
{
    std::lock_guard lock(mutex_);
    dropFunctions_ = count;
}

void Cm11Simulator::NoiseBeforeNextReady(std::vector<uint8_t> noise)
{
    std::lock_guard lock(mutex_);
    noiseBeforeReady_ = std::move(noise);
}

// This applies from the next scheduled repeat; a wait under way keeps its deadline.
void Cm11Simulator::SetRequestRepeat(std::chrono::milliseconds interval)
{
    std::lock_guard lock(mutex_);
    repeat_ = interval;
}

// This replaces any earlier substitution not yet used; with no checksum, the next block or ring
// byte matches.
void Cm11Simulator::PollInsteadOfNextChecksum(std::vector<uint8_t> upload, std::optional<uint8_t> checksum)
{
    std::lock_guard lock(mutex_);
    pollInstead_ = std::move(upload);
    pollInsteadChecksum_ = checksum;
}

void Cm11Simulator::SendPoll(std::vector<uint8_t> upload)
{
    startRequest(kPollRequest, std::move(upload));
}

void Cm11Simulator::SendPowerFail()
{
    startRequest(kPowerFailRequest, std::nullopt);
}

std::vector<std::string> Cm11Simulator::Transcript() const
{
    std::lock_guard lock(mutex_);
    // It returns a copy taken under the lock, so the caller can read while the thread records.
    return transcript_;
}

std::vector<std::string> Cm11Simulator::Commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::array<uint8_t, 7>> Cm11Simulator::ClockAnswers() const
{
    std::lock_guard lock(mutex_);
    return clocks_;
}

std::optional<Cm11Simulator::Clock::time_point> Cm11Simulator::FirstByteTime() const
{
    std::lock_guard lock(mutex_);
    return firstByte_;
}

void Cm11Simulator::ResetFirstByteTime()
{
    std::lock_guard lock(mutex_);
    firstByte_.reset();
}

void Cm11Simulator::ClearRecords()
{
    std::lock_guard lock(mutex_);
    transcript_.clear();
    commands_.clear();
    clocks_.clear();
}

bool Cm11Simulator::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition runs without mutex_ held, since it usually calls getters that lock it.
        lock.unlock();
        const bool holds = condition();
        lock.lock();
        if (holds)
            return true;
        // The deadline is fixed at the start, so unrelated wakeups do not extend it; a timeout
        // still gets one last check.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return condition();
        }
    }
}

std::vector<std::string> Cm11Simulator::DecodeUpload(const std::vector<uint8_t>& upload)
{
    std::vector<std::string> events;
    if (upload.size() < 2)
        return events;
    // upload[0] counts the bytes after it, clipped to what is present: {0x05, 0x0A, 0x66, 0x64,
    // 0x69, 0x62} gives {"A1", "A DIM 105", "A ON"}.
    const size_t end = std::min<size_t>(upload.size(), size_t{1} + upload[0]);
    const uint8_t mask = upload[1];
    for (size_t i = 2; i < end; ++i) {
        const uint8_t b = upload[i];
        const std::string house(1, Cm11House(b >> 4));
        // Bytes past the eighth have no mask bit (an upload is nine at most): addresses.
        const size_t bit = i - 2;
        if (bit >= 8 || ((mask >> bit) & 1) == 0) {
            events.push_back(house + std::to_string(Cm11Unit(b)));
            continue;
        }
        std::string event = house + " " + Cm11FunctionName(b);
        // A Dim or Bright in the last byte gets no amount.
        if (isDimOrBright(b) && i + 1 < end)
            event += " " + std::to_string(upload[++i]);  // the amount: a byte and a mask bit of its own
        events.push_back(event);
    }
    return events;
}

void Cm11Simulator::OnRecord(std::function<void(const std::string&)> callback)
{
    std::lock_guard lock(mutex_);
    // The callback runs on whichever thread records: the simulator's, or a caller's through
    // SendPoll or SendPowerFail.
    onRecord_ = std::move(callback);
}

}  // namespace x10sim
