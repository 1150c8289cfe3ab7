// The built program on a CM15A or CM19A, end to end: the simulator stands in for libusb
// (libcm15sim.so, preloaded), so the program's own libusb transport, driver and decoder
// run as they do on hardware. The bytes expected here are written out from the
// interfaces' protocol notes, not taken from the program's tables.

#include "cm11sim/cm11_wire.h"
#include "support/cm15sim_program.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <future>

namespace {

using namespace x10test;
using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

bool isClockAnswer(const Bytes& p)
{
    return p.size() == 8 && p[0] == 0x9B && p[7] == 0x00;
}

Packets withoutClock(Packets packets)
{
    std::erase_if(packets, isClockAnswer);
    return packets;
}

class Cm15UsbProgramTest : public ::testing::Test {
protected:
    void start(const std::string& model = "cm15a", const std::string& endpoints = "")
    {
        program_.emplace(model);
        if (!endpoints.empty())
            program_->SetEnvironment("CM15SIM_ENDPOINTS", endpoints);
        ASSERT_TRUE(program_->Start()) << program_->Failure();
    }

    void TearDown() override
    {
        if (!program_)
            return;
        // Nothing the program did would have upset a real device, and it ends cleanly.
        EXPECT_EQ(program_->Notes(), std::vector<std::string>{});
        EXPECT_EQ(program_->Stop(), 0) << program_->StandardError() << program_->Log();
    }

    Cm15SimProgram& program() { return *program_; }

    // The slot's "state" and "source" as the web API gives them.
    std::pair<std::string, std::string> stateOf(const std::string& address)
    {
        httplib::Client web("127.0.0.1", program_->HttpPort());
        const auto response = web.Get("/api/devices", {{"Authorization", "Bearer lanterns5086"}});
        if (!response || response->status != 200)
            return {};
        const QJsonArray devices =
            QJsonDocument::fromJson(QByteArray::fromStdString(response->body)).object()["devices"].toArray();
        for (const QJsonValue& device : devices)
            if (device["address"].toString().toStdString() == address)
                return {device["state"].toString().toStdString(), device["source"].toString().toStdString()};
        return {};
    }

    bool heardAs(const std::string& address, const std::string& state)
    {
        return WaitUntil([&] { return stateOf(address) == std::pair<std::string, std::string>{state, "heard"}; }, 30s);
    }

    // The device is open from the start; a first command shows it answers.
    void openWith(const std::string& request)
    {
        ASSERT_EQ(program_->Tcp(request).value_or("no reply").rfind("MSG~", 0), 0u) << program_->Log();
    }

    // The main interface as GET /api/status tells it.
    QJsonObject interfaceStatus()
    {
        httplib::Client web("127.0.0.1", program_->HttpPort());
        const auto response = web.Get("/api/status", {{"Authorization", "Bearer lanterns5086"}});
        if (!response || response->status != 200)
            return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(response->body)).object()["interface"].toObject();
    }

    bool deviceOpen()
    {
        return WaitUntil([&] { return program().Control("status").value_or(std::vector<std::string>{}) ==
                                      std::vector<std::string>{"status CM15A plugged open claimed clock-set loud"}; },
                         30s);
    }

    std::optional<Cm15SimProgram> program_;
};

TEST_F(Cm15UsbProgramTest, CommandsGoOutAsTheirUsbPacketsOnceTheClockIsSet)
{
    start();
    // One CM15A attached at start, counted through the simulator's libusb.
    EXPECT_TRUE(program().Logged("  INIT >X10 COM v1\r\n"));
    EXPECT_TRUE(program().Logged("  INIT >X10 DLL v1.0.0.15\r\n"));

    // Opened by the first command, the CM15A asks for its clock and is answered.
    ASSERT_EQ(program().Tcp("DEVICE~sendplc~\"A1 ON\""), "MSG~SENDPLC A1 ON");
    Packets first = program().Packets();
    EXPECT_EQ(withoutClock(first), (Packets{{0x04, 0x66}, {0x06, 0x62}}));
    const auto clock = std::find_if(first.begin(), first.end(), isClockAnswer);
    ASSERT_NE(clock, first.end()) << "no clock answer";
    std::array<uint8_t, 7> message{};
    std::copy_n(clock->begin(), 7, message.begin());
    const auto setting = x10sim::DecodeClock(message);
    ASSERT_TRUE(setting) << "malformed clock";
    EXPECT_EQ(setting->monitoredHouse, 'A');
    EXPECT_TRUE(WaitUntil([&] { return program().Control("status").value_or(std::vector<std::string>{}) ==
                                       std::vector<std::string>{"status CM15A plugged open claimed clock-set loud"}; }));

    struct Case {
        std::string request, reply;
        Packets packets;
    };
    const std::vector<Case> cases = {
        {"DEVICE~sendplc~\"B2 OFF\"", "MSG~SENDPLC B2 OFF", {{0x04, 0xEE}, {0x06, 0xE3}}},
        // 50% of the 22 steps: 11, as steps << 3 | 06.
        {"DEVICE~sendplc~\"C3 DIM 50\"", "MSG~SENDPLC C3 DIM 50", {{0x04, 0x22}, {0x06, 0x24, 0x5E}}},
        {"DEVICE~sendplc~\"D ALL UNITS OFF\"", "MSG~SENDPLC D ALL UNITS OFF", {{0x06, 0xA0}}},
        {"DEVICE~sendplc~\"P16 ON\"", "MSG~SENDPLC P16 ON", {{0x04, 0xCC}, {0x06, 0xC2}}},
        {"DEVICE~sendrf~\"A1 ON\"", "MSG~SENDRF A1 ON", {{0xEB, 0x20, 0x60, 0x9F, 0x00, 0xFF}}},
        {"DEVICE~sendrf~\"P16 OFF\"", "MSG~SENDRF P16 OFF", {{0xEB, 0x20, 0x34, 0xCB, 0x78, 0x87}}},
        {"DEVICE~sendrf~\"G5 ON\"", "MSG~SENDRF G5 ON", {{0xEB, 0x20, 0xA0, 0x5F, 0x40, 0xBF}}},
        // By radio a dim is one frame per started 5%.
        {"DEVICE~sendrf~\"B1 DIM 10\"", "MSG~SENDRF B1 DIM 10",
         {{0xEB, 0x20, 0x70, 0x8F, 0x98, 0x67}, {0xEB, 0x20, 0x70, 0x8F, 0x98, 0x67}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(program().Control("clear"));
        EXPECT_EQ(program().Tcp(c.request), c.reply);
        EXPECT_EQ(program().Packets(), c.packets);
    }
}

TEST_F(Cm15UsbProgramTest, ReceptionsByPowerLineAndRadioAreHeard)
{
    start();
    openWith("DEVICE~sendplc~\"A1 OFF\"");
    struct Case {
        std::string bytes, logged, address, state;
    };
    const std::vector<Case> cases = {
        {"5A 03 02 E6 E2", "recvplc B1 ON", "B1", "on"},
        {"5D 20 40 BF 00 FF", "recvrf C1 ON", "C1", "on"},
        {"5D 20 50 AF 20 DF", "recvrf D1 OFF", "D1", "off"},
        // An address and its function in uploads of their own.
        {"5A 02 00 66", "", "", ""},
        {"5A 02 01 62", "recvplc A1 ON", "A1", "on"},
        // A dim's amount is the upload's byte out of 210.
        {"5A 04 06 16 14 69", "recvplc E1 DIM 50", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(program().Control("inject " + c.bytes));
        if (!c.logged.empty()) {
            EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: " + c.logged + "\r\n")) << program().Log();
        }
        if (!c.address.empty()) {
            EXPECT_TRUE(heardAs(c.address, c.state));
        }
    }

    // A reception between a packet and its answer is heard, and the answer still counts
    // for the packet: the device is made to answer by hand.
    ASSERT_TRUE(program().Control("silent"));
    ASSERT_TRUE(program().Control("clear"));
    auto reply = std::async(std::launch::async, [&] { return program().Tcp("DEVICE~sendplc~\"C1 OFF\""); });
    ASSERT_TRUE(program().WaitForPackets(1));
    ASSERT_TRUE(program().Control("inject 5D 20 40 BF 20 DF"));
    ASSERT_TRUE(program().Control("inject 55"));
    ASSERT_TRUE(program().WaitForPackets(2));
    ASSERT_TRUE(program().Control("inject 55"));
    EXPECT_EQ(reply.get(), "MSG~SENDPLC C1 OFF");
    EXPECT_EQ(program().Packets(), (Packets{{0x04, 0x26}, {0x06, 0x23}}));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: recvrf C1 OFF\r\n"));
    ASSERT_TRUE(program().Control("normal"));

    // A radio frame with a wrong complement is dropped, and so is a security sensor's
    // (address 70 checked as 70 ^ 0F, not as house B's complement): the good one after
    // them is heard alone.
    ASSERT_TRUE(program().Control("inject 5D 20 70 8E 00 FF"));
    ASSERT_TRUE(program().Control("inject 5D 20 70 7F 00 FF"));
    ASSERT_TRUE(program().Control("inject 5D 20 60 9F 20 DF"));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: recvrf A1 OFF\r\n"));
    EXPECT_EQ(program().Log().find("recvrf B1"), std::string::npos);
}

TEST_F(Cm15UsbProgramTest, ASecuritySensorsBurstIsOneEventInTheLog)
{
    start();
    openWith("DEVICE~sendplc~\"A1 OFF\"");
    // A DS10A (address C61B) opened at its minimum delay, a burst of five, then closed with
    // a low battery; a key-chain remote's disarm (8-bit address A0). The bridge's messages
    // for them are tested with the bridge.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(program().Control("inject 5D 29 C6 C9 04 FB 1B 00"));
    ASSERT_TRUE(program().Control("inject 5D 29 C6 C9 85 7A 1B 00"));
    ASSERT_TRUE(program().Control("inject 5D 20 A0 AF 86 79"));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: security A0 remote disarm\r\n"));
    const std::string log = program().Log();
    const std::string alert = " EVENT>ActiveHome: security C61B door alert min\r\n";
    ASSERT_NE(log.find(alert), std::string::npos);
    EXPECT_EQ(log.find(alert, log.find(alert) + 1), std::string::npos) << "one line a burst";
    EXPECT_NE(log.find(" EVENT>ActiveHome: security C61B door normal min low battery\r\n"), std::string::npos);
    EXPECT_EQ(log.find("recvrf"), std::string::npos) << "no standard X10 command was heard";
}

TEST_F(Cm15UsbProgramTest, OpenFromTheStartHeardAgainAfterAReplugWithoutACommand)
{
    start();
    // Opened at start, its clock set and a reception heard: no command was ever sent.
    ASSERT_TRUE(deviceOpen());
    ASSERT_TRUE(program().Control("inject 5A 03 02 E6 E2"));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: recvplc B1 ON\r\n")) << program().Log();
    EXPECT_TRUE(withoutClock(program().Packets()).empty());
    EXPECT_EQ(interfaceStatus()["state"].toString(), "open");

    // Unplugged: the status says so with the next try, and a command fails at once.
    ASSERT_TRUE(program().Control("unplug"));
    ASSERT_TRUE(WaitUntil([&] { return interfaceStatus()["state"].toString() == "not found"; }, 30s));
    const QJsonObject away = interfaceStatus();
    EXPECT_EQ(away["hint"].toString(), "The CM15A/CM19A at USB is not there. Is it plugged in?");
    EXPECT_FALSE(away["retry"].toString().isEmpty());
    EXPECT_EQ(program().Tcp("DEVICE~sendplc~\"A1 OFF\""), "ERR~CM15A/CM19A not found");
    EXPECT_TRUE(program().Logged(" ERROR>CM15A/CM19A not found\r\n"));
    EXPECT_TRUE(program().Logged(" ERROR>CM15A/CM19A at USB: not found (CM15A/CM19A not found); trying again by itself\r\n"))
        << program().Log();

    // Plugged in again it is a new device: opened by itself, it asks for the clock again
    // and hears, still without a command.
    ASSERT_TRUE(program().Control("replug"));
    ASSERT_TRUE(deviceOpen());
    ASSERT_TRUE(program().Control("inject 5A 03 02 26 22"));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: recvplc C1 ON\r\n")) << program().Log();
    EXPECT_TRUE(program().Logged("  INIT >CM15A/CM19A at USB is open again\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return interfaceStatus()["state"].toString() == "open"; }));
    ASSERT_TRUE(program().Control("clear"));
    EXPECT_EQ(program().Tcp("DEVICE~sendplc~\"A1 OFF\""), "MSG~SENDPLC A1 OFF");
    EXPECT_EQ(withoutClock(program().Packets()), (Packets{{0x04, 0x66}, {0x06, 0x63}}));

    // Unplugged while a command waits for the device's answer: the command fails.
    ASSERT_TRUE(program().Control("silent"));
    ASSERT_TRUE(program().Control("clear"));
    auto reply = std::async(std::launch::async, [&] { return program().Tcp("DEVICE~sendplc~\"C1 ON\""); });
    ASSERT_TRUE(program().WaitForPackets(1));
    ASSERT_TRUE(program().Control("unplug"));
    EXPECT_EQ(reply.get(), "ERR~CM15A/CM19A not found");
    EXPECT_EQ(program().Packets(), (Packets{{0x04, 0x26}}));
}

TEST_F(Cm15UsbProgramTest, Cm19aSendsAndHearsByRadioOnly)
{
    // A newer unit, whose endpoints moved: the program takes them from the descriptor.
    start("cm19a", "83,04");
    EXPECT_TRUE(program().Logged("  INIT >X10 COM v1\r\n"));
    EXPECT_EQ(program().Tcp("DEVICE~sendrf~\"A1 ON\""), "MSG~SENDRF A1 ON");
    // Its set-up, then the frame bare, without the CM15A's EB.
    EXPECT_EQ(program().Packets(), (Packets{{0x20, 0x34, 0xCB, 0x58, 0xA7},
                                            {0x80, 0x01, 0x00, 0x20, 0x14},
                                            {0x80, 0x01, 0x00, 0x00, 0x14, 0x24, 0x20, 0x20},
                                            {0x20, 0x60, 0x9F, 0x00, 0xFF}}));
    EXPECT_EQ(program().Tcp("DEVICE~sendplc~\"A1 ON\""), "ERR~The CM19A has no power-line interface: use sendrf");

    // A frame it refuses (00) fails the command.
    ASSERT_TRUE(program().Control("silent"));
    ASSERT_TRUE(program().Control("clear"));
    auto refused = std::async(std::launch::async, [&] { return program().Tcp("DEVICE~sendrf~\"A2 OFF\""); });
    ASSERT_TRUE(program().WaitForPackets(1));
    ASSERT_TRUE(program().Control("inject 00"));
    EXPECT_EQ(refused.get(), "ERR~The CM19A refused the command");
    EXPECT_EQ(program().Packets(), (Packets{{0x20, 0x60, 0x9F, 0x30, 0xCF}}));
    ASSERT_TRUE(program().Control("normal"));

    // What it hears comes without the CM15A's 5D.
    ASSERT_TRUE(program().Control("inject 20 70 8F 00 FF"));
    EXPECT_TRUE(program().Logged(" EVENT>ActiveHome: recvrf B1 ON\r\n"));
    EXPECT_TRUE(heardAs("B1", "on"));
}

}  // namespace
