// A simulated CM15A or CM19A as its USB side behaves: it is plugged in or not, opened,
// claimed, written to and read from in interrupt packets of at most eight bytes, with
// libusb's error codes.
//
// The CM15A asks for its clock (A5) when it is opened and again about once a second
// until a clock message comes (9B, six bytes and 00, taken without an answer); it
// answers each command packet (04, 06, EB) with 55.
// The CM19A answers each radio frame with FF and set-up packets (80...) with nothing.
// A silent device answers nothing and asks nothing. What it heard (injected) waits in
// its queue until the computer reads it. Unplugged, every call on it fails with
// LIBUSB_ERROR_NO_DEVICE, a read that waits among them; plugged in again it is a new
// device: the old handles stay dead and its queue starts empty.
//
// What the computer does that a real device would not take is kept as a note
// ("closed with a transfer pending"), so tests can show the program never does it.
#pragma once

#include "cm15sim/cm15_wire.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace x10sim {

// The device's endpoints (interface 0, configuration 1), unless moved as on newer CM19A units.
inline constexpr uint8_t kInEndpoint = 0x81;
inline constexpr uint8_t kOutEndpoint = 0x02;
struct Endpoints {
    uint8_t in = kInEndpoint;
    uint8_t out = kOutEndpoint;
};

struct WrittenPacket {
    std::chrono::system_clock::time_point time;
    Packet bytes;
};

class Cm15Device {
public:
    explicit Cm15Device(UsbModel model, Endpoints endpoints = {});

    UsbModel Model() const { return model_; }
    Endpoints InterruptEndpoints() const { return endpoints_; }
    uint16_t ProductId() const { return model_ == UsbModel::CM15A ? kCm15Product : kCm19Product; }

    // The device's life: each plug-in is a generation; handles belong to one.
    int Generation() const;
    bool Plugged() const;
    void Unplug();
    void Replug();
    void SetSilent(bool silent);

    // The computer's side, each with a libusb result code.
    int Open(int generation);
    void Close(int generation);
    int Claim(int generation, int interface);
    int Release(int generation, int interface);
    // One interrupt transfer; a timeout of 0 waits for ever, as libusb's does.
    int Transfer(int generation, uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs);

    // The test's side. Inject queues one packet the device sends (1 to 8 bytes); false
    // while unplugged.
    bool Inject(Packet packet);
    std::vector<WrittenPacket> Written() const;
    void ClearWritten();
    std::vector<std::string> Notes() const;
    // Keeps a note of a mistake the USB layer saw.
    void Note(std::string text);
    // "CM15A plugged open claimed clock-set loud", the words of each state.
    std::string Status() const;

private:
    bool current(int generation) const { return plugged_ && generation == generation_; }
    int read(std::unique_lock<std::mutex>& lock, int generation, uint8_t* data, int length, int* transferred,
             unsigned timeoutMs);
    int write(const uint8_t* data, int length, int* transferred);
    void answer(const Packet& packet);
    void note(std::string text);

    const UsbModel model_;
    const Endpoints endpoints_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int generation_ = 1;
    bool plugged_ = true;
    bool silent_ = false;
    int opened_ = 0;  // handles open on this generation
    bool claimed_ = false;
    int pending_ = 0;  // transfers under way
    bool clockSet_ = false;
    std::chrono::steady_clock::time_point nextClockRequest_{};
    std::deque<Packet> toComputer_;
    std::vector<WrittenPacket> written_;
    std::vector<std::string> notes_;
};

}  // namespace x10sim
