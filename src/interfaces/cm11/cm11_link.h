// The CM11A/CM12A on an open serial port: a thread of its own sends queued commands as
// blocks with the checksum handshake, answers polls with the upload they announce and
// power-fail requests with the clock, and reports what it heard.
#pragma once

#include "serial/modem_lines.h"
#include "serial/serial_port.h"
#include "x10/command.h"
#include "x10/power_line_decoder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace x10 {

// What the link reports, on its own thread; none of them may wait for the thread that
// queues commands.
struct Cm11Handlers {
    std::function<void(const PowerLineReception&)> heard;
    // A sending pass is over: everything queued has gone out or failed.
    std::function<void()> allSent;
    // A command did not get through after kAttempts tries; the rest of the pass goes on.
    std::function<void()> commsError;
    // The interface asked for its clock (it lost power).
    std::function<void()> powerFail;
    // What the link did on its own that the log should say.
    std::function<void(const std::string& text)> note;
    // The link ended on an error (the line failed); its last act.
    std::function<void(const std::string& message)> ended;
    // The local time the clock answer carries; default: now.
    std::function<std::tm()> localTime;
};

// How the link treats the port's DTR and RTS lines.
struct Cm11Lines {
    // Held high, the standby of a CM17A that sits on the port (it powers the CM17A and lets
    // the CM11A's data through); otherwise held low, since the CM11A does not use them.
    bool high = false;
    // Tests: where the line changes go instead of the port.
    std::shared_ptr<ModemLines> instead;
};

class Cm11Link {
public:
    // A block goes out this often before it counts as failed (a time-out uses one try).
    static constexpr int kAttempts = 3;
    // Replies that are neither a time-out nor the expected byte (a poll, a wrong
    // checksum) resend the block without using up an attempt, but only this often.
    static constexpr int kMaxWrongRepliesPerAttempt = 10;
    // Commands waiting at once; more are refused, never dropped unseen.
    static constexpr size_t kMaxQueued = 146;
    // How a refusal for a full queue begins.
    static constexpr const char* kQueueFull = "Queue full";

    // Opens the port on the calling thread (4800 8N1); a port that cannot be opened raises
    // the serial layer's error. `readTimeout` bounds each wait for a reply.
    Cm11Link(const std::string& devicePath, std::chrono::milliseconds readTimeout, Cm11Handlers handlers,
             Cm11Lines lines = {});
    ~Cm11Link();
    Cm11Link(const Cm11Link&) = delete;
    Cm11Link& operator=(const Cm11Link&) = delete;

    void Start();
    // Ends the thread, cutting short any wait on the line.
    void Stop();
    // The thread ended on an error.
    bool Failed() const { return failed_.load(); }

    // Told once whether the interface acknowledged the block that carries the function
    // (its 0x55); false also for a command the link never sent because it ended first.
    using Delivered = std::function<void(bool acknowledged)>;

    // Checks and encodes the command and queues its blocks, never waiting for the line.
    // A unit command is an address block and a function block; a house-wide one addresses
    // the house's unit code 0. Raises X10Error for what the power line cannot carry, and
    // then never calls `delivered`.
    void Queue(const DeviceCommand& command, Delivered delivered = {});

    // Queues a job on the port's modem lines (a CM17A frame), run on the link's thread
    // between exchanges, in turn with the commands; `done` is told once whether it ran.
    // A poll that comes meanwhile waits in the port's buffer and is answered after it.
    // Raises X10Error when the link has ended or the queue is full.
    void QueueLineJob(SharedLines::Job job, SharedLines::Done done);

private:
    struct Block {
        uint8_t bytes[2] = {};
        uint8_t count = 0;
    };
    // The address block and the function block: when the first fails the second is
    // dropped with it, since it would switch whatever units were selected before.
    struct Command {
        Block blocks[2];
        int count = 0;
        Delivered delivered;
        // Or a job on the lines instead of blocks.
        SharedLines::Job lineJob;
        SharedLines::Done lineDone;
    };

    void run() noexcept;
    // What is still queued when the link ends did not go out.
    void dropQueued() noexcept;
    void serveOnce(std::chrono::milliseconds wait);
    void sendPending();
    void runLineJob(Command& command);
    ModemLines& lines() { return lines_.instead ? *lines_.instead : portLines_; }
    void holdLines() noexcept;
    // The handshake: the block, the interface's checksum, 0x00, its 0x55. True when done.
    bool sendBlock(const uint8_t* bytes, size_t count, uint8_t checksum);
    // A house whose last address went out without a confirmed function keeps that unit
    // selected in the modules: the next function on the house would switch it too. Ends
    // the selection with a Status Request (which one-way modules ignore and two-way ones
    // only answer) before the house's next address; false when that failed.
    bool endOpenAddress(uint8_t house);
    // A poll or a power-fail request that came instead of a handshake reply.
    void answerRequest(int byte);
    void receive(int firstByte);
    void sendClock();
    int readByte();

    SerialPort port_;
    SerialModemLines portLines_{port_};
    const Cm11Lines lines_;
    const std::chrono::milliseconds readTimeout_;
    Cm11Handlers handlers_;
    std::mutex queueMutex_;
    std::deque<Command> queue_;
    bool ended_ = false;  // under queueMutex_: nothing more is taken
    PowerLineDecoder decoder_;  // link thread only
    bool sendingClock_ = false;  // link thread only
    // Link thread only: per house code, the unit left selected by a lost function, if any.
    std::array<std::optional<uint8_t>, 16> openAddress_{};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

}  // namespace x10
