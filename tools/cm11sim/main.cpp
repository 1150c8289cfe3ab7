// cm11-simulator: plays a CM11A on a pseudo-terminal, to try the program without hardware.
//
// It prints the terminal's path; set ComDevice1 to it in the settings (or point
// the program's COM port at it) and choose the CM11A interface. Commands on
// standard input:
//   poll 02 01 62   send a poll and then the upload given in hex (size byte first);
//                   prints what the upload means
//   powerfail       ask for the clock until it is set, and print what it was set to
//   silent | normal stop or resume answering (from the next byte on); the word is
//                   printed back once it holds
//   wrong N         give N wrong checksums
//   firstbyte       print "first byte <microseconds since 1970>" of the first byte the
//                   PC sent since the last firstbyte ("first byte none" if none), for
//                   benchmarks that time the line against another clock
//   quit

#include "cm11sim/cm11_simulator.h"
#include "cm11sim/cm11_wire.h"

#include <chrono>
#include <iostream>
#include <sstream>

int main()
{
    x10sim::Cm11Simulator simulator;
    std::cout << simulator.SlavePath() << std::endl;
    simulator.OnRecord([&simulator](const std::string& line) {
        std::cout << line << std::endl;
        // A clock message is recorded once it is among the clock answers.
        if (line.rfind("PC 9B ", 0) == 0 && !simulator.ClockAnswers().empty())
            if (const auto setting = x10sim::DecodeClock(simulator.ClockAnswers().back()))
                std::cout << "clock set: " << x10sim::DescribeClock(*setting) << std::endl;
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") {
            break;
        } else if (command == "poll") {
            std::vector<uint8_t> upload;
            std::string hex;
            while (words >> hex)
                upload.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
            std::cout << "upload:";
            for (const std::string& event : x10sim::Cm11Simulator::DecodeUpload(upload))
                std::cout << " " << event << ";";
            std::cout << std::endl;
            simulator.SendPoll(upload);
        } else if (command == "powerfail") {
            simulator.SendPowerFail();
        } else if (command == "silent" || command == "normal") {
            simulator.SetSilent(command == "silent");
            // Said back, so that a driver knows which bytes meet which behaviour.
            std::cout << command << std::endl;
        } else if (command == "wrong") {
            int count = 1;
            words >> count;
            simulator.SetWrongChecksums(count);
        } else if (command == "firstbyte") {
            const auto first = simulator.FirstByteTime();
            simulator.ResetFirstByteTime();
            if (!first) {
                std::cout << "first byte none" << std::endl;
                continue;
            }
            // The steady clock's moment on the system clock, which a browser's clock also follows.
            const auto at = std::chrono::system_clock::now() - (x10sim::Cm11Simulator::Clock::now() - *first);
            std::cout << "first byte "
                      << std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count()
                      << std::endl;
        } else if (!command.empty()) {
            std::cerr << "commands: poll <hex bytes>, powerfail, silent, normal, wrong N, firstbyte, quit"
                      << std::endl;
        }
    }
    return 0;
}
