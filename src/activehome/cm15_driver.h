// The CM15A/CM19A driver behind the USB interface layer. The device is opened on the
// first send, and again after an I/O error or an unplug. A reader thread keeps an IN
// transfer pending while the device is open: it takes the answers to sent packets,
// answers clock requests, and hands receptions to the main thread (the reserved
// parameter of a reception names the model, "CM15A" or "CM19A").
#pragma once

#include "activehome/activehome.h"
#include "activehome/cm15_receive.h"
#include "activehome/usb_transport.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace x10 {

class Cm15UsbDriver : public X10UsbDriver, public std::enable_shared_from_this<Cm15UsbDriver> {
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

    // Counts the devices attached now; that count is the status value.
    static std::shared_ptr<Cm15UsbDriver> Create(std::unique_ptr<UsbTransport> transport, Post post,
                                                 Options options);
    static std::shared_ptr<Cm15UsbDriver> Create(std::unique_ptr<UsbTransport> transport, Post post)
    {
        return Create(std::move(transport), std::move(post), Options{});
    }
    ~Cm15UsbDriver() override;

    std::string Version() const override;
    int StatusValue() const override;
    // Waits until every packet of the command is answered (or timed out). An I/O error
    // reopens the device once and goes on from the packet that failed.
    void SendAction(const std::string& action, const std::string& parameters) override;
    void SetReceiveHandler(ReceiveHandler handler) override;

private:
    struct Private {};

public:
    Cm15UsbDriver(Private, std::unique_ptr<UsbTransport> transport, Post post, Options options);

private:
    enum class Answer { None, Accepted, Refused };

    void ensureOpen();
    void closeDevice();
    void sendPacket(const UsbPacket& packet);
    void write(const UsbPacket& packet);
    void readLoop();
    void handle(const UsbPacket& packet);
    void answer(Answer value);
    // The reserved parameter names the model that heard it.
    void deliver(const Cm15Reception& reception, const std::string& model);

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
    ReceiveHandler handler_;
};

}  // namespace x10
