#include "cm11sim/cm11_simulator.h"

#include "x10ctl/codes.h"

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

const char* const kFunctionNames[16] = {"ALL UNITS OFF", "ALL LIGHTS ON", "ON",        "OFF",
                                        "DIM",           "BRIGHT",        "ALL LIGHTS OFF", "EXTENDED CODE",
                                        "HAIL REQUEST",  "HAIL ACK",      "PRESET DIM 1",   "PRESET DIM 2",
                                        "EXTENDED DATA", "STATUS ON",     "STATUS OFF",     "STATUS REQUEST"};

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
    if (::pipe2(stopFds_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create a pipe");
    thread_ = std::thread([this] { run(); });
}

Cm11Simulator::~Cm11Simulator()
{
    const char byte = 'q';
    (void)!::write(stopFds_[1], &byte, 1);
    thread_.join();
    if (master_ >= 0)
        ::close(master_);
    if (slaveKeeper_ >= 0)
        ::close(slaveKeeper_);
    ::close(stopFds_[0]);
    ::close(stopFds_[1]);
}

void Cm11Simulator::Unplug()
{
    // The simulator's own thread closes the terminal, so it never polls a closed descriptor.
    const char byte = 'u';
    (void)!::write(stopFds_[1], &byte, 1);
    WaitFor([this] {
        std::lock_guard lock(mutex_);
        return master_ < 0;
    });
}

void Cm11Simulator::run()
{
    for (;;) {
        int master;
        {
            std::lock_guard lock(mutex_);
            master = master_;
        }
        pollfd fds[2] = {{stopFds_[0], POLLIN, 0}, {master, POLLIN, 0}};
        const int n = ::poll(fds, master >= 0 ? 2 : 1, master >= 0 ? -1 : 50);
        if (n < 0 && errno == EINTR)
            continue;
        if (fds[0].revents & POLLIN) {
            char request = 0;
            (void)!::read(stopFds_[0], &request, 1);
            if (request == 'q')
                return;
            {
                std::lock_guard lock(mutex_);
                if (slaveKeeper_ >= 0)
                    ::close(slaveKeeper_);
                if (master_ >= 0)
                    ::close(master_);
                slaveKeeper_ = master_ = -1;
            }
            changed_.notify_all();
            continue;
        }
        if (master < 0 || !(fds[1].revents & POLLIN)) {
            if (master >= 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader on the slave side yet
            continue;
        }
        uint8_t bytes[256];
        const ssize_t got = ::read(master, bytes, sizeof bytes);
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (!firstByte_)
                firstByte_ = Clock::now();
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
    record("IF " + Hex(bytes));
    std::lock_guard lock(mutex_);
    if (master_ >= 0)
        (void)!::write(master_, bytes.data(), bytes.size());
}

void Cm11Simulator::record(std::string line, bool command)
{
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
    const char house = x10::NibbleToHouseCode(code);
    if ((header & 0x02) == 0) {
        pendingAddresses_.push_back(std::string(1, house) + std::to_string(x10::NibbleToDeviceCode(code)));
        return;
    }
    const int function = code & 0x0F;
    std::string what = kFunctionNames[function];
    if (function == x10::fX10Dim || function == x10::fX10Bright)
        what += " " + std::to_string(header >> 3);
    bool any = false;
    for (const std::string& address : pendingAddresses_)
        if (address[0] == house) {
            record(address + " " + what, true);
            any = true;
        }
    if (!any)
        record(std::string(1, house) + " " + what, true);
    pendingAddresses_.clear();
}

void Cm11Simulator::handle(uint8_t byte)
{
    bool silent;
    {
        std::lock_guard lock(mutex_);
        silent = silent_;
    }
    switch (state_) {
    case State::Clock:
        clockBytes_.push_back(byte);
        if (clockBytes_.size() == 7) {
            record("PC " + Hex(clockBytes_));
            std::array<uint8_t, 7> answer{};
            std::copy(clockBytes_.begin(), clockBytes_.end(), answer.begin());
            {
                std::lock_guard lock(mutex_);
                clocks_.push_back(answer);
            }
            changed_.notify_all();
            state_ = State::Idle;
        }
        return;
    case State::Code: {
        state_ = State::Idle;
        record("PC " + Hex({header_, byte}));
        if (silent)
            return;
        std::optional<std::vector<uint8_t>> pollInstead;
        int wrong = 0;
        {
            std::lock_guard lock(mutex_);
            pollInstead.swap(pollInstead_);
            if (!pollInstead && wrongChecksums_ > 0)
                wrong = wrongChecksums_--;
        }
        if (pollInstead) {
            {
                std::lock_guard lock(mutex_);
                pendingUpload_ = *pollInstead;
            }
            send({0x5A});
            return;
        }
        const uint8_t checksum = static_cast<uint8_t>(header_ + byte + (wrong > 0 ? 1 : 0));
        awaitingAck_ = std::array<uint8_t, 2>{header_, byte};
        send({checksum});
        return;
    }
    case State::Idle:
        break;
    }

    if (byte == 0x9B) {
        clockBytes_ = {byte};
        state_ = State::Clock;
    } else if (byte == 0xC3) {
        record("PC C3");
        std::optional<std::vector<uint8_t>> upload;
        {
            std::lock_guard lock(mutex_);
            upload.swap(pendingUpload_);
        }
        if (upload && !silent)
            send(*upload);
    } else if (byte == 0x00) {
        record("PC 00");
        if (silent)
            return;
        if (awaitingAck_) {
            decodeBlock((*awaitingAck_)[0], (*awaitingAck_)[1]);
            awaitingAck_.reset();
            send({0x55});
        } else if (awaitingAckSingle_) {
            record(*awaitingAckSingle_ == 0xEB ? "RING ON" : "RING OFF", true);
            awaitingAckSingle_.reset();
            send({0x55});
        }
    } else if (byte == 0xEB || byte == 0xDB) {
        record("PC " + Hex({byte}));
        if (!silent) {
            awaitingAckSingle_ = byte;
            send({byte});
        }
    } else if (byte & 0x04) {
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

void Cm11Simulator::SetWrongChecksums(int count)
{
    std::lock_guard lock(mutex_);
    wrongChecksums_ = count;
}

void Cm11Simulator::PollInsteadOfNextChecksum(std::vector<uint8_t> upload)
{
    std::lock_guard lock(mutex_);
    pollInstead_ = std::move(upload);
}

void Cm11Simulator::SendPoll(std::vector<uint8_t> upload)
{
    {
        std::lock_guard lock(mutex_);
        pendingUpload_ = std::move(upload);
    }
    send({0x5A});
}

void Cm11Simulator::SendPowerFail()
{
    send({0xA5});
}

std::vector<std::string> Cm11Simulator::Transcript() const
{
    std::lock_guard lock(mutex_);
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
        lock.unlock();
        const bool holds = condition();
        lock.lock();
        if (holds)
            return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return condition();
        }
    }
}

void Cm11Simulator::OnRecord(std::function<void(const std::string&)> callback)
{
    std::lock_guard lock(mutex_);
    onRecord_ = std::move(callback);
}

}  // namespace x10sim
