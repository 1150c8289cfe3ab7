// The CM15A/CM19A driver. The device is opened by Open (the interface's keeper calls it
// at start and after a loss) or by a send, and again after an I/O error or an unplug. A reader thread keeps an IN transfer pending while the device is
// open: it takes the answers to sent packets, answers clock requests, and hands what
// the device heard to the main thread.
#pragma once

#include "interfaces/cm15/cm15_receive.h"
#include "interfaces/cm15/usb_driver.h"
#include "interfaces/cm15/usb_transport.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace x10 {

// "The CM15A refused the command", "The CM15A failed: <why>".
inline constexpr const char* kRefusedTail = " refused the command";
inline constexpr const char* kFailedTail = " failed: ";

class Cm15Driver : public UsbDriver, public std::enable_shared_from_this<Cm15Driver> {
public:
    // Runs a call later on the main thread.
    using Post = std::function<void(std::function<void()>)>;

    struct Options {
        // One packet in flight: the next goes after the answer, or after this long.
        std::chrono::milliseconds answerTimeout{2000};
        // How long one pending read lasts before the reader checks whether to stop.
        std::chrono::milliseconds readSlice{100};
        std::function<std::tm()> localTime;                                // default: now
        std::function<std::chrono::steady_clock::time_point()> monotonic;  // default: now
    };

    // Counts the devices attached now: AttachedAtStart.
    static std::shared_ptr<Cm15Driver> Create(std::unique_ptr<UsbTransport> transport, Post post, Options options);
    static std::shared_ptr<Cm15Driver> Create(std::unique_ptr<UsbTransport> transport, Post post)
    {
        return Create(std::move(transport), std::move(post), Options{});
    }
    ~Cm15Driver() override;

    std::string Version() const override;
    int AttachedAtStart() const override;
    // Checks the command before the device is opened, then waits until every packet of
    // it is answered (or timed out). An I/O error reopens the device once and goes on
    // from the packet that failed.
    void Send(const DeviceCommand& command) override;
    void SetHeardHandler(HeardHandler handler) override;
    void SetSecurityHandler(SecurityHandler handler) override;
    void Open() override;
    void SetLostHandler(LostHandler handler) override;

private:
    struct Private {};

public:
    Cm15Driver(Private, std::unique_ptr<UsbTransport> transport, Post post, Options options);

private:
    enum class Answer { None, Accepted, Refused };

    void ensureOpen();
    void closeDevice();
    void sendPacket(const UsbPacket& packet);
    void write(const UsbPacket& packet);
    void readLoop();
    void handle(const UsbPacket& packet);
    void answer(Answer value);
    void deliver(const HeardEvent& heard);
    void deliverSecurity(const SecurityHeard& heard);

    std::unique_ptr<UsbTransport> transport_;
    Post post_;
    Options options_;
    int attachedAtStart_ = 0;

    std::mutex sendMutex_;   // one command at a time; guards open_, model_, reader_
    std::mutex writeMutex_;  // the reader answers clock requests between a sender's packets
    bool open_ = false;
    Cm15Model model_ = Cm15Model::CM15A;
    std::thread reader_;
    std::atomic<bool> stopReading_{false};
    Cm15Receiver receiver_;  // reader thread only

    std::mutex stateMutex_;
    std::condition_variable answered_;
    Answer answer_ = Answer::None;
    bool readFailed_ = false;
    std::string readFailure_;

    std::mutex handlerMutex_;
    HeardHandler handler_;
    SecurityHandler securityHandler_;
    LostHandler lostHandler_;
};

}  // namespace x10
