#include "app/right_modifier_trigger.h"

#include "engine/debug_log.h"

namespace korvel {

namespace {
// Runs a copy: the owner may destroy the trigger from its action.
void notify(const std::function<void()>& action)
{
    if (const auto copy = action)
        copy();
}
} // namespace

RightModifierTrigger::RightModifierTrigger(RawKey key, ModifierFlags others,
                                           std::unique_ptr<RawInputMonitor> monitor, MainExecutor& main,
                                           const Clock& clock)
    : key_(key), others_(others), monitor_(std::move(monitor)), main_(main), clock_(clock)
{
}

RightModifierTrigger::~RightModifierTrigger() { stop(); }

std::unique_ptr<RightModifierTrigger> RightModifierTrigger::rightAlt(std::unique_ptr<RawInputMonitor> monitor,
                                                                     MainExecutor& main, const Clock& clock)
{
    return std::make_unique<RightModifierTrigger>(RawKey::rightAlt, rightAltOthers, std::move(monitor), main, clock);
}

std::unique_ptr<RightModifierTrigger> RightModifierTrigger::rightControl(std::unique_ptr<RawInputMonitor> monitor,
                                                                         MainExecutor& main, const Clock& clock)
{
    return std::make_unique<RightModifierTrigger>(RawKey::rightControl, rightControlOthers, std::move(monitor), main,
                                                  clock);
}

void RightModifierTrigger::start()
{
    if (!monitor_ || monitor_->isRunning())
        return;
    if (!monitor_->start([this](const RawInputEvent& event) { handle(event); })) {
        const QString name = key_ == RawKey::rightAlt ? QStringLiteral("right Alt") : QStringLiteral("right Ctrl");
        DebugLog::write(QStringLiteral("Could not watch the %1 key: %2").arg(name, monitor_->error()));
    }
}

void RightModifierTrigger::stop()
{
    if (monitor_)
        monitor_->stop();
    reset();
}

bool RightModifierTrigger::isRunning() const { return monitor_ && monitor_->isRunning(); }

QString RightModifierTrigger::error() const
{
    if (!monitor_)
        return QStringLiteral("no input monitor");
    return monitor_->error();
}

void RightModifierTrigger::handle(const RawInputEvent& event)
{
    using Kind = RawInputEvent::Kind;
    const bool keyEvent = event.kind == Kind::keyPress || event.kind == Kind::keyRelease;
    if (!keyEvent) {
        otherInput();
        return;
    }
    if (event.key != key_) {
        // Any other key going down is other input; of the keys going up only modifiers count,
        // as a modifier's state change does.
        if (downAt_ && (event.kind == Kind::keyPress || event.modifierKey))
            otherInput();
        return;
    }
    if (event.kind == Kind::keyPress) {
        if (!downAt_)
            pressed((event.modifiers & others_) == 0);
    } else if (downAt_) {
        released();
    }
}

void RightModifierTrigger::pressed(bool alone)
{
    if (alone) {
        // First, while the key is surely still down: the focused application must not take the
        // press for a lone one (a lone Alt opens the menu bar), whatever becomes of it here.
        monitor_->maskLonePress(key_);
        // Private keys keep a recording from starting, never from ending.
        const bool counts = countsWhilePrivate && countsWhilePrivate();
        if (const SecureInput secure = counts ? SecureInput::off : monitor_->secureInput(); secure != SecureInput::off) {
            if (const auto copy = onSecureInput)
                copy(secure);
            return;
        }
    }
    downAt_ = clock_.now();
    chorded_ = !alone;
    holding_ = false;
    holdTimer_ = main_.postAfter(holdThreshold, [this] {
        holdTimer_.reset();
        holdTimerFired();
    });
}

void RightModifierTrigger::holdTimerFired()
{
    if (!downAt_ || chorded_)
        return;
    holding_ = true;
    notify(onHoldStart);
}

void RightModifierTrigger::released()
{
    // The state is forgotten before the owner hears of the release, so an owner that stops or
    // restarts the trigger from its action finds it idle.
    const bool chorded = chorded_;
    const bool holding = holding_;
    const bool quick = downAt_ && clock_.now() - *downAt_ < holdThreshold;
    reset();
    if (chorded)
        return;
    if (holding) {
        notify(onHoldEnd);
    } else if (quick) {
        notify(onTap);
    }
}

void RightModifierTrigger::otherInput()
{
    if (!downAt_ || chorded_)
        return;
    chorded_ = true;
    if (holdTimer_) {
        main_.cancel(*holdTimer_);
        holdTimer_.reset();
    }
    if (holding_) {
        holding_ = false;
        notify(onCancelHold);
    }
}

void RightModifierTrigger::reset()
{
    if (holdTimer_) {
        main_.cancel(*holdTimer_);
        holdTimer_.reset();
    }
    downAt_.reset();
    chorded_ = false;
    holding_ = false;
}

} // namespace korvel
