// Reads on a socket standing in for the line, as the fuzzing harness uses it.
#include "serial/serial_port.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A nonblocking socket pair stands in for the line: the port adopts one end and the test writes
// into the other, peer_.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        port_.Adopt(fds[0]);
        peer_ = fds[1];
    }
    // Only peer_ is closed here; the end given to Adopt is left to port_.
    void TearDown() override { ::close(peer_); }

    // The whole chunk must go out in one write, so each test knows exactly what is waiting.
    void send(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    x10::SerialPort port_;
    int peer_ = -1;
};

TEST_F(SerialPortTest, WhatHasArrivedIsReadEvenWithNoTimeLeft)
{
    uint8_t buffer[8] = {};
    send("abc");
    EXPECT_EQ(port_.ReadFully(buffer, 3, 0ms), 3u);
    EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
    send("de");
    // Asked for 5 with only 2 buffered and no time left, ReadFully returns the 2 rather than
    // waiting.
    EXPECT_EQ(port_.ReadFully(buffer, 5, 0ms), 2u);  // only what is there
    EXPECT_EQ(port_.ReadFully(buffer, 5, 0ms), 0u);
    EXPECT_EQ(port_.Read(buffer, 1, 0ms), 0u);
}

TEST_F(SerialPortTest, ReadFullyGathersBytesThatComeInPieces)
{
    uint8_t buffer[4] = {};
    send("wx");
    // The second half arrives from another thread while ReadFully is already waiting, up to 10 s,
    // for all four bytes.
    std::thread later([this] { send("yz"); });
    EXPECT_EQ(port_.ReadFully(buffer, 4, 10s), 4u);
    later.join();
    EXPECT_EQ(std::string(buffer, buffer + 4), "wxyz");
}

}  // namespace
