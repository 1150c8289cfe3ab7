/*
 * Checks that TFireCracker drives its modem lines to send the five-byte frame for an address and
 * command, using a recording fake of the lines in place of a port. Each test builds a fresh
 * Recorded, sends once, then reads back the recorded changes, their timing, or the error text and
 * errno left by a failing line. The pseudo-terminal fixture sends COM2 to a real terminal and
 * every other number to a missing path, so Connect, Disconnect and SendCommand meet real open and
 * signal errors.
 */
#include "firecracker/firecracker.h"
#include "support/recording_modem_lines.h"
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace x10 {
namespace {

using Change = RecordingModemLines::Change;

// Joins each byte's 8-character bit string in order, so five bytes give the 40 characters of one
// frame.
std::string bitsOfHex(std::initializer_list<uint8_t> bytes)
{
    std::string bits;
    for (uint8_t b : bytes)
        bits += ByteToBits(b);
    return bits;
}

// A firecracker whose lines are recorded, starting in standby.
struct Recorded {
    std::shared_ptr<RecordingModemLines> lines = std::make_shared<RecordingModemLines>(true, true);
    TFireCracker fc;
    Recorded() { fc.SetModemLines(lines); }
};

TEST(TFireCracker, NewComponentSendsA1OffWithStandbyBetweenBits)
{
    Recorded r;
    EXPECT_EQ(r.fc.Command, ctOff);
    EXPECT_EQ(r.fc.X10Address, "A1");
    EXPECT_EQ(r.fc.PortName(), "COM1");
    EXPECT_TRUE(r.fc.SendCommand());

    const std::vector<Change> changes = r.lines->Changes();
    EXPECT_EQ(RecordingModemLines::Bits(changes), bitsOfHex({0xD5, 0xAA, 0x60, 0x20, 0xAD}));
    // Two leading changes, then one drop and one raise for each of the 40 frame bits: 2 + 2 * 40 =
    // 82 changes.
    ASSERT_EQ(changes.size(), 2u + 2 * 40);
    for (size_t i = 2; i < changes.size(); i += 2) {
        const Change& low = changes[i];
        const Change& high = changes[i + 1];
        EXPECT_FALSE(low.raised);
        EXPECT_EQ(low.line, high.line) << "the same line comes back up";
        EXPECT_TRUE(high.dtr && high.rts) << "standby after bit " << i / 2;
        // Each bit is held for at least a millisecond before standby returns.
        EXPECT_GE(high.time - low.time, std::chrono::milliseconds(1)) << "bit " << i / 2;
    }
    // No recorded state has DTR and RTS low together.
    for (const Change& c : changes)
        EXPECT_TRUE(c.dtr || c.rts) << "both lines low";
}

TEST(TFireCracker, WorkedFramesOnTheLines)
{
    const struct {
        const char* address;
        TCommandType command;
        std::string bits;
    } cases[] = {
        {"A1", ctOn, bitsOfHex({0xD5, 0xAA, 0x60, 0x00, 0xAD})},
        {"a1", ctOff, bitsOfHex({0xD5, 0xAA, 0x60, 0x20, 0xAD})},
        {"B12", ctOff, bitsOfHex({0xD5, 0xAA, 0x74, 0x38, 0xAD})},
        {"H9", ctOn, bitsOfHex({0xD5, 0xAA, 0xB4, 0x00, 0xAD})},
        {"P16", ctOff, bitsOfHex({0xD5, 0xAA, 0x34, 0x78, 0xAD})},
        {"C7", ctDim, bitsOfHex({0xD5, 0xAA, 0x40, 0x98, 0xAD})},
        {"A12", ctBright, bitsOfHex({0xD5, 0xAA, 0x60, 0x88, 0xAD})},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so its changes hold only this frame.
        Recorded r;
        EXPECT_TRUE(r.fc.Transmit(c.address, c.command));
        EXPECT_EQ(RecordingModemLines::Bits(r.lines->Changes()), c.bits) << c.address;
    }
}

TEST(TFireCracker, BadAddressMovesNoLine)
{
    // EXPECT_ANY_THROW also covers "Ax", whose unit fails as a conversion error rather than an
    // EFireCracker.
    for (const char* address : {"Z1", "A17", "A0", "", "A", "Ax"}) {
        Recorded r;
        EXPECT_ANY_THROW(r.fc.Transmit(address, ctOn)) << address;
        EXPECT_TRUE(r.lines->Changes().empty()) << address;
    }
}

TEST(TFireCracker, LineFailureEndsTheFrameWithTheCode)
{
    Recorded r;
    // The fake starts failing with EIO once 10 changes are recorded.
    r.lines->FailAfter(10, EIO);
    try {
        r.fc.Transmit("A1", ctOn);
        FAIL() << "no error";
    } catch (const EFireCracker& e) {
        // The message ends with the errno value as a number.
        EXPECT_EQ(e.message(), "Unable to set signal: 5");
    }
    EXPECT_EQ(TFireCracker::LastErrorText(), "5");
    EXPECT_EQ(errno, EIO) << "reading the text leaves the code as it was";
    // The failed change is not recorded and nothing is sent after it.
    EXPECT_EQ(r.lines->Changes().size(), 10u);
}

// A pseudo-terminal stands in for the serial port: it opens and configures like
// one, but has no modem lines.
class FireCrackerPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // grantpt and unlockpt must succeed before the slave path from ptsname can be opened.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::ptsname(master_);
        // Only COM2 reaches the terminal; any other port opens a path that does not exist.
        SetComDeviceResolver([this](int n) { return n == 2 ? slave_ : std::string("/dev/no-such-port"); });
    }
    void TearDown() override
    {
        // Clears the resolver set in SetUp before the master closes.
        SetComDeviceResolver(nullptr);
        ::close(master_);
    }

    int master_ = -1;
    std::string slave_;
};

TEST_F(FireCrackerPortTest, ConnectAndTheLinesOfARealPort)
{
    TFireCracker fc;
    fc.Disconnect();  // never connected: nothing happens
    EXPECT_FALSE(fc.Connected);

    fc.Port = Com2;
    fc.Connect();
    EXPECT_TRUE(fc.Connected);
    // A second Connect on an open port still leaves it connected.
    fc.Connect();  // the first handle is closed before the port opens again
    EXPECT_TRUE(fc.Connected);

    try {
        fc.SendCommand();
        FAIL() << "a pseudo-terminal has no modem lines";
    } catch (const EFireCracker& e) {
        const std::string prefix = "Unable to set signal: ";
        ASSERT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
        // The error's number matches LastErrorText, and a terminal with no modem lines gives a
        // nonzero code.
        EXPECT_EQ(e.message().substr(prefix.size()), TFireCracker::LastErrorText());
        EXPECT_NE(TFireCracker::LastErrorText(), "0");
    }

    fc.Disconnect();
    EXPECT_FALSE(fc.Connected);
    try {
        fc.SendCommand();
        FAIL() << "sent without a port";
    } catch (const EFireCracker& e) {
        // With the handle closed, setting a signal fails with EBADF.
        EXPECT_EQ(e.message(), "Unable to set signal: " + std::to_string(EBADF));
    }
}

TEST_F(FireCrackerPortTest, MissingPortLeavesItDisconnected)
{
    TFireCracker fc;
    fc.Port = Com8;
    EXPECT_EQ(fc.PortName(), "COM8");
    try {
        fc.Connect();
        FAIL() << "opened a missing port";
    } catch (const EFireCracker& e) {
        // COM8 resolves to the missing path, so the open fails with ENOENT (2).
        EXPECT_EQ(e.message(), "Unable to open com port: 2");
    }
    EXPECT_FALSE(fc.Connected);

    // Setting the flag opens nothing.
    fc.Connected = true;
    // Connected is only a flag: setting it opens no handle, so sending still throws.
    EXPECT_THROW(fc.SendCommand(), EFireCracker);
}

}  // namespace
}  // namespace x10
