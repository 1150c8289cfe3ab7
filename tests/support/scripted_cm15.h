// A CM15A or CM19A behind the USB transport seam, scripted by the test: it records
// every packet written, answers them as the model does (or stays silent, or refuses),
// takes packets to hand to the reader, and can fail writes or be unplugged.
#pragma once

#include "interfaces/cm15/usb_transport.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace x10test {

class ScriptedCm15 {
public:
    // Model queues one answer byte chosen by the model, Silent queues nothing, and Refuse queues
    // 0x00.
    enum class Answers { Model, Silent, Refuse };

    explicit ScriptedCm15(x10::Cm15Model model = x10::Cm15Model::CM15A) : model_(model) {}

    std::unique_ptr<x10::UsbTransport> Transport();

    // Each setter goes through with(), so a Read blocked in the transport wakes and re-checks its
    // condition. Unplug thus makes a waiting Read throw at once.
    void SetAnswers(Answers answers) { with([&] { answers_ = answers; }); }
    void FailNextWrites(int count) { with([&] { failWrites_ = count; }); }
    void Unplug() { with([&] { attached_ = false; }); }
    void PlugIn() { with([&] { attached_ = true; }); }
    // A packet for the driver's reader.
    void Send(x10::UsbPacket packet) { with([&] { incoming_.push_back(std::move(packet)); }); }

    // Reads under the same mutex the transport locks, so a test sees a consistent snapshot.
    // Written() returns a copy, not a view.
    template <typename F>
    auto get(F read) -> decltype(read())
    {
        std::lock_guard lock(mutex_);
        return read();
    }

    std::vector<x10::UsbPacket> Written() { return get([&] { return written_; }); }
    int Opens() { return get([&] { return opens_; }); }
    bool IsOpen() { return get([&] { return open_; }); }
    // Packets written while the answer to an earlier one was still unread.
    int WritesBeforeAnswerRead() { return get([&] { return writesBeforeAnswerRead_; }); }

private:
    // The transport locks mutex_ and changes the fields directly, and it notifies changed_ itself.
    friend class ScriptedTransport;

    // Each change is made under the lock and then announced to every waiter on changed_.
    void with(const std::function<void()>& change)
    {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    x10::Cm15Model model_;
    Answers answers_ = Answers::Model;
    bool attached_ = true;
    bool open_ = false;
    int opens_ = 0;
    int failWrites_ = 0;
    // unreadAnswers_ counts queued one-byte packets not yet read. writesBeforeAnswerRead_ counts
    // writes made while it was above zero.
    int unreadAnswers_ = 0;
    int writesBeforeAnswerRead_ = 0;
    std::deque<x10::UsbPacket> incoming_;
    std::vector<x10::UsbPacket> written_;
};

class ScriptedTransport : public x10::UsbTransport {
public:
    // Holds a reference, so the ScriptedCm15 must outlive every transport it hands out.
    explicit ScriptedTransport(ScriptedCm15& device) : d_(device) {}

    std::string Version() const override { return "9.8.7.6"; }
    int CountDevices() override { return d_.get([&] { return d_.attached_ ? 1 : 0; }); }

    // Throws when unplugged. Each success counts in opens_, even when the device is already open.
    x10::Cm15Model Open() override
    {
        std::lock_guard lock(d_.mutex_);
        if (!d_.attached_)
            throw x10::Exception(x10::kCm15NotFound);
        d_.open_ = true;
        ++d_.opens_;
        return d_.model_;
    }
    void Close() override { d_.with([&] { d_.open_ = false; }); }

    // Not open or unplugged is checked first, so scripted failures are not used up while
    // unplugged. For example, FailNextWrites(2) makes the next two writes throw, and only the
    // third is recorded in written_.
    void Write(const x10::UsbPacket& packet) override
    {
        std::lock_guard lock(d_.mutex_);
        if (!d_.open_ || !d_.attached_)
            throw x10::EUsbIo("USB write failed: No such device (it may have been disconnected)");
        if (d_.failWrites_ > 0) {
            --d_.failWrites_;
            throw x10::EUsbIo("USB write failed: Input/Output Error");
        }
        // Counted before this write queues its own answer, so a write is never counted against its
        // own reply.
        if (d_.unreadAnswers_ > 0)
            ++d_.writesBeforeAnswerRead_;
        d_.written_.push_back(packet);
        if (answered(packet) && d_.answers_ != ScriptedCm15::Answers::Silent) {
            const bool refuse = d_.answers_ == ScriptedCm15::Answers::Refuse;
            const uint8_t answer = refuse ? 0x00 : d_.model_ == x10::Cm15Model::CM15A ? 0x55 : 0xFF;
            d_.incoming_.push_back({answer});
            ++d_.unreadAnswers_;
        }
        d_.changed_.notify_all();
    }

    // Waits up to timeout for a packet or an unplug. An unplug wins over queued packets, and a
    // timeout gives an empty packet.
    x10::UsbPacket Read(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(d_.mutex_);
        d_.changed_.wait_for(lock, timeout, [&] { return !d_.incoming_.empty() || !d_.attached_; });
        if (!d_.attached_)
            throw x10::EUsbIo("USB read failed: No such device (it may have been disconnected)");
        if (d_.incoming_.empty())
            return {};
        x10::UsbPacket packet = std::move(d_.incoming_.front());
        d_.incoming_.pop_front();
        // Any one-byte packet lowers the count, including one handed in by Send.
        if (packet.size() == 1 && d_.unreadAnswers_ > 0)
            --d_.unreadAnswers_;
        return packet;
    }

private:
    // Commands and frames are answered; the CM19A's start-up and the clock answer are not.
    static bool answered(const x10::UsbPacket& packet)
    {
        for (const x10::UsbPacket& startup : x10::Cm19StartupPackets())
            if (packet == startup)
                return false;
        // Empty packets are answered; a packet starting with 0x9B is not.
        return packet.empty() || packet[0] != 0x9B;
    }

    ScriptedCm15& d_;
};

// Defined after ScriptedTransport because make_unique needs the complete type. Each call makes a
// new transport on the same device.
inline std::unique_ptr<x10::UsbTransport> ScriptedCm15::Transport()
{
    return std::make_unique<ScriptedTransport>(*this);
}

}  // namespace x10test
