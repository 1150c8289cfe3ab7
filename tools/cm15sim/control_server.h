// The simulator's control socket: a Unix socket on which a test or the command-line
// client drives the simulated device, one request line at a time. Every request is
// answered with zero or more lines and then "ok" or "error <why>":
//
//   inject 5D 20 60 9F 00 FF   the device sends these bytes (1 to 8) as one packet
//   plc A1 ON                  a power-line reception, framed as the CM15A uploads it
//                              ("A1", "A ON", "A DIM 105" with the upload's amount byte)
//   rf A1 ON                   a radio reception, framed as the model sends it
//   unplug | replug            the device goes away, or comes back as a new one
//   silent | normal            stop or resume answering (no 55, FF or clock request)
//   packets [from]             "packet <index> <unix time in ms> <hex>" for each packet
//                              the computer wrote, from the index on (0 by default)
//   clear                      forget the packets written so far (indexes start again)
//   notes                      "note <text>" for what the computer did that the device
//                              would not take
//   status                     "status CM15A plugged open claimed clock-set loud"
#pragma once

#include "cm15sim/cm15_device.h"

#include <string>
#include <thread>
#include <vector>

namespace x10sim {

// One request line against the device: the reply's lines, the last "ok" or "error ...".
std::vector<std::string> HandleControlRequest(Cm15Device& device, const std::string& line);

class ControlServer {
public:
    // Listens on `path` (a stale socket there is replaced, any other file kept) and serves on a thread of its
    // own; throws std::runtime_error when it cannot.
    ControlServer(Cm15Device& device, const std::string& path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    void run();

    Cm15Device& device_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace x10sim
