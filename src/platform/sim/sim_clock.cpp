/*
 * Virtual clock under one mutex: sleep() and advance() both move time, but only sleep() records
 * the pause and calls the test's hook.
 */
#include "platform/sim/sim_clock.h"

namespace korvel {

Clock::TimePoint SimClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void SimClock::sleep(Duration duration)
{
    std::function<void(Duration)> callback;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        sleeps_.push_back(duration);
        // The hook is copied under the lock and called after the lock is released, so it may call
        // now(), sleep() or advance() without deadlock.
        callback = onSleep_;
    }
    if (callback)
        callback(duration);
}

void SimClock::advance(Duration duration)
{
    std::lock_guard lock(mutex_);
    now_ += duration;
}

std::vector<Clock::Duration> SimClock::sleeps() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void SimClock::clearSleeps()
{
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void SimClock::onSleep(std::function<void(Duration)> callback)
{
    std::lock_guard lock(mutex_);
    onSleep_ = std::move(callback);
}

} // namespace korvel
