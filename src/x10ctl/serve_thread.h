// The serve threads of the controller component: each owns the serial port and
// the two byte queues, sends queued command blocks and turns what the interface
// sends into events.
#pragma once

#include "common/object.h"
#include "serial/serial_port.h"
#include "x10ctl/buffer.h"
#include "x10ctl/codes.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace x10 {

class TvyrX10;

class TvyrX10ServeThread : public Object {
public:
    // Opens the port on the calling thread; a port that cannot be opened raises
    // the serial layer's error and nothing of the thread remains. The owner's
    // handlers are called from the thread; the owner need not be open itself.
    TvyrX10ServeThread(TvyrX10* owner, const std::string& port, int baud, std::chrono::milliseconds readTimeout);
    ~TvyrX10ServeThread() override;

    void Start();
    // Asks the loop to end and waits until the thread has ended. Waits and reads
    // in progress are cut short.
    void Stop();
    // The thread ended on an error (the serial line failed, a handler raised).
    bool Failed() const { return failed_.load(); }

    std::atomic<bool> StopRequested{false};

    // The command operations, on the caller's thread: they check, encode and queue,
    // and never wait for the line (the serve thread sends outside the queue's lock).
    // Amounts outside 0 to 100 are refused. The base supports none.
    virtual void DeviceAllUnitsOff(char house);
    virtual void DeviceAllLightsOn(char house);
    virtual void DeviceAllLightsOff(char house);
    virtual void DeviceOff(char house, int device);
    virtual void DeviceOn(char house, int device);
    virtual void DeviceDim(char house, int device, int value);
    virtual void DeviceBright(char house, int device, int value);
    virtual void DeviceStatus(char house, int device);
    virtual void SetRingIndicator(bool enable);

protected:
    static constexpr int kLoopWaitMs = 300;

    // One pass of the loop: waits up to `wait` for the interface, takes what it
    // sent, then sends what is queued.
    void ServeOnce(std::chrono::milliseconds wait);
    virtual void SendPending();
    virtual void ReceiveFromInterface(int firstByte);
    virtual void ParseReceived() {}

    void wakeLoop() { SerialPort.Wake(); }
    // One byte from the interface, or -1 after the read time-out.
    int readByte();

    x10::SerialPort SerialPort;
    TvyrX10* const Owner;
    TvyrX10Buffer TxQueue;
    TvyrX10Buffer RxQueue;
    const std::chrono::milliseconds ReadTimeout;

private:
    void run() noexcept;
    void Execute();

    std::thread thread_;
    std::atomic<bool> failed_{false};
};

// The CM11A/CM12A power-line interface: blocks with the checksum handshake,
// polls and uploads, and the clock answer (with its own handshake) to a power-fail request.
class TvyrX10CM11ServeThread : public TvyrX10ServeThread {
public:
    static constexpr int kMaxPending = 11;
    // A block goes out this often before it counts as failed (a time-out uses one try).
    static constexpr int kAttempts = 3;
    // Replies that are neither a time-out nor the expected byte (a poll, a wrong
    // checksum) resend the block without using up an attempt, but only this often.
    static constexpr int kMaxWrongRepliesPerAttempt = 10;

    TvyrX10CM11ServeThread(TvyrX10* owner, const std::string& port, std::chrono::milliseconds readTimeout);

    // A command is an address block and a function block, queued together. When
    // the address block fails, the function block is dropped with it (it would
    // switch whatever units were selected before) and one comms error is raised.
    void DeviceAllUnitsOff(char house) override;
    void DeviceAllLightsOn(char house) override;
    void DeviceAllLightsOff(char house) override;
    void DeviceOff(char house, int device) override;
    void DeviceOn(char house, int device) override;
    void DeviceDim(char house, int device, int value) override;
    void DeviceBright(char house, int device, int value) override;
    void DeviceStatus(char house, int device) override;
    void SetRingIndicator(bool enable) override;

protected:
    void SendPending() override;
    void ReceiveFromInterface(int firstByte) override;
    void ParseReceived() override;

private:
    struct Block {
        uint8_t bytes[2] = {};
        uint8_t count = 0;
    };
    static constexpr int kMaxBlocksPerCommand = 2;
    struct Command {
        Block blocks[kMaxBlocksPerCommand];
        int count = 0;
    };

    void queueCommand(char house, TvyrX10Functions function, int dims, const int* device);
    void queue(const Command& command);
    // Takes the oldest command out of the transmit queue; the caller holds its lock.
    Command takeCommand();
    // The handshake: the block, the interface's checksum, 0x00, its 0x55. True when done.
    bool sendBlock(const uint8_t* bytes, size_t count, uint8_t checksum);
    // A poll or a power-fail request that came instead of a handshake reply.
    void answerRequest(int byte);
    void sendClock();
    void raiseReceived(char house, int device, TvyrX10Functions function, int value);
    void addPending(int device);

    bool sendingClock_ = false;  // serve thread only
    int LastDeviceCode = -1;
    int PendingDevices[kMaxPending] = {};
    int PendingCount = 0;
};

}  // namespace x10
