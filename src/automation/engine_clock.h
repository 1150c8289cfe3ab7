// The engine's sense of time: the wall clock the schedules are planned on, a steady clock
// for short spans, and single-shot timers that call back on the main thread. The program
// uses the system's clocks and QTimer; tests pass their own and move time by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace x10::automation {

class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Calls `fire` once, `delay` from now, on the main thread; starting again replaces the
    // earlier wait. Destroying the timer stops it.
    virtual void Start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
};

class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual std::chrono::system_clock::time_point Now() const = 0;
    virtual std::chrono::steady_clock::time_point Steady() const = 0;
    virtual std::unique_ptr<OneShotTimer> MakeTimer() = 0;
};

// The system's clocks and QTimer (precise: a coarse timer may be 5% late, minutes on a
// long wait). Main thread only.
class SystemEngineClock : public EngineClock {
public:
    std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<OneShotTimer> MakeTimer() override;
};

}  // namespace x10::automation
