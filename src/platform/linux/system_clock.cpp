/*
 * A Clock on the monotonic steady clock, so times never jump with wall-clock changes; sleep blocks
 * the calling thread.
 */
#include "platform/clock.h"

#include <thread>

namespace korvel {

namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
};
} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace korvel
