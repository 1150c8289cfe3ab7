// Without a window, boxes go to standard error: held to a limit a second, the rest counted.

#include "app/headless_frontend.h"

#include <gtest/gtest.h>

#include <sstream>

namespace x10 {
namespace {

TEST(HeadlessFrontEndTest, AFloodOfBoxesIsCutToItsShareOfASecondAndTheRestCounted)
{
    std::ostringstream err;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock is a lambda that reads `now` by reference, so whatever `now` is set to later is
    // the time the front end sees.
    HeadlessFrontEnd frontEnd(err, [&] { return now; });
    // The CR LF is turned into two spaces, and the title sits between the program's prefix and the
    // text.
    frontEnd.ShowMessage("Line one\r\nline two", "X10 CM11", FrontEnd::Icon::Error);
    EXPECT_EQ(err.str(), "x10halvorine: X10 CM11: Line one  line two\n");

    const std::string flood(100, 'x');
    constexpr int kBoxes = 20000;
    for (int i = 0; i < kBoxes; ++i)
        frontEnd.ShowMessage(flood, "", FrontEnd::Icon::Error);
    EXPECT_LE(err.str().size(), HeadlessFrontEnd::kMaxBytesPerSecond);
    // Counts the flood lines that got through. The first line is 43 bytes and each flood line is
    // 14 + 100 + 1 = 115 bytes, which gives the 43 and the +15.
    const size_t shown = (err.str().size() - 43) / (flood.size() + 15);

    // One second later a new allowance opens, and the next box is preceded by the count of those
    // left out.
    now += std::chrono::seconds(1);
    err.str("");
    frontEnd.ShowMessage("after", "", FrontEnd::Icon::Information);
    EXPECT_EQ(err.str(), "x10halvorine: " + std::to_string(kBoxes - shown) +
                             " messages left out (more than 64 kB a second)\nx10halvorine: after\n");
}

}  // namespace
}  // namespace x10
