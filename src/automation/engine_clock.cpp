/*
 * Backs the system clock's timers with a precise single-shot QTimer: Start stores the callback and
 * arms the timer, and on timeout the callback is moved out before it is called.
 */
#include "automation/engine_clock.h"

#include <QTimer>

#include <algorithm>

namespace x10::automation {
namespace {

class QtOneShotTimer : public OneShotTimer {
public:
    QtOneShotTimer()
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The call may start this timer again or destroy it: it runs from a copy.
            auto fire = std::move(fire_);
            // A moved-from std::function has an unspecified state; clearing it leaves no earlier
            // callback for a later timeout.
            fire_ = nullptr;
            if (fire)
                fire();
        });
    }
    void Start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        fire_ = std::move(fire);
        // A negative delay becomes zero, so an instant already past fires on a later event-loop
        // pass.
        timer_.start(std::max(delay, std::chrono::milliseconds(0)));
    }
    void Stop() override
    {
        timer_.stop();
        fire_ = nullptr;
    }
    bool Active() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> fire_;
};

}  // namespace

std::unique_ptr<OneShotTimer> SystemEngineClock::MakeTimer()
{
    return std::make_unique<QtOneShotTimer>();
}

}  // namespace x10::automation
