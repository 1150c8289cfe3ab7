/*
 * Drives a CM15A or CM19A through a UsbTransport. Send checks a command, opens the device if it is
 * not open, encodes the command for the model that opened and writes its packets one at a time.
 * After each packet it waits on a condition variable for the answer that the reader thread
 * records. The reader thread, started by ensureOpen, loops on short reads, answers clock requests
 * itself and posts heard events to the main thread through weak pointers. sendMutex_ serializes
 * commands with opening and closing, stateMutex_ guards the answer and read failure shared with
 * the reader, and handlerMutex_ guards the handlers.
 */
#include "interfaces/cm15/cm15_driver.h"

namespace x10 {

std::shared_ptr<Cm15Driver> Cm15Driver::Create(std::unique_ptr<UsbTransport> transport, Post post, Options options)
{
    // make_shared needs a public constructor, and the Private tag means only members can call it,
    // so every driver is owned by a shared_ptr; weak_from_this in handle depends on that.
    return std::make_shared<Cm15Driver>(Private{}, std::move(transport), std::move(post), std::move(options));
}

Cm15Driver::Cm15Driver(Private, std::unique_ptr<UsbTransport> transport, Post post, Options options)
    : transport_(std::move(transport)), post_(std::move(post)), options_(std::move(options))
{
    if (!options_.localTime) {
        options_.localTime = [] {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            return local;
        };
    }
    if (!options_.monotonic)
        options_.monotonic = [] { return std::chrono::steady_clock::now(); };
    // A transport that cannot count devices makes the count 0 instead of failing construction.
    try {
        attachedAtStart_ = transport_->CountDevices();
    } catch (const std::exception&) {
        attachedAtStart_ = 0;
    }
}

Cm15Driver::~Cm15Driver()
{
    // The reader thread is joined before the members it uses are destroyed; the lock keeps this
    // from overlapping a running Send.
    std::lock_guard lock(sendMutex_);
    closeDevice();
}

std::string Cm15Driver::Version() const
{
    return transport_->Version();
}

int Cm15Driver::AttachedAtStart() const
{
    return attachedAtStart_;
}

void Cm15Driver::SetSecurityHandler(SecurityHandler handler)
{
    std::lock_guard lock(handlerMutex_);
    securityHandler_ = std::move(handler);
}

void Cm15Driver::SetHeardHandler(HeardHandler handler)
{
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void Cm15Driver::SetLostHandler(LostHandler handler)
{
    std::lock_guard lock(handlerMutex_);
    lostHandler_ = std::move(handler);
}

void Cm15Driver::Open()
{
    std::lock_guard lock(sendMutex_);
    ensureOpen();
}

void Cm15Driver::Send(const DeviceCommand& command)
{
    // What no model can send is refused without opening the device.
    CheckCm15Command(command);
    std::lock_guard lock(sendMutex_);
    size_t next = 0;
    // The first EUsbIo closes the device and the second attempt reopens it; next still indexes the
    // packet that threw, so a failure on packet 2 of 3 resends packets 2 and 3 only. A second
    // failure throws.
    for (int attempt = 1;; ++attempt) {
        try {
            const Cm15Model before = model_;
            ensureOpen();
            if (model_ != before)
                next = 0;  // another device now: the whole command goes to it
            const std::vector<UsbPacket> packets = EncodeCm15Command(command, model_);
            for (; next < packets.size(); ++next)
                sendPacket(packets[next]);
            return;
        } catch (const EUsbIo& e) {
            closeDevice();
            if (attempt == 2)
                throw Exception(std::string("The ") + ModelName(model_) + kFailedTail + e.what());
        }
    }
}

void Cm15Driver::ensureOpen()
{
    {
        std::lock_guard state(stateMutex_);
        // With a healthy reader this returns at once; a failed reader forces a full close and
        // reopen.
        if (open_ && !readFailed_)
            return;
    }
    // The old reader must be joined first, because assigning to reader_ while it is still joinable
    // would call std::terminate.
    closeDevice();
    model_ = transport_->Open();
    open_ = true;
    {
        std::lock_guard state(stateMutex_);
        readFailed_ = false;
        readFailure_.clear();
        answer_ = Answer::None;
    }
    // The receiver is replaced before the reader starts, since from then on only the reader thread
    // touches it.
    receiver_ = Cm15Receiver(model_);
    reader_ = std::thread([this] { readLoop(); });
    if (model_ == Cm15Model::CM19A) {
        // These are not answered; they make the CM19A pass on what radio remotes send.
        for (const UsbPacket& packet : Cm19StartupPackets())
            write(packet);
    }
}

void Cm15Driver::closeDevice()
{
    if (reader_.joinable()) {
        // The flag is checked between reads, so the join waits roughly one readSlice; it is
        // cleared so the next reader runs.
        stopReading_ = true;
        reader_.join();
        stopReading_ = false;
    }
    if (open_) {
        transport_->Close();
        open_ = false;
    }
}

void Cm15Driver::write(const UsbPacket& packet)
{
    std::lock_guard lock(writeMutex_);
    transport_->Write(packet);
}

void Cm15Driver::sendPacket(const UsbPacket& packet)
{
    // answer_ is cleared before the write so a late answer to the previous packet cannot satisfy
    // this wait, and the lock is released during the write so the reader can record the answer
    // meanwhile.
    std::unique_lock state(stateMutex_);
    if (readFailed_)
        throw EUsbIo(readFailure_);
    answer_ = Answer::None;
    state.unlock();
    write(packet);
    state.lock();
    // Without an answer in time the next packet goes anyway, as the interface expects.
    answered_.wait_for(state, options_.answerTimeout, [this] { return answer_ != Answer::None || readFailed_; });
    if (readFailed_)
        throw EUsbIo(readFailure_);
    // On a timeout answer_ is still None, and the packet counts as sent.
    if (answer_ == Answer::Refused)
        throw Exception(std::string("The ") + ModelName(model_) + kRefusedTail);
}

void Cm15Driver::answer(Answer value)
{
    std::lock_guard state(stateMutex_);
    answer_ = value;
    answered_.notify_all();
}

void Cm15Driver::readLoop()
{
    try {
        while (!stopReading_) {
            const UsbPacket packet = transport_->Read(options_.readSlice);
            if (!packet.empty())
                handle(packet);
        }
    } catch (const std::exception& e) {
        // Unplugged or broken: a waiting send fails now, and the next send (or the
        // interface's keeper, told here) opens it again.
        {
            // Setting the failure under stateMutex_ and notifying wakes a sendPacket that is
            // blocked in wait_for.
            std::lock_guard state(stateMutex_);
            readFailed_ = true;
            readFailure_ = e.what();
            answered_.notify_all();
        }
        // Called under the lock, so that once the handler is taken back no call is left
        // running into its owner.
        std::lock_guard lock(handlerMutex_);
        if (lostHandler_)
            lostHandler_(e.what());
    }
}

void Cm15Driver::handle(const UsbPacket& packet)
{
    switch (ClassifyCm15Packet(packet, model_)) {
    // Ready and Accepted both count as the answer to the packet in flight.
    case Cm15PacketKind::Ready:
    case Cm15PacketKind::Accepted:
        answer(Answer::Accepted);
        return;
    case Cm15PacketKind::Refused:
        answer(Answer::Refused);
        return;
    case Cm15PacketKind::ClockRequest:
        // Asked again until answered.
        write(Cm15ClockAnswer(options_.localTime()));
        return;
    case Cm15PacketKind::Data:
        break;
    }
    const auto now = options_.monotonic();
    // A packet taken as a security frame is not also fed to Feed.
    if (std::optional<SecurityFrame> frame = receiver_.FeedSecurity(packet, now)) {
        post_([weak = weak_from_this(), heard = SecurityHeard{*frame, ModelName(model_)}] {
            if (auto self = weak.lock())
                self->deliverSecurity(heard);
        });
        return;
    }
    for (const HeardEvent& heard : receiver_.Feed(packet, now)) {
        // The driver may be gone by the time the main thread gets to it.
        post_([weak = weak_from_this(), heard] {
            if (auto self = weak.lock())
                self->deliver(heard);
        });
    }
}

void Cm15Driver::deliver(const HeardEvent& heard)
{
    // The handler is copied out so it runs without handlerMutex_ held and may itself set handlers.
    HeardHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = handler_;
    }
    if (handler)
        handler(heard);
}

void Cm15Driver::deliverSecurity(const SecurityHeard& heard)
{
    SecurityHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = securityHandler_;
    }
    if (handler)
        handler(heard);
}

}  // namespace x10
