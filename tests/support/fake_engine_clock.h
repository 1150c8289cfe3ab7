// A clock whose time the test moves, with timers that fire as it passes them: schedules
// and pauses without waiting.
#pragma once

#include "automation/engine_clock.h"

#include <QDateTime>

#include <algorithm>
#include <set>
#include <vector>

namespace x10::automation::test {

using std::chrono::sys_seconds;

inline sys_seconds Instant(const char* iso)
{
    const QDateTime at = QDateTime::fromString(iso, Qt::ISODate);
    return sys_seconds(std::chrono::seconds(at.toSecsSinceEpoch()));
}

// Timers count the machine's running time, as a QTimer does: a jump of the wall clock
// moves neither them nor the steady clock.
class FakeClock : public EngineClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point now) : now_(now) {}

    std::chrono::system_clock::time_point Now() const override { return now_; }
    std::chrono::steady_clock::time_point Steady() const override { return steady_; }
    std::unique_ptr<OneShotTimer> MakeTimer() override { return std::make_unique<Timer>(*this); }

    // Time passes: each timer fires at its moment, in order.
    void Advance(std::chrono::milliseconds span)
    {
        const auto end = steady_ + span;
        while (Timer* next = earliest(end)) {
            now_ += next->deadline - steady_;
            steady_ = next->deadline;
            next->active = false;
            auto fire = std::move(next->fire);
            fire();
        }
        now_ += end - steady_;
        steady_ = end;
    }
    // The wall clock is set, forward or back; timers and the steady clock do not notice.
    void Jump(std::chrono::seconds by) { now_ += by; }

    // The wall-clock times the armed timers fire at, if the clock does not jump.
    std::vector<std::chrono::system_clock::time_point> ArmedAt() const
    {
        std::vector<std::chrono::system_clock::time_point> at;
        for (const Timer* timer : timers_)
            if (timer->active)
                at.push_back(now_ + (timer->deadline - steady_));
        std::sort(at.begin(), at.end());
        return at;
    }

private:
    struct Timer : OneShotTimer {
        explicit Timer(FakeClock& clock) : clock(clock) { clock.timers_.insert(this); }
        ~Timer() override { clock.timers_.erase(this); }
        void Start(std::chrono::milliseconds delay, std::function<void()> f) override
        {
            deadline = clock.steady_ + delay;
            fire = std::move(f);
            active = true;
            order = ++clock.started_;
        }
        void Stop() override { active = false; }
        bool Active() const override { return active; }
        FakeClock& clock;
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> fire;
        bool active = false;
        std::uint64_t order = 0;
    };
    Timer* earliest(std::chrono::steady_clock::time_point end) const
    {
        Timer* found = nullptr;
        for (Timer* timer : timers_)
            if (timer->active && timer->deadline <= end &&
                (!found || std::pair(timer->deadline, timer->order) < std::pair(found->deadline, found->order)))
                found = timer;
        return found;
    }

    std::chrono::system_clock::time_point now_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    std::set<Timer*> timers_;
    std::uint64_t started_ = 0;
};

}  // namespace x10::automation::test
