#pragma once

#include <chrono>

namespace korvel {

// Time and blocking pauses, injected so that tests can check exact pause sequences without
// sleeping (typing pauses, the modifier wait).
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep(Duration duration) = 0;

    // The real clock.
    static Clock& system();
};

} // namespace korvel
