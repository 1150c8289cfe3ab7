/*
 * Simulates the USB side of a CM15A or CM19A for the computer's calls and for a test's calls, with
 * all state guarded by one mutex. Writes are recorded in written_ and may queue an answer in
 * toComputer_, and reads take from that queue. Any change that could end a waiting read notifies
 * changed_. Each plug-in has a generation number, and every computer-side call first checks its
 * generation against the current one, so handles from before an unplug fail for good. The CM15A's
 * clock requests are made by the reads themselves.
 */
#include "cm15sim/cm15_device.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace x10sim {
namespace {

// Gap between clock requests while an opened CM15A has no clock; a waiting read wakes at
// nextClockRequest_ to queue the next one.
constexpr std::chrono::milliseconds kClockRequestRepeat{1000};

}  // namespace

Cm15Device::Cm15Device(UsbModel model, Endpoints endpoints) : model_(model), endpoints_(endpoints) {}

int Cm15Device::Generation() const
{
    std::lock_guard lock(mutex_);
    return generation_;
}

bool Cm15Device::Plugged() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

// The generation stays the same here, but current() fails because plugged_ is false, so the notify
// makes each waiting read return LIBUSB_ERROR_NO_DEVICE. written_ and notes_ are kept.
void Cm15Device::Unplug()
{
    std::lock_guard lock(mutex_);
    plugged_ = false;
    opened_ = 0;
    claimed_ = false;
    toComputer_.clear();
    changed_.notify_all();
}

void Cm15Device::Replug()
{
    std::lock_guard lock(mutex_);
    // A Replug while plugged returns without a new generation, so open handles keep working.
    if (plugged_)
        return;
    plugged_ = true;
    // Handles from before the unplug carry the old number, so they stay dead after the replug.
    ++generation_;
    clockSet_ = false;
    changed_.notify_all();
}

void Cm15Device::SetSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
    // Wakes a waiting read so it works out again whether to ask for the clock.
    changed_.notify_all();
}

int Cm15Device::Open(int generation)
{
    std::lock_guard lock(mutex_);
    if (!current(generation))
        return LIBUSB_ERROR_NO_DEVICE;
    ++opened_;
    // A CM15A wants its clock from whoever opens it.
    clockSet_ = false;
    // A deadline of now makes the next read queue A5 at once.
    nextClockRequest_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    return LIBUSB_SUCCESS;
}

void Cm15Device::Close(int generation)
{
    std::lock_guard lock(mutex_);
    if (!current(generation))
        return;
    // pending_ counts reads that are waiting with the mutex released, so a Close from another
    // thread can see them.
    if (pending_ > 0)
        note("closed with a transfer pending");
    // Clamped so that an extra Close cannot make the open count negative.
    opened_ = std::max(0, opened_ - 1);
}

int Cm15Device::Claim(int generation, int interface)
{
    std::lock_guard lock(mutex_);
    if (!current(generation))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // Only one claim is counted per device, not per handle, so a second Claim gets BUSY even from
    // another handle.
    if (claimed_)
        return LIBUSB_ERROR_BUSY;
    claimed_ = true;
    return LIBUSB_SUCCESS;
}

int Cm15Device::Release(int generation, int interface)
{
    std::lock_guard lock(mutex_);
    if (!current(generation))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface != 0 || !claimed_)
        return LIBUSB_ERROR_NOT_FOUND;
    claimed_ = false;
    return LIBUSB_SUCCESS;
}

int Cm15Device::Transfer(int generation, uint8_t endpoint, uint8_t* data, int length, int* transferred,
                         unsigned timeoutMs)
{
    std::unique_lock lock(mutex_);
    // Zeroed first, so every failing path below reports no bytes moved.
    if (transferred != nullptr)
        *transferred = 0;
    if (!current(generation))
        return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || (length > 0 && data == nullptr)) {
        note("a transfer with a bad buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // A write never blocks; the notify lets a waiting read pick up any answer that answer() just
    // queued.
    if (endpoint == endpoints_.out) {
        const int r = write(data, length, transferred);
        changed_.notify_all();
        return r;
    }
    if (endpoint != endpoints_.in) {
        note("a transfer on endpoint " + PacketHex({endpoint}));
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    ++pending_;
    const int r = read(lock, generation, data, length, transferred, timeoutMs);
    --pending_;
    return r;
}

int Cm15Device::write(const uint8_t* data, int length, int* transferred)
{
    // Rejected before it is recorded, so written_ never holds a packet over eight bytes; a
    // zero-length write is recorded and gets no answer.
    if (length > kMaxPacket) {
        // The device's endpoint takes eight bytes; a longer packet is a mistake of the computer.
        note("a packet of " + std::to_string(length) + " bytes written");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const Packet packet(data, data + length);
    written_.push_back({std::chrono::system_clock::now(), packet});
    if (transferred != nullptr)
        *transferred = length;
    // A silent device still records what it was sent.
    if (!silent_)
        answer(packet);
    return LIBUSB_SUCCESS;
}

void Cm15Device::answer(const Packet& p)
{
    if (p.empty())
        return;
    if (model_ == UsbModel::CM15A) {
        // Only an eight-byte clock message counts; a 9B packet of another length gets no answer
        // and leaves the clock unset.
        if (p[0] == kClockAnswerHeader && p.size() == kClockAnswerSize)
            clockSet_ = true;
        else if (p[0] == kAddressPacket || p[0] == kFunctionPacket || p[0] == kCm15RadioPrefix)
            toComputer_.push_back({kCm15Ready});
        return;
    }
    // Only a five-byte frame gets FF, so 80 set-up packets and everything else go unanswered.
    if (p[0] == kRadioFrameType && p.size() == 5)
        toComputer_.push_back({kCm19Accepted});
}

int Cm15Device::read(std::unique_lock<std::mutex>& lock, int generation, uint8_t* data, int length,
                     int* transferred, unsigned timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is still computed but is ignored when the read waits for ever.
    const bool forever = timeoutMs == 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!current(generation))
            return LIBUSB_ERROR_NO_DEVICE;
        const Clock::time_point now = Clock::now();
        // Worked out on every pass, because Open, SetSilent and clock messages can change it while
        // the read waits.
        const bool asksClock = model_ == UsbModel::CM15A && opened_ > 0 && !clockSet_ && !silent_;
        if (asksClock && now >= nextClockRequest_) {
            nextClockRequest_ = now + kClockRequestRepeat;
            // Pushed to the front, so the request comes before any injected packets.
            toComputer_.push_front({kCm15ClockRequest});
        }
        if (!toComputer_.empty()) {
            const Packet packet = std::move(toComputer_.front());
            toComputer_.pop_front();
            // The packet has already left the queue, so the next read gets the one after it.
            if (static_cast<int>(packet.size()) > length) {
                note("a read of " + std::to_string(length) + " bytes for a packet of " + std::to_string(packet.size()));
                return LIBUSB_ERROR_OVERFLOW;
            }
            std::memcpy(data, packet.data(), packet.size());
            if (transferred != nullptr)
                *transferred = static_cast<int>(packet.size());
            return LIBUSB_SUCCESS;
        }
        // Checked after the queue, so a packet that is already waiting is returned even when the
        // deadline has passed.
        if (!forever && now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        // A read that waits for ever does so an hour at a time and loops. The wait is also cut
        // short at the next clock request, so A5 repeats about once a second without any notify.
        Clock::time_point until = forever ? now + std::chrono::hours(1) : deadline;
        if (asksClock)
            until = std::min(until, nextClockRequest_);
        // Releases the mutex while waiting; a spurious wakeup just runs the loop again.
        changed_.wait_until(lock, until);
    }
}

bool Cm15Device::Inject(Packet packet)
{
    std::lock_guard lock(mutex_);
    // Silence does not block an injected packet; it only stops the device's own answers and clock
    // requests.
    if (!plugged_ || packet.empty() || packet.size() > static_cast<size_t>(kMaxPacket))
        return false;
    toComputer_.push_back(std::move(packet));
    changed_.notify_all();
    return true;
}

std::vector<WrittenPacket> Cm15Device::Written() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

void Cm15Device::ClearWritten()
{
    std::lock_guard lock(mutex_);
    written_.clear();
}

std::vector<std::string> Cm15Device::Notes() const
{
    std::lock_guard lock(mutex_);
    return notes_;
}

void Cm15Device::Note(std::string text)
{
    std::lock_guard lock(mutex_);
    note(std::move(text));
}

// Callers must already hold mutex_; Note is the locking wrapper.
void Cm15Device::note(std::string text)
{
    notes_.push_back(std::move(text));
}

// The clock word appears only for a CM15A, e.g. "CM19A plugged closed unclaimed loud".
std::string Cm15Device::Status() const
{
    std::lock_guard lock(mutex_);
    std::string s = model_ == UsbModel::CM15A ? "CM15A" : "CM19A";
    s += plugged_ ? " plugged" : " unplugged";
    s += opened_ > 0 ? " open" : " closed";
    s += claimed_ ? " claimed" : " unclaimed";
    if (model_ == UsbModel::CM15A)
        s += clockSet_ ? " clock-set" : " clock-unset";
    s += silent_ ? " silent" : " loud";
    return s;
}

}  // namespace x10sim
