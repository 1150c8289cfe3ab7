// Bit timing for radio frames: each bit is held at least 1 ms, and the bits keep
// to a 1 ms grid from the frame's start, sleeping to absolute deadlines on the
// monotonic clock so that scheduling delays do not add up over a frame.
#pragma once

#include <time.h>

namespace x10 {

class FrameClock {
public:
    FrameClock();
    // Sleeps until this bit's slot ends: one millisecond after the previous
    // slot's end, or after now, whichever is later.
    void HoldBit();
    // Sleeps `ms` milliseconds from now (a reset before the frame).
    static void Sleep(int ms);

private:
    timespec next_{};
};

}  // namespace x10
