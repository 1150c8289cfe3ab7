// Plays a CM11A power-line interface on a pseudo-terminal: the program under test
// opens the slave side as its serial port; the simulator answers on the master.
//
// It keeps to the interface's handshakes byte for byte: a block (header with bit 2
// set, then the code; the dim bits of an address block are ignored) or a ring
// block is answered with its checksum, and 0x00 then with 0x55; the clock message
// (0x9B and six bytes) is answered with the sum of those six, and 0x00 with 0x55.
// While it asks for something (a poll, a power-fail request) it answers no block
// and repeats the request about once a second until it is answered: 0xC3 for a
// poll, a clock message with its handshake for a power failure.
//
// Its codes are its own (cm11_wire.h), not the program's. A clock message whose fields
// are out of range is answered all the same and marked "(malformed clock)".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace x10sim {

class Cm11Simulator {
public:
    using Clock = std::chrono::steady_clock;

    // Opens a new pseudo-terminal and starts answering on it.
    Cm11Simulator();
    ~Cm11Simulator();
    Cm11Simulator(const Cm11Simulator&) = delete;
    Cm11Simulator& operator=(const Cm11Simulator&) = delete;

    // The device path the program under test opens, such as /dev/pts/3.
    const std::string& SlavePath() const { return slavePath_; }

    // Behaviour.
    void SetSilent(bool silent);             // answer nothing at all
    void SetWrongChecksums(int count);       // the next `count` checksums are off by one
    // The next `count` function blocks are lost: not answered and not sent on the power
    // line, so that the units addressed before stay selected in the modules.
    void DropFunctionBlocks(int count);
    // Line noise: these bytes arrive before the next 0x55 (the block still goes out).
    void NoiseBeforeNextReady(std::vector<uint8_t> noise);
    // How often an unanswered poll or power-fail request comes again (1 s, as the hardware).
    void SetRequestRepeat(std::chrono::milliseconds interval);
    // Answer the next block (the next one whose checksum is `checksum`, if given)
    // with a poll (0x5A) instead of its checksum, then send `upload` (size byte
    // first) when the computer answers 0xC3.
    void PollInsteadOfNextChecksum(std::vector<uint8_t> upload, std::optional<uint8_t> checksum = std::nullopt);
    // A poll while idle: 0x5A, then `upload` after the 0xC3.
    void SendPoll(std::vector<uint8_t> upload);
    // A power-fail request (0xA5), repeated until a clock message is set with its
    // handshake; each clock message received appears in ClockAnswers.
    void SendPowerFail();
    // The interface is unplugged: the pseudo-terminal goes away.
    void Unplug();

    // What happened, in order: "PC 04 66" for bytes the computer sent as one unit,
    // "IF 6A" for what the simulator sent.
    std::vector<std::string> Transcript() const;
    // Decoded commands: "A1 ON", "A1 DIM 3", "A ALL UNITS OFF", "RING ON".
    std::vector<std::string> Commands() const;
    std::vector<std::array<uint8_t, 7>> ClockAnswers() const;
    // When the first byte from the computer arrived since the last reset.
    std::optional<Clock::time_point> FirstByteTime() const;
    void ResetFirstByteTime();
    void ClearRecords();

    // Waits until `condition` holds on the records (checked whenever they change).
    bool WaitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Called for every new transcript or command line (the simulator program prints them).
    void OnRecord(std::function<void(const std::string&)> callback);

    // What an upload (size byte first) says, one entry per event as the interface
    // means it: mask bit i belongs to data byte i (1 a function, 0 an address), and
    // the byte after a Dim or Bright is its amount (0 to 210). {"A1", "A DIM 105", "A ON"}.
    static std::vector<std::string> DecodeUpload(const std::vector<uint8_t>& upload);

private:
    enum class Awaiting { Nothing, Block, Ring, Clock };

    void run();
    void handle(uint8_t byte);
    void answerChecksum(uint8_t sum, Awaiting what, bool clock);
    void startRequest(uint8_t request, std::optional<std::vector<uint8_t>> upload);
    void repeatRequest();
    void wake(char why);
    void send(const std::vector<uint8_t>& bytes);
    void record(std::string line, bool command = false);
    void decodeBlock(uint8_t header, uint8_t code);

    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the terminal alive while the program under test reopens it
    int controlFds_[2] = {-1, -1};
    std::string slavePath_;
    std::thread thread_;

    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool silent_ = false;
    int wrongChecksums_ = 0;
    int dropFunctions_ = 0;
    std::vector<uint8_t> noiseBeforeReady_;
    std::chrono::milliseconds repeat_{1000};
    std::optional<std::vector<uint8_t>> pollInstead_;
    std::optional<uint8_t> pollInsteadChecksum_;
    std::optional<std::vector<uint8_t>> pendingUpload_;
    // The request the interface repeats until it is answered (0x5A or 0xA5), if any.
    std::optional<uint8_t> request_;
    Clock::time_point nextRepeat_{};
    std::vector<std::string> transcript_;
    std::vector<std::string> commands_;
    std::vector<std::array<uint8_t, 7>> clocks_;
    std::optional<Clock::time_point> firstByte_;
    std::function<void(const std::string&)> onRecord_;

    // Receive state (simulator thread only).
    enum class State { Idle, Code, Clock } state_ = State::Idle;
    uint8_t header_ = 0;
    std::vector<uint8_t> clockBytes_;
    Awaiting awaiting_ = Awaiting::Nothing;
    std::array<uint8_t, 2> awaitingBlock_{};
    // What the modules of each house (A first) have selected: the units addressed since
    // the house's last function. They stay selected for later functions of the house until
    // an address after a function starts a new selection; other houses do not touch them.
    struct Selection {
        std::vector<int> units;
        bool functionSince = false;
    };
    std::array<Selection, 16> selections_{};
};

// "04 66" for the bytes.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace x10sim
