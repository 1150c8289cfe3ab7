/*
 * Checks the CM17A transmitter and interface by recording changes to the DTR and RTS modem lines
 * instead of driving a real port. Transmit wraps the bytes in a frame, D5 AA before them and AD
 * after, and sends each bit by dropping one line and then raising it back to standby. The
 * interface turns typed radio commands into those bytes and refuses ones it cannot encode before
 * any line moves. It confirms each sent frame exactly once. Where a port must really be opened, a
 * pseudo-terminal is used: it connects but cannot set modem lines, so errors report the errno code
 * as text.
 */
#include "interfaces/cm17/cm17_interface.h"
#include "serial/serial_port.h"
#include "support/recording_logger.h"
#include "support/recording_modem_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace x10 {
namespace {

using Change = RecordingModemLines::Change;

// Turns each byte into eight '0'/'1' characters, most significant bit first. For example, {0xD5}
// gives 11010101, the same form as RecordingModemLines::Bits.
std::string bitsOfHex(std::initializer_list<uint8_t> bytes)
{
    std::string bits;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i)
            bits += (b >> i) & 1 ? '1' : '0';
    return bits;
}

// A transmitter whose lines are recorded, starting in standby.
struct Recorded {
    // Both lines start raised, which matches the standby the tests expect between bits.
    std::shared_ptr<RecordingModemLines> lines = std::make_shared<RecordingModemLines>(true, true);
    Cm17Transmitter transmitter;
    Recorded() { transmitter.SetModemLines(lines); }
};

TEST(Cm17Transmitter, SendsAFrameWithStandbyBetweenBits)
{
    Recorded r;
    // Two payload bytes become a five-byte frame with D5 AA before them and AD after, 40 bits in
    // all.
    r.transmitter.Transmit({0x60, 0x20});
    const std::vector<Change> changes = r.lines->Changes();
    EXPECT_EQ(RecordingModemLines::Bits(changes), bitsOfHex({0xD5, 0xAA, 0x60, 0x20, 0xAD}));
    // There are two changes before the bits, then exactly two per bit: 2 + 2 × 40 = 82.
    ASSERT_EQ(changes.size(), 2u + 2 * 40);
    // Each pair after the first two changes is a line lowered and then the same line raised again,
    // at least 1 ms apart, leaving both lines up.
    for (size_t i = 2; i < changes.size(); i += 2) {
        const Change& low = changes[i];
        const Change& high = changes[i + 1];
        EXPECT_FALSE(low.raised);
        EXPECT_EQ(low.line, high.line) << "the same line comes back up";
        EXPECT_TRUE(high.dtr && high.rts) << "standby after bit " << i / 2;
        EXPECT_GE(high.time - low.time, std::chrono::milliseconds(1)) << "bit " << i / 2;
    }
    // At no moment may both lines be low together.
    for (const Change& c : changes)
        EXPECT_TRUE(c.dtr || c.rts) << "both lines low";
}

TEST(Cm17Transmitter, LineFailureEndsTheFrameWithTheCode)
{
    Recorded r;
    // After 10 recorded changes the next one fails with EIO. The frame stops there, and the error
    // message carries the code as a number.
    r.lines->FailAfter(10, EIO);
    try {
        r.transmitter.Transmit({0x60, 0x00});
        FAIL() << "no error";
    } catch (const Cm17Error& e) {
        EXPECT_EQ(e.message(), "Unable to set signal: 5");
    }
    // LastErrorText gives the last error code as decimal text and must leave errno as it was,
    // which the next line checks.
    EXPECT_EQ(Cm17Transmitter::LastErrorText(), "5");
    EXPECT_EQ(errno, EIO) << "reading the text leaves the code as it was";
    EXPECT_EQ(r.lines->Changes().size(), 10u);
}

// Typed commands become one frame each on the lines.
TEST(Cm17Interface, CommandsBecomeFrames)
{
    // Each case gives the whole frame for one command. Lowercase 'a' encodes like 'A'. Dim and
    // Bright ignore the amount and send a single step, so C7 DIM 50 and A12 BRIGHT 10 each give
    // one frame.
    const struct {
        X10Address address;
        X10Function function;
        int amount;
        std::string bits;
    } cases[] = {
        {X10Address::Unit('A', 1), X10Function::On, 0, bitsOfHex({0xD5, 0xAA, 0x60, 0x00, 0xAD})},
        {X10Address::Unit('a', 1), X10Function::Off, 0, bitsOfHex({0xD5, 0xAA, 0x60, 0x20, 0xAD})},
        {X10Address::Unit('B', 12), X10Function::Off, 0, bitsOfHex({0xD5, 0xAA, 0x74, 0x38, 0xAD})},
        {X10Address::Unit('H', 9), X10Function::On, 0, bitsOfHex({0xD5, 0xAA, 0xB4, 0x00, 0xAD})},
        {X10Address::Unit('P', 16), X10Function::Off, 0, bitsOfHex({0xD5, 0xAA, 0x34, 0x78, 0xAD})},
        // One step of the whole house, whatever the amount.
        {X10Address::Unit('C', 7), X10Function::Dim, 50, bitsOfHex({0xD5, 0xAA, 0x40, 0x98, 0xAD})},
        {X10Address::Unit('A', 12), X10Function::Bright, 10, bitsOfHex({0xD5, 0xAA, 0x60, 0x88, 0xAD})},
    };
    for (const auto& c : cases) {
        x10test::RecordingLogger log;
        Cm17Interface cm17(log);
        auto lines = std::make_shared<RecordingModemLines>(true, true);
        cm17.Transmitter().SetModemLines(lines);
        int confirmations = 0;
        cm17.Send({}, DeviceCommand{c.address, c.function, c.amount, CommandPath::Radio},
                  [&](const std::optional<std::string>& failure) { confirmations += failure ? 100 : 1; });
        EXPECT_EQ(RecordingModemLines::Bits(lines->Changes()), c.bits) << c.address.Text();
        EXPECT_EQ(confirmations, 1) << "confirmed once the frame is out";
    }
}

TEST(Cm17Interface, RefusedCommandsMoveNoLine)
{
    // An out-of-range house or unit, or a command aimed at a whole house, must throw before any
    // line moves.
    const DeviceCommand refused[] = {
        {X10Address::Unit('Q', 1), X10Function::On, 0, CommandPath::Radio},
        {X10Address::Unit('A', 17), X10Function::On, 0, CommandPath::Radio},
        {X10Address::Unit('A', 0), X10Function::Off, 0, CommandPath::Radio},
        {X10Address::House('A'), X10Function::On, 0, CommandPath::Radio},
        {X10Address::House('A'), X10Function::AllUnitsOff, 0, CommandPath::Radio},
    };
    for (const auto& command : refused) {
        x10test::RecordingLogger log;
        Cm17Interface cm17(log);
        auto lines = std::make_shared<RecordingModemLines>(true, true);
        cm17.Transmitter().SetModemLines(lines);
        EXPECT_ANY_THROW(cm17.Send({}, command, [](const std::optional<std::string>&) { FAIL() << "confirmed"; }))
            << command.Text();
        EXPECT_TRUE(lines->Changes().empty()) << command.Text();
    }
    x10test::RecordingLogger log;
    Cm17Interface cm17(log);
    // No modem lines are set on this interface. The refusal's message is expected to name the
    // function.
    try {
        cm17.Send({}, {X10Address::House('A'), X10Function::AllUnitsOff, 0, CommandPath::Radio}, nullptr);
    } catch (const Cm17Error& e) {
        EXPECT_EQ(e.message(), "The CM17A Firecracker cannot send ALL UNITS OFF");
    }
}

// A pseudo-terminal stands in for the serial port: it opens and configures like
// one, but has no modem lines.
class Cm17PortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opens a pseudo-terminal master. grantpt and unlockpt make its slave usable, and ptsname
        // gives the path the transmitter connects to.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_ = ::ptsname(master_);
    }
    void TearDown() override { ::close(master_); }

    int master_ = -1;
    std::string slave_;
};

TEST_F(Cm17PortTest, ConnectAndTheLinesOfARealPort)
{
    Cm17Transmitter transmitter;
    transmitter.Disconnect();  // never connected: nothing happens
    EXPECT_FALSE(transmitter.Connected());
    transmitter.Connect(slave_);
    EXPECT_TRUE(transmitter.Connected());
    transmitter.Connect(slave_);  // the first handle is closed before the port opens again
    EXPECT_TRUE(transmitter.Connected());
    try {
        // The port opens, but setting a modem line fails. The message ends with the same code
        // LastErrorText reports, and that code is non-zero.
        transmitter.Transmit({0x60, 0x00});
        FAIL() << "a pseudo-terminal has no modem lines";
    } catch (const Cm17Error& e) {
        const std::string prefix = "Unable to set signal: ";
        ASSERT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
        EXPECT_EQ(e.message().substr(prefix.size()), Cm17Transmitter::LastErrorText());
        EXPECT_NE(Cm17Transmitter::LastErrorText(), "0");
    }
    transmitter.Disconnect();
    EXPECT_FALSE(transmitter.Connected());
    try {
        // After Disconnect there is no descriptor, so setting a signal fails with EBADF.
        transmitter.Transmit({0x60, 0x00});
        FAIL() << "sent without a port";
    } catch (const Cm17Error& e) {
        EXPECT_EQ(e.message(), "Unable to set signal: " + std::to_string(EBADF));
    }
}

TEST_F(Cm17PortTest, ThePortChosenOnTheMainThreadIsTakenUpByTheNextCommand)
{
    x10test::RecordingLogger log;
    Cm17Interface cm17(log);
    // UsePort takes a display name and a path. PortName reports the name, while Prepare opens the
    // path.
    cm17.UsePort({"COM8", "/dev/no-such-port"});
    EXPECT_EQ(cm17.PortName(), "COM8");
    try {
        // Prepare opens the port chosen earlier. A missing path fails with ENOENT (2) and leaves
        // the transmitter disconnected.
        cm17.Prepare({});
        FAIL() << "opened a missing port";
    } catch (const Cm17Error& e) {
        EXPECT_EQ(e.message(), "Unable to open com port: 2");
    }
    EXPECT_FALSE(cm17.Transmitter().Connected());
    cm17.UsePort({"COM2", slave_});
    // With a plain request, the now-open port is logged under " COM " by its display name.
    cm17.Prepare({});
    EXPECT_TRUE(cm17.Transmitter().Connected());
    EXPECT_TRUE(log.Has(" COM ", "CM17 Port = COM2"));
    // The tray's wording: its own lines, no port line.
    cm17.Prepare({true, "A1 ON", "A1"});
    EXPECT_TRUE(log.Has("  MENU", "Executing CM17 Command"));
}

}  // namespace
}  // namespace x10
