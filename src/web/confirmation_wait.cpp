/*
 * Waits until none of a command's devices is pending any more, then reports one outcome through a
 * callback. Listen subscribes to control events before the command is handed over. Handed records
 * the command's result and starts the time limit. heard keeps the first failure for one of the
 * units and schedules a judgement, and judge finishes once no unit is pending. finish acts only
 * once, for whichever comes first: confirmation, failure, timeout or Stop.
 */
#include "web/confirmation_wait.h"

namespace x10::web {

std::shared_ptr<ConfirmationWait> ConfirmationWait::Listen(DeviceControl& control, const std::vector<X10Address>& units,
                                                           std::chrono::milliseconds limit, Done done)
{
    // Built with new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<ConfirmationWait> wait(new ConfirmationWait(control, units, limit, std::move(done)));
    std::weak_ptr<ConfirmationWait> weak = wait;
    // The weak pointer keeps the subscription from holding the wait alive; events heard after the
    // last owner lets go are dropped.
    wait->subscription_ = control.Subscribe([weak](const ControlEvent& event) {
        if (const auto alive = weak.lock())
            alive->heard(event);
    });
    return wait;
}

ConfirmationWait::ConfirmationWait(DeviceControl& control, const std::vector<X10Address>& units,
                                   std::chrono::milliseconds limit, Done done)
    : control_(control), units_(units), limit_(limit), done_(std::move(done))
{
    for (const X10Address& unit : units_)
        unitTexts_.insert(unit.Text());
    timer_.setSingleShot(true);
    // Capturing this is bounded by timer_, a member that dies with the object, so no timeout fires
    // afterwards.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        finish(Outcome{Outcome::Kind::TimedOut, {}, {}});
    });
}

ConfirmationWait::~ConfirmationWait()
{
    // 0 means no subscription is held; finish sets it so that this does not unsubscribe twice.
    if (subscription_ != 0)
        control_.Unsubscribe(subscription_);
}

void ConfirmationWait::Handed(const CommandResult& result, bool expectSent)
{
    if (finished_)
        return;
    handed_ = true;
    if (!result.ok) {
        finish(Outcome{Outcome::Kind::Failed, result.message, result.hint});
        return;
    }
    // A successful result with no interface name, when one was expected, means nothing went out,
    // so there is nothing to wait for.
    if (expectSent && result.interfaceName.empty()) {
        finish(Outcome{Outcome::Kind::NothingSent, {}, {}});
        return;
    }
    // The limit counts from the hand-over, not from Listen.
    timer_.start(limit_);
    judgeSoon();
}

void ConfirmationWait::heard(const ControlEvent& event)
{
    if (finished_)
        return;
    // Only the first failure for a watched unit is kept, including one heard before Handed.
    if (event.kind == ControlEvent::Kind::Failure && unitTexts_.count(event.address) != 0 && !failure_) {
        // One of several names its command; the one asked for needs no more words.
        const std::string message =
            units_.size() > 1 ? event.address + " " + event.command + ": " + event.message : event.message;
        failure_ = Outcome{Outcome::Kind::Failed, message, event.hint};
    }
    // Before Handed nothing is judged; Handed's own judgeSoon then covers states heard earlier.
    if (handed_ && (event.kind == ControlEvent::Kind::Failure ||
                    (event.kind == ControlEvent::Kind::State && unitTexts_.count(event.address) != 0)))
        judgeSoon();
}

void ConfirmationWait::judgeSoon()
{
    std::weak_ptr<ConfirmationWait> weak = weak_from_this();
    // A zero-delay single shot with timer_ as context runs after the current batch of events, and
    // the weak pointer drops it if the wait is already gone.
    QTimer::singleShot(0, &timer_, [weak] {
        if (const auto alive = weak.lock())
            alive->judge();
    });
}

void ConfirmationWait::judge()
{
    if (finished_)
        return;
    for (const X10Address& unit : units_)
        if (control_.StateOf(unit).pending)
            return;
    // With several, the others still went on: the answer waits for all of them.
    finish(failure_ ? *failure_ : Outcome{Outcome::Kind::Confirmed, {}, {}});
}

void ConfirmationWait::finish(const Outcome& outcome)
{
    if (finished_)
        return;
    finished_ = true;
    timer_.stop();
    control_.Unsubscribe(subscription_);
    subscription_ = 0;
    if (done_) {
        // Called last: the caller may let go of this wait.
        const Done done = std::move(done_);
        done(outcome);
    }
}

}  // namespace x10::web
