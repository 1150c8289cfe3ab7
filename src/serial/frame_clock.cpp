#include "serial/frame_clock.h"

#include <cerrno>
#include <sys/prctl.h>

namespace x10 {
namespace {

constexpr long kBitNanos = 1'000'000;

timespec now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec plus(timespec t, long nanos)
{
    t.tv_nsec += nanos;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void sleepUntil(const timespec& deadline)
{
    const int saved = errno;  // a sleep must not disturb the error code callers report
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    errno = saved;
}

}  // namespace

FrameClock::FrameClock() : next_(now())
{
    // Wake from each bit's sleep as promptly as the system allows: the default
    // slack of about 50 us per sleep would add up to milliseconds over a frame.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void FrameClock::HoldBit()
{
    // The line went low just now; it stays low a full millisecond at least.
    const timespec earliest = plus(now(), kBitNanos);
    next_ = plus(next_, kBitNanos);
    if (before(next_, earliest))
        next_ = earliest;
    sleepUntil(next_);
}

void FrameClock::Sleep(int ms)
{
    sleepUntil(plus(now(), static_cast<long>(ms) * kBitNanos));
}

}  // namespace x10
