// The CM15A/CM19A simulator on its own, against literal bytes from the interfaces'
// protocol notes: its radio and power-line framing, its reading of what the computer
// writes, and the device's answers and failures. The program's end-to-end tests trust
// the simulator, so a wrong byte here must fail here.

#include "cm15sim/cm15_device.h"
#include "cm15sim/cm15_wire.h"
#include "cm15sim/control_server.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace x10sim;
using Bytes = std::vector<uint8_t>;

// Each radio case is checked both ways: RadioFrameOf builds the frame from the text, and
// RadioFrameText reads the same bytes back into text.
TEST(Cm15SimWire, RadioFramesAndUploadsAreTheNotesBytes)
{
    const std::vector<std::pair<std::string, Bytes>> radio = {
        {"A1 ON", {0x20, 0x60, 0x9F, 0x00, 0xFF}},   {"b2 off", {0x20, 0x70, 0x8F, 0x30, 0xCF}},
        {"M9 ON", {0x20, 0x04, 0xFB, 0x00, 0xFF}},   {"P16 OFF", {0x20, 0x34, 0xCB, 0x78, 0x87}},
        {"C DIM", {0x20, 0x40, 0xBF, 0x98, 0x67}},   {"D BRIGHT", {0x20, 0x50, 0xAF, 0x88, 0x77}},
    };
    for (const auto& [text, bytes] : radio) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RadioFrameOf(text), bytes);
        // RadioFrameOf takes lower case, as "b2 off" shows, but RadioFrameText answers in upper
        // case, so the expected text is upper-cased first; the cast to unsigned char keeps
        // std::toupper defined for bytes above 127.
        std::string upper = text;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(RadioFrameText(bytes.data(), bytes.size()), upper);
    }
    // Refused texts: ON with a house but no unit, DIM with a unit, a house letter past P, a unit
    // past 16, an address with no function, and empty text.
    for (const char* text : {"A ON", "A1 DIM", "Q1 ON", "A17 ON", "A1", ""})
        EXPECT_EQ(RadioFrameOf(text), std::nullopt) << text;
    // 0x9F is the bitwise complement of 0x60; with 0x9E in its place the pair no longer matches,
    // so the frame must not be read as text.
    const Bytes badComplement = {0x20, 0x60, 0x9E, 0x00, 0xFF};
    EXPECT_EQ(RadioFrameText(badComplement.data(), badComplement.size()), std::nullopt);

    // Power-line uploads: an address alone makes a shorter upload than an address with a function,
    // and the dim upload is one byte longer than an ON upload.
    const std::vector<std::pair<std::string, Bytes>> uploads = {
        {"A1 ON", {0x5A, 0x03, 0x02, 0x66, 0x62}},
        {"A1", {0x5A, 0x02, 0x00, 0x66}},
        {"K7 OFF", {0x5A, 0x03, 0x02, 0x35, 0x33}},
        {"B ALL UNITS OFF", {0x5A, 0x02, 0x01, 0xE0}},
        {"E1 DIM 105", {0x5A, 0x04, 0x06, 0x16, 0x14, 0x69}},
    };
    for (const auto& [text, bytes] : uploads)
        EXPECT_EQ(PowerLineUploadOf(text), bytes) << text;
    // Refused uploads: DIM with no unit, ON with an amount, an amount of 211 (105 is taken above),
    // a bare house letter and an unknown function.
    for (const char* text : {"A DIM", "A ON 5", "A1 DIM 211", "A", "A1 SHINE"})
        EXPECT_EQ(PowerLineUploadOf(text), std::nullopt) << text;
}

// DescribeWritten reads a packet as the computer sent it, so the model matters: the same five
// radio bytes are "RF A1 ON" on a CM19A but "?" on a CM15A, which takes a radio send only behind
// its 0xEB byte.
TEST(Cm15SimWire, WrittenPacketsAreDescribed)
{
    struct Case {
        Bytes packet;
        UsbModel model;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0x04, 0x66}, UsbModel::CM15A, "A1"},
        {{0x06, 0xE3}, UsbModel::CM15A, "B OFF"},
        {{0x06, 0x24, 0x5E}, UsbModel::CM15A, "C DIM 11 steps"},
        {{0xEB, 0x20, 0x60, 0x9F, 0x00, 0xFF}, UsbModel::CM15A, "RF A1 ON"},
        {{0x20, 0x60, 0x9F, 0x00, 0xFF}, UsbModel::CM19A, "RF A1 ON"},
        {{0x20, 0x60, 0x9F, 0x00, 0xFF}, UsbModel::CM15A, "?"},
        {{0x9B, 30, 45 + 60, 6, 59, 0x02, 0x60, 0x00}, UsbModel::CM15A,
         "CLOCK 13:45:30, day 59, weekday bit 1, monitored house A"},
        {{0x80, 0x01, 0x00, 0x20, 0x14}, UsbModel::CM19A, "CM19A SET-UP"},
    };
    // PacketHex in the failure message shows which packet was misread.
    for (const Case& c : cases)
        EXPECT_EQ(DescribeWritten(c.packet, c.model), c.text) << PacketHex(c.packet);
}

// The computer's side of one simulated device, with the generation it opened.
class Cm15SimDeviceTest : public ::testing::Test {
protected:
    // The model defaults to CM15A so that Cm19SimDeviceTest can pass CM19A through the same
    // fixture.
    explicit Cm15SimDeviceTest(UsbModel model = UsbModel::CM15A) : device(model) {}

    // Writes `bytes` to the out endpoint with a one-second timeout and returns the libusb result;
    // the bytes are copied because Transfer takes a writable pointer.
    int write(const Bytes& bytes)
    {
        Bytes copy = bytes;
        int sent = 0;
        const int r = device.Transfer(generation, kOutEndpoint, copy.data(), static_cast<int>(copy.size()), &sent, 1000);
        // A successful write must have taken every byte; after a failure the count sent is not
        // checked.
        EXPECT_TRUE(r != LIBUSB_SUCCESS || sent == static_cast<int>(bytes.size()));
        return r;
    }
    // The next packet from the device; empty with `result` TIMEOUT when none came.
    Bytes read(unsigned timeoutMs = 5000, int* result = nullptr)
    {
        // The refused nine-byte Inject further down shows that eight bytes is the largest packet,
        // so this buffer fits any packet; it is then cut to the count received.
        Bytes data(8);
        int got = 0;
        const int r = device.Transfer(generation, kInEndpoint, data.data(), 8, &got, timeoutMs);
        if (result != nullptr)
            *result = r;
        data.resize(static_cast<size_t>(got));
        return data;
    }

    Cm15Device device;
    // Declared after `device`, so it is initialised from a device already built; every call passes
    // it, and after an unplug and replug the old value is refused until it is read again.
    int generation = device.Generation();
};

TEST_F(Cm15SimDeviceTest, Cm15aAsksForItsClockUntilSetAndAnswersEachCommandPacket)
{
    // Open and Claim take the generation read at construction; a second Claim of interface 0 is
    // refused as busy.
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    ASSERT_EQ(device.Claim(generation, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(device.Claim(generation, 0), LIBUSB_ERROR_BUSY) << "one claim at a time";
    // Until a clock packet is written, the CM15A keeps sending 0xA5, so two reads in a row both
    // get it.
    EXPECT_EQ(read(), Bytes{0xA5});
    EXPECT_EQ(read(), Bytes{0xA5}) << "asked again while unanswered";
    // An address, a function and a radio send are each acknowledged with a single 0x55.
    for (const Bytes& packet : {Bytes{0x04, 0x66}, Bytes{0x06, 0x62}, Bytes{0xEB, 0x20, 0x60, 0x9F, 0x00, 0xFF}}) {
        ASSERT_EQ(write(packet), LIBUSB_SUCCESS);
        EXPECT_EQ(read(), Bytes{0x55}) << PacketHex(packet);
    }
    // The 0x9B clock packet ends the requests; no read follows it for an answer.
    ASSERT_EQ(write({0x9B, 30, 45, 6, 59, 0x02, 0x60, 0x00}), LIBUSB_SUCCESS);
    int result = 0;
    // Waiting 1.5 seconds and getting only a timeout shows that the requests have stopped.
    EXPECT_EQ(read(1500, &result), Bytes{}) << "no more clock requests once set";
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
    // Written() holds the four packets taken, three commands and the clock; no notes means nothing
    // was refused.
    EXPECT_EQ(device.Written().size(), 4u);
    EXPECT_TRUE(device.Notes().empty());

    // Silent: the packet is taken but nothing answers.
    device.SetSilent(true);
    EXPECT_EQ(write({0x04, 0x66}), LIBUSB_SUCCESS);
    EXPECT_EQ(read(200, &result), Bytes{});
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
}

TEST_F(Cm15SimDeviceTest, UnplugFailsEveryCallAndAReplugIsANewDevice)
{
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    ASSERT_EQ(device.Claim(generation, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(read(), Bytes{0xA5});
    // A read that waits for ever ends when the device goes (silent: no clock request comes meanwhile).
    device.SetSilent(true);
    int waiting = 0;
    // A timeout of 0 waits without limit, so the thread returns only once Unplug ends the wait;
    // `waiting` is read only after join.
    std::thread reader([&] { read(0, &waiting); });
    device.Unplug();
    reader.join();
    EXPECT_EQ(waiting, LIBUSB_ERROR_NO_DEVICE);
    // Even with answers allowed again, every read, write and Inject fails while the device is
    // unplugged.
    device.SetSilent(false);
    int result = 0;
    read(100, &result);
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(write({0x04, 0x66}), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(device.Inject({0x5A, 0x02, 0x00, 0x66}));

    // After Replug an Inject is taken, but the unplug and replug that follow throw that reception
    // away with the device that held it.
    device.Replug();
    ASSERT_TRUE(device.Inject({0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF}));
    device.Unplug();
    device.Replug();
    // The generation read at the start belongs to the first device and is still refused; only the
    // new value opens the new device.
    EXPECT_EQ(device.Open(generation), LIBUSB_ERROR_NO_DEVICE) << "the old device stays gone";
    generation = device.Generation();
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    ASSERT_EQ(device.Claim(generation, 0), LIBUSB_SUCCESS);
    EXPECT_EQ(read(), Bytes{0xA5}) << "nothing from before the unplug";
    EXPECT_TRUE(device.Notes().empty());
}

// Transfers work here without a Claim; each refusal leaves a note, and the notes are read back in
// order at the end.
TEST_F(Cm15SimDeviceTest, WhatNoDeviceTakesIsRefusedAndNoted)
{
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    // Nine bytes are one more than a packet holds, so the write is refused with INVALID_PARAM.
    EXPECT_EQ(write(Bytes(9, 0x04)), LIBUSB_ERROR_INVALID_PARAM);
    ASSERT_TRUE(device.Inject({0x5D, 0x20, 0x60, 0x9F, 0x00, 0xFF}));
    // The refused Inject returns false but adds no note, as the list checked below shows.
    EXPECT_FALSE(device.Inject(Bytes(9, 0x5A))) << "a packet has eight bytes at most";
    Bytes small(4);
    int got = 0;
    // The clock request fits; the six-byte reception does not.
    EXPECT_EQ(device.Transfer(generation, kInEndpoint, small.data(), 4, &got, 1000), LIBUSB_SUCCESS);
    EXPECT_EQ(device.Transfer(generation, kInEndpoint, small.data(), 4, &got, 1000), LIBUSB_ERROR_OVERFLOW);
    // 0x83 is not an endpoint of this device as built, so the read is refused and noted; the note
    // gives the endpoint in hex.
    EXPECT_EQ(device.Transfer(generation, 0x83, small.data(), 4, &got, 1000), LIBUSB_ERROR_INVALID_PARAM);
    // Close does not clear the notes.
    device.Close(generation);
    EXPECT_EQ(device.Notes(), (std::vector<std::string>{"a packet of 9 bytes written",
                                                        "a read of 4 bytes for a packet of 6",
                                                        "a transfer on endpoint 83"}));
}

class Cm19SimDeviceTest : public Cm15SimDeviceTest {
protected:
    Cm19SimDeviceTest() : Cm15SimDeviceTest(UsbModel::CM19A) {}
};

// A CM19A sends no clock request, answers its set-up packet with nothing, and answers a radio
// frame with one 0xFF.
TEST_F(Cm19SimDeviceTest, AcceptsRadioFramesAndTakesSetUpSilently)
{
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    int result = 0;
    EXPECT_EQ(read(200, &result), Bytes{}) << "a CM19A has no clock to ask for";
    EXPECT_EQ(write({0x80, 0x01, 0x00, 0x20, 0x14}), LIBUSB_SUCCESS);
    EXPECT_EQ(write({0x20, 0x60, 0x9F, 0x00, 0xFF}), LIBUSB_SUCCESS);
    EXPECT_EQ(read(), Bytes{0xFF});
    EXPECT_EQ(read(200, &result), Bytes{});
    EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
}

// Built with in endpoint 0x83 and out endpoint 0x04, the device refuses the usual out endpoint and
// notes it as 02; the moved endpoints carry the frame and its 0xFF answer.
TEST(Cm15SimDevice, MovedEndpointsTakeTransfersThereOnly)
{
    Cm15Device device(UsbModel::CM19A, {0x83, 0x04});
    const int generation = device.Generation();
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    Bytes frame = {0x20, 0x60, 0x9F, 0x00, 0xFF};
    int sent = 0;
    EXPECT_EQ(device.Transfer(generation, kOutEndpoint, frame.data(), 5, &sent, 1000), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(device.Transfer(generation, 0x04, frame.data(), 5, &sent, 1000), LIBUSB_SUCCESS);
    Bytes answer(8);
    EXPECT_EQ(device.Transfer(generation, 0x83, answer.data(), 8, &sent, 1000), LIBUSB_SUCCESS);
    EXPECT_EQ(answer[0], 0xFF);
    EXPECT_EQ(device.Notes(), std::vector<std::string>{"a transfer on endpoint 02"});
}

// HandleControlRequest answers with lines that end in "ok" or in one starting "error"; rf
// receptions are framed per model, behind 0x5D on a CM15A and bare on a CM19A.
TEST(Cm15SimControl, ReceptionsAreFramedAsTheModelSendsThem)
{
    Cm15Device cm15(UsbModel::CM15A);
    EXPECT_EQ(HandleControlRequest(cm15, "rf A1 ON"),
              (std::vector<std::string>{"injected 5D 20 60 9F 00 FF", "ok"}));
    EXPECT_EQ(HandleControlRequest(cm15, "plc A1 ON"), (std::vector<std::string>{"injected 5A 03 02 66 62", "ok"}));
    // inject takes hex bytes as written and echoes each with two digits, so "2" comes back as
    // "02"; a bad digit, or no bytes at all, is an error.
    EXPECT_EQ(HandleControlRequest(cm15, "inject 5D 29 11"), (std::vector<std::string>{"injected 5D 29 11", "ok"}));
    EXPECT_EQ(HandleControlRequest(cm15, "inject 5D 2"), (std::vector<std::string>{"injected 5D 02", "ok"}));
    EXPECT_EQ(HandleControlRequest(cm15, "inject 5DX").back().rfind("error", 0), 0u);
    EXPECT_EQ(HandleControlRequest(cm15, "inject").back().rfind("error", 0), 0u);

    Cm15Device cm19(UsbModel::CM19A);
    EXPECT_EQ(HandleControlRequest(cm19, "rf A1 ON"), (std::vector<std::string>{"injected 20 60 9F 00 FF", "ok"}));
    // A CM19A has no power line, so plc is refused there.
    EXPECT_EQ(HandleControlRequest(cm19, "plc A1 ON").back().rfind("error", 0), 0u);
    // status gives model, plug, open, claim and silence in that order, as they stand on a fresh
    // device.
    EXPECT_EQ(HandleControlRequest(cm19, "status"), (std::vector<std::string>{"status CM19A plugged closed unclaimed loud", "ok"}));
}

// Runs the built client program, whose path is X10_CM15SIM_CLIENT, through std::system against a
// live ControlServer, feeding it requests from a file and reading its output back.
TEST(Cm15SimClient, PrintsWhatTheComputerWroteAndPassesRequestsOn)
{
    char folder[] = "/tmp/cm15sim-client-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path dir = folder;
    Cm15Device device(UsbModel::CM15A);
    ControlServer server(device, (dir / "control").string());
    const int generation = device.Generation();
    ASSERT_EQ(device.Open(generation), LIBUSB_SUCCESS);
    // Both packets are written before the client connects, and the output must still show them.
    for (Bytes packet : {Bytes{0x04, 0x66}, Bytes{0xEB, 0x20, 0x60, 0x9F, 0x00, 0xFF}}) {
        int sent = 0;
        ASSERT_EQ(device.Transfer(generation, kOutEndpoint, packet.data(), static_cast<int>(packet.size()), &sent, 1000),
                  LIBUSB_SUCCESS);
    }
    // Three requests: a radio reception, an unknown word, and quit.
    std::ofstream(dir / "input") << "rf A1 ON\nshine\nquit\n";
    const std::string command = std::string(X10_CM15SIM_CLIENT) + " " + (dir / "control").string() + " < " +
                                (dir / "input").string() + " > " + (dir / "output").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::stringstream output;
    output << std::ifstream(dir / "output").rdbuf();
    const std::string text = output.str();
    // The status line appears though no request asked for it; each written packet is printed as
    // hex after "PC" with its description, and the unknown word gets an error.
    for (const char* line : {"status CM15A plugged open unclaimed clock-unset loud\n", " PC 04 66  A1\n",
                             " PC EB 20 60 9F 00 FF  RF A1 ON\n", "injected 5D 20 60 9F 00 FF\n",
                             "error unknown request"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
    std::filesystem::remove_all(dir);
}

// A socket file left by an earlier bind is replaced, but a regular file at the path makes
// ControlServer throw and stays as it was.
TEST(Cm15SimControl, TheSocketReplacesAStaleOneButNoOtherFile)
{
    char folder[] = "/tmp/cm15sim-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path dir = folder;
    const std::string path = (dir / "control").string();
    Cm15Device device(UsbModel::CM15A);

    // A stale socket: bound by a run that ended without removing it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed address{} supplies it after the path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // A temporary ControlServer, built and destroyed within the one expression.
    EXPECT_NO_THROW(ControlServer(device, path));

    std::ofstream(path) << "keep";
    EXPECT_THROW(ControlServer(device, path), std::runtime_error);
    std::string kept;
    std::ifstream(path) >> kept;
    EXPECT_EQ(kept, "keep");
    std::filesystem::remove_all(dir);
}

}  // namespace
